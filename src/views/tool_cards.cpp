/*
 * Turns the display data of tool calls into styled terminal cards: a one-line header with a status
 * dot, verb and detail, then an indented result block. CardFromDisplay flattens a tool's display
 * into a ToolCard, and RenderCardEntry picks the heading, hands the card to the renderer for its
 * kind and clips the rows to the width. Renderers sanitise tool text before measuring or cutting
 * it, so that widths are taken on the text that is drawn. Nothing is remembered between calls;
 * apart from the arguments, output depends on the theme, the clock (the running dot), the working
 * directory and HOME.
 */
#include "views/tool_cards.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/env.h"
#include "base/strings.h"
#include "tools/file_tools.h"
#include "tools/patch.h"
#include "tools/registry.h"
#include "tools/todo.h"
#include "tui/renderer.h"
#include "tui/text.h"
#include "tui/theme.h"
#include "views/diff.h"

namespace pelkaris::views {
namespace {

namespace fs = std::filesystem;

bool HasNonSpace(std::string_view s) { return !base::TrimSpace(s).empty(); }

// Returns a reference to the first field with visible text, so the strings pointed to must outlive
// the use of the result. The static empty string gives the no-match case something that outlives
// the call.
const std::string& FirstOf(std::initializer_list<const std::string*> fields) {
  static const std::string kEmpty;
  for (const std::string* f : fields)
    if (HasNonSpace(*f)) return *f;
  return kEmpty;
}

std::string CollapseSpace(std::string_view s) { return base::Join(base::Fields(s), " "); }

// The trimmed first line, with " …" when more lines follow.
std::string FirstLineMarked(std::string_view s) {
  // Trimming comes first, so leading blank lines are skipped and a trailing newline alone does not
  // earn the mark: "\nmake\n" gives "make", while "cd a\nmake" gives "cd a …".
  std::string_view t = base::TrimSpace(s);
  size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return std::string(t);
  return std::string(base::TrimSpace(t.substr(0, nl))) + " …";
}

// What a body line holds after its five-cell lead.
int Room(int width) { return std::max(1, width - 5); }

// Accepts optional spaces, at least one digit, then '|'. "  12|int x;" yields number "12" and code
// "int x;", while "12 apples" and "|x" are rejected. Both outputs are views into `line` and stay
// untouched when the result is false.
bool IsNumberedLine(std::string_view line, std::string_view* number = nullptr, std::string_view* code = nullptr) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || i >= line.size() || line[i] != '|') return false;
  if (number) *number = line.substr(digits, i - digits);
  if (code) *code = line.substr(i + 1);
  return true;
}

// The first n lines and how many followed.
std::pair<std::string, int64_t> KeepFirstLines(std::string_view text, int n) {
  std::vector<std::string> lines = base::Split(text, "\n");
  if (static_cast<int>(lines.size()) <= n) return {std::string(text), 0};
  // With 8 lines and n = 5, cut is 3; it has to be taken before the resize drops the tail.
  int64_t cut = static_cast<int64_t>(lines.size()) - n;
  lines.resize(static_cast<size_t>(n));
  return {base::Join(lines, "\n"), cut};
}

// Without lines the header stands alone; joining an empty block would leave a trailing newline,
// which shows as a blank row.
std::string Body(const std::string& header, const std::vector<std::string>& lines) {
  if (lines.empty()) return header;
  return header + "\n" + ResultBlock(lines);
}

std::string RenderPlanCard(const ToolCard& card, int width) {
  const tui::NamedStyles& st = tui::Styles();
  const int item_room = Room(width);
  // The icon and the space after it take two more cells of each item's row.
  const int text_room = item_room - 2;
  // A plan without items still shows whatever text the tool gave, dimmed.
  if (card.items.empty()) {
    std::string header = CardHeader(CardStatus::kDone, "Plan", "", "", width);
    if (card.output.empty()) return header;
    return Body(header, OutputLines(st.dim, card.output, item_room));
  }
  std::vector<std::string> lines;
  int done = 0;
  for (const auto& item : card.items) {
    std::string text = CutToWidth(tui::SanitizeForTerminal(item.content), text_room);
    std::string icon = tools::TodoStatusIcon(item.status);
    if (icon == "◐") {
      lines.push_back(st.accent.Render("◼ ") + st.strong.Render(text));
    } else if (icon == "✔") {
      ++done;
      lines.push_back(st.ok.Render("✔ ") + tui::Style(st.dim).Strikethrough().Render(text));
    } else if (icon == "✕") {
      lines.push_back(st.dim.Render("✕ ") + tui::Style(st.dim).Strikethrough().Render(text));
    } else {
      lines.push_back(st.muted.Render("◻ " + text));
    }
  }
  // Items marked "✕" stay in the total but are not counted as done: three items, one "✔" and one
  // "✕", read "1 of 3 done".
  std::string suffix = st.dim.Render(fmt::format("{} of {} done", done, card.items.size()));
  return Body(CardHeader(CardStatus::kDone, "Plan", "", suffix, width), lines);
}

