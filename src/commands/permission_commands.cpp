/*
 * Shows the saved permission rules and changes them one at a time through the session's policy.
 * PermissionsCommand checks the words, lets the policy make the change and answers with a new
 * PermissionsListing, so the user sees the lists as they stand afterwards. No rules are kept here
 * between calls.
 */
#include "commands/permission_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "permissions/policy.h"
#include "tui/text.h"

namespace pelkaris::commands {

namespace {

constexpr std::string_view kNoPolicy = "Permission rules are not available in this session.";
constexpr std::string_view kUsage = "Usage: /permissions [allow|deny|remove RULE], e.g. /permissions allow Shell(git)";

// Exact and case-sensitive, unlike the verb: "shell(git)" does not match a saved "Shell(git)".
bool Holds(const std::vector<std::string>& list, const std::string& rule) {
  return std::find(list.begin(), list.end(), rule) != list.end();
}

}  // namespace

std::string PermissionsListing(CommandContext* ctx) {
  if (!ctx || !ctx->permissions) return std::string(kNoPolicy);
  const permissions::PermissionPolicy& policy = *ctx->permissions;
  // The configuration's mode wins over the policy's own, which serves only when the context has no
  // configuration. The file path below follows the same order: context first, then policy.
  const config::ApprovalMode mode = ctx->config ? ctx->config->ApprovalMode : policy.CurrentMode();
  std::string path = ctx->paths.PermissionsFile.empty() ? policy.Path() : ctx->paths.PermissionsFile;
  const permissions::RuleLists rules = policy.Rules();

  std::string out = fmt::format("Approval mode: {}\n", config::WordOf(mode));
  out += "Always allowed:\n";
  for (const auto& r : rules.allow) out += "  " + r + "\n";
  if (rules.allow.empty()) out += "  no rule saved\n";
  out += "Always denied:\n";
  for (const auto& r : rules.deny) out += "  " + r + "\n";
  if (rules.deny.empty()) out += "  nothing\n";
  out += "Rules file: " + tui::ShortenHome(path);
  // The rules come from a file anyone may have edited.
  return tui::SanitizeForTerminal(out);
}

CommandResult PermissionsCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->permissions) return Err(std::string(kNoPolicy));
  if (args.empty()) return Ok(PermissionsListing(ctx));
  // A verb without a rule ends here, so "/permissions allow" never hands the policy an empty rule.
  if (args.size() == 1) return Err(std::string(kUsage));

  const std::string verb = base::ToLower(args[0]);
  // A rule with blanks arrives as several words: "deny Shell(git push)" comes in as three, and the
  // last two are joined back into "Shell(git push)".
  const std::string rule = base::Join(std::vector<std::string>(args.begin() + 1, args.end()), " ");
  permissions::PermissionPolicy& policy = *ctx->permissions;
  base::Status st;
  if (verb == "allow") {
    st = policy.RememberAllow(rule);
  } else if (verb == "deny") {
    st = policy.RememberDeny(rule);
  } else if (verb == "remove" || verb == "rm" || verb == "delete") {
    // The policy's Forget rewrites the file whether or not the rule was
    // there; asking first keeps a typo from touching the file.
    const permissions::RuleLists rules = policy.Rules();
    if (!Holds(rules.allow, rule) && !Holds(rules.deny, rule))
      return Err(tui::SanitizeForTerminal(fmt::format("No saved rule \"{}\" (see /permissions for the list).", rule)));
    st = policy.Forget(rule);
  } else {
    return Err(std::string(kUsage));
  }
  // Only the three rule-changing branches get here, each having set st; the other paths have
  // already returned.
  if (!st) return Err(tui::SanitizeForTerminal(st.error().message()));
  return Ok(PermissionsListing(ctx));
}

}  // namespace pelkaris::commands
