#pragma once
// One headless run or protocol session, built from RunOptions: home and
// workspace, merged configuration, model and chat client, session, tools,
// permission policy, hooks and the agent that runs the turns.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/runtime.h"
#include "base/context.h"
#include "config/bootstrap.h"
#include "config/config.h"
#include "conversation/chat.h"
#include "conversation/log_file.h"
#include "conversation/session.h"
#include "conversation/store.h"
#include "extensions/agents/registry.h"
#include "extensions/mcp/manager.h"
#include "headless/inbox.h"
#include "headless/run_options.h"
#include "headless/run_output.h"
#include "permissions/policy.h"
#include "shell/jobs.h"
#include "shell/sandbox.h"
#include "teams/peer_hub.h"
#include "teams/subagents.h"
#include "tools/file_tools.h"
#include "tools/memory.h"
#include "tools/plan.h"
#include "tools/registry.h"
#include "tools/todo.h"
#include "tools/workspace.h"

namespace pelkaris::headless {

using ClientFactory =
    std::function<base::Result<std::shared_ptr<conversation::ChatClient>>(const config::ResolvedModel&)>;

// The log of a process that sets up many runs (the protocol server): the
// first set-up opens it and makes it the log sink, later ones share it.
class ProcessLog {
 public:
  std::shared_ptr<conversation::LogFile> Get(const std::string& folder);
  void Close();

 private:
  std::mutex mu_;
  std::shared_ptr<conversation::LogFile> log_;
};

// The automatic router's choice for one turn of a run whose model is "auto".
struct RoutedModel {
  std::string Name;      // the configured model chosen
  std::string Tier;      // the task's tier name, stored back into the session
  std::string Optimize;  // the optimize mode in effect
  config::ResolvedModel Resolved;
};
using ModelRouter = std::function<base::Result<RoutedModel>(const agent::RouteRequest&, const config::Config&)>;

// The routing callback of a runtime: each turn asks the router and hands
// back a client for the chosen model (none when the client is fixed) with
// the model's limits. Subagents share their parent's callback, so it holds
// no runtime of its own.
std::function<base::Result<agent::RouteDecision>(const agent::RouteRequest&)> MakeRouteCallback(
    ModelRouter router, config::Config cfg, ClientFactory new_client);

// What the program entry supplies to every set-up.
struct RunServices {
  ClientFactory NewClient;                        // required unless Client is set
  std::shared_ptr<conversation::ChatClient> Client;  // ready-made client (tests, hosts)
  config::TransportConfigurer ConfigureTransport;  // empty: the network is left alone
  int WarnFd = 2;                                  // where set-up warnings go
  std::shared_ptr<ProcessLog> Log;                 // empty: each set-up opens its own log
  // Picks the model per turn when the model is "auto"; empty: such a run
  // stays on the model "auto" resolves to at set-up.
  ModelRouter Router;
  // With no model configured, fail rather than use the built-in default
  // endpoint (a run sends its prompt at once; the chat can still offer
  // its setup).
  bool RequireConfiguredModel = false;
};

// The tools' shared state of one run.
struct RunToolContext {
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
  // followed links) by the run's WebFetch(host) rules.
  permissions::PolicyPtr Policy;
  bool Teams = false;  // offer the team tool
  // Shared by every registry of a session; null: each registry gets its own.
  std::shared_ptr<tools::PlanState> Plans;
  // The interactive session's work-mode setter, for the plan-mode tools.
  std::function<void(const std::string& mode)> SetMode;
};

// The run's tool registry, in the built-in order (read_only: without the
// tools that change things, for read-only subagents).
std::shared_ptr<tools::ToolRegistry> RegisterRunTools(const RunToolContext& tc, bool read_only = false);
// The interactive session's set over the same state: the plan-mode tools
// too, and the agent tools (task, send_message, list_agents) only when
// asked for; team whenever tc.Teams is on.
std::shared_ptr<tools::ToolRegistry> RegisterSessionTools(const RunToolContext& tc, bool agent_tools, bool read_only);
// Only the allowed names (all when the list is empty), minus the denied
// ones. Entries of another agent vocabulary ("Bash", "Read", ...) name our
// tools; an entry that names no registered tool is an error.
base::Result<std::shared_ptr<tools::ToolRegistry>> NarrowTools(std::shared_ptr<tools::ToolRegistry> reg,
                                                               const std::vector<std::string>& allow,
                                                               const std::vector<std::string>& deny);
// The registered name an entry stands for, or "" when none.
std::string CanonicalToolName(const tools::ToolRegistry& reg, std::string_view entry);

class Runner {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner() { Close(); }

  std::shared_ptr<agent::AgentRuntime> Agent;
  std::shared_ptr<conversation::Session> Session;
  std::shared_ptr<conversation::SessionStore> Store;
  std::string Workspace;
  std::shared_ptr<shell::SandboxSelector> Sandbox;
  std::shared_ptr<RunInbox> Inbox;
  std::shared_ptr<teams::SubagentHost> Subagents;
  std::shared_ptr<teams::PeerHub> Peers;  // null: no peer hub for this run
  std::string ResolvedModel;
  // The configuration names no model; the run uses the built-in default.
  bool NoModelConfigured = false;
  std::string ConfigFile;
  // The agent definitions of the run, and the one it runs as ("" for none).
  std::shared_ptr<extensions::agents::AgentDefinitions> Agents;
  std::string AgentName;

  // Runs the close operations, last registered first; a second call does nothing.
  void Close();
  void OnClose(std::function<void()> fn) { closers_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> closers_;
};

// Model names that could run (the name, or the auto pool) without a price.
std::vector<std::string> UnpricedModels(std::string_view name, const config::Config& cfg);
bool IsNotFoundError(const base::Error& e);

// Fails only with a RunError (its exit code 2, 3 or 4).
// The run's workspace: --cwd made absolute (an existing folder), else the
// current folder.
base::Result<std::string> RunWorkspace(const RunOptions& opts);
std::expected<std::unique_ptr<Runner>, RunError> SetUpRun(const base::Context& ctx, RunOptions opts,
                                                          const RunServices& svc);

}  // namespace pelkaris::headless