std::string RenderReadCard(const ToolCard& card, const std::string& detail, CardStatus status, int width,
                           bool expanded) {
  const tui::NamedStyles& st = tui::Styles();
  std::string header = CardHeader(status, "Read", detail, "", width);
  std::string p = tui::SanitizeForTerminal(card.output);
  while (!p.empty() && p.back() == '\n') p.pop_back();
  if (p.empty()) return header;
  const int room = Room(width);
  // Newlines plus one gives the lines at hand, and hidden_lines adds those the preview left out:
  // "a\nb\nc" with 7 hidden makes 2 + 7 + 1 = 10. Trailing newlines are already stripped,
  // otherwise they would be counted as lines.
  int64_t n = std::count(p.begin(), p.end(), '\n') + card.hidden_lines + 1;
  std::string first = p.substr(0, p.find('\n'));
  std::vector<std::string> lines;
  // The first line alone decides whether this is file content. Anything else, such as an error
  // message or a listing, is drawn in full below, whether or not the card is expanded.
  if (IsNumberedLine(first)) {
    if (expanded) {
      // Expanding shows the lines the card holds; those counted in hidden_lines are not stored in
      // it, so a note gives their number instead.
      lines = base::Split(RenderNumberedPreview(p, card.path, room), "\n");
      if (card.hidden_lines > 0)
        lines.push_back(st.dim.Render(fmt::format("… {} more lines not shown", card.hidden_lines)));
    } else {
      std::string count = n == 1 ? "1 line" : fmt::format("{} lines", n);
      lines.push_back(st.dim.Render(count + " (expand to see them)"));
    }
  } else {
    lines = OutputLines(st.dim, p, room);
  }
  return Body(header, lines);
}

std::string RenderShellCard(const ToolCard& card, const std::string& detail, CardStatus status, int width,
                            bool expanded) {
  const tui::NamedStyles& st = tui::Styles();
  std::vector<std::string> parts;
  // A non-zero exit code overrides the status passed in, and must do so before the header draws
  // the dot.
  if (card.exit_code != 0) {
    parts.push_back(st.error.Render(fmt::format("exit {}", card.exit_code)));
    status = CardStatus::kFailed;
  }
  // A zero duration is left out rather than shown as "<1ms".
  if (card.duration.count() > 0) parts.push_back(st.dim.Render(FormatDuration(card.duration)));
  std::string suffix = base::Join(parts, st.dim.Render(" · "));
  std::string header = CardHeader(status, "Run", detail, suffix, width);
  std::string out(base::TrimSpace(tui::SanitizeForTerminal(card.output)));
  // Silence is stated for a command, where RenderOutputCard would show just the header.
  if (out.empty()) return Body(header, {st.dim.Render("(no output)")});
  int64_t cut = 0;
  // KeepFirstLines returns its own string, so `out` can be both its input and the target of the
  // assignment.
  if (!expanded) std::tie(out, cut) = KeepFirstLines(out, 5);
  std::vector<std::string> lines = OutputLines(st.dim, out, Room(width));
  // The note adds the lines cut here to those already missing from the card: 8 lines with 20
  // hidden show 5 and "… +23 lines".
  if (!expanded && cut + card.hidden_lines > 0) lines.push_back(HiddenLinesNote(cut + card.hidden_lines));
  return Body(header, lines);
}

