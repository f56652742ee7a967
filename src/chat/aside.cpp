#include "chat/aside.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "agent/runtime.h"
#include "config/config.h"
#include "views/aside.h"
#include "views/context_breakdown.h"

namespace pelkaris::chat {

namespace {

// The entry that waits for the recap, or -1. Found by its tag, not kept as
// a position: the end of a turn drops running rows before it. A streamed
// entry is never printed, so only the live tail is looked at.
int WaitingRecapEntry(const ChatModel& m) {
  for (size_t i = m.scroll.entries.size(); i-- > std::min(m.scroll.printed_count, m.scroll.entries.size());) {
    const views::TranscriptEntry& e = m.scroll.entries[i];
    if (e.streaming && e.call_id == kRecapEntryTag) return static_cast<int>(i);
  }
  return -1;
}

bool TurnUsesSession(const ChatModel& m) { return m.busy || m.turn.stopped_running; }

}  // namespace

bool IsSideRequest(const commands::CommandResult& r) {
  return r.Has<commands::followups::SideQuestion>() || r.Has<commands::followups::Recap>();
}

tui::Cmd StartSideRequest(ChatModel& m, const std::string& line, const commands::CommandResult& r) {
  if (const auto* q = r.Find<commands::followups::SideQuestion>()) return StartSideQuestion(m, q->text);
  if (r.Has<commands::followups::Recap>()) return StartChatRecap(m, line);
  return {};
}

tui::Cmd StartSideQuestion(ChatModel& m, std::string question) {
  const commands::CommandContext* env = m.launch.env;
  if (!env || !env->side_question) {
    AppendSystemNotice(m, std::string(kSideQuestionsUnavailable));
    MarkFlush(m);
    return {};
  }
  // The transcript is read here, on the loop: the request sees the chat as
  // it was when the question was typed.
  return views::StartAsideNote(m.aside, m.scroll.entries, env->side_question, std::move(question), m.side_requests.ctx);
}

void ApplySideAnswer(ChatModel& m, const AsideAnswerMsg& answer) { views::ApplyAsideAnswer(m.aside, answer); }

tui::Cmd StartChatRecap(ChatModel& m, const std::string& line) {
  const commands::CommandContext* env = m.launch.env;
  if (!env || !env->recap) {
    AppendSystemNotice(m, std::string(kRecapUnavailable));
    MarkFlush(m);
    return {};
  }
  // A second placeholder would leave the first waiting for good, and with
  // it everything printed after it.
  if (WaitingRecapEntry(m) >= 0) {
    AppendSystemNotice(m, std::string(kRecapAlreadyWaiting));
    MarkFlush(m);
    return {};
  }
  tui::Cmd cmd = views::StartRecap(m.scroll.entries, m.recap_index, env->recap, line, m.side_requests.ctx);
  if (m.recap_index >= 0 && static_cast<size_t>(m.recap_index) < m.scroll.entries.size())
    m.scroll.entries[static_cast<size_t>(m.recap_index)].call_id = std::string(kRecapEntryTag);
  MarkFlush(m);
  return cmd;
}

void ApplyRecapResult(ChatModel& m, const RecapResultMsg& result) {
  m.recap_index = WaitingRecapEntry(m);
  const int at = m.recap_index;
  if (!views::RecapText(m.scroll.entries, m.recap_index, result)) return;
  m.scroll.entries[static_cast<size_t>(at)].call_id.clear();
  MarkFlush(m);
}

std::string SideNoteBox(const ChatModel& m) {
  return views::RenderAsideNote(m.aside, ContentWidth(m.width), m.height, m.spinner.frame);
}

void ShowContextBreakdown(ChatModel& m) {
  if (TurnUsesSession(m)) {
    if (!m.context_due) AppendSystemNotice(m, std::string(kContextAfterTurn));
    m.context_due = true;
    MarkFlush(m);
    return;
  }
  m.context_due = false;
  // The runtime the next turn uses; made now when no turn has run yet.
  if (!m.turn.runtime && m.launch.new_runtime) m.turn.runtime = m.launch.new_runtime();
  std::optional<std::vector<views::ContextSection>> sections;
  int64_t current = m.usage.context_limit;
  if (m.turn.runtime) {
    agent::AgentRuntime::ContextSize size = m.turn.runtime->ContextBreakdown();
    sections = views::ContextSectionsFromChars(size.PromptSections, size.HistoryChars, size.ToolChars);
    if (current <= 0) current = m.turn.runtime->Wiring().ContextLimit;
  }
  const commands::CommandContext* env = m.launch.env;
  const int64_t configured = env && env->config ? env->config->ContextLimitTokens : 0;
  AppendSystemNotice(m, views::ContextBreakdownNotice(sections, current, configured));
  MarkFlush(m);
}

void ShowDueContextBreakdown(ChatModel& m) {
  if (m.context_due && !TurnUsesSession(m)) ShowContextBreakdown(m);
}

}  // namespace pelkaris::chat
