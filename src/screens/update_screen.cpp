/*
 * Lists the published releases, lets the user read their notes and installs the chosen one. Init
 * fetches the list in a command; from then on state_ decides what keys do and what View draws:
 * checking, choosing, perhaps confirming, installing, then installed or failed. The install runs
 * on worker_, which shares no model fields but sends messages through events_; WaitForInstallEvent
 * passes them to Update one at a time. Layout is computed afresh from the window size for drawing
 * and scrolling alike, so both must use the same height and width helpers.
 */
#include "screens/update_screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "base/utf8.h"
#include "screens/logo.h"
#include "tui/markdown.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::screens {

namespace ig = integrations;

namespace {

// With the six spinner frames below, one turn takes 720 ms. The drawing code takes frame_ modulo
// 6, so that number must follow the length of kSpinner.
constexpr std::chrono::milliseconds kTickEvery{120};
constexpr int kBarCells = 30;
constexpr size_t kEventCapacity = 64;
const char* const kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴"};

// Delivers a single tick; the animation goes on because Update issues the command again while a
// spinner is shown.
tui::Cmd TickCmd() {
  return tui::Tick(kTickEvery, [](tui::TimePoint) { return tui::Msg(UpdateTick{}); });
}

// Text from the release server is drawn: no control sequences, one line
// where one line is meant.
std::string Clean(std::string_view s) { return tui::SanitizeForTerminal(s); }

// Puts a newline before the first line as well, so the block starts with an empty row: "a\n\nb"
// with n = 2 gives "\n  a\n\n  b". Empty lines get no padding.
std::string IndentBlock(const std::string& text, int n) {
  std::string pad(n, ' ');
  std::string out;
  for (const auto& line : base::Split(text, "\n")) out += "\n" + (line.empty() ? "" : pad + line);
  return out;
}

std::string WrapJoined(std::string_view text, int width) {
  return base::Join(tui::WrapToWidth(text, std::max(10, width)), "\n");
}

// Gives one less than the number of lines in a block without a trailing newline.
int CountNewlines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Blocks side by side, top-aligned; the left one padded to its width.
std::string SideBySide(const std::string& left, int left_width, const std::string& gap, const std::string& right) {
  auto l = base::Split(left, "\n");
  auto r = base::Split(right, "\n");
  size_t n = std::max(l.size(), r.size());
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    std::string a = i < l.size() ? l[i] : "";
    // Padding applies to missing left lines too, which keeps the right column in place when the
    // left block is shorter. Trailing spaces are dropped afterwards.
    std::string line = tui::PadToWidth(a, left_width) + gap + (i < r.size() ? r[i] : "");
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (i) out += "\n";
    out += line;
  }
  return out;
}

// Shortens to at most limit code points, counted rather than measured in columns, by cutting at
// the front.
std::string ShortPath(std::string_view path, int limit) {
  std::string s = Clean(tui::ShortenHome(path));
  size_t n = base::utf8::RuneCount(s);
  if (static_cast<int>(n) <= limit) return s;
  // The tail: the file name and its nearest folders say the most.
  std::string_view v = s;
  // One place is kept for the ellipsis: 25 code points with a limit of 20 drop 6, and the
  // remaining 19 plus "…" make 20.
  size_t drop = n - static_cast<size_t>(limit - 1);
  size_t pos = 0;
  // Moves by whole code points so that the cut cannot fall inside a UTF-8 sequence.
  for (size_t i = 0; i < drop && pos < v.size(); ++i) {
    size_t len = 1;
    base::utf8::Decode(v, pos, &len);
    pos += len;
  }
  return "…" + std::string(v.substr(pos));
}

}  // namespace