std::string RenderChangeCard(const ToolCard& card, const std::string& verb, const std::string& detail,
                             CardStatus status, int width, bool expanded) {
  const tui::NamedStyles& st = tui::Styles();
  const int room = Room(width);
  // A block reason takes over the card only when there is no diff. The dot is then failed whatever
  // the status passed in, and the reason is wrapped rather than cut, so it can be read in full
  // even when collapsed.
  if (!card.block_reason.empty() && card.diff.empty()) {
    std::string header = CardHeader(CardStatus::kFailed, verb, detail, st.error.Render("blocked"), width);
    std::vector<std::string> lines;
    for (const auto& line : base::Split(tui::SanitizeForTerminal(card.block_reason), "\n"))
      for (const auto& piece : tui::WrapToWidth(line, room)) lines.push_back(st.error.Render(piece));
    return Body(header, lines);
  }
  std::vector<std::string> parts;
  if (card.added > 0) parts.push_back(st.added_strong.Render(fmt::format("+{}", card.added)));
  if (card.removed > 0) parts.push_back(st.removed_strong.Render(fmt::format("-{}", card.removed)));
  std::string header = CardHeader(status, verb, detail, base::Join(parts, " "), width);
  std::string d = tui::SanitizeForTerminal(card.diff);
  while (!d.empty() && d.back() == '\n') d.pop_back();
  if (d.empty()) {
    // Replayed, the change has no diff: what happened is said instead.
    if (card.kind == tools::kDisplayWrite) return Body(header, {st.dim.Render("Created")});
    std::string note(base::TrimSpace(tui::SanitizeForTerminal(card.output)));
    return note.empty() ? header : Body(header, {st.dim.Render(note)});
  }
  // A write that removed nothing gets the shorter preview of 6 lines; edits and overwrites get 10.
  // The limit applies to the rows RenderDiffPreview returns.
  const size_t limit = card.kind == tools::kDisplayWrite && card.removed == 0 ? 6 : 10;
  std::vector<std::string> lines = RenderDiffPreview(d, card.path, room);
  int64_t hidden = card.hidden_lines;
  if (!expanded && lines.size() > limit) {
    // The excess is added before the resize, while lines.size() still has the full count. An edit
    // with 25 rows and 5 hidden lines keeps 10 and reports 5 + 15 = 20.
    hidden += static_cast<int64_t>(lines.size() - limit);
    lines.resize(limit);
  }
  if (!expanded && hidden > 0) lines.push_back(HiddenLinesNote(hidden));
  return Body(header, lines);
}

// The fallback for kinds without a layout of their own. Failed output is drawn in the error style;
// denied output stays dim like a success.
std::string RenderOutputCard(const ToolCard& card, const std::string& verb, const std::string& detail,
                             CardStatus status, int width, bool expanded) {
  const tui::NamedStyles& st = tui::Styles();
  std::string header = CardHeader(status, verb, detail, "", width);
  std::string out(base::TrimSpace(tui::SanitizeForTerminal(card.output)));
  if (out.empty()) return header;
  int64_t cut = 0;
  if (!expanded) std::tie(out, cut) = KeepFirstLines(out, 4);
  std::vector<std::string> lines = OutputLines(status == CardStatus::kFailed ? st.error : st.dim, out, Room(width));
  if (!expanded && cut + card.hidden_lines > 0) lines.push_back(HiddenLinesNote(cut + card.hidden_lines));
  return Body(header, lines);
}

// Changes a leading ASCII letter only; other first bytes, including those of multi-byte
// characters, pass through.
std::string Capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

// The generic fields of a display mean different things per kind: CountA is the exit code of a
// shell call but the added lines of a write or edit, and the hidden lines come from CountC for
// changes and from HiddenCount for shell and the fallback. Fields a branch does not set keep the
// ToolCard defaults.
ToolCard CardFromDisplay(const tools::ToolDisplay& d) {
  ToolCard c;
  c.kind = d.Kind;
  c.title = d.Summary;
  if (d.Kind == "shell") {
    c.command = d.Subject;
    c.exit_code = d.CountA;
    c.duration = d.Elapsed;
    c.output = d.Preview;
    c.hidden_lines = d.HiddenCount;
  } else if (d.Kind == tools::kDisplayWrite || d.Kind == tools::kDisplayEdit) {
    c.path = d.Subject;
    c.diff = d.Body;
    c.added = d.CountA;
    c.removed = d.CountB;
    c.block_reason = d.Note;
    c.hidden_lines = d.CountC;
    c.applied = d.Flag;
    c.output = d.Preview;
  } else if (d.Kind == "todo") {
    c.items = d.Todos;
    c.output = d.Body;
  } else {
    c.path = d.Subject;
    c.output = d.Preview.empty() ? d.Body : d.Preview;
    c.hidden_lines = d.HiddenCount;
  }
  return c;
}

