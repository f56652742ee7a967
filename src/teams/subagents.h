#pragma once
// Subagents: child agents with a conversation of their own that an agent
// starts through the `task` tool, in the foreground (the call waits for the
// child's report) or in the background (the call returns at once and the
// report comes back later as a note in the parent's conversation).
//
// Each AgentRuntime that may launch gets a SubagentHost as its Links and
// Subagents services. The host knows the runtime it serves (its depth, the
// agent types it may start, its hooks and policy) and the services the
// whole session shares (the task registry, agent definitions, the tool-set
// and model factories, the team board). A child runtime gets a host of its
// own one level deeper over the same shared services, so a subagent's own
// `task` calls launch from the subagent.
//
// Wiring, by a front end, once per session:
//   auto shared = std::make_shared<teams::SessionServices>(); fill it;
//   auto [rt, host] = teams::SubagentHost::Start(std::move(wiring), shared, options);
//   registry.Register(std::make_shared<teams::TaskTool>());  // any registry
// and on close host->Shutdown() (stops and joins every child run).
//
// Tools find the host of the agent that calls them through the call's
// binding (agent::CallBindingOf), never through state of their own.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "agent/runtime.h"
#include "agent/services.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "conversation/checkpoints.h"
#include "conversation/prompt_builder.h"
#include "extensions/agents/definition.h"
#include "extensions/agents/registry.h"
#include "extensions/agents/tool_names.h"
#include "extensions/mcp/manager.h"
#include "permissions/hooks.h"
#include "permissions/policy.h"
#include "teams/board.h"
#include "teams/registry.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace pelkaris::teams {

class PeerHub;

// The built-in agent a launch without a type runs as.
inline constexpr std::string_view kDefaultAgent = "general";
inline constexpr int kDefaultMaxSpawnDepth = 2;
inline constexpr int kMaxChildTurns = 24;

// What the calling tool asks for.
struct SubagentRequest {
  std::string Description;
  std::string Prompt;
  std::string SubagentType;
  std::string Model;   // a configured model name, "inherit" or empty
  std::string Resume;  // id, agent name or member name of an earlier subagent
  bool ReadOnly = false;
  bool RunInBackground = false;
  std::string TeamID;
  std::string MemberName;
};

// What the calling tool gets back. Refusals and failed children are
// outcomes with IsError set, not errors.
struct SubagentOutcome {
  std::string ID;
  std::string Label;  // the agent definition's name
  std::string Status;
  std::string Text;
  bool IsError = false;
  tools::ToolDisplay Display;
};

// The model a child runs on. Model names are the configuration's names.
struct ModelChoice {
  std::shared_ptr<conversation::ChatClient> Client;
  std::string Model;  // the id sent to the provider
  std::optional<config::ModelPrice> Pricing;
  int64_t ContextLimit = 0;
  // For "auto": the router, asked at each of the child's turns.
  std::function<base::Result<agent::RouteDecision>(const agent::RouteRequest&)> Route;
};

// Resolves a model name a subagent asks for. The program entry supplies
// it (with the automatic router when one is configured); without one, every
// child runs on its parent's model.
class ModelFactory {
 public:
  virtual ~ModelFactory() = default;
  // A choice without a client keeps the parent's model.
  virtual base::Result<ModelChoice> ForModel(std::string_view name) = 0;
};

// A factory over one function (the program entry's model resolution).
class FunctionModelFactory : public ModelFactory {
 public:
  using Fn = std::function<base::Result<ModelChoice>(std::string_view name)>;
  explicit FunctionModelFactory(Fn fn) : fn_(std::move(fn)) {}
  base::Result<ModelChoice> ForModel(std::string_view name) override { return fn_(name); }

 private:
  Fn fn_;
};

// Services one session's agents share. Filled once before the first turn,
// then only read.
struct SessionServices {
  SessionServices() = default;
  SessionServices(const SessionServices&) = delete;
  SessionServices& operator=(const SessionServices&) = delete;
  // Waits for runs still going (a front end that skipped Shutdown).
  ~SessionServices();

