/*
 * Lists the stored sessions, lets keys move over them, and draws the result as text. The state
 * lives in one SessionBrowser: sessions holds the whole listing, the scope filters it on demand,
 * and cursor and offset index the filtered list, not sessions itself. SessionPickerKey changes
 * that state and reports closing or resuming to its owner, while deletion is carried out here and
 * followed by a new listing. The stand-alone program wraps the same browser in a model that turns
 * those reports into a result and a quit.
 */
#include "screens/session_browser.h"

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::screens {
namespace {

namespace fs = std::filesystem;
namespace conv = pelkaris::conversation;

constexpr const char* kScopeAllLabel = "All sessions";
constexpr const char* kScopeFolderLabel = "This folder";
constexpr const char* kHeaderHint = "←/→ scope";
constexpr const char* kEmptyAll = "No saved sessions.";
constexpr const char* kEmptyFolder = "No saved sessions in this folder.";
constexpr const char* kFooterHint = "↑/↓ move · enter resume · del delete · esc quit";
constexpr const char* kConfirmHint = "Delete this session? enter deletes · esc keeps it";

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

base::Result<std::vector<ListedSession>> ListSessionFiles(const conv::SessionStore& store) {
  std::vector<ListedSession> out;
  std::error_code ec;
  fs::directory_iterator it(store.Dir, ec);
  if (ec) {
    // A store directory that does not exist yet is an empty list, not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail("list sessions: " + store.Dir + ": " + ec.message(), base::codes::kIo);
  }
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail("list sessions: " + store.Dir + ": " + ec.message(), base::codes::kIo);
    // A failed status lookup yields a type that is not a regular file, so that one entry is
    // skipped and the listing goes on.
    std::error_code e2;
    // Regular files only: a link could make a row stand for a file elsewhere.
    if (!fs::is_regular_file(it->symlink_status(e2))) continue;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    // The name "last" is reserved in the store's directory and never listed as a session.
    if (id == "last" || !conv::IsValidSessionID(id)) continue;
    ids.push_back(std::move(id));
  }
  // Directory order is unspecified. Sorting by id first, then stably by time, gives sessions with
  // equal times the same order on each listing.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto r = conv::ReadSessionSummary(store, id);
    if (r) out.push_back(ListedSession{std::move(*r), id});
  }
  std::stable_sort(out.begin(), out.end(), [](const ListedSession& a, const ListedSession& b) {
    return a.record.UpdatedAt > b.record.UpdatedAt;
  });
  return out;
}

// Returns copies, so a row taken from the result stays valid after sessions is replaced.
std::vector<ListedSession> SessionBrowser::Visible() const {
  if (scope == BrowserScope::kAll) return sessions;
  std::vector<ListedSession> out;
  for (const auto& s : sessions)
    if (conv::SameFolder(s.record.Cwd, folder)) out.push_back(s);
  return out;
}

// Shifts the window just far enough to contain the cursor. At height 24 a page is 19 rows: with
// offset 0, moving the cursor to 19 sets offset to 1, showing rows 1 to 19. Call it after a change
// to the cursor or the height.
void SessionBrowser::FollowCursor() {
  int page = PageSize();
  if (offset > cursor) offset = cursor;
  if (cursor >= offset + page) offset = cursor - page + 1;
  if (offset < 0) offset = 0;
}

// The new list is fetched before any field changes, so a failed listing leaves the browser as it
// was. Deleting the last of five rows leaves n at 4 and pulls the cursor from 4 back to 3.
base::Status SessionBrowser::Reload() {
  PK_ASSIGN(auto list, ListSessionFiles(store));
  sessions = std::move(list);
  confirm_delete = false;
  int n = static_cast<int>(Visible().size());
  if (cursor >= n) cursor = n > 0 ? n - 1 : 0;
  FollowCursor();
  return {};
}

void SessionBrowser::PointAtLatestConversation(std::string_view except) {
  std::vector<ListedSession> v = Visible();
  cursor = 0;
  // Sessions are sorted newest first, so the first row that passes is the newest one.
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].file_id == except || v[i].record.History.empty()) continue;
    cursor = static_cast<int>(i);
    break;
  }
  FollowCursor();
}

void SessionBrowser::Move(int delta) {
  int n = static_cast<int>(Visible().size());
  if (n == 0) {
    cursor = 0;
    return;
  }
  // Wraps at both ends: down from the last row gives 0, and up from the first gives -1, which
  // becomes n - 1. The empty list returned earlier because the remainder by zero is undefined.
  int next = (cursor + delta) % n;
  if (next < 0) next = n - 1;
  cursor = next;
  // A pending deletion belongs to the row it was asked for; if it survived the move, enter would
  // delete a different session.
  confirm_delete = false;
  status.clear();
  FollowCursor();
}