bool CardExpandable(const ToolCard& c) {
  return c.hidden_lines > 0 || tools::DisplayLineCount(c.diff) > 14 || tools::DisplayLineCount(c.output) > 12;
}

// Never fails: arguments that do not parse or are not an object leave every field empty, and a
// value that is not a string is skipped. Callers can therefore title a call whose arguments are
// incomplete.
TitleArgs ParseTitleArgs(std::string_view arguments) {
  TitleArgs a;
  auto parsed = tools::ParseArgs(arguments);
  if (!parsed || !parsed->is_object()) return a;
  // Each key is paired with a pointer into `a`, so the loop fills the result directly; a new
  // argument needs a member in TitleArgs and a row here.
  const std::pair<const char*, std::string*> fields[] = {
      {"command", &a.command},
      {"path", &a.path},
      {"patch", &a.patch},
      {"pattern", &a.pattern},
      {"query", &a.query},
      {"url", &a.url},
      {"question", &a.question},
      {"description", &a.description},
      {"subagent_type", &a.subagent_type},
      {"name", &a.name},
      {"skill", &a.skill},
      {"server", &a.server},
      {"tool", &a.tool},
      {"action", &a.action},
      {"to", &a.to},
      {"title", &a.title},
  };
  for (const auto& [key, target] : fields) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string()) *target = it->get<std::string>();
  }
  return a;
}

// Maps a tool name to a verb and the argument that best identifies the call. The texts come back
// unsanitised, since CardHeader and WritingLabel clean them; another caller has to do the same
// before drawing.
std::pair<std::string, std::string> ToolCallTitle(std::string_view name, std::string_view arguments) {
  TitleArgs a = ParseTitleArgs(arguments);
  auto pair = [](std::string verb, std::string detail) { return std::make_pair(std::move(verb), std::move(detail)); };
  if (name == "shell") return pair("Run", FirstLineMarked(a.command));
  if (name == "monitor") return pair("Watch", FirstLineMarked(a.command));
  if (name == "read_file") return pair("Read", DisplayPath(a.path));
  if (name == "write_file") return pair("Write", DisplayPath(a.path));
  if (name == "apply_patch") {
    std::vector<std::string> files = PatchFiles(a.patch);
    if (files.size() > 3) {
      // The remainder is counted before the resize: five files become "a, b, c, +2 more".
      size_t others = files.size() - 3;
      files.resize(3);
      files.push_back(fmt::format("+{} more", others));
    }
    return pair("Edit", base::Join(files, ", "));
  }
  if (name == "grep") {
    std::string d = a.pattern;
    if (!a.path.empty()) d += " in " + DisplayPath(a.path);
    return pair("Search", d);
  }
  if (name == "glob") return pair("Find", a.pattern);
  if (name == "web_search") return pair("Web search", a.query);
  if (name == "web_fetch") return pair("Open", a.url);
  if (name == "ask_user") return pair("Asked", a.question);
  if (name == "task" || name == "spawn_agent")
    return pair("Agent", FirstOf({&a.description, &a.name, &a.subagent_type}));
  if (name == "team") return pair("Team", a.action);
  if (name == "subtask") return pair("Subtask", a.description);
  if (name == "send_message") return pair("Message", a.to);
  if (name == "activate_skill") return pair("Skill", FirstOf({&a.name, &a.skill}));
  if (name == "enter_plan_mode" || name == "exit_plan_mode") return pair("Plan", "");
  if (name == "write_plan") return pair("Plan", FirstOf({&a.title, &a.path}));
  if (name == "mcp") {
    // FirstOf works on pointers to strings, so the fallback name needs an object to point at.
    static const std::string kMcp = "MCP";
    return pair(FirstOf({&a.server, &kMcp}), a.tool);
  }
  if (name == "memory") return pair("Memory", a.action);
  if (name == "diagnostics") return pair("Check", a.path);
  if (name == "lsp") return pair("Inspect", FirstOf({&a.path, &a.action}));
  if (name == tools::kLoadToolsName || name == "describe_tool") return pair("Load tool", a.name);
  if (name == "enter_worktree") return pair("Worktree", "on");
  if (name == "exit_worktree") return pair("Worktree", "off");
  if (name == "list_agents") return pair("Agents", "");
  // A tool not listed above is titled from its name, "run_tests" becoming "Run tests", with the
  // first filled argument of a few common ones as detail.
  std::string verb = Capitalised(base::ReplaceAll(name, "_", " "));
  return pair(verb, FirstOf({&a.path, &a.command, &a.query, &a.url, &a.name}));
}

