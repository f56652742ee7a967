#pragma once
// The text of "/help": every command of the chat with a one-line
// description, then the commands of the program outside the chat.
#include <string>

#include "commands/context.h"

namespace pelkaris::commands {

// The whole help text, without surrounding blank lines.
std::string HelpText();
// The notice "/help" shows: a line break, then HelpText.
CommandResult HelpCommand();

}  // namespace pelkaris::commands