// With two scopes either direction is the same toggle, so the argument is unused. A row number
// means nothing in the other list, hence the return to the top.
void SessionBrowser::CycleScope(int) {
  scope = scope == BrowserScope::kAll ? BrowserScope::kFolder : BrowserScope::kAll;
  cursor = 0;
  offset = 0;
  confirm_delete = false;
  status.clear();
}

// The flag is false when no row is under the cursor; the session beside it is then an empty
// placeholder and must not be used.
std::pair<ListedSession, bool> SessionBrowser::Selected() const {
  auto v = Visible();
  if (v.empty() || cursor < 0 || cursor >= static_cast<int>(v.size())) return {ListedSession{}, false};
  return {v[static_cast<size_t>(cursor)], true};
}

std::string FitSessionTitle(std::string_view text, int room) {
  if (room <= 0) return "";
  if (tui::StringWidth(text) <= room) return std::string(text);
  // The longest run of whole characters that leaves a cell for the mark.
  std::string out;
  int used = 0;
  tui::ForEachCluster(text, [&](const tui::Cluster& cl) {
    // The extra 1 is the cell for the mark. In 5 cells "abcdefgh" becomes "abcd…"; a double-width
    // character that would start at the fourth cell is left out whole, and the result is then one
    // cell short of the room.
    if (used + cl.width + 1 > room) return false;
    used += cl.width;
    out.append(text.substr(cl.begin, cl.size));
    return true;
  });
  return out + "…";
}

std::string RenderSessionRow(const conv::Session& s, bool selected, int width, const conv::Timestamp& now) {
  const tui::NamedStyles& st = tui::Styles();
  // Cleaning comes before measuring and cutting, so widths are those of the text drawn. Styles are
  // added last, which keeps a cut from landing inside an escape sequence.
  std::string title = tui::FlattenNewlines(tui::SanitizeForTerminal(conv::SessionTitle(s)), 0);
  std::string project = tui::FlattenNewlines(tui::SanitizeForTerminal(conv::ShortProjectName(s.Cwd)), 0);
  std::string time = conv::FormatSessionTime(s.UpdatedAt, now);
  std::string marker = selected ? "→ " : "  ";
  // At width 60 with a time of 6 cells, room is 60 - 2 - 6 - 2 = 50. A project part of 5 leaves 45
  // for the title; a title of 20 then gets a gap of 25, which puts the time at the right end. On
  // very narrow widths the floor of 10 wins and the row grows past its width.
  int room = std::max(10, width - tui::StringWidth(marker) - tui::StringWidth(time) - 2);
  std::string project_part = project.empty() ? "" : "  " + project;
  int title_room = room - tui::StringWidth(project_part);
  // The title matters more than the project: when fewer than 8 cells would remain for it, the
  // project is dropped.
  if (!project.empty() && title_room < 8) {
    title_room = 8;
    project_part.clear();
  }
  if (project.empty()) title_room = room;
  std::string fitted = FitSessionTitle(title, title_room);
  int gap = std::max(0, room - tui::StringWidth(fitted) - tui::StringWidth(project_part));
  std::string out;
  if (selected) {
    out = st.accent.Render(marker) + st.strong.Render(fitted) +
          (project_part.empty() ? "" : st.muted.Render(project_part));
  } else {
    out = st.dim.Render(marker) + st.text.Render(fitted) + (project_part.empty() ? "" : st.dim.Render(project_part));
  }
  out += std::string(static_cast<size_t>(gap), ' ');
  out += st.muted.Render(time);
  return out;
}

std::string SessionBrowser::View() const {
  const tui::NamedStyles& st = tui::Styles();
  const int w = std::max(width, 40);
  const auto visible = Visible();
  std::vector<std::string> lines;

  std::string all = scope == BrowserScope::kAll ? st.strong.Render(kScopeAllLabel) : st.dim.Render(kScopeAllLabel);
  std::string here =
      scope == BrowserScope::kFolder ? st.strong.Render(kScopeFolderLabel) : st.dim.Render(kScopeFolderLabel);
  std::string left = all + st.dim.Render(" • ") + here;
  int gap = std::max(1, w - tui::StringWidth(left) - tui::StringWidth(kHeaderHint));
  lines.push_back(left + std::string(static_cast<size_t>(gap), ' ') + st.muted.Render(kHeaderHint));

  std::string rule = st.dim.Render(Repeat("─", w));
  lines.push_back(rule);
  // Read once per drawing, so all rows measure their times against the same moment.
  conv::Timestamp at = now.IsZero() ? conv::Timestamp::Now() : now;
  if (visible.empty()) {
    lines.push_back(st.muted.Render(scope == BrowserScope::kFolder ? kEmptyFolder : kEmptyAll));
  } else {
    int page = PageSize();
    int start = std::max(0, offset);
    for (int i = start; i < static_cast<int>(visible.size()) && i < start + page; ++i)
      lines.push_back(RenderSessionRow(visible[static_cast<size_t>(i)].record, i == cursor, w, at));
  }
  lines.push_back(rule);

  int n = static_cast<int>(visible.size());
  std::string pos = std::to_string(n == 0 ? 0 : cursor + 1) + "/" + std::to_string(n) + "  ";
  // An error outranks the confirmation hint, so the reason stays readable even while a deletion is
  // pending.
  std::string message = !status.empty()  ? tui::FlattenNewlines(tui::SanitizeForTerminal(status), 0)
                        : confirm_delete ? kConfirmHint
                                         : kFooterHint;
  int room = w - tui::StringWidth(pos);
  lines.push_back(st.faint.Render(pos) + st.dim.Render(tui::TruncateToWidth(message, std::max(1, room))));
  return base::Join(lines, "\n");
}

