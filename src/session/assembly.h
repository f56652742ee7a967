#pragma once
// One session's parts, built the same way for every front end: the run and
// the protocol server (through the headless set-up), the chat (through the
// interactive assembly) and, from the parent's wiring, child agents.
//
//   auto found = DiscoverExtensions(paths, workspace, trust);   // before the model
//   ... the front end's own steps: approval mode, model, session ...
//   auto parts = AssembleSession(inputs);                       // policy in, parts out
//   agent::AgentWiring w = WireAgent(runtime_inputs);           // every field
//   auto rt = StartRuntime(std::move(w), parts, filter);
//
// What differs between the front ends is a named member of AssemblyInputs
// or RuntimeInputs, each with its reason; nothing else does. (An editor's
// session, attached after the shared set-up, gets its mode updates and its
// streaming there.)
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime.h"
#include "base/error.h"
#include "config/config.h"
#include "config/home_paths.h"
#include "config/trust.h"
#include "conversation/checkpoints.h"
#include "conversation/prompt_builder.h"
#include "conversation/session.h"
#include "conversation/store.h"
#include "extensions/agents/definition.h"
#include "extensions/agents/registry.h"
#include "extensions/agents/tool_names.h"
#include "extensions/mcp/manager.h"
#include "extensions/plugins/store.h"
#include "extensions/skills/catalog.h"
#include "permissions/hooks.h"
#include "permissions/policy.h"
#include "session/skills_link.h"
#include "session/tool_set.h"
#include "teams/board.h"
#include "teams/peer_hub.h"
#include "teams/subagents.h"

namespace pelkaris::session {

// One warning line on fd ("pelkaris: warning: " and the text). The text may
// hold outside text (a server's reply, a file's name): terminal control
// sequences are removed and registered secrets redacted first.
void WarnLine(int fd, std::string_view text);

// The skills and agent definitions on disk, each with the enabled plugins'
// folders, read under the one trust answer of the front end.
struct Extensions {
  std::vector<extensions::plugins::InstalledPlugin> Plugins;  // enabled ones
  std::shared_ptr<extensions::skills::SkillCatalog> Catalog;
  std::shared_ptr<SkillsLink> Skills;  // the catalog as the turn loop and the prompt see it
  std::shared_ptr<extensions::agents::AgentDefinitions> Agents;
};
// A folder that cannot be listed ends the start, in every front end.
base::Result<Extensions> DiscoverExtensions(const config::HomePaths& paths, const std::string& workspace,
                                            config::ProjectTrust trust);

struct AssemblyInputs {
  // Required.
  config::HomePaths Paths;
  std::string Workspace;
  const config::Config* Settings = nullptr;
  const Extensions* Found = nullptr;
  permissions::PolicyPtr Policy;                     // each front end loads it at its own step
  std::shared_ptr<conversation::Session> Session;    // its id names the tool folder and the peer hub
  int WarnFd = 2;                                    // warning lines

