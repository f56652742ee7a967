#pragma once
// Commands that steer what the agent works on next: the work mode (/plan,
// /ask, /agent), the session goal (/goal) and the recurring prompt (/loop).
// They change the configuration or the session and leave the follow-up (a
// prompt to submit, a plan to review, a loop to start or stop) to the chat
// through the result.
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

// Longest goal condition kept, in code points.
inline constexpr size_t kMaxGoalRunes = 4000;

// mode is "plan", "ask" or "agent"; notice describes the mode.
CommandResult SwitchWorkMode(CommandContext* ctx, config::WorkMode mode, const std::vector<std::string>& task,
                             std::string_view notice);
// No words: the goal; a clear word: removes it; otherwise sets it.
CommandResult GoalCommand(CommandContext* ctx, const std::vector<std::string>& args);
// Words as ParseLoopArgs reads them.
CommandResult LoopCommand(CommandContext* ctx, const std::vector<std::string>& args);

}  // namespace pelkaris::commands
