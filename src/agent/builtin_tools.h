#pragma once
// The built-in tool set of one agent, registered in its fixed order (the
// order of the specifications offered to the model and of the catalog).
// Tools of subsystems built above this one (the MCP gateway, subagent
// tasks, messages, agent listing, teams) come in as factories and take
// their fixed place when given; without one, that step is skipped.
#include <functional>
#include <memory>
#include <string>

#include "agent/agent_tools.h"
#include "agent/services.h"
#include "shell/jobs.h"
#include "shell/sandbox.h"
#include "tools/file_tools.h"
#include "tools/memory.h"
#include "tools/plan.h"
#include "tools/registry.h"
#include "tools/todo.h"
#include "tools/web_fetch.h"
#include "tools/web_search.h"
#include "tools/workspace.h"

namespace pelkaris::agent {

using ToolFactory = std::function<std::shared_ptr<tools::Tool>()>;

// The shared objects the front end created for the tools.
struct BuiltinToolDeps {
  tools::PathResolver Paths;
  std::shared_ptr<tools::WorkspaceContext> Workspace;
  std::shared_ptr<tools::ReadTracker> Reads;
  tools::SnapshotFn Snapshot;
  tools::WrittenFn Written;
  shell::BackendPtr ShellBackend;               // null: the host
  std::shared_ptr<shell::ShellJobManager> Jobs;  // null: one is made for this registry
  std::chrono::milliseconds ShellTimeout{0};
  std::shared_ptr<tools::TodoList> Todos;
  std::shared_ptr<tools::PlanState> Plans;         // null: no write_plan
  std::shared_ptr<const tools::MemoryStore> Memory;  // null (automatic memory off): no memory tool
  tools::WebSearchOptions Search;
  tools::WebFetchOptions Fetch;
  std::shared_ptr<SkillCatalog> Skills;
  ModeSetter SetMode;  // the interactive start-up's work-mode setter

  ToolFactory Mcp;
  ToolFactory Task;
  ToolFactory SendMessage;
  ToolFactory ListAgents;
  ToolFactory Team;  // given only when agent teams are enabled
};

// The interactive set. include_agent_tools: task, send_message and
// list_agents; read_only leaves out every tool that changes files or runs
// commands. Rarely used tools are deferred behind load_tools.
std::shared_ptr<tools::ToolRegistry> BuildToolRegistry(const BuiltinToolDeps& deps, bool include_agent_tools,
                                                       bool read_only);
// The headless set: no plan-mode tools; the agent tools always (team when its factory is given).
std::shared_ptr<tools::ToolRegistry> BuildHeadlessToolRegistry(const BuiltinToolDeps& deps, bool read_only);

}  // namespace pelkaris::agent
