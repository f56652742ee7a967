#include "session/assembly.h"

#include <fmt/format.h>
#include <unistd.h>

#include "agent/hook_gate.h"
#include "agent/policy_gate.h"
#include "agent/standard_link.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "config/merge.h"
#include "extensions/agents/memory.h"
#include "extensions/plugins/contents.h"
#include "platform/git.h"
#include "shell/shell_select.h"
#include "tools/file_tools.h"

namespace pelkaris::session {

namespace conv = conversation;
namespace ag = extensions::agents;

void WarnLine(int fd, std::string_view text) {
  (void)base::WriteAll(fd, base::RedactSecrets(base::StripTerminalControls("pelkaris: warning: " + std::string(text) + "\n")));
}

namespace {

// PELKARIS_DISABLE_CROSS_SESSION set (non-blank) in the process or the
// configuration's environment keeps the peer hub from being built.
bool PeersDisabled(const std::map<std::string, std::string>& config_env) {
  if (!base::TrimSpace(base::Getenv(teams::kDisableCrossSessionEnv)).empty()) return true;
  auto it = config_env.find(std::string(teams::kDisableCrossSessionEnv));
  return it != config_env.end() && !base::TrimSpace(it->second).empty();
}

// What the program starts on the host for itself (git, checkers) must not
// come from where a command could have put it: the project, or any folder
// the sandbox lets a command write, whether or not it is on now. The
// project's repository is also decided here, before any command runs.
void KeepHostProgramsOut(const AssemblyInputs& in, const config::Config& cfg) {
  platform::PinGitRepository(in.Workspace);
  shell::SandboxPolicy reach = shell::BuildSandboxPolicy(in.Workspace, base::HomeDir(), cfg.Sandbox.AllowWrite,
                                                         false, in.Paths.Home);
  std::vector<std::string> excluded = reach.writable;
  excluded.push_back(in.Workspace);
  platform::ExcludeFromHostPrograms(excluded);
}

std::shared_ptr<shell::SandboxSelector> MakeSandbox(const AssemblyInputs& in, const config::Config& cfg) {
  KeepHostProgramsOut(in, cfg);
  shell::SandboxOptions so;
  so.project_root = in.Workspace;
  so.home = base::HomeDir();
  so.allow_write = cfg.Sandbox.AllowWrite;
  so.network = cfg.Sandbox.Network;
  so.enabled = in.SandboxOverride.value_or(cfg.Sandbox.Enabled);
  so.program_home = in.Paths.Home;
  so.hidden = in.HiddenFromCommands;
  // Deny rules hold in the kernel too: what they name is mounted over for
  // each confined command, whatever the line spells. The policy holds the
  // sandbox (through its callbacks), so it is held weakly here.
  so.denied = [weak = std::weak_ptr<permissions::PermissionPolicy>(in.Policy)]() -> shell::DeniedMounts {
    auto policy = weak.lock();
    if (!policy) return {};
    auto paths = policy->DeniedPathsNow();
    return {std::move(paths.read), std::move(paths.write)};
  };
  auto sandbox = shell::NewSandboxSelector(so);
  // Whoever asked for confinement is told when commands run without it.
  if (so.enabled && !sandbox->Enabled())
    WarnLine(in.WarnFd, "sandbox requested but no confinement is available here (" + sandbox->Status().note +
                        "); commands run unconfined");
  return sandbox;
}

// The configured hooks, then the agent's own, its matchers in our tool names.
std::shared_ptr<permissions::HookRunner> MakeHooks(const AssemblyInputs& in, const config::Config& cfg) {
  config::HookMap hook_map = cfg.Hooks;
  if (in.Agent)
    if (auto own = ag::TranslateAgentHooks(in.Agent->Hooks))
      for (auto& [event, groups] : *own)
        for (auto& g : groups) hook_map[event].push_back(std::move(g));
  return std::make_shared<permissions::HookRunner>(in.Workspace, std::move(hook_map),
                                                   [](std::string_view line) { base::LogInfo("hook: {}", line); });
}

}  // namespace

base::Result<Extensions> DiscoverExtensions(const config::HomePaths& paths, const std::string& project,
                                            config::ProjectTrust trust) {
  Extensions out;
  // Started in the home folder, the project's folders are the user's own:
  // found once, as the user's.
  const std::string workspace = config::ProjectIsTheUsersHome(paths, project) ? std::string() : project;
  out.Plugins = extensions::plugins::PluginManager(paths.PluginsDir).Enabled();
  out.Catalog = std::make_shared<extensions::skills::SkillCatalog>();
  out.Catalog->SetExtraRoots(extensions::plugins::PluginSkillRoots(out.Plugins));
  PK_TRY(out.Catalog->DiscoverAll(workspace, paths.SkillsDir, paths.BuiltinSkillsDir, base::HomeDir(), trust));
  out.Skills = std::make_shared<SkillsLink>(out.Catalog, project);
  // The plugins' folders, the user's, then the project's: later folders win.
  out.Agents = std::make_shared<ag::AgentDefinitions>();
  std::vector<ag::AgentSourceDir> extra;
  for (auto& r : extensions::plugins::PluginAgentRoots(out.Plugins)) extra.push_back({r.Folder, r.Label});
  PK_TRY(out.Agents->Discover(ag::AgentDefinitionDirs(workspace, paths.AgentsDir, extra), trust));
  return out;
}

base::Result<SessionParts> AssembleSession(const AssemblyInputs& in) {
  const config::Config& cfg = *in.Settings;
  const std::string& ws = in.Workspace;
  SessionParts p;
  p.Policy = in.Policy;

  // Tool state.
  auto workspace = std::make_shared<tools::WorkspaceContext>(ws);
  p.Checkpoints = std::make_shared<conv::CheckpointStore>();
  tools::PathResolver resolver;
  resolver.Workspace = workspace;
  resolver.Root = ws;
  resolver.ToolDir = tools::EnsureSessionToolDir(in.Session->ID);
  resolver.ReadRoots = in.Found->Catalog->ReadRoots(ws);
  p.Sandbox = MakeSandbox(in, cfg);

  // Memory.
  p.MemoryOn = cfg.AutoMemoryOn() && !in.Stateless;
  p.Memory = std::make_shared<tools::MemoryStore>(in.Paths.CliRoot(), ws, p.MemoryOn);
  if (p.MemoryOn)
    if (auto st = p.Memory->Ensure(); !st) base::LogError("memory: {}", st.error().message());

  p.Hooks = MakeHooks(in, cfg);

  // MCP: servers connect on first use.
  p.Mcp = std::make_shared<extensions::mcp::McpManager>(ws);
  PK_ASSIGN(config::McpServerMap servers, cfg.McpServers());
  p.Mcp->MergeServers(servers);

  // The policy's view of the session: workspace, sandbox, paths and servers.
  p.Policy->SetWorkspaceRoot([workspace] { return workspace->Path(); });
  p.Policy->SetInWorkspace([resolver](std::string_view path) { return resolver.InWorkspace(path); });
  p.Policy->SetSandboxEnabled([sandbox = p.Sandbox] { return sandbox->Enabled(); });
  // Lines run in the shell the runner picks at each call; judge them for it.
  p.Policy->SetShellProgram([] { return shell::DetectShell(); });
  p.Policy->SetMcpReadOnly(
      [mcp = p.Mcp](std::string_view server, std::string_view tool) { return mcp->IsReadOnly(server, tool); });

  ToolContext& tc = p.Tools;
  tc.Paths = resolver;
  // Every tool that reads file contents asks the one gate read_file's rules
  // make. Set on the tools' copy only: the policy holds the resolver above.
  tc.Paths.Gate = in.Policy;
  tc.Workspace = workspace;
  tc.Reads = std::make_shared<tools::ReadTracker>();
  tc.Todos = std::make_shared<tools::TodoList>();
  tc.PlansDir = in.Paths.PlansDir;
  tc.Plans = std::make_shared<tools::PlanState>(in.Paths.PlansDir, ws, tc.Todos);
  tc.Jobs = std::make_shared<shell::ShellJobManager>(in.Paths.JobsDir);
  tc.Sandbox = p.Sandbox;
  tc.Memory = p.MemoryOn || (in.MemoryFollowsSetting && !in.Stateless) ? p.Memory : nullptr;
  tc.Written = [cp = p.Checkpoints](const std::vector<std::string>& files) { cp->NoteWritten(files); };
  tc.Snapshot = [cp = p.Checkpoints](std::string_view label, const std::vector<std::string>& files) {
    if (auto r = cp->SnapshotPaths(label, files); !r) base::LogError("checkpoint: {}", r.error().message());
  };
  tc.Config = cfg;
  tc.Mcp = p.Mcp;
  tc.Skills = in.Found->Skills;
  tc.Policy = p.Policy;
  tc.Teams = !teams::TeamsDisabled(cfg.Env);
  if (tc.Teams) p.Board = std::make_shared<teams::TeamBoard>();

  // The peer hub: other sessions of this user find this one and send it
  // messages, which the turns read labelled as coming from a peer.
  if (!in.Stateless && !PeersDisabled(cfg.Env)) {
    auto hub = teams::PeerHub::Make(in.Paths.CliRoot(), in.Session->ID, in.PeerName, ws, cfg.CrossSessionInbound);
    if (auto st = hub->Start(); st) {
      p.Peers = hub;
    } else if (in.WarnWithoutPeers) {
      WarnLine(in.WarnFd, "peer sessions unavailable: " + st.error().message());
    } else {
      base::LogInfo("peer hub not started: {}", st.error().message());
    }
  }

  auto builder = std::make_shared<conv::PromptBuilder>();
  builder->WorkDir = ws;
  builder->ScratchDir = resolver.ToolDir;
  builder->UserInstructionsFile = in.Paths.UserInstructionsFile;
  builder->Skills = in.Found->Skills;
  builder->Agents = in.Found->Agents;
  std::tie(builder->CommitAttribution, builder->PullRequestAttribution) = cfg.AttributionLines();
  if (p.MemoryOn) builder->MemoryIndexFunc = [memory = p.Memory] { return memory->LoadIndex(); };
  p.Builder = builder;

  auto services = std::make_shared<teams::SessionServices>();
  services->Agents = in.Found->Agents;
  // An agent's own servers take their credentials from the configuration;
  // a list that does not resolve gives the agent no servers.
  std::function<config::Config()> settings = in.LiveSettings;
  if (!settings) settings = [cfg] { return cfg; };
  services->McpFactory = [settings, ws](const config::McpServerMap& entries) {
    config::Config with_agent = settings();
    with_agent.McpServerEntries = entries;
    auto mgr = std::make_shared<extensions::mcp::McpManager>(ws);
    if (auto own = with_agent.McpServers()) {
      mgr->MergeServers(*own);
    } else {
      base::LogError("agent MCP servers: {}", own.error().message());
    }
    return mgr;
  };
  services->Builder = builder;
  services->Checkpoints = p.Checkpoints;
  services->Workspace = ws;
  services->ProgramHome = in.Paths.Home;
  services->Root = in.Root;
  services->Board = p.Board;
  services->Peers = p.Peers;
  p.Services = services;
  return p;
}

agent::AgentWiring WireAgent(const RuntimeInputs& in) {
  const SessionParts& p = *in.Parts;
  const config::Config& cfg = *in.Settings;
  agent::AgentWiring w;
  w.Client = in.Client;
  w.Tools = in.Tools;
  w.Skills = p.Tools.Skills;
  w.Policy = agent::MakePolicyGate(p.Policy);
  w.Session = in.Session;
  w.Hooks = agent::MakeHookGate(p.Hooks, [s = in.Session] { return s->ID; });
  w.Conv = agent::StandardConversationLink(in.Builder, p.Checkpoints);
  w.Store = in.Store;
  w.Model = in.Model;
  w.Pricing = in.Pricing;
  w.ContextLimit = in.ContextLimit;
  w.Mode = in.Mode;
  w.NobodyToAsk = in.NobodyToAsk;
  w.Spend = in.Spend;
  w.RouteModel = in.RouteModel;
  w.InboxDrain = in.InboxDrain;
  w.AutoReviewer = in.AutoReviewer;
  w.OnModeChange = in.OnModeChange;
  w.ExtraContext = in.ExtraContext;
  w.Stream = in.AlwaysStream || cfg.Stream;
  w.Effort = cfg.Effort;
  w.MaxTurns = static_cast<int>(cfg.MaxTurns);
  w.AutoCompact = cfg.AutoCompact;
  w.AutoCompactAt = cfg.AutoCompactAt;
  w.ReviewEnabled = cfg.CompletionReviewOn();
  w.SpawnDepth = 0;
  w.Reads = p.Tools.Reads;
  w.Workspace = p.Tools.Workspace;
  w.TodoSnapshot = [todos = p.Tools.Todos] { return todos->Snapshot(); };
  if (p.Peers) w.Peers = p.Peers;
  return w;
}

StartedRuntime StartRuntime(agent::AgentWiring wiring, const SessionParts& parts,
                            extensions::agents::AgentToolFilter filter) {
  StartedRuntime out;
  wiring.TurnLock = parts.Services->SessionMu;
  teams::HostOptions host;
  host.MaxDepth = teams::MaxSpawnDepthFromEnv();
  host.Filter = std::move(filter);
  host.Policy = parts.Policy;
  host.Hooks = parts.Hooks;
  auto [agent, subagents] = teams::SubagentHost::Start(std::move(wiring), parts.Services, std::move(host));
  out.Agent = std::move(agent);
  out.Subagents = std::move(subagents);
  return out;
}

}  // namespace pelkaris::session