  std::shared_ptr<const extensions::agents::AgentDefinitions> Agents;  // null: the built-ins only
  // A fresh tool set; read_only leaves out the tools that change things.
  std::function<std::shared_ptr<tools::ToolRegistry>(bool read_only)> ToolSet;
  // A manager for an agent's own MCP servers; null: one is made for the workspace.
  std::function<std::shared_ptr<extensions::mcp::McpManager>(const config::McpServerMap&)> McpFactory;
  std::shared_ptr<ModelFactory> Models;
  std::shared_ptr<TeamBoard> Board;  // null: teams are off
  std::shared_ptr<PeerHub> Peers;    // null: no peer sessions
  std::shared_ptr<const conversation::PromptBuilder> Builder;
  std::shared_ptr<conversation::CheckpointStore> Checkpoints;
  std::string Workspace;
  std::string ProgramHome;  // where agents with a "user" memory keep it
  // Background runs live under this context, not under the turn that
  // started them; the front end cancels it when the program ends.
  base::Context Root;
  std::shared_ptr<SubagentRegistry> Registry = std::make_shared<SubagentRegistry>();
  // Held by each turn of the top-level agent (its AgentWiring::TurnLock);
  // a subtask forks the session only while it is free.
  std::shared_ptr<std::mutex> SessionMu = std::make_shared<std::mutex>();
  // What children spent, by the owner key of the parent to count it.
  std::mutex UsageMu;
  std::map<std::string, std::vector<agent::ChildUsage>> PendingUsage;

  // Worker threads and per-agent MCP managers, ended by Shutdown.
  struct Worker {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Ended;
  };
  std::mutex Mu;
  std::vector<Worker> Workers;
  std::vector<std::shared_ptr<extensions::mcp::McpManager>> Managers;
  // The manager of each agent definition with servers of its own, made at
  // its first launch and shared by every later launch and resume of it.
  std::map<std::string, std::shared_ptr<extensions::mcp::McpManager>> AgentManagers;
  bool Closed = false;
};

// What the host of one runtime is set up with.
struct HostOptions {
  int MaxDepth = 0;  // 0 or below: 2
  extensions::agents::AgentToolFilter Filter;
  permissions::PolicyPtr Policy;       // the runtime's policy (the gate wraps it)
  permissions::HookRunnerPtr Hooks;    // may be null
  std::string SelfID;                  // a child's own registry id; empty for the top level
  // The owner key of the top-level agent, whose turns count what every
  // child spent; empty for the top level itself (its own session).
  std::string TopOwner;
};

// The agent a launch is made for, taken from the tool call.
struct LaunchCaller {
  agent::EventSink Emit;  // the calling turn's event sink (valid for the call)
  std::string CallID;
};