// Lists the paths named by the add, update and delete markers, in patch order and with repeats
// kept. A marker counts only at the very start of a line, so one inside an indented or prefixed
// content line is ignored.
std::vector<std::string> PatchFiles(std::string_view patch) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(patch, "\n")) {
    std::string_view l = line;
    for (std::string_view marker : {tools::kPatchAddFile, tools::kPatchUpdateFile, tools::kPatchDeleteFile}) {
      if (l.substr(0, marker.size()) == marker) {
        std::string_view p = base::TrimSpace(l.substr(marker.size()));
        if (!p.empty()) out.emplace_back(p);
        break;
      }
    }
  }
  return out;
}

// With cwd /home/u/proj and home /home/u, /home/u/proj/src/a.cpp becomes src/a.cpp and
// /home/u/notes.txt becomes ~/notes.txt. Relative paths and those outside both roots are returned
// unchanged. The comparison is purely lexical: the path need not exist and symbolic links are not
// resolved.
std::string DisplayPathWith(std::string_view path, std::string_view cwd, std::string_view home) {
  fs::path p(path);
  if (path.empty() || p.is_relative()) return std::string(path);
  auto inside = [&](std::string_view root) -> std::optional<std::string> {
    if (root.empty()) return std::nullopt;
    std::error_code ec;
    fs::path rel = p.lexically_normal().lexically_relative(fs::path(root).lexically_normal());
    if (rel.empty()) return std::nullopt;
    std::string r = rel.string();
    // Looks for ".." as a whole component, so a directory inside the root named "..cache" is still
    // treated as inside.
    if (r == ".." || r.rfind("../", 0) == 0) return std::nullopt;
    return r;
  };
  // The working directory is tried first because it often lies below home, where the "~/" form
  // would be the longer one. The directory itself comes out as ".".
  if (auto r = inside(cwd)) return *r;
  if (auto r = inside(home)) return *r == "." ? std::string("~") : "~/" + *r;
  return std::string(path);
}

std::string DisplayPath(std::string_view path) {
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  // current_path can fail, for instance when the directory has been deleted; an empty cwd is
  // skipped by DisplayPathWith, leaving the home form.
  if (ec) cwd.clear();
  return DisplayPathWith(path, cwd, base::Getenv("HOME"));
}

std::string StatusDot(CardStatus status, int64_t now_ms) {
  const tui::NamedStyles& st = tui::Styles();
  switch (status) {
    case CardStatus::kFailed:
      return st.error.Render("●");
    case CardStatus::kDenied:
      return st.dim.Render("●");
    case CardStatus::kRunning:
      // The running dot changes style every 500 ms: 1200 / 500 = 2 is even and gives the accent
      // style, 1700 / 500 = 3 gives dim. The blink shows only if the card is drawn again.
      return ((now_ms / 500) % 2 == 1 ? st.dim : st.accent).Render("●");
    default:
      return st.ok.Render("●");
  }
}

// Taking the phase from the system clock, not from each call's start, makes all running dots blink
// together.
std::string StatusDot(CardStatus status) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return StatusDot(status, now.count());
}

std::string CutToWidth(std::string_view text, int width) {
  // Newlines become spaces even when the text fits, so the result always takes one row.
  std::string flat = base::ReplaceAll(text, "\n", " ");
  if (tui::StringWidth(flat) <= width) return flat;
  return tui::TruncateToWidth(flat, width);
}

