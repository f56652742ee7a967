#pragma once
// The text of "/help": every command of the chat with a one-line
// description, the chat's keys, then the commands of the program outside
// the chat.
#include <string>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

// The whole help text, without surrounding blank lines: the command
// table's help lines, the keys given, then the program's own commands.
std::string HelpText(const std::vector<HelpLine>& keys = {});
// The notice "/help" shows: a line break, then HelpText with the chat's keys.
CommandResult HelpCommand(const CommandContext* ctx);

}  // namespace pelkaris::commands
