#pragma once
// The tools' shared state of one session and the tool sets made over it:
// the run's set, the chat's set (with the plan-mode and agent tools), and a
// set narrowed by allow and deny lists.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "permissions/policy.h"
#include "shell/jobs.h"
#include "shell/sandbox.h"
#include "tools/file_tools.h"
#include "tools/memory.h"
#include "tools/plan.h"
#include "tools/registry.h"
#include "tools/todo.h"
#include "tools/workspace.h"

namespace pelkaris::extensions::mcp {
class McpManager;
}
namespace pelkaris::agent {
class SkillCatalog;
}

namespace pelkaris::session {

struct ToolContext {
  tools::PathResolver Paths;
  std::shared_ptr<tools::WorkspaceContext> Workspace;
  std::shared_ptr<tools::ReadTracker> Reads;
  std::shared_ptr<tools::TodoList> Todos;
  std::string PlansDir;
  std::shared_ptr<shell::ShellJobManager> Jobs;
  std::shared_ptr<shell::SandboxSelector> Sandbox;
  std::shared_ptr<const tools::MemoryStore> Memory;
  tools::SnapshotFn Snapshot;
  tools::WrittenFn Written;
  config::Config Config;
  std::shared_ptr<extensions::mcp::McpManager> Mcp;  // null: the mcp tool fails every call
  std::shared_ptr<agent::SkillCatalog> Skills;        // null: activate_skill finds nothing
  // Judges the hosts web_fetch reaches beyond its start URL (redirects,
  // followed links) by the session's WebFetch(host) rules.
  permissions::PolicyPtr Policy;
  bool Teams = false;  // offer the team tool
  // Shared by every registry of a session; null: each registry gets its own.
  std::shared_ptr<tools::PlanState> Plans;
  // The chat's work-mode setter, for the plan-mode tools.
  std::function<void(config::WorkMode mode)> SetMode;
};

// The run's tool registry, in the built-in order (read_only: without the
// tools that change things, for read-only subagents).
std::shared_ptr<tools::ToolRegistry> RegisterRunTools(const ToolContext& tc, bool read_only = false);
// The chat's set over the same state: the plan-mode tools too, and the
// agent tools (task, send_message, list_agents) only when asked for; team
// whenever tc.Teams is on.
std::shared_ptr<tools::ToolRegistry> RegisterSessionTools(const ToolContext& tc, bool agent_tools, bool read_only);
// Only the allowed names (all when the list is empty), minus the denied
// ones. Entries of another agent vocabulary ("Bash", "Read", ...) name our
// tools; an entry that names no registered tool is an error.
base::Result<std::shared_ptr<tools::ToolRegistry>> NarrowTools(std::shared_ptr<tools::ToolRegistry> reg,
                                                               const std::vector<std::string>& allow,
                                                               const std::vector<std::string>& deny);
// The registered name an entry stands for, or "" when none.
std::string CanonicalToolName(const tools::ToolRegistry& reg, std::string_view entry);
// A fresh set for a subagent that holds no tool the parent's set lacks.
std::shared_ptr<tools::ToolRegistry> ChildToolSet(const ToolContext& tc, const std::vector<std::string>& parent_names,
                                                  bool read_only);

}  // namespace pelkaris::session