// The suffix is inserted as given because it is already styled; outside text in it must be
// sanitised by the caller.
std::string CardHeader(CardStatus status, std::string_view verb, std::string_view detail, std::string_view suffix,
                       int width) {
  const tui::NamedStyles& st = tui::Styles();
  std::string v = tui::SanitizeForTerminal(verb);
  // Collapsing whitespace keeps a detail with newlines or tabs on the single header row.
  std::string d = CollapseSpace(tui::SanitizeForTerminal(detail));
  // The 3 covers the dot and the spaces around the verb; a suffix costs two more for its gap. At
  // width 80, "Run" alone leaves 74 cells for the detail, and with the suffix "exit 1" it leaves
  // 80 - 3 - 6 - 5 = 66. The verb is never shortened, so a very narrow header can exceed the width
  // until RenderCardEntry clips it.
  int room =
      suffix.empty() ? width - tui::StringWidth(v) - 3 : width - tui::StringWidth(v) - tui::StringWidth(suffix) - 5;
  room = std::max(room, 1);
  if (tui::StringWidth(d) > room) d = CutToWidth(d, room);
  std::string line = StatusDot(status) + " " + st.strong.Render(v);
  if (!d.empty()) line += " " + st.text.Render(d);
  if (!suffix.empty()) line += "  " + std::string(suffix);
  return line;
}

// The marker lead and the indent of the later rows are both five cells wide, the same five that
// Room subtracts; change them together.
std::string ResultBlock(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i)
      out += "\n     ";
    else
      out += tui::Styles().dim.Render("  ⎿  ");
    out += lines[i];
  }
  return out;
}

std::vector<std::string> OutputLines(const tui::Style& style, std::string_view text, int width) {
  // Sanitised here as well because RenderPlanCard passes the card's output in raw.
  std::string t = tui::SanitizeForTerminal(text);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  std::vector<std::string> out;
  for (const auto& line : base::Split(t, "\n")) {
    // Tabs are expanded before measuring, since a terminal would advance a raw tab to its next
    // stop and could push the row past the width. Long lines are cut, not wrapped, so one line of
    // output stays one row.
    std::string l = base::ReplaceAll(line, "\t", "    ");
    if (tui::StringWidth(l) > width) l = CutToWidth(l, width);
    out.push_back(style.Render(l));
  }
  return out;
}

std::string HiddenLinesNote(int64_t count) {
  return tui::Styles().dim.Render(fmt::format("… +{} {} (expand to see all)", count, count == 1 ? "line" : "lines"));
}

// Kilobytes are rounded down, so 1536 gives "1 KB"; megabytes keep one decimal, so 1572864 gives
// "1.5 MB".
std::string FormatSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{} KB", n / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
}

// Precision drops as the time grows: 850 ms gives "850ms", 3.24 s gives "3.2s" and 72 s gives
// "72s". Minutes are not split off here, unlike in FormatSeconds.
std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < milliseconds(1)) return "<1ms";
  if (d < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  double s = duration<double>(d).count();
  if (d < seconds(10)) return fmt::format("{:.1f}s", s);
  return fmt::format("{:.0f}s", s);
}

// Fractions of a second are dropped, and so are the seconds from one hour on: 125 s gives "2m5s",
// 3725 s gives "1h2m".
std::string FormatSeconds(std::chrono::nanoseconds d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m", s / 3600, (s % 3600) / 60);
}

// `percent` runs from 0 to 100 but `threshold` is a fraction, hence the factor of 100 below; a
// threshold of zero or less turns the warning colour off.
std::string UsageBar(int cells, double percent, double threshold) {
  const tui::Palette& c = tui::Colors();
  cells = std::max(cells, 8);
  percent = std::clamp(percent, 0.0, 100.0);
  // Adding 0.5 rounds to the nearest cell: with 20 cells, 42 percent is 8.4 and fills 8, 43
  // percent is 8.6 and fills 9.
  int filled = std::min(cells, static_cast<int>(cells * percent / 100 + 0.5));
  // The full colour is tested first, so from 90 percent on it wins over the warning whatever the
  // threshold.
  tui::Color fill = percent >= 90 ? c.bar_full : (threshold > 0 && percent >= 100 * threshold) ? c.bar_warn : c.bar_ok;
  tui::Style on = tui::Style().Fg(fill), off = tui::Style().Fg(c.track);
  std::string out;
  for (int i = 0; i < cells; ++i) out += i < filled ? on.Render("█") : off.Render("░");
  return out;
}

