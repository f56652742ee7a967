#pragma once
// Agent definition files: Markdown with a YAML front matter, the body being
// the agent's instructions. Files written for other coding agents are read
// as they are; their tool names are mapped when the agent runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace pelkaris::extensions::agents {

struct AgentDefinition {
  std::string Name;
  std::string Description;
  std::string Model;  // "inherit" (any case) or empty: the caller's model
  std::string Prompt;
  bool ReadOnly = false;
  bool Background = false;
  std::vector<std::string> Tools;            // as written; empty means every tool
  std::vector<std::string> DisallowedTools;  // as written
  std::optional<config::ApprovalMode> Approval;  // none: the caller's mode
  int64_t MaxTurns = 0;
  std::vector<std::string> Skills;
  config::McpServerMap McpServers;
  std::optional<config::HookMap> Hooks;
  std::string Memory;  // "", "user" or "project"
  std::string Source;
  std::string Path;
  std::string BuiltinKind;

  // The same agent without what runs programs or loosens approvals: no MCP
  // servers, no hooks, the caller's approval mode.
  AgentDefinition WithoutPrivileges() const;
  int64_t EffectiveMaxTurns(int64_t fallback) const { return MaxTurns > 0 ? MaxTurns : fallback; }
  bool NeedsWriteTools() const;
  bool HostShellDenied() const;
};

base::Result<AgentDefinition> ParseAgentDefinition(std::string_view text, std::string_view path);
base::Result<AgentDefinition> ReadAgentFile(const std::string& path);

// explore, shell and general, in that order; fresh copies on each call.
std::vector<AgentDefinition> BuiltinAgentDefinitions();

// The folder that keeps an agent's memory, or "" when it keeps none. Names
// that could leave the memory folder ("/", "\", "..", NUL, a leading ".")
// give "" too: the name comes from a file anyone may have written.
std::string AgentMemoryDir(std::string_view scope, std::string_view home, std::string_view project_root,
                           std::string_view agent_name);

}  // namespace pelkaris::extensions::agents