// Text that does not parse is returned as it came. strptime stops after the seconds, so a fraction
// or zone behind them is ignored and the day is printed as written, without conversion to local
// time.
std::string FormatReleaseDate(std::string_view date) {
  std::tm tm{};
  std::string d(date);
  const char* end = strptime(d.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return d;
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%d %b %Y", &tm) == 0) return d;
  return buf;
}

UpdateProgramModel::UpdateProgramModel(ig::UpdateScreenArgs args, UpdateBackend backend)
    : args_(std::move(args)), backend_(std::move(backend)) {}

// The join waits for the worker to return, so the cancel has to be signalled first, or leaving
// would take as long as the install. Without the join, destroying a joinable std::thread would end
// the process. events_ is null until an install starts.
UpdateProgramModel::~UpdateProgramModel() {
  install_ctx_.Cancel();
  if (events_) events_->Close();
  if (worker_.joinable()) worker_.join();
}

tui::Cmd UpdateProgramModel::Init() {
  // The command captures copies and not the model. A fetch error travels inside the message, and
  // Update turns it into the failed state.
  auto fetch = backend_.fetch;
  std::string base = args_.release_base_url;
  return tui::Batch({TickCmd(), tui::Cmd([fetch, base]() -> tui::Msg {
                       auto r = fetch(base::Context(), base);
                       if (!r) return ReleasesFetched{{}, r.error()};
                       return ReleasesFetched{std::move(*r), std::nullopt};
                     })});
}

// Null while no releases are loaded or when the list is empty, so callers must check. The pointer
// leads into releases_ and does not survive its replacement.
const ig::Release* UpdateProgramModel::Selected() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(releases_.Releases.size())) return nullptr;
  return &releases_.Releases[cursor_];
}

// Rows for the notes column, at least 6: a window of 40 rows and a header with 4 newlines give 40
// - 4 - 7 = 29. The header grows once the releases are known, so the value changes with it and is
// not stored.
int UpdateProgramModel::NotesHeight() const { return std::max(6, height_ - CountNewlines(RenderHeader(W())) - 7); }

