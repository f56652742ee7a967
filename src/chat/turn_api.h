#pragma once
// What the update loop and the key map need from the turn side of the
// chat (submission, the turn driver, stopping and approvals). The loop owns
// these declarations; the submission and turn files define them.
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "chat/model.h"
#include "conversation/message.h"
#include "tui/keys.h"
#include "tui/program.h"

namespace pelkaris::chat {

// The one entry point for a typed line: slash commands, the queue while
// busy, or a new turn.
tui::Cmd SubmitPrompt(ChatModel& m, const std::string& text);
// Starts a turn for a prompt that must not be read as a slash command
// (peer messages, loop repetitions).
tui::Cmd StartAgentTurn(ChatModel& m, conversation::Message message, bool flag);
// Applies a batch of the running turn's events.
tui::Cmd HandleAgentEvents(ChatModel& m, const std::vector<agent::AgentEvent>& events);
// Stops the running turn; an empty reason goes on with the queue.
tui::Cmd StopTurn(ChatModel& m, const std::string& reason);
// Applies an answer word of the approval card ("allow", "deny", ...).
tui::Cmd AnswerApproval(ChatModel& m, std::string_view word);
// A key while the reason for a refusal is typed.
tui::Cmd DenyReasonKey(ChatModel& m, const tui::KeyMsg& key);
// Leaves the refusal-reason entry, giving the input back its text.
void ApprovalPrefill(ChatModel& m);

}  // namespace pelkaris::chat