  // The agent a run runs as: its hooks join the configured ones.
  const extensions::agents::AgentDefinition* Agent = nullptr;
  // A run's --sandbox / --no-sandbox; the chat switches with /sandbox later.
  std::optional<bool> SandboxOverride;
  // A run's inbox: a confined command must not read or forge follow-ups.
  std::vector<std::string> HiddenFromCommands;
  // The chat's /memory switches auto memory while it runs, so its tools
  // hold the store whatever the setting at start, and the store follows the
  // setting (the tool is offered while it is on); a run decides once.
  bool MemoryFollowsSetting = false;
  // Leaves nothing behind: no memory folder, no peer registration.
  bool Stateless = false;
  // What other sessions call this one: a run goes by its project folder's
  // name (so a script can address it), the chat by its title.
  std::string PeerName;
  // A chat user is told on the terminal that peers cannot reach it; a
  // run's standard error belongs to its caller, so it only logs.
  bool WarnWithoutPeers = false;
  // Context of the background runs (subagents) of the session.
  base::Context Root;
  // The settings an agent's own MCP servers take their credentials from
  // when it starts: the chat's live ones, which /config changes; null: the
  // settings as assembled.
  std::function<config::Config()> LiveSettings;
};

struct SessionParts {
  permissions::PolicyPtr Policy;
  std::shared_ptr<shell::SandboxSelector> Sandbox;
  std::shared_ptr<tools::MemoryStore> Memory;
  std::shared_ptr<permissions::HookRunner> Hooks;
  std::shared_ptr<extensions::mcp::McpManager> Mcp;  // the configured servers, merged
  std::shared_ptr<conversation::CheckpointStore> Checkpoints;
  ToolContext Tools;                                  // Todos, Reads, Workspace and the rest
  std::shared_ptr<teams::TeamBoard> Board;            // null: teams are off
  std::shared_ptr<teams::PeerHub> Peers;              // null: no hub (disabled, stateless or failed)
  // Agents, MCP factory, builder, checkpoints, board and peers filled; the
  // tool set and the model factory are the front end's.
  std::shared_ptr<teams::SessionServices> Services;
  // The prompt every runtime of the session starts from: folder, scratch
  // folder, instructions file, skills, agents, attribution and memory index.
  std::shared_ptr<conversation::PromptBuilder> Builder;
  // Whether auto memory is on now (for a run: for the whole run).
  bool MemoryOn = false;
};

// Fails only when the configured MCP server list cannot be resolved. The
// peer hub (when started) and the MCP servers are the caller's to close.
base::Result<SessionParts> AssembleSession(const AssemblyInputs& in);

// The runtime fields every front end fills alike.
struct RuntimeInputs {
  const SessionParts* Parts = nullptr;              // required
  const config::Config* Settings = nullptr;         // required: stream, effort, turns, compaction, review
  std::shared_ptr<conversation::ChatClient> Client;  // required
  std::shared_ptr<conversation::Session> Session;    // required
  std::shared_ptr<tools::ToolRegistry> Tools;        // required
  std::shared_ptr<const conversation::PromptBuilder> Builder;  // required: this runtime's prompt
  std::shared_ptr<conversation::SessionStore> Store;
  std::string Model;
  std::optional<config::ModelPrice> Pricing;
  int64_t ContextLimit = 0;
  config::WorkMode Mode = config::WorkMode::kAgent;
  // A headless run has nobody to ask: what its approval mode does not let
  // run is refused at once, and the model is told that no one can be asked.
  // The chat and an editor's sessions ask their user.
  bool NobodyToAsk = false;
  // An editor's sessions stream whatever the settings say: the editor shows
  // the answer as it comes, and the setting is the terminal's.
  bool AlwaysStream = false;

  // What only some front ends have, each with its reason:
  // a run's --max-cost: the run's one spend counter, shared by its children;
  std::shared_ptr<agent::SpendMeter> Spend;
  // the "auto" model: the chat routes through its session (its /model
  // switches), a run through the router over its settings;
  std::function<base::Result<agent::RouteDecision>(const agent::RouteRequest&)> RouteModel;
  // messages that arrive between model calls: a run's inbox, the chat's
  // notices of other sessions; an editor's sessions take none (their user
  // would never see what the agent acted on);
  std::function<base::Result<std::vector<conversation::Message>>(const base::Context&)> InboxDrain;
  // the chat's tool-call judge of approval mode "auto": a run has nobody to
  // ask and an editor asks its user, so neither has one;
  std::function<base::Result<agent::ReviewerAnswer>(const base::Context&, const agent::ReviewerRequest&)>
      AutoReviewer;
  // where a change of work mode the agent makes itself is shown and saved:
  // the chat's settings, an editor's mode update;
  std::function<void(config::WorkMode)> OnModeChange;
  // the chat's start-up hook context, given with every request.
  std::string ExtraContext;
};
agent::AgentWiring WireAgent(const RuntimeInputs& in);

struct StartedRuntime {
  std::shared_ptr<agent::AgentRuntime> Agent;
  std::shared_ptr<teams::SubagentHost> Subagents;
};
// The runtime over the wiring, with the session's subagent host attached
// (filter: the tools its children may be given, for a run as an agent).
StartedRuntime StartRuntime(agent::AgentWiring wiring, const SessionParts& parts,
                            extensions::agents::AgentToolFilter filter = {});

}  // namespace pelkaris::session