// Derives the heading from the card alone, for entries whose call is unknown or gives no better
// title.
std::pair<std::string, std::string> CardVerb(const ToolCard& card) {
  auto first = [](const std::string& a, const std::string& b) -> std::string {
    if (HasNonSpace(a)) return a;
    if (HasNonSpace(b)) return b;
    return "";
  };
  if (card.kind == "edit") return {"Edit", first(card.path, card.title)};
  if (card.kind == "read") {
    // The title may already begin with the verb; dropping it avoids a header such as "Read Read
    // a.txt".
    std::string t = card.title.rfind("Read ", 0) == 0 ? card.title.substr(5) : card.title;
    return {"Read", first(card.path, t)};
  }
  if (card.kind == "todo") return {"Plan", ""};
  if (card.kind == "shell") return {"Run", first(card.command, card.title)};
  if (card.kind == "write") return {"Write", first(card.path, card.title)};
  std::string s(base::TrimSpace(first(card.title, card.path)));
  // The separator is four bytes long, as the middle dot takes two in UTF-8, so dot + 4 lands on
  // the detail. Without it the first space splits the title, and "Fetch: some page" gives "Fetch"
  // and "some page".
  if (auto dot = s.find(" · "); dot != std::string::npos) return {s.substr(0, dot), s.substr(dot + 4)};
  if (auto sp = s.find(' '); sp != std::string::npos) {
    std::string verb = s.substr(0, sp);
    if (!verb.empty() && verb.back() == ':') verb.pop_back();
    return {verb, s.substr(sp + 1)};
  }
  return {s.empty() ? "Tool" : s, ""};
}

std::string RenderCardEntry(const ToolCard& card, const ToolCallInfo& call, CardStatus status, bool expanded,
                            int width) {
  // A card with none of these fields draws nothing, and callers get an empty string instead of a
  // lone dot.
  if (card.kind.empty() && card.title.empty() && card.path.empty() && card.command.empty() && card.output.empty())
    return "";
  auto [verb, detail] = CardVerb(card);
  width = std::max(width, 1);
  if (!call.name.empty()) {
    auto [verb2, detail2] = ToolCallTitle(call.name, call.arguments);
    // The call's own title is preferred to the card's, but an empty detail does not erase the one
    // from CardVerb, which helps when the arguments cannot be parsed. Read and shell cards take
    // just the detail, as their verbs are fixed, and plan cards use neither.
    if (!verb2.empty()) {
      verb = verb2;
      if (!detail2.empty()) detail = detail2;
    }
  }
  std::string out;
  if (card.kind == "todo") {
    out = RenderPlanCard(card, width);
  } else if (card.kind == "read") {
    out = RenderReadCard(card, detail, status, width, expanded);
  } else if (card.kind == "shell") {
    out = RenderShellCard(card, detail, status, width, expanded);
  } else if (card.kind == "write" || card.kind == "edit") {
    out = RenderChangeCard(card, verb, detail, status, width, expanded);
  } else {
    out = RenderOutputCard(card, verb, detail, status, width, expanded);
  }
  // Laid out at the width, a card fits it; at a handful of columns, where
  // a dot and a verb alone fill the row, the rest of a row is cut.
  std::vector<std::string> lines = base::Split(out, "\n");
  for (auto& l : lines) l = tui::ClipToCells(l, width);
  return base::Join(lines, "\n");
}

// The label for a call whose arguments are still being written, and its size so far, left empty
// below 1024 bytes. "write_file" with src/a.cpp and 2048 bytes gives "Writing src/a.cpp…" and "2
// KB"; "grep" without a path gives "Preparing search…".
std::pair<std::string, std::string> WritingLabel(std::string_view tool, std::string_view path, int64_t bytes) {
  std::string label;
  if (tool == "write_file")
    label = "Writing";
  else if (tool == "apply_patch")
    label = "Preparing changes";
  else if (tool == "shell")
    label = "Preparing a command";
  else
    label = "Preparing " + base::ToLower(ToolCallTitle(tool, "").first);
  if (!path.empty() && tool != "shell") label += " " + DisplayPath(tui::SanitizeForTerminal(path));
  label += "…";
  // The whole label is sanitised because an unlisted tool's name reaches it through the fallback
  // in ToolCallTitle.
  return {tui::SanitizeForTerminal(label), bytes >= 1024 ? FormatSize(bytes) : ""};
}

}  // namespace pelkaris::views
