#pragma once
// What a project folder holds that could run programs, send the user's
// credentials elsewhere or loosen approvals: the project's config.json and
// the agent definitions in its agents folders. The interactive start-up
// asks before applying such settings from a folder it does not trust.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace pelkaris::permissions {

enum class TrustSourceKind : int {
  kHook = 1,      // a hook command
  kCommand = 2,   // an MCP server started as a local program
  kEndpoint = 3,  // a network endpoint or credential reference
  kApproval = 4,  // an approval mode that runs tools without asking
  kEnv = 5,       // environment variables set by the env map
  kOther = 6,     // other settings, or a file that cannot be loaded
};

struct TrustSource {
  TrustSourceKind kind = TrustSourceKind::kOther;
  std::string path;  // the file, relative to the project folder, "/"-separated
  std::string detail;
};

struct FolderTrustReport {
  std::string dir;
  std::vector<TrustSource> findings;
  // Why the question is asked again, when an earlier answer no longer holds.
  std::string note;

  bool NeedsDecision() const { return !findings.empty(); }
  // The distinct files of the findings, in order of first appearance.
  std::vector<std::string> Sources() const;
};

// What the scan needs of an agent definition.
struct AgentTrustInfo {
  std::string name;
  std::optional<config::ApprovalMode> approval;
  config::HookMap hooks;
  config::McpServerMap mcp_servers;
};

// How agent definitions are found and read. The agents subsystem may supply
// its own; DefaultAgentDefinitions reads <project>/.pelkaris/agents/*.md
// (also .mdc, .markdown) with YAML front matter.
struct AgentDefinitionSource {
  std::function<std::vector<std::string>(const std::string& project)> agents_dirs;
  std::function<bool(std::string_view file_name)> is_agent_file;
  std::function<base::Result<AgentTrustInfo>(const std::string& path)> read;
};
AgentDefinitionSource DefaultAgentDefinitions();

// Never fails: unreadable files are skipped, and a configuration file that
// exists but does not load is itself a finding.
FolderTrustReport ScanFolderTrust(const std::string& project,
                                  const AgentDefinitionSource& agents = DefaultAgentDefinitions());

}  // namespace pelkaris::permissions
