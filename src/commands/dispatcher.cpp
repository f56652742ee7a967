#include "commands/context.h"

namespace pelkaris::commands {

CommandResult HandleSlashCommand(CommandContext*, const std::string&) { return {}; }

}  // namespace pelkaris::commands
