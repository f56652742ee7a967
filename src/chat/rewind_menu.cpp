/*
 * Lets the user go back to an earlier prompt: one menu lists the session's rewind marks, a second
 * asks what to do with files changed since the chosen one. The choice becomes a command line, and
 * nothing here cuts the session itself. BeforeRewind looks at a typed or submitted line and may
 * open the menu, queue the line or let it pass. AfterRewind rebuilds the transcript from the
 * session as it then stands and puts the prompt back in the input.
 */
#include "chat/rewind_menu.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "agent/runtime.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "chat/menus.h"
#include "chat/turn_api.h"
#include "commands/rewind_commands.h"
#include "conversation/session.h"
#include "tui/text.h"
#include "views/replay.h"

namespace pelkaris::chat {

namespace fs = std::filesystem;

namespace {

conversation::Session* OpenSession(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  return env && env->session ? env->session.get() : nullptr;
}

bool HasRewindPoints(ChatModel& m) {
  conversation::Session* s = OpenSession(m);
  return s && !s->Rewinds.empty();
}

// Prefers the open workspace, then the configured folder, then the one stored in the session;
// empty when there is none, which makes ShownPath skip relative paths.
std::string WorkFolder(const ChatModel& m) {
  const commands::CommandContext* env = m.launch.env;
  if (!env) return {};
  if (env->workspace) return env->workspace->Path();
  if (!env->work_dir.empty()) return env->work_dir;
  return env->session ? env->session->Cwd : std::string();
}

// Relative to the workspace where the path lies inside it; otherwise the
// whole path, the home folder as "~/". Outside text either way.
std::string ShownPath(std::string_view cwd, const std::string& path) {
  if (!cwd.empty() && fs::path(cwd).is_absolute() && fs::path(path).is_absolute()) {
    // Purely textual, nothing is read from disk, so deleted files work too: with /w/app as cwd,
    // /w/app/src/a.c shows as src/a.c, while /w/b.c gives ../b.c and falls through to the whole
    // path.
    std::string rel = fs::path(path).lexically_normal().lexically_relative(fs::path(cwd).lexically_normal()).string();
    if (!rel.empty() && !rel.starts_with("..")) return tui::SanitizeForTerminal(rel);
  }
  return tui::SanitizeForTerminal(tui::ShortenHome(path));
}

WallTime WallOf(const conversation::Timestamp& t) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(t.UnixNanos())));
}

}  // namespace

// The limit counts runes and includes the ellipsis: with maximum 5, "abcdefgh" becomes "abcd…",
// while "abcde" stays whole. Text is trimmed before the cut, so leading blank lines do not hide
// the first real one.
std::string FirstLineEllipsis(std::string_view text, int maximum) {
  if (maximum < 1) maximum = 1;
  std::string_view t = base::TrimSpace(text);
  t = t.substr(0, t.find('\n'));
  std::string line = base::utf8::Sanitize(base::TrimSpace(t));
  if (base::utf8::RuneCount(line) <= static_cast<size_t>(maximum)) return line;
  return std::string(base::utf8::TruncateRunes(line, static_cast<size_t>(maximum - 1))) + "…";
}

// Units round down: 119 minutes is "1h ago" and 47 hours is "1d ago". A negative age, from a mark
// later than the clock, reads "just now".
std::string FormatAge(std::chrono::system_clock::duration age) {
  using namespace std::chrono;
  if (age < minutes(1)) return "just now";
  if (age < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(age).count());
  if (age < hours(24)) return fmt::format("{}h ago", duration_cast<hours>(age).count());
  return fmt::format("{}d ago", duration_cast<hours>(age).count() / 24);
}

std::string FileCountText(size_t n) { return n == 1 ? "1 file" : fmt::format("{} files", n); }

std::vector<tui::MenuItem> RewindMenuItems(ChatModel& m) {
  std::vector<tui::MenuItem> items;
  conversation::Session* s = OpenSession(m);
  if (!s) return items;
  const WallTime now = m.clock();
  for (auto it = s->Rewinds.rbegin(); it != s->Rewinds.rend(); ++it) {
    tui::MenuItem row;
    row.label = tui::SanitizeForTerminal(FirstLineEllipsis(it->Text, kRewindLabelLimit));
    if (row.label.empty()) row.label = "(empty prompt)";
    std::vector<std::string> about;
    // A mark without a time shows no age rather than one counted from zero.
    if (!it->At.IsZero()) about.push_back(FormatAge(now - WallOf(it->At)));
    const size_t changed = commands::ChangedFilesSince(m.launch.env, it->ID).size();
    if (changed > 0) about.push_back(FileCountText(changed) + " changed since");
    row.description = base::Join(about, " · ");
    row.id = it->ID;
    items.push_back(std::move(row));
  }
  return items;
}

std::string RewindReviewQuestion(std::string_view cwd, const std::vector<std::string>& paths,
                                 const std::vector<std::string>& edited) {
  std::vector<std::string> names;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The list is shortened only when it is over the limit: two files past it end in "2 more",
    // while exactly the limit names them all. FileCountText still gives the full number.
    if (paths.size() > kReviewNamedFiles && i == kReviewNamedFiles) {
      names.push_back(fmt::format("{} more", paths.size() - kReviewNamedFiles));
      break;
    }
    names.push_back(ShownPath(cwd, paths[i]));
  }
  std::string outside;
  if (!edited.empty()) {
    std::vector<std::string> shown;
    for (const auto& p : edited) shown.push_back(ShownPath(cwd, p));
    outside = fmt::format(" {} changed outside the agent since its last write.", base::Join(shown, ", "));
  }
  return fmt::format("{} changed since this prompt ({}).{} Undo those changes too?", FileCountText(paths.size()),
                     base::Join(names, ", "), outside);
}

