// Stand-ins for the turn side until its files land on this branch; removed
// when they do.
#include "chat/turn_api.h"

namespace pelkaris::chat {

// A line typed during a turn is only queued; FinishTurn takes it from the front of the queue and
// hands it back here once busy is false.
tui::Cmd SubmitPrompt(ChatModel& m, const std::string& text) {
  if (m.busy) {
    m.queued.push_back(text);
    return {};
  }
  tui::TranscriptEntry e;
  e.kind = "user";
  e.text = text;
  AppendEntry(m, std::move(e));
  return {};
}

void FinishStreamedAnswer(ChatModel& m) {
  CloseLastLiveEntry(m);
  if (!m.entries.empty() && m.entries.back().kind == tui::kAssistantKind && m.entries.back().streaming) {
    // The collected text replaces what the entry holds; with none collected the entry keeps its
    // own text and only stops streaming.
    if (!m.answer_text.empty()) m.entries.back().text = m.answer_text;
    m.entries.back().streaming = false;
    m.answer_text.clear();
    m.answer_flag = true;
  }
}

tui::Cmd StartAgentTurn(ChatModel&, conversation::Message, bool) { return {}; }
tui::Cmd HandleAgentEvents(ChatModel&, const std::vector<agent::AgentEvent>&) { return {}; }

tui::Cmd StopTurn(ChatModel& m, const std::string& reason) {
  if (!reason.empty()) {
    m.queued.clear();
    m.queued_cursor = -1;
    m.busy = false;
    // FinishTurn looks for this word: when it finds "stopped" it adds no notice of its own, so the
    // reason is not followed by a second one.
    m.activity = "stopped";
    AppendSystemNotice(m, reason);
  } else if (m.queued.empty()) {
    m.busy = false;
    m.activity = "stopped";
  }
  return {};
}

tui::Cmd AnswerApproval(ChatModel&, std::string_view) { return {}; }
tui::Cmd DenyReasonKey(ChatModel&, const tui::KeyMsg&) { return {}; }
void ApprovalPrefill(ChatModel& m) { m.focus = FocusState::kInput; }

}  // namespace pelkaris::chat