// Blank lines at both ends are removed so that the line count used for scrolling covers real
// content.
std::vector<std::string> UpdateProgramModel::NoteLines(int width) const {
  const ig::Release* r = Selected();
  std::string notes(base::TrimSpace(r ? r->Notes : ""));
  if (notes.empty()) notes = "No release notes for this version.";
  // Release notes are Markdown from the release server; the renderer
  // sanitises its text and falls back to the raw text when it fails.
  std::string rendered = tui::RenderMarkdownTrimmed(notes, std::max(10, width));
  while (!rendered.empty() && rendered.front() == '\n') rendered.erase(0, 1);
  while (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
  return base::Split(rendered, "\n");
}

void UpdateProgramModel::ScrollNotes(int delta) {
  int n = static_cast<int>(NoteLines(NotesWidth()).size());
  int h = NotesHeight();
  // Two rows of the height go to the title and the blank line below it, so h - 2 lines are
  // visible. With 50 lines and a height of 20 the furthest offset is 32, which shows the last 18.
  notes_scroll_ = std::min(std::max(0, notes_scroll_ + delta), std::max(0, n - h + 2));
}

// Receives one message per command, so Update has to issue it again after each progress report.
// Holding the shared pointer keeps the channel alive while it waits. If nothing is received, the
// empty message matches no case in Update.
tui::Cmd UpdateProgramModel::WaitForInstallEvent() const {
  auto ch = events_;
  return tui::Cmd([ch]() -> tui::Msg {
    auto m = ch->Recv();
    return m ? *m : tui::Msg{};
  });
}

tui::Cmd UpdateProgramModel::StartInstall() {
  const ig::Release* sel = Selected();
  if (!sel) return {};
  state_ = UpdateState::kInstalling;
  // Each install starts with fresh counters, channel and context, so nothing from an earlier one
  // can reach it.
  received_ = total_ = 0;
  events_ = std::make_shared<base::Channel<tui::Msg>>(kEventCapacity);
  install_ctx_ = base::Context().WithCancel();
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (worker_.joinable()) worker_.join();
  // The release is copied because the pointer from Selected leads into releases_, while the thread
  // runs on independently of the model.
  worker_ = std::thread(
      [rel = *sel, exe = args_.executable_path, ch = events_, ctx = install_ctx_, install = backend_.install] {
        // Reports may be lost without harm: Update overwrites its counters instead of adding, so
        // the next report corrects the bar. The final message uses Send, because the screen leaves
        // the installing state through it alone.
        auto report = [&ch](int64_t got, int64_t total) { (void)ch->TrySend(InstallProgressMsg{got, total}); };
        auto st = install(ctx, rel, exe, report);
        InstallFinished done{rel.Version, std::nullopt};
        if (!st) done.err = st.error();
        (void)ch->Send(std::move(done));
      });
  return tui::Batch({WaitForInstallEvent(), TickCmd()});
}

tui::Cmd UpdateProgramModel::Update(const tui::Msg& msg) {
  if (auto* ws = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    width_ = ws->width;
    height_ = ws->height;
    return {};
  }
  if (std::any_cast<UpdateTick>(&msg)) {
    ++frame_;
    // The states without a spinner let the tick chain end; StartInstall begins a new one.
    if (state_ == UpdateState::kChecking || state_ == UpdateState::kInstalling) return TickCmd();
    return {};
  }
  if (auto* f = std::any_cast<ReleasesFetched>(&msg)) {
    if (f->err) {
      state_ = UpdateState::kFailed;
      err_ = f->err;
      return {};
    }
    releases_ = f->releases;
    state_ = UpdateState::kChoosing;
    std::string target = args_.requested_version.empty() ? releases_.Latest : args_.requested_version;
    // Versions in the list are compared without the prefix, so a request for "v1.2.0" finds
    // "1.2.0". If nothing matches, cursor_ stays where it was.
    if (target.starts_with("v")) target.erase(0, 1);
    for (size_t i = 0; i < releases_.Releases.size(); ++i)
      if (releases_.Releases[i].Version == target) {
        cursor_ = static_cast<int>(i);
        break;
      }
    return {};
  }
  if (auto* p = std::any_cast<InstallProgressMsg>(&msg)) {
    received_ = p->received;
    total_ = p->total;
    // The previous wait was used up by this message; without a new one the finish would never
    // arrive.
    return WaitForInstallEvent();
  }
  if (auto* d = std::any_cast<InstallFinished>(&msg)) {
    if (d->err) {
      state_ = UpdateState::kFailed;
      err_ = d->err;
    } else {
      state_ = UpdateState::kInstalled;
      installed_version_ = d->version;
    }
    return {};
  }
  if (auto* k = std::any_cast<tui::KeyMsg>(&msg)) return HandleKey(*k);
  return {};
}

tui::Cmd UpdateProgramModel::HandleKey(const tui::KeyMsg& k) {
  std::string name = k.Name();
  bool quit = name == "ctrl+c" || name == "q";
  bool esc = name == "esc", enter = name == "enter";
  // States other than choosing are dealt with inside the switch and return there; the code after
  // it can rely on the list being active.
  switch (state_) {
    case UpdateState::kChecking:
    case UpdateState::kInstalled:
    case UpdateState::kFailed:
      if (quit || esc || enter) return tui::Quit();
      return {};
    case UpdateState::kInstalling:
      // A stalled download must not hold the user: Ctrl+C cancels it, and
      // the worker's answer (cancelled) takes the screen to Failed.
      if (name == "ctrl+c") install_ctx_.Cancel();
      return {};
    case UpdateState::kConfirming:
      if (enter || name == "y") return StartInstall();
      // The quit keys mean "no" here and lead back to the list instead of leaving.
      if (esc || name == "n" || quit) state_ = UpdateState::kChoosing;
      return {};
    case UpdateState::kChoosing:
      break;
  }
  bool up = name == "up" || name == "k", down = name == "down" || name == "j";
  // A page is the number of visible note lines: a height of 20 gives 18.
  int page = std::max(3, NotesHeight() - 2);
  // Must precede the quit check below, since Esc closes open notes first and leaves the program
  // from the list.
  if (notes_open_ && (name == "left" || name == "h" || esc)) {
    notes_open_ = false;
    return {};
  }
  if (quit || esc) return tui::Quit();
  if (name == "right" || name == "l") {
    notes_open_ = true;
    return {};
  }
  if (name == "left" || name == "h") return {};
  if (up || down) {
    if (notes_open_) {
      ScrollNotes(up ? -1 : 1);
    } else {
      int last = static_cast<int>(releases_.Releases.size()) - 1;
      // The scroll offset belongs to the notes of the release just left, so it goes back to the
      // top.
      if (up && cursor_ > 0) --cursor_, notes_scroll_ = 0;
      if (down && cursor_ < last) ++cursor_, notes_scroll_ = 0;
    }
    return {};
  }
  if (name == "pgdown" || name == "space" || name == " ") {
    ScrollNotes(page);
    return {};
  }
  if (name == "pgup") {
    ScrollNotes(-page);
    return {};
  }
  if (enter) {
    const ig::Release* sel = Selected();
    if (!sel) return {};
    // A newer release without a warning installs at once. The installed version, an older one or
    // one with a warning asks first: from 1.4.0, choosing 1.5.0 starts directly and 1.3.0 does
    // not.
    if (ig::CompareVersions(sel->Version, args_.current_version) == 1 && sel->Warning.empty()) return StartInstall();
    state_ = UpdateState::kConfirming;
  }
  return {};
}

std::string UpdateProgramModel::RenderHeader(int w) const {
  const auto& st = tui::Styles();
  std::vector<std::string> lines;
  lines.push_back(tui::Style(st.accent).Bold().Render("Pelkaris updates"));
  lines.push_back(st.dim.Render(fmt::format("{:<10}", "Installed")) + st.title.Render(Clean(args_.current_version)) +
                  "  " + st.dim.Render(ShortPath(args_.executable_path, std::max(20, w - 70))));
  // Latest is empty until the fetch has succeeded, so the header is shorter while checking and
  // after a failed fetch.
  if (!releases_.Latest.empty()) {
    const ig::Release* latest = releases_.Find(releases_.Latest);
    lines.push_back(st.dim.Render(fmt::format("{:<10}", "Latest")) + st.title.Render(Clean(releases_.Latest)) +
                    st.dim.Render("  released " + (latest ? Clean(FormatReleaseDate(latest->Date)) : "")));
    lines.emplace_back();
    size_t newer = releases_.Newer(args_.current_version).size();
    if (newer == 0)
      lines.push_back(st.ok.Render("You are up to date."));
    else if (newer == 1)
      lines.push_back(st.warn.Render("A newer version is available."));
    else
      lines.push_back(st.warn.Render(fmt::format("{} newer versions are available.", newer)));
  }
  std::string text = base::Join(lines, "\n");
  // A window under 60 columns or 22 rows shows the text alone.
  if (w < 60 || height_ < 22) return text;
  std::string logo = RenderLogo(w >= 90 && height_ >= 34 ? 32 : 20);
  if (logo.empty()) return text;
  // Centres the text against a taller logo: 15 newlines against 5 push it down by 5 rows. A
  // shorter logo adds nothing.
  int push = std::max(0, (CountNewlines(logo) - CountNewlines(text)) / 2);
  text = std::string(push, '\n') + text;
  // SideBySide needs one width for the whole left block, so the widest logo line sets it.
  int logo_width = 0;
  for (const auto& l : base::Split(logo, "\n")) logo_width = std::max(logo_width, tui::StringWidth(l));
  return SideBySide(logo, logo_width, "   ", text);
}

std::string UpdateProgramModel::RenderProgress(const std::string& version) const {
  const auto& st = tui::Styles();
  // A total of zero means the size is not known; the bar then stays empty and the amount received
  // is shown alone. With 15 of 60 MB the fraction is 0.25, and 7.5 cells are cut to 7.
  double fraction = total_ > 0 ? static_cast<double>(received_) / static_cast<double>(total_) : 0;
  // More bytes than announced keep the bar full, never longer.
  int filled = std::clamp(static_cast<int>(fraction * kBarCells), 0, kBarCells);
  std::string bar;
  for (int i = 0; i < filled; ++i) bar += "━";
  std::string rest;
  for (int i = filled; i < kBarCells; ++i) rest += "━";
  std::string size = total_ > 0 ? fmt::format("{:.1f} / {:.1f} MB", received_ / 1e6, total_ / 1e6)
                                : fmt::format("{:.1f} MB", received_ / 1e6);
  return st.activity.Render(kSpinner[frame_ % 6]) + " " + st.muted.Render("Installing " + Clean(version) + "  ") +
         st.accent.Render(bar) + st.dim.Render(rest) + st.dim.Render("  " + size);
}

std::string UpdateProgramModel::RenderKeyHint() const {
  // The question carries its own key help, and during an install the list keys do nothing.
  if (state_ == UpdateState::kConfirming || state_ == UpdateState::kInstalling) return {};
  if (notes_open_) return tui::Styles().dim.Render("↑↓ scroll · space/pgdn page · ← back to list · q quit");
  return tui::Styles().dim.Render("↑↓ choose · → read notes · enter install · q quit");
}

std::string UpdateProgramModel::RenderReleases() const {
  const auto& st = tui::Styles();
  std::vector<std::string> list{st.muted.Render("Releases")};
  for (size_t i = 0; i < releases_.Releases.size(); ++i) {
    const auto& r = releases_.Releases[i];
    std::string v = fmt::format("{:<8}", Clean(r.Version));
    std::string row;
    // The accent colour marks where the arrow keys act: on this row, or in the notes when they are
    // open.
    if (static_cast<int>(i) == cursor_) {
      row = notes_open_ ? st.muted.Render("→ ") + st.title.Render(v)
                        : st.accent.Render("→ ") + tui::Style(st.accent).Bold().Render(v);
    } else {
      row = "  " + st.muted.Render(v);
    }
    std::vector<std::string> tags;
    if (r.Version == releases_.Latest) tags.push_back(st.ok.Render("latest"));
    if (!r.Warning.empty()) tags.push_back(st.error.Render("⚠"));
    int cmp = ig::CompareVersions(r.Version, args_.current_version);
    if (r.Version == args_.current_version)
      tags.push_back(st.accent.Render("installed"));
    else if (cmp == 1)
      tags.push_back(st.warn.Render("new"));
    if (!tags.empty()) row += " " + base::Join(tags, st.dim.Render(" · "));
    // The same 32 columns as the left block below; a longer row would push the rule and the notes
    // out of line.
    list.push_back(tui::TruncateToWidth(row, 32));
  }
  int nh = NotesHeight();
  std::vector<std::string> rule(nh, st.dim.Render("│"));

  const ig::Release* sel = Selected();
  // Stands in when nothing is selected, so the drawing below needs no null checks.
  ig::Release empty;
  const ig::Release& r = sel ? *sel : empty;
  int nw = NotesWidth();
  std::string notes = (notes_open_ ? st.accent.Render("▍") : "") + "Notes for " + st.title.Render(Clean(r.Version));
  if (!r.Date.empty()) notes += st.dim.Render(" · " + Clean(FormatReleaseDate(r.Date)));
  notes += "\n\n";
  if (!r.Warning.empty()) notes += st.error.Render(WrapJoined("⚠ " + Clean(r.Warning), nw)) + "\n\n";
  auto lines = NoteLines(nw);
  int n = static_cast<int>(lines.size());
  // Clamped again because a resize may have changed the height or the wrapping since the last
  // scroll; drawing is const and leaves notes_scroll_ alone.
  int from = std::min(notes_scroll_, std::max(0, n - nh + 2));
  int to = std::min(n, from + nh - 2);
  std::vector<std::string> shown(lines.begin() + from, lines.begin() + std::max(from, to));
  notes += base::Join(shown, "\n");
  if (to < n)
    notes += "\n" + st.dim.Render(fmt::format("… {} more lines ({})", n - to,
                                              notes_open_ ? "↓ or space to scroll" : "→ to read"));

  std::string out = SideBySide(base::Join(list, "\n"), 32, "  ", SideBySide(base::Join(rule, "\n"), 1, "  ", notes));
  // The selection cannot move during an install, so r is still the release being installed.
  if (state_ == UpdateState::kInstalling) out += "\n\n" + RenderProgress(r.Version);
  if (state_ == UpdateState::kConfirming) {
    std::string q;
    std::string v = Clean(r.Version);
    int cmp = ig::CompareVersions(r.Version, args_.current_version);
    // The warning goes before the version order, so an older release with a warning asks about the
    // warning.
    if (!r.Warning.empty())
      q = "Release " + v + " carries a warning. Install it anyway?";
    else if (cmp < 0)
      q = "Install " + v + ", older than the installed " + Clean(args_.current_version) + "?";
    else if (cmp > 0)
      q = "Install " + v + "?";
    else
      q = "Reinstall " + v + "?";
    // What the user must know about that release comes before the question.
    if (std::string notice = ig::LegacyReleaseNotice(r, args_.release_base_url); !notice.empty())
      out += "\n\n" + st.dim.Render(WrapJoined(Clean(notice), W() - 4));
    out += "\n\n" + st.warn.Render(q) + st.dim.Render("  [y/enter] yes · [n/esc] no");
  }
  return out;
}

std::string UpdateProgramModel::View() const {
  const auto& st = tui::Styles();
  int w = W();
  std::vector<std::string> blocks{RenderHeader(w), ""};
  switch (state_) {
    case UpdateState::kChecking:
      blocks.push_back(st.activity.Render(kSpinner[frame_ % 6]) + " " + st.muted.Render("Checking for releases…"));
      break;
    case UpdateState::kFailed:
      blocks.push_back(st.error.Render(WrapJoined("✗ " + Clean(err_ ? err_->message() : "failed"), w - 4)));
      blocks.push_back("");
      blocks.push_back(st.muted.Render("Nothing was changed: the installed program is as it was."));
      blocks.push_back("Release server: " + Clean(args_.release_base_url) + " (set PELKARIS_RELEASE_URL to change it)");
      blocks.push_back("");
      blocks.push_back(st.dim.Render("Press enter or q to leave."));
      break;
    case UpdateState::kInstalled: {
      blocks.push_back(st.ok.Render("Installed " + Clean(installed_version_)) + " at " +
                       st.muted.Render(ShortPath(args_.executable_path, std::max(20, w - 40))));
      blocks.push_back("");
      blocks.push_back(st.muted.Render("Restart ") + st.accent.Render("pelkaris") +
                       st.muted.Render(" to use the new version."));
      // The lookup goes by the version the worker reported, and the notice is left out if the list
      // does not hold it.
      if (const ig::Release* r = releases_.Find(installed_version_)) {
        std::string notice = ig::LegacyReleaseNotice(*r, args_.release_base_url);
        if (!notice.empty()) blocks.push_back(st.dim.Render(WrapJoined(Clean(notice), w - 4)));
      }
      blocks.push_back("");
      blocks.push_back(st.dim.Render("Press enter or q to leave."));
      break;
    }
    // Choosing, confirming and installing share the release view, which adds the question or the
    // progress bar itself.
    default:
      blocks.push_back(RenderReleases());
      blocks.push_back("");
      blocks.push_back(RenderKeyHint());
  }
  return IndentBlock(base::Join(blocks, "\n"), 2);
}

base::Status RunUpdateProgram(const ig::UpdateScreenArgs& args, tui::ProgramOptions options, UpdateBackend backend) {
  UpdateProgramModel model(args, std::move(backend));
  options.alt_screen = true;
  options.detect_background = true;
  tui::Program program(model, options);
  PK_TRY(program.Run());
  // A failure the user saw on screen, a cancelled install included, is also returned, so the
  // caller does not mistake a normally ended loop for success.
  if (model.state() == UpdateState::kFailed && model.err()) return base::Fail(*model.err());
  return {};
}

ig::UpdateScreenFn UpdateScreenRunner() {
  return [](const ig::UpdateScreenArgs& args) { return RunUpdateProgram(args); };
}

}  // namespace pelkaris::screens
