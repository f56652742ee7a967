#pragma once
// /subtask TASK (also /task) starts a background copy of the chat on TASK;
// /tasks lists the session's background tasks and subagents, running ones
// first.
#include <string>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

CommandResult SubtaskCommand(CommandContext* ctx, const std::vector<std::string>& args);
// Words after /tasks are ignored.
CommandResult TasksCommand(CommandContext* ctx);

}  // namespace pelkaris::commands
