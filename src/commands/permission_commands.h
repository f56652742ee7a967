#pragma once
// /permissions (also /perms): the saved allow and deny rules with the
// approval mode, and adding or removing one rule.
//
//   /permissions                       the listing
//   /permissions allow|deny RULE       save a rule, then the listing
//   /permissions remove|rm|delete RULE drop it from both lists, then the listing
//
// The verb is matched without regard to case; the rule is every later word
// joined by one blank and passed to the policy as typed (the policy refuses
// allow rules it cannot keep safely, such as a shell rule with arguments).
#include <string>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

CommandResult PermissionsCommand(CommandContext* ctx, const std::vector<std::string>& args);
// Approval mode, allow rules, deny rules and the rules file, one rule a line
// in the order saved; the text ends with the file path (no line break).
std::string PermissionsListing(CommandContext* ctx);

}  // namespace pelkaris::commands
