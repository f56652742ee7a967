#pragma once
// Stopping a turn and answering its approvals.
//
// A tool call that needs the user's decision arrives as a "permission"
// event carrying a reply channel with room for one answer. The chat shows
// one approval card at a time; requests that come meanwhile, the turn's
// and its background tasks' alike, wait in arrival order (tasks.h). Every
// answer is a non-blocking offer on the channel, taken from the model
// first, so a request is answered at most once and the loop never waits
// on the turn.
//
// StopTurn answers everything the turn waits on before it cancels the
// turn: the secret entry and the choice dialog with an empty answer, a
// pending approval with one ("deny", "once"). The turn is then never left
// blocked on a question nobody will answer.
#include <string>
#include <string_view>

#include "agent/events.h"
#include "chat/model.h"
#include "chat/turn_api.h"
#include "tui/keys.h"
#include "tui/program.h"
#include "views/task_panel.h"

namespace pelkaris::chat {

// The label while a stopped turn ends before the next queued prompt.
inline constexpr std::string_view kSendingNextLabel = "Sending the next prompt";
// The label while a refusal reason is typed.
inline constexpr std::string_view kReasonLabel = "waiting for your reason";

// Declared in turn_api.h:
//  StopTurn (see the file comment): a non-empty reason is a user stop (the
//    queue is dropped, the chat is idle at once, the reason is shown); an
//    empty reason goes on with the queue (the chat stays busy until the
//    stopped turn ends, then sends the next queued prompt). No command.
//  AnswerApproval applies an answer word of the card ("allow", "always",
//    "session", "deny", "never"); an unknown word, or "always" without a
//    simple shell rule, leaves the card open.
//  DenyReasonKey: Enter refuses with the typed reason (queued as the next
//    prompt), Esc without one; other keys edit the reason.
//  ApprovalPrefill leaves the reason entry without answering: the input
//    gets back what it held before.

// Queues a permission event of the chat's own turn; its card opens once
// the requests before it are answered.
void OpenApproval(ChatModel& m, const agent::AgentEvent& ev);

}  // namespace pelkaris::chat
