#pragma once
// Everything the user sends from the chat reaches it through SubmitPrompt:
// the Enter key, the prompt given on the command line, a queued prompt
// after a turn, menu choices sent on the user's behalf. It decides whether
// the text opens a chat overlay, is a slash command for the dispatcher, or
// is a prompt that waits behind the running turn or starts a new one.
//
// Texts that did not come from the keyboard (messages of other sessions,
// /loop repetitions) start their turn with StartAgentTurn directly: they
// are always prompts, never commands.
//
// Only one turn runs on the session at a time: a prompt submitted while a
// stopped turn is still ending waits in `queued` and goes out when that
// turn reports its end.
#include <string>
#include <string_view>

#include "chat/model.h"
#include "chat/turn_api.h"
#include "commands/context.h"
#include "tui/program.h"

namespace pelkaris::chat {

// SubmitPrompt (turn_api.h) is the one entry point for typed and chosen
// texts: SubmitWhileBusy while a turn runs, else SubmitIdle.
// While a turn runs: "/btw " side questions, commands that may run during
// a turn, otherwise the trimmed text is queued (blank texts are dropped).
tui::Cmd SubmitWhileBusy(ChatModel& m, const std::string& text);
// While idle (and for commands that run during a turn).
tui::Cmd SubmitIdle(ChatModel& m, const std::string& text);
// Carries out what a handled slash command asks of the chat: every
// follow-up, in fixed steps (back end, configuration, lists and actions,
// loop, session switch, then the command and its outcome as entries, the
// plan offer, jobs, an expanded prompt, quitting), and within a step in
// the order the command added them. A list the chat does not have leaves
// a notice.
tui::Cmd ApplyCommandResult(ChatModel& m, const std::string& line, const commands::CommandResult& r);

// FinishStreamedAnswer (turn_api.h) closes an answer still being streamed,
// so that what follows comes after it and later answer text opens a new
// entry.

// Texts that attach the clipboard's image instead of starting a turn
// (compared without regard to case).
inline constexpr std::string_view kSideQuestionPrefix = "/btw ";

}  // namespace pelkaris::chat