base::Result<SessionBrowser> OpenSessionPicker(const conv::SessionStore& store, const std::string& folder, int columns,
                                               int rows, conv::Timestamp now) {
  PK_ASSIGN(auto list, ListSessionFiles(store));
  SessionBrowser b;
  b.store = store;
  b.folder = folder;
  b.sessions = std::move(list);
  // 100 columns and 30 rows give a browser of 96 by 29, which shows 24 sessions a page.
  b.width = std::max(20, columns - 4);
  b.height = std::max(10, rows - 1);
  b.now = now;
  return b;
}

PickerAction SessionPickerKey(SessionBrowser& b, const tui::KeyMsg& key) {
  // Pasted text could contain letters that are commands here, such as q, so it is ignored as a
  // whole.
  if (key.paste) return {};
  const std::string name = key.Name();
  if (name == "esc" || name == "q" || name == "ctrl+c") {
    // The first press only withdraws the pending deletion; the browser closes on the next.
    if (b.confirm_delete) {
      b.confirm_delete = false;
      b.status.clear();
      return {};
    }
    return {PickerAction::Kind::kClose, ""};
  }
  if (name == "up" || name == "k") {
    b.Move(-1);
  } else if (name == "down" || name == "j") {
    b.Move(1);
  } else if (name == "left" || name == "h" || name == "right" || name == "l") {
    b.CycleScope(name == "left" || name == "h" ? -1 : 1);
  } else if (name == "enter") {
    auto [sel, ok] = b.Selected();
    if (!ok) return {};
    if (b.confirm_delete) {
      // A failed deletion is disarmed, so trying again takes the delete key and enter once more.
      if (auto st = b.store.Delete(sel.file_id); !st) {
        b.status = st.error().message();
        b.confirm_delete = false;
        return {};
      }
      // A failed reload keeps the deletion pending, with the reason shown.
      if (auto st = b.Reload(); !st) b.status = st.error().message();
      return {};
    }
    return {PickerAction::Kind::kResume, sel.file_id};
  } else if (name == "delete" || name == "backspace") {
    if (b.Selected().second) {
      b.confirm_delete = true;
      // An old error must go, since the footer would show it in place of the confirmation hint.
      b.status.clear();
    }
  }
  return {};
}

tui::Cmd ResumeProgramModel::Update(const tui::Msg& msg) {
  SessionBrowser& b = browser_;
  if (auto* size = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    // The size is stored as reported; View and PageSize apply their own minimums. A shorter window
    // can leave the cursor below the page, so the offset is adjusted at once.
    b.width = size->width;
    b.height = size->height;
    b.FollowCursor();
    return {};
  }
  const auto* key = std::any_cast<tui::KeyMsg>(&msg);
  if (!key) return {};
  PickerAction act = SessionPickerKey(b, *key);
  if (act.kind == PickerAction::Kind::kClose) {
    result_ = ResumeResult{};
    return tui::Quit();
  }
  if (act.kind == PickerAction::Kind::kResume) {
    // The result starts out as cancelled, and only this branch clears that, so a program that ends
    // without a choice reports a cancellation.
    result_.id = act.id;
    result_.cancelled = false;
    return tui::Quit();
  }
  return {};
}

base::Result<ResumeResult> RunResumeProgram(const conv::SessionStore& store, const std::string& folder,
                                            tui::ProgramOptions options) {
  PK_ASSIGN(auto list, ListSessionFiles(store));
  // Width and height keep their defaults of 80 by 24 until a window size message arrives.
  SessionBrowser b;
  b.store = store;
  b.folder = folder;
  b.sessions = std::move(list);
  b.now = conv::Timestamp::Now();
  ResumeProgramModel model(std::move(b));
  // Both options are set here whatever the caller passed.
  options.alt_screen = true;
  options.detect_background = true;
  tui::Program program(model, options);
  if (auto st = program.Run(); !st) return base::Fail(std::move(st.error()).Wrap("resume program"));
  // Run gives back only a status, so the choice is read from the model once the program has ended.
  return model.result();
}

}  // namespace pelkaris::screens
