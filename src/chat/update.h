#pragma once
// The chat's update loop: messages in, the transcript printed above the
// live view, turns ended.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "chat/model.h"
#include "base/error.h"
#include "tui/program.h"

namespace pelkaris::chat {

// Everything but the wrapper's after-steps.
tui::Cmd UpdateCore(ChatModel& m, const tui::Msg& msg);
// After an update: a full reprint (clear screen, then everything) when
// one is due, else the print of what finished since.
tui::Cmd FlushTranscript(ChatModel& m);
// The print command for finished entries not yet printed (or, after a
// clear, for everything); empty when there is nothing to print.
tui::Cmd PrintPendingEntries(ChatModel& m);
// Ends a turn: `result` is the turn's outcome.
tui::Cmd FinishTurn(ChatModel& m, const base::Status& result);
// Whether a turn ending now is announced: the terminal is known to be
// unfocused or, when it never said, the turn took 30 s or more.
bool ShouldNotifyTurnEnd(const ChatModel& m, WallTime now);
// The word shown for a turn's end: "done", "stopped" or "failed".
std::string TurnOutcomeWord(const base::Status& result);
// How many of the last six entries are "error" entries with this text.
int RecentErrorRepeats(const ChatModel& m, std::string_view text);
// The spinner's 80 ms beat, set only while the spinner line animates.
tui::Cmd SpinnerTick(const ChatModel& m);
// Whether it does: a turn runs or a side question waits for its answer.
bool Animating(const ChatModel& m);

}  // namespace pelkaris::chat
