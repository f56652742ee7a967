/*
 * Moves one approval request on and off the card, with focus, activity label and input following.
 * PresentApproval fills m.approvals; TakeApproval empties it and hands back the reply channel,
 * which DropApprovalCard discards unanswered.
 */
#include "chat/approval_card.h"

#include <utility>

namespace pelkaris::chat {

// Leaves kept_input alone, so RestoreApprovalInput still works after it.
std::shared_ptr<agent::ApprovalReplyChannel> TakeApproval(ChatModel& m) {
  std::shared_ptr<agent::ApprovalReplyChannel> reply = std::move(m.approvals.reply);
  m.approvals.reply.reset();
  m.approvals.index = 0;
  m.approvals.requests.clear();
  m.approvals.card = views::ApprovalCard{};
  return reply;
}

void BackFromApproval(ChatModel& m) {
  m.focus = FocusState::kInput;
  m.input.Focus();
  if (m.busy) m.activity = "running";
}

void RestoreApprovalInput(ChatModel& m) {
  m.input.SetValue(m.approvals.kept_input);
  m.approvals.kept_input.clear();
  SetInputPlaceholder(m, m.base_placeholder);
}

void PresentApproval(ChatModel& m, views::ShownApproval shown) {
  m.approvals.reply = std::move(shown.reply);
  m.approvals.requests = std::move(shown.requests);
  m.approvals.card = std::move(shown.card);
  m.approvals.index = 0;
  m.approvals.opened_at = m.clock();
  m.focus = FocusState::kApproval;
  m.input.Blur();
  m.activity = std::string(kWaitingLabel);
  ResizeInput(m);
}

void DropApprovalCard(ChatModel& m) {
  // Only a reason entry has set text aside; restoring in any other focus would overwrite the input
  // with an empty kept_input.
  if (m.focus == FocusState::kDenyReason) RestoreApprovalInput(m);
  (void)TakeApproval(m);
  if (m.focus == FocusState::kApproval || m.focus == FocusState::kDenyReason) BackFromApproval(m);
  ResizeInput(m);
}

}  // namespace pelkaris::chat