class SubagentHost : public agent::AgentLinks,
                     public agent::SubagentNotes,
                     public std::enable_shared_from_this<SubagentHost> {
 public:
  SubagentHost(std::shared_ptr<SessionServices> shared, HostOptions options);

  // A runtime built over `wiring` with a host of its own as its Links and
  // Subagents (and, for a lead on a team board, its team inbox).
  struct Hosted {
    std::shared_ptr<agent::AgentRuntime> Agent;
    std::shared_ptr<SubagentHost> Host;
  };
  static Hosted Start(agent::AgentWiring wiring, std::shared_ptr<SessionServices> shared, HostOptions options);
  // The host of the agent a tool call serves; null when there is none.
  static std::shared_ptr<SubagentHost> OfCall(const base::Context& ctx);

  // Starts (or, with Resume set, resumes) a subagent. Errors only for a
  // missing runtime; everything else is an outcome.
  base::Result<SubagentOutcome> LaunchSubagent(const base::Context& ctx, const SubagentRequest& req,
                                               const LaunchCaller& caller);
  // A background copy of the conversation working on one more request.
  // Refused while a turn holds the session lock (SessionServices::SessionMu).
  base::Result<SubagentTask> StartSubtask(std::string_view text);

  // Notes of finished background subagents, for the session's next request.
  size_t AppendNotes(conversation::Session& session) override;
  std::vector<agent::ChildUsage> TakeChildUsage() override;
  std::vector<std::string> TakeSubagentReports();
  size_t RunningBackgroundSubagents() const;
  void WaitBackgroundSubagents(const base::Context& ctx) const;

  // Stops every child run and waits for all of them; later launches are refused.
  void Shutdown();

  const std::shared_ptr<SessionServices>& Shared() const { return shared_; }
  SubagentRegistry& Registry() const { return *shared_->Registry; }
  int Depth() const;
  int MaxDepth() const { return options_.MaxDepth > 0 ? options_.MaxDepth : kDefaultMaxSpawnDepth; }
  // Turns for the messages that reached a member while it worked: each
  // starts as a message to an idle member would, at most a few in a row.
  void ServeWaitingMessages(const std::string& id, const std::string& team, const std::string& member);
  // The registry id of the child this host serves; "" for the top level.
  const std::string& SelfID() const { return options_.SelfID; }

 private:
  struct ChildPlan;
  // What a launch request resolves to, before anything starts.
  struct Launch {
    extensions::agents::AgentDefinition Def;
    bool ReadOnly = false;
    bool Background = false;
    std::string ModelName;  // "" inherits
  };
  // Where a child's worker leaves its result for the waiting launch.
  struct ReportSlot;
  // The steps of LaunchSubagent: an error outcome, or the launch.
  std::variant<Launch, SubagentOutcome> ResolveLaunch(const SubagentRequest& req) const;
  RecordPtr NewRecord(const Launch& launch, const SubagentRequest& req) const;
  // Builds, registers and starts the child; an error outcome when it could not.
  std::optional<SubagentOutcome> StartChild(const base::Context& ctx, const Launch& launch, const SubagentRequest& req,
                                            const LaunchCaller& caller, const RecordPtr& rec,
                                            const std::shared_ptr<ReportSlot>& slot);
  SubagentOutcome WaitForReport(const base::Context& ctx, const Launch& launch, const RecordPtr& rec,
                                const std::shared_ptr<ReportSlot>& slot);
  base::Result<SubagentOutcome> Resume(const base::Context& ctx, const SubagentRequest& req,
                                       const LaunchCaller& caller);
  std::optional<extensions::agents::AgentDefinition> FindAgentDefinition(std::string_view name) const;
  base::Result<std::shared_ptr<agent::AgentRuntime>> BuildChild(const ChildPlan& plan);
  void FinishSubagent(const std::string& id, const std::string& text, const base::Status& error);
  // False once the session is closing.
  bool StartWorker(std::function<void()> body);
  std::string OwnerKey() const;
  std::string TopOwnerKey() const { return options_.TopOwner.empty() ? OwnerKey() : options_.TopOwner; }
  // A resume of rec that waits for it, when rec waits (however indirectly)
  // for this agent: queued as a message to a team member, else refused.
  SubagentOutcome ResumeInACircle(const RecordPtr& rec, const SubagentRequest& req);

  agent::AgentRuntime* rt_ = nullptr;  // owns this host through its Links
  std::shared_ptr<SessionServices> shared_;
  HostOptions options_;
};

// The trimmed text of the last assistant message that has any; "" when none.
std::string FinalAssistantText(const conversation::Session* session);

// The non-blank pieces joined with one blank line between them.
std::string JoinTextBlocks(const std::vector<std::string>& pieces);

// What the lead is told when a team member's run ends: its status, its
// last text (cut) and any error.
std::string MemberEndText(const SubagentTask& task);

// The first line of a subtask's text, cut to 60 characters.
std::string SubtaskDescription(std::string_view text);

// The maximum subagent depth the environment asks for (2 by default).
int MaxSpawnDepthFromEnv();
// The deepest nesting the variable may ask for.
inline constexpr int64_t kMaxSpawnDepthLimit = 16;
// "1 level", "3 levels".
std::string LevelsText(int n);

// Whether the team features are off (PELKARIS_DISABLE_AGENT_TEAMS set in
// the process environment or in the configuration's env map).
bool TeamsDisabled(const std::map<std::string, std::string>& config_env);

}  // namespace pelkaris::teams
