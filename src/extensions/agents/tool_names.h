#pragma once
// Tool names in agent files (ours and those of other coding agents) turned
// into the names of our built-in tools, and what an agent's lists mean when
// it runs: its tool registry, the agent types it may start, its hooks.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "permissions/hooks.h"
#include "tools/registry.h"

namespace pelkaris::extensions::agents {

struct AgentDefinition;

// Built-in tool names without repeats, in the order first named.
std::vector<std::string> ExpandToolNames(const std::vector<std::string>& names);

// "Task(explore, shell)" or "Agent(...)": the agent types in the brackets.
// matched is false when the entry is not of that form.
struct AgentToolEntry {
  std::vector<std::string> types;
  bool matched = false;
};
AgentToolEntry ParseAgentToolEntry(std::string_view entry);

struct AgentToolFilter {
  std::optional<std::vector<std::string>> Allow;  // absent: every type
  std::vector<std::string> Deny;
  bool Allows(std::string_view agent_type) const;
};
AgentToolFilter BuildAgentToolFilter(const std::vector<std::string>& tools,
                                     const std::vector<std::string>& disallowed);

// The tools of reg the agent may use (null for a null registry).
std::unique_ptr<tools::ToolRegistry> RegisterAgentTools(const tools::ToolRegistry* reg, const AgentDefinition& def);

// Matchers written with other agents' tool names, made to match ours:
// "Bash|Read" -> "shell|read_file".
std::string TranslateHookMatcher(std::string_view matcher);
// The agent's own hooks with translated matchers; null when it has none.
std::optional<config::HookMap> TranslateAgentHooks(const std::optional<config::HookMap>& hooks);
std::shared_ptr<permissions::HookRunner> NewAgentHookRunner(const std::string& work_dir,
                                                            const std::optional<config::HookMap>& hooks);

}  // namespace pelkaris::extensions::agents
