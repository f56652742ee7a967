#include "chat/approvals.h"

#include <utility>

#include "base/strings.h"
#include "chat/tasks.h"
#include "chat/approval_card.h"
#include "tui/text.h"
#include "views/approval_card.h"

namespace pelkaris::chat {

namespace {

void Offer(std::shared_ptr<agent::ApprovalReplyChannel> reply, std::string_view decision, std::string_view scope) {
  // Room for one answer and never waited on: an answer nobody can take any
  // more (the turn gave up on the request) is dropped.
  (void)views::OfferApprovalAnswer(reply, decision, scope);
}

void Note(ChatModel& m, std::string kind, std::string text) {
  if (text.empty()) return;
  views::TranscriptEntry e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  AppendEntry(m, std::move(e));
}

void BeginDenyReason(ChatModel& m) {
  m.approvals.kept_input = m.input.Value();
  m.input.SetValue("");
  SetInputPlaceholder(m, std::string(views::kRefusalReasonPlaceholder));
  m.input.Focus();
  m.focus = FocusState::kDenyReason;
  m.activity = std::string(kReasonLabel);
  ResizeInput(m);
}

void FinishDeny(ChatModel& m, std::string_view reason) {
  std::string why(base::TrimSpace(reason));
  auto reply = TakeApproval(m);
  RestoreApprovalInput(m);
  Offer(std::move(reply), agent::kDeny, agent::kScopeOnce);
  BackFromApproval(m);
  if (!why.empty()) {
    m.queued.push_back(why);
    m.queued_cursor = -1;
  }
  Note(m, "system", views::RefusalNote(!why.empty()));
  ResizeInput(m);
}

}  // namespace

void OpenApproval(ChatModel& m, const agent::AgentEvent& ev) { QueueApproval(m, ev, true); }

tui::Cmd AnswerApproval(ChatModel& m, std::string_view word) {
  views::ApprovalOutcome out = views::ApplyApprovalAnswer(m.approvals.card, word);
  switch (out.kind) {
    case views::ApprovalOutcome::Kind::kNone:
      return {};
    case views::ApprovalOutcome::Kind::kAskReason:
      BeginDenyReason(m);
      return {};
    case views::ApprovalOutcome::Kind::kResolve:
      break;
  }
  auto reply = TakeApproval(m);
  Offer(std::move(reply), out.decision, out.scope);
  Note(m, out.note_is_system ? "system" : "ok", out.note);
  BackFromApproval(m);
  ResizeInput(m);
  return {};
}

tui::Cmd DenyReasonKey(ChatModel& m, const tui::KeyMsg& key) {
  if (key.key == tui::Key::kEnter && !key.alt && !key.paste) {
    FinishDeny(m, m.input.Value());
    return {};
  }
  if (key.key == tui::Key::kEscape) {
    FinishDeny(m, "");
    return {};
  }
  m.input.Update(key);
  ResizeInput(m);
  return {};
}

void ApprovalPrefill(ChatModel& m) {
  if (m.focus != FocusState::kDenyReason) return;
  RestoreApprovalInput(m);
  BackFromApproval(m);
  ResizeInput(m);
}

tui::Cmd StopTurn(ChatModel& m, const std::string& reason) {
  bool was_busy = m.busy;
  // Questions of the turn get an empty answer (offered, never waited on).
  if (m.dialogs.entry.IsOpen() && m.dialogs.entry_for_turn) {
    FinishEntry(m, "");
    m.dialogs.entry_for_turn = false;
  }
  if (m.dialogs.choice.IsOpen()) AnswerChoice(m, "");

  // A pending approval of the turn is refused exactly once; its queued
  // requests too. A background task's request stays: the task goes on.
  bool answered = false;
  RefuseTurnApprovals(m);
  if (m.approvals.reply && CardIsTurns(m)) {
    bool reason_entry = m.focus == FocusState::kDenyReason;
    auto reply = TakeApproval(m);
    if (reason_entry) RestoreApprovalInput(m);
    m.focus = FocusState::kInput;
    m.input.Focus();
    Offer(std::move(reply), agent::kDeny, agent::kScopeOnce);
    answered = true;
  }
  // Or a reason entry whose approval is already gone.
  if (!answered && !m.approvals.reply && m.focus == FocusState::kDenyReason) ApprovalPrefill(m);

  // Only now the turn is cancelled: nothing it waits on is left open.
  bool running = static_cast<bool>(m.turn.done);
  if (m.turn.cancel) m.turn.cancel();

  // Work in progress goes.
  RemoveRunningCards(m);
  RemoveRunningRows(m);
  m.turn.running_tool.reset();
  m.turn.tool_calls.clear();

  if (!reason.empty()) {
    // A user stop: idle at once. The stopped turn may still be ending;
    // the next prompt waits for that (stopped_turn_running).
    m.queued.clear();
    m.queued_cursor = -1;
    m.busy = false;
    m.activity = "stopped";
    m.turn.stopped_running = running;
    // A second stop only sets the status again.
    if (was_busy) AppendSystemNotice(m, reason);
  } else if (!m.queued.empty()) {
    // Go on with the queue once the stopped turn has ended.
    m.activity = std::string(kSendingNextLabel);
  } else {
    // Otherwise idle now, and marked if the stopped turn is still ending.
    m.busy = false;
    m.activity = "stopped";
    m.turn.stopped_running = running;
  }
  MarkFlush(m);
  return {};
}

}  // namespace pelkaris::chat
