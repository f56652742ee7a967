#pragma once
// Rule keys that describe a tool call ("Shell(git)", "Read(src/a.go)",
// "WebFetch(example.com)", "Mcp(github:create_issue)"), the rule grammar
// and its matching, and the per-tool flags that approval modes and chat
// modes consult.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/modes.h"
#include "base/json.h"
#include "permissions/command_analysis.h"

namespace pelkaris::permissions {

// Tool names the rules know by name.
inline constexpr std::string_view kShellTool = "shell";
inline constexpr std::string_view kReadFileTool = "read_file";
inline constexpr std::string_view kApplyPatchTool = "apply_patch";
inline constexpr std::string_view kWriteFileTool = "write_file";
inline constexpr std::string_view kWebFetchTool = "web_fetch";
inline constexpr std::string_view kWebSearchTool = "web_search";
inline constexpr std::string_view kMcpTool = "mcp";
inline constexpr std::string_view kMonitorTool = "monitor";
inline constexpr std::string_view kGrepTool = "grep";
inline constexpr std::string_view kGlobTool = "glob";
inline constexpr std::string_view kTaskTool = "task";

// Decisions.
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kAsk = "ask";

// Catch-all keys of calls whose target cannot be named more closely.
inline constexpr std::string_view kShellAnyKey = "Shell(*)";
inline constexpr std::string_view kReadAnyKey = "Read(*)";
inline constexpr std::string_view kWriteAnyKey = "Write(*)";
inline constexpr std::string_view kWebFetchAnyKey = "WebFetch(*)";
inline constexpr std::string_view kMcpAnyKey = "Mcp(*)";
// Kinds of the keys of checks on running work: ShellJob(<job id>) for a
// shell or monitor call naming a background job, Monitor(<monitor id>) for
// a check of a persistent monitor.
inline constexpr std::string_view kShellJobKind = "ShellJob";
inline constexpr std::string_view kMonitorKind = "Monitor";

enum ToolFlagBit : uint8_t {
  kFlagSafe = 1,  // allowed in every approval mode without asking
  kFlagPlan = 2,  // may run in chat mode "plan"
  kFlagAsk = 4,   // may run in chat mode "ask"
  kFlagMisc = 8,
};

struct ToolFlags {
  uint8_t bits = 0;
  bool Has(uint8_t want) const { return (bits & want) == want; }
};

using McpReadOnlyFn = std::function<bool(std::string_view server, std::string_view tool)>;

// Flags of a built-in tool by name; none for a tool not in the table.
ToolFlags ToolFlagTable(std::string_view tool);
// The mcp tool: every bit unless it calls a tool, then every bit only when
// that tool is declared read-only.
ToolFlags McpToolFlags(const base::Json& args, const McpReadOnlyFn& read_only);

struct McpCall {
  std::string action;  // lower-cased
  std::string server;
  std::string tool;
};
McpCall McpCallArgs(const base::Json& args);
std::string McpRuleKey(const McpCall& call);

// "Shell", "Read", "Write", "WebFetch", "Mcp", "WebSearch"; "Tool" for an
// empty name; otherwise the name with its first letter upper-cased.
std::string RuleKindLabel(std::string_view tool);

// Lower-cased host name without port, "" when there is none.
std::string HostOfURL(std::string_view url);

// Rewrites the old "Bash(" spelling to "Shell(".
std::string NormalizeRule(std::string_view rule);
bool RuleMatches(std::string_view rule, std::string_view key);

// Arguments text decoded as an object; anything else is an empty object.
base::Json DecodeArgsObject(std::string_view args_json);

// Paths are keyed in one spelling: cleaned, relative to the workspace root
// when inside it, absolute otherwise (with "~" expanded), so "./a/../s/k"
// and "/ws/s/k" are both "s/k". workspace_root empty: the current folder.
std::string NormalizeKeyPath(std::string_view path, std::string_view workspace_root);
// A Read(...)/Write(...) rule with its path part put in the same spelling;
// other rules unchanged.
std::string NormalizeRulePaths(std::string_view rule, std::string_view workspace_root);

// The absolute spelling of a path the way keys read it (relative to the
// workspace root, "~" expanded).
std::string AbsoluteKeyPath(std::string_view path, std::string_view workspace_root);
// Whether a Read(...) or Write(...) rule can match the folder or a path
// below it, so that a reader walking the folder may reach what it names.
bool PathRuleReachesInto(std::string_view rule, std::string_view folder, std::string_view workspace_root);

// One key of a call, plus other spellings of the same target (the path a
// symbolic link leads to) that count against deny rules only.
struct RuleKey {
  std::string key;
  std::vector<std::string> deny_aliases;
};
std::vector<RuleKey> RuleKeysForCallDetailed(std::string_view tool, std::string_view args_json,
                                             std::string_view workspace_root);
// Never empty.
std::vector<std::string> RuleKeysForCall(std::string_view tool, std::string_view args_json,
                                         std::string_view workspace_root = {});
std::string SuggestRule(std::string_view tool, std::string_view args_json, std::string_view workspace_root = {});

// A key that stands for every target of its kind ("Shell(*)", "Read(*)",
// "Mcp(github:*)", "*") rather than for the call's own target. A key of a
// tool that has no finer keys ("Task(*)") is that tool's own key, not a
// catch-all.
bool IsCatchAllKey(std::string_view key);
// A ShellJob(...) or Monitor(...) key.
bool IsRunningWorkKey(std::string_view key);

// Whether mode "auto" may run the call without asking; shell lines are
// judged for the shell and repository protection ctx describes.
bool IsSafeCall(std::string_view tool, std::string_view args_json, const McpReadOnlyFn& read_only = nullptr,
                const ShellRunContext& ctx = {});

// The work-mode filter: ask needs the ask bit, plan the plan bit, agent
// allows everything.
bool ToolAllowedInMode(std::string_view tool, std::string_view args_json, config::WorkMode mode,
                       const McpReadOnlyFn& read_only = nullptr);

}  // namespace pelkaris::permissions
