#pragma once
// /import: the in-session form of `pelkaris import`, over the program's home
// and the chat's working folder as the project. The words after /import are
// those of the command line (a source, --project, --dry-run, --undo, list).
// Imported skills, agents and servers are read by sessions started later.
#include <string>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

CommandResult ImportSlashCommand(CommandContext* ctx, const std::vector<std::string>& args);

}  // namespace pelkaris::commands