// Each id is a whole command line for the point, its last word telling the command what to do with
// chat and files. Keeping the later edits is offered only when there are such edits.
std::vector<tui::MenuItem> RewindReviewItems(const std::string& point_id, bool edited_outside) {
  const std::string command = std::string(kRewindCommandPrefix) + point_id;
  std::vector<tui::MenuItem> items;
  if (edited_outside) {
    items.push_back({"Rewind the chat and undo the file changes", "the later edits too", command + " undo", "", ""});
    items.push_back({"Rewind, undo the rest, keep the later edits", "", command + " mine", "", ""});
  } else {
    items.push_back({"Rewind the chat and undo the file changes", "", command + " undo", "", ""});
  }
  items.push_back({"Rewind the chat only", "the files stay as they are now", command + " keep", "", ""});
  items.push_back({"Undo the file changes only", "the chat stays as it is", command + " code", "", ""});
  return items;
}

tui::Cmd HandleDoubleEsc(ChatModel& m) {
  const WallTime now = m.clock();
  // The default value means no first Esc is pending, so it never counts as a recent press.
  if (m.first_esc_at != WallTime{} && now - m.first_esc_at < kDoubleEscWindow) {
    m.first_esc_at = {};
    return OpenRewindMenu(m);
  }
  if (!HasRewindPoints(m)) return {};
  m.first_esc_at = now;
  // The message carries the time of the press it belongs to, so its handler can tell an old timer
  // from a newer press.
  return tui::Tick(kDoubleEscWindow, [now](tui::TimePoint) -> tui::Msg { return FlashExpiredMsg{now}; });
}

tui::Cmd OpenRewindMenu(ChatModel& m) {
  if (!HasRewindPoints(m)) return {};
  MenuSpec spec;
  spec.title = std::string(kRewindMenuTitle);
  spec.items = RewindMenuItems(m);
  spec.key_hint = std::string(kRewindMenuHint);
  // A row's id is a prompt's mark, no command line: Enter goes on to the
  // review of that prompt.
  spec.on_key = [](ChatModel& chat, const tui::KeyMsg& key, const tui::MenuItem& row,
                   bool selected) -> std::pair<bool, tui::Cmd> {
    if (key.key != tui::Key::kEnter || key.alt) return {false, {}};
    // Enter without a row is still claimed, so the default handling does not see it.
    if (!selected) return {true, {}};
    // Copied first: row is a reference and may not outlive the menu that CloseMenu takes down.
    const std::string id = row.id;
    CloseMenu(chat);
    return {true, ReviewRewind(chat, id)};
  };
  OpenMenu(m, std::move(spec));
  return {};
}

tui::Cmd ReviewRewind(ChatModel& m, const std::string& point_id) {
  std::vector<std::string> changed = commands::ChangedFilesSince(m.launch.env, point_id);
  if (changed.empty()) return SubmitPrompt(m, std::string(kRewindCommandPrefix) + point_id + " keep");
  std::string quote;
  if (conversation::Session* s = OpenSession(m))
    for (const auto& mark : s->Rewinds)
      if (mark.ID == point_id) quote = tui::SanitizeForTerminal(FirstLineEllipsis(mark.Text, kRewindLabelLimit));
  MenuSpec spec;
  spec.title = "Rewind to before “" + quote + "”";
  const std::vector<std::string> edited = commands::EditedOutsideSince(m.launch.env, point_id);
  spec.note = RewindReviewQuestion(WorkFolder(m), changed, edited);
  spec.items = RewindReviewItems(point_id, !edited.empty());
  spec.key_hint = std::string(kRewindMenuHint);
  OpenMenu(m, std::move(spec));
  return {};
}

void AfterRewind(ChatModel& m, const std::string& prompt) {
  if (conversation::Session* s = OpenSession(m)) {
    s->EnsureHistory();
    m.scroll.entries = views::RebuildTranscript(s->History.empty() ? s->Messages : s->History);
  } else {
    m.scroll.entries.clear();
  }
  // What was printed of the later turns is gone from the scrollback too.
  m.scroll.printed_count = 0;
  m.scroll.reprint_all = true;
  m.scroll.wipe_scrollback = true;
  m.scroll.flush_pending = false;
  m.turn.answer_text.clear();
  // The prompt comes from the session file, which an earlier run wrote.
  m.input.SetValue(tui::SanitizeForTerminal(prompt));
  m.focus = FocusState::kInput;
  m.input.Focus();
  ResizeInput(m);
}

// An empty optional lets the caller carry on with the line; one holding a command, even an empty
// one, means the line was dealt with here. Only a bare /rewind opens the menu, so the longer lines
// the menus produce are not sent back to it.
std::optional<tui::Cmd> BeforeRewind(ChatModel& m, const std::string& line) {
  std::vector<std::string> words = base::Fields(line);
  if (words.empty() || base::ToLower(words.front()) != "/rewind") return std::nullopt;
  if (m.turn.stopped_running) {
    // A stopped turn still ending may write the session after the cut:
    // the rewind waits behind it like a prompt.
    m.queued.push_back(line);
    m.queued_cursor = -1;
    m.busy = true;
    m.activity = "Sending the next prompt";
    return tui::Cmd();
  }
  if (words.size() == 1 && HasRewindPoints(m)) return OpenRewindMenu(m);
  // Pending saves are flushed before the line goes on to the command, which works on the session.
  if (m.turn.runtime) m.turn.runtime->FlushSaves();
  return std::nullopt;
}

}  // namespace pelkaris::chat
