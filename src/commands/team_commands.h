#pragma once
// The agents working beside this chat: the agent team of this session
// (/team) and the other sessions of the program running on this machine
// (/peers, /list-agents), with the requests they sent that wait for the
// user's decision.
#include <string>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

// status (default), help, dismiss.
CommandResult TeamCommand(CommandContext* ctx, const std::vector<std::string>& args);
// list (default), held, accept, deny, rename NAME, help.
CommandResult PeersCommand(CommandContext* ctx, const std::vector<std::string>& args);

}  // namespace pelkaris::commands
