#pragma once
// The approval card's own state: one request on the card at a time, put
// there from the queue (tasks.h) and taken off when answered (approvals.h)
// or when nobody waits for its answer any more.
#include <memory>
#include <string_view>

#include "agent/events.h"
#include "chat/model.h"
#include "views/task_panel.h"

namespace pelkaris::chat {

// The spinner's label while the chat waits for the user.
inline constexpr std::string_view kWaitingLabel = "Waiting for you";

// Puts a request taken from the queue on the card.
void PresentApproval(ChatModel& m, views::ShownApproval shown);
// Closes the card without answering (nobody waits for the answer any more).
void DropApprovalCard(ChatModel& m);

// Clears the card's state; the channel is taken out (returned) so the
// caller answers it exactly once.
std::shared_ptr<agent::ApprovalReplyChannel> TakeApproval(ChatModel& m);
// The input has the keys again.
void BackFromApproval(ChatModel& m);
// The input gets back what it held before a refusal reason was typed.
void RestoreApprovalInput(ChatModel& m);

}  // namespace pelkaris::chat
