#pragma once
// Short human-readable renderings of tool calls (for the approval card and
// the host's permission request) and of permission rules (for the rules
// views).
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::permissions {

// Never fails: arguments that do not decode render as empty fields.
// Control characters and bidirectional overrides in the arguments are
// shown as escapes, so what the user approves reads as what will run.
std::string DescribeToolCall(std::string_view tool, std::string_view args_json);
std::string DescribeRule(std::string_view rule);
std::string DescribeRules(const std::vector<std::string>& rules);

// The distinct file paths a patch names (added, updated, deleted and
// move targets), in order of first appearance.
std::vector<std::string> PatchPaths(std::string_view patch);

// The text with control characters and bidirectional overrides spelled
// out as escapes ("\x1b", "\u{202e}"), newlines and tabs kept.
std::string VisibleText(std::string_view s);

inline constexpr std::string_view kNoRulesText = "No saved rules";

}  // namespace pelkaris::permissions
