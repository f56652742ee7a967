/*
 * Holds the helpers that change the shared ChatModel: transcript entries, the placeholder,
 * dialogs, widths and timers. New text goes through AppendEntry, which stores the entry and calls
 * MarkFlush to ask for printing, while FinishStreamedAnswer settles a streaming answer at the end
 * of the list. The dialog openers move the focus and blur the input; ApplyDialogClose undoes both
 * and may append the dialog's note. Both directions end in ResizeInput, which reads the focus, so
 * the focus has to be set first.
 */
#include "chat/model.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/session.h"
#include "permissions/policy.h"
#include "teams/peer_hub.h"
#include "tui/text.h"
#include "views/footer.h"
#include "views/replay.h"

namespace pelkaris::chat {

std::string WorkspaceFolder(const ChatModel& m) {
  const commands::CommandContext* env = m.launch.env;
  if (!env) return {};
  if (env->workspace) {
    std::string path = env->workspace->Path();
    // An active workspace with an empty path falls through to the environment's own folder.
    if (!path.empty()) return path;
  }
  return env->work_dir;
}

// The interval is measured between probe starts, not results. With the 2000 ms interval, a call
// 1500 ms after the last start returns an empty command unless forced.
tui::Cmd GitBranchProbe(ChatModel& m, bool force) {
  if (!m.branch.lookup) return {};
  WallTime now = m.clock();
  if (!force && m.branch.probed && now - m.branch.probe_at < kBranchProbeInterval) return {};
  // Stamped before the folder is checked, so a call that finds no folder also counts against the
  // interval.
  m.branch.probed = true;
  m.branch.probe_at = now;
  // Taken on the loop: the workspace moves when a worktree is entered.
  std::string folder = WorkspaceFolder(m);
  if (folder.empty()) return {};
  // Captures copies of the lookup and the folder, never the model, because the command runs on a
  // worker thread.
  return tui::Cmd([lookup = m.branch.lookup, folder]() -> tui::Msg { return GitBranchMsg{lookup(folder)}; });
}

bool Animating(const ChatModel& m) { return m.busy || (m.aside && m.aside->pending); }

tui::Cmd SpinnerTick(const ChatModel& m) {
  // The clock is copied in, so the tick holds no reference to the model when it fires.
  return tui::Tick(kSpinnerInterval, [clock = m.clock](tui::TimePoint) -> tui::Msg { return SpinnerTickMsg{clock()}; });
}

std::string ChatModel::WindowTitle() const {
  std::string title = "pelkaris";
  if (launch.env && launch.env->session && !launch.env->session->Title.empty())
    title += " · " + FlattenNewlines(launch.env->session->Title, 80);
  return title;
}

void MarkFlush(ChatModel& m) {
  // Nothing is marked before the first window size, nor while a full reprint is pending, since
  // that prints the whole transcript anyway.
  if (m.ready && !m.scroll.reprint_all) m.scroll.flush_pending = true;
}

void SetInputPlaceholder(ChatModel& m, std::string text) {
  // Copied here before the next line moves the text away; swapping the two would store a
  // moved-from string.
  m.input_placeholder = text;
  m.input.SetPlaceholder(std::move(text));
}

void AppendEntry(ChatModel& m, views::TranscriptEntry entry) {
  m.scroll.entries.push_back(std::move(entry));
  MarkFlush(m);
}

void CloseLastLiveEntry(ChatModel& m) {
  if (m.scroll.entries.empty()) return;
  views::TranscriptEntry& last = m.scroll.entries.back();
  if (last.kind == views::kReasoningKind) last.streaming = false;
}

// Acts on the last entry alone, so it must run before anything is appended after the answer. A
// second call changes nothing, since the entry is no longer streaming.
void FinishStreamedAnswer(ChatModel& m) {
  CloseLastLiveEntry(m);
  if (m.scroll.entries.empty()) return;
  views::TranscriptEntry& last = m.scroll.entries.back();
  if (last.kind != views::kAssistantKind || !last.streaming) return;
  // The turn's collected text replaces what the entry showed; when none was collected, the entry
  // keeps its own.
  if (!m.turn.answer_text.empty()) last.text = m.turn.answer_text;
  last.streaming = false;
  // The cached rendering belongs to the streamed state, so it is dropped together with its keys
  // and the next draw starts afresh.
  last.render_cache.clear();
  last.render_width = 0;
  last.render_key.clear();
  last.rendered_at = {};
  last.rendered_len = 0;
  m.turn.answer_text.clear();
  m.turn.answer_shown = true;
}

// Running cards and rows are never printed (printing stops at the first
// one), so they all sit in the live tail: only that part is looked at,
// however long the transcript, and the printed count stays true.
namespace {

template <typename Pred>
void EraseFromLiveTail(ChatModel& m, Pred pred) {
  // The clamp keeps the start iterator within the vector should the printed count exceed its size.
  const size_t from = std::min(m.scroll.printed_count, m.scroll.entries.size());
  m.scroll.entries.erase(std::remove_if(m.scroll.entries.begin() + static_cast<std::ptrdiff_t>(from), m.scroll.entries.end(), pred),
                  m.scroll.entries.end());
}

bool IsRunningCard(const views::TranscriptEntry& e) {
  return e.kind == "card" && e.status == views::CardStatus::kRunning;
}

}  // namespace

void RemoveRunningCards(ChatModel& m) { EraseFromLiveTail(m, IsRunningCard); }

void RemoveRunningRows(ChatModel& m) {
  EraseFromLiveTail(m, [](const views::TranscriptEntry& e) { return e.kind == "running"; });
}

void DropRunningRows(ChatModel& m) {
  EraseFromLiveTail(m, [](const views::TranscriptEntry& e) { return IsRunningCard(e) || e.kind == "running"; });
}


void AppendSystemNotice(ChatModel& m, std::string text) {
  FinishStreamedAnswer(m);
  views::TranscriptEntry e;
  e.kind = "system";
  e.text = std::move(text);
  AppendEntry(m, std::move(e));
}

std::string FlattenNewlines(std::string_view text, size_t max_bytes) {
  std::string out = base::ReplaceAll(text, "\n", " ");
  if (max_bytes > 0 && out.size() > max_bytes) {
    // The limit covers the kept bytes, not the mark: with 80, at most 79 bytes stay and the
    // three-byte "…" brings the result to 82 at most.
    std::string cut(base::utf8::CutAt(out, max_bytes - 1));
    return cut + "…";
  }
  return out;
}

// Text ending in a newline gets a last line of blanks only: "a\n" becomes "  a\n  " with a margin
// of 2. Empty text yields just the margin.
std::string IndentBlock(std::string_view text, int terminal_width) {
  const int margin = Margin(terminal_width);
  if (margin <= 0) return std::string(text);
  const std::string pad(static_cast<size_t>(margin), ' ');
  std::string out;
  out.reserve(text.size() + pad.size() * 8);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out += pad;
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

tui::Cmd ScheduleLoopTick(int64_t seq, std::chrono::milliseconds interval, std::string prompt) {
  if (interval <= std::chrono::milliseconds::zero()) interval = kLoopDefaultInterval;
  // The tick carries its sequence number back, so the handler can tell a tick of an earlier loop
  // from the current one.
  return tui::Tick(interval, [seq, prompt = std::move(prompt)](tui::TimePoint) -> tui::Msg {
    return LoopTickMsg{seq, prompt};
  });
}

std::string JoinRuleList(const std::vector<std::string>& rules) {
  constexpr size_t kNamed = 8;
  std::vector<std::string> shown;
  for (size_t i = 0; i < rules.size() && i < kNamed; ++i) shown.push_back(tui::SanitizeForTerminal(rules[i]));
  // Ten rules give eight names followed by "2 more".
  if (rules.size() > kNamed) shown.push_back(fmt::format("{} more", rules.size() - kNamed));
  return base::Join(shown, ", ");
}

std::string RiskyRulesNotice(const std::vector<std::string>& set_aside, const std::vector<std::string>& risky) {
  std::vector<std::string> sentences;
  if (!set_aside.empty())
    sentences.push_back(fmt::format("{} permission rule{} could not be used and {} set aside: {}.", set_aside.size(),
                                    set_aside.size() == 1 ? "" : "s", set_aside.size() == 1 ? "was" : "were",
                                    JoinRuleList(set_aside)));
  if (!risky.empty())
    sentences.push_back(fmt::format("These allow rules let commands run without asking: {}.", JoinRuleList(risky)));
  return base::Join(sentences, " ");
}

// A width of 0, before the size is known, counts as a normal terminal and gets the full margin.
int Margin(int terminal_width) { return terminal_width > 0 && terminal_width < kNarrowTerminal ? 0 : kMargin; }

// 80 columns give 76 and 24 give 20, while 23 is narrow and gives all 23. An unknown width of 0
// gives the minimum of 20.
int ContentWidth(int terminal_width) {
  if (terminal_width > 0 && terminal_width < kNarrowTerminal) return terminal_width;
  return std::max(terminal_width - 2 * kMargin, kMinContentWidth);
}

// ---- Dialog hosting ----

void OpenEntry(ChatModel& m, std::string_view label, bool secret, std::shared_ptr<agent::TextReplyChannel> reply) {
  m.dialogs.entry.Open(label, secret, std::move(reply));
  m.dialogs.entry_for_turn = true;
  m.focus = FocusState::kSecretEntry;
  m.input.Blur();
  m.activity = std::string(views::EntryDialog::kWaiting);
  ResizeInput(m);
}

void OpenEntryWithCallbacks(ChatModel& m, std::string_view label, bool secret, views::EntryDialog::Entered on_entered,
                            views::EntryDialog::Cancelled on_cancelled) {
  m.dialogs.entry.OpenWithCallbacks(label, secret, std::move(on_entered), std::move(on_cancelled));
  m.dialogs.entry_for_turn = false;
  m.focus = FocusState::kSecretEntry;
  m.input.Blur();
  ResizeInput(m);
}

void OpenChoice(ChatModel& m, std::string_view question, const std::vector<std::string>& options, bool flag,
                std::shared_ptr<agent::TextReplyChannel> reply) {
  // Until a window size has arrived the dialog is laid out for 80 columns.
  m.dialogs.choice.Open(question, options, flag, std::move(reply), m.width > 0 ? m.width : 80);
  m.focus = FocusState::kTextEntry;
  m.input.Blur();
  m.activity = std::string(views::ChoiceDialog::kWaiting);
  ResizeInput(m);
}

// A result that isn't closed leaves focus and input untouched, so callers can pass on whatever the
// dialog returned.
void ApplyDialogClose(ChatModel& m, const views::DialogClose& close) {
  if (!close.closed) return;
  m.focus = FocusState::kInput;
  m.input.Focus();
  if (!close.activity.empty()) m.activity = close.activity;
  if (!close.note.empty()) {
    views::TranscriptEntry e;
    e.kind = close.note_ok ? "ok" : "system";
    e.text = close.note;
    AppendEntry(m, std::move(e));
  }
  ResizeInput(m);
}

void FinishEntry(ChatModel& m, std::string value) {
  if (!m.dialogs.entry.IsOpen()) return;
  // Cleared before Finish is called, so the flag no longer ties the entry to the turn while the
  // value is handed over.
  m.dialogs.entry_for_turn = false;
  ApplyDialogClose(m, m.dialogs.entry.Finish(std::move(value)));
  MarkFlush(m);
}

void AnswerChoice(ChatModel& m, const std::string& answer) {
  if (!m.dialogs.choice.IsOpen()) return;
  ApplyDialogClose(m, m.dialogs.choice.Answer(answer));
}

void ResizeInput(ChatModel& m) {
  const int content = ContentWidth(m.width);
  const bool colours = tui::CurrentRenderEnv().profile != tui::ColorProfile::kNone;
  // Two more columns are given up when there is no colour.
  m.input.SetWidth(colours ? content - 2 : content - 4);
  m.menu.list.width = content;
  m.history_search.menu.width = content;
  m.mentions.popup.menu.width = content;
  m.dialogs.entry.SetWidth(content);
  m.dialogs.choice.SetWidth(m.width);
  // The picker is sized only while it has the focus, so whoever opens it must set the focus before
  // calling this. One row is held back: a height of 24 gives 23, and a height of 8 gives the floor
  // of 10.
  if (m.focus == FocusState::kSessionPicker) {
    m.sessions.width = content;
    m.sessions.height = std::max(m.height - 1, 10);
  }
}

}  // namespace pelkaris::chat
