#include "headless/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "agent/builtin_tools.h"
#include "agent/hook_gate.h"
#include "agent/policy_gate.h"
#include "agent/standard_link.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/codec.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/merge.h"
#include "config/models.h"
#include "config/settings.h"
#include "conversation/checkpoints.h"
#include "conversation/log_file.h"
#include "conversation/paths.h"
#include "conversation/prompt_builder.h"
#include "extensions/agents/memory.h"
#include "extensions/agents/registry.h"
#include "extensions/agents/tool_names.h"
#include "extensions/mcp/mcp_tool.h"
#include "extensions/plugins/contents.h"
#include "headless/skills_link.h"
#include "permissions/hooks.h"
#include "permissions/policy.h"
#include "permissions/web_host_check.h"
#include "platform/git.h"
#include "shell/shell_select.h"
#include "teams/message_tool.h"
#include "teams/peer_hub.h"
#include "teams/task_tool.h"
#include "teams/team_tool.h"
#include "tools/memory.h"
#include "tools/plan.h"

namespace pelkaris::headless {

namespace conv = conversation;
namespace fs = std::filesystem;

namespace {

RunError Usage(std::string msg) { return RunError{kExitUsage, base::Error(std::move(msg), std::string(kCodeUsage)), {}}; }
RunError Failed(std::string msg) { return RunError{kExitFailed, base::Error(std::move(msg)), {}}; }
RunError Failed(const base::Error& e, std::string_view context) { return RunError{kExitFailed, e.Wrap(context), {}}; }

void Warn(int fd, std::string_view text) { (void)WriteDiagnostic(fd, "pelkaris: warning: " + std::string(text) + "\n"); }

base::Result<std::string> Absolute(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return base::Fail(fmt::format("cannot make \"{}\" absolute: {}", path, ec.message()));
  return conv::CleanPath(p.string());
}

// Names of another agent vocabulary for our tools.
constexpr std::pair<std::string_view, std::string_view> kToolAliases[] = {
    {"bash", "shell"},          {"read", "read_file"},       {"write", "write_file"},
    {"edit", "apply_patch"},    {"multiedit", "apply_patch"}, {"grep", "grep"},
    {"glob", "glob"},           {"ls", "glob"},              {"webfetch", "web_fetch"},
    {"websearch", "web_search"}, {"todowrite", "todo_write"}, {"task", "task"},
    {"notebookedit", "apply_patch"},
};

}  // namespace

std::string CanonicalToolName(const tools::ToolRegistry& reg, std::string_view entry) {
  std::string e(base::TrimSpace(entry));
  if (e.empty()) return {};
  auto names = reg.Names();
  if (std::find(names.begin(), names.end(), e) != names.end()) return e;
  for (const auto& n : names)
    if (base::EqualFold(n, e)) return n;
  std::string lower = base::ToLower(e);
  for (auto [from, to] : kToolAliases) {
    if (lower == from && std::find(names.begin(), names.end(), to) != names.end()) return std::string(to);
  }
  return {};
}

namespace {

// PELKARIS_DISABLE_CROSS_SESSION set (non-blank) in the process or the
// configuration's environment keeps the peer hub from being built.
bool PeersDisabled(const std::map<std::string, std::string>& config_env) {
  if (!base::TrimSpace(base::Getenv(teams::kDisableCrossSessionEnv)).empty()) return true;
  auto it = config_env.find(std::string(teams::kDisableCrossSessionEnv));
  return it != config_env.end() && !base::TrimSpace(it->second).empty();
}

}  // namespace

namespace {

agent::BuiltinToolDeps ToolDeps(const RunToolContext& tc) {
  agent::BuiltinToolDeps d;
  d.Paths = tc.Paths;
  d.Workspace = tc.Workspace;
  d.Reads = tc.Reads;
  d.Snapshot = tc.Snapshot;
  d.Written = tc.Written;
  d.ShellBackend = tc.Sandbox;
  d.Jobs = tc.Jobs;
  d.Todos = tc.Todos;
  d.Plans = tc.Plans ? tc.Plans : std::make_shared<tools::PlanState>(tc.PlansDir, tc.Paths.RootPath(), tc.Todos);
  d.Memory = tc.Memory && tc.Memory->Enabled() ? tc.Memory : nullptr;
  std::string backend(base::TrimSpace(tc.Config.WebSearch));
  d.Search.Backend = backend.empty() ? "auto" : backend;
  d.Search.SearxngURL = tc.Config.WebSearchURL;
  d.Search.BraveKey = tc.Config.BackendKey(config::kBraveBackend).first;
  if (auto fc = tc.Config.FirecrawlForSearch()) d.Search.Firecrawl = tools::WebClient{fc->BaseURL, fc->APIKey, std::nullopt};
  if (auto fc = tc.Config.FirecrawlForFetch()) d.Fetch.Firecrawl = tools::WebClient{fc->BaseURL, fc->APIKey, std::nullopt};
  d.Mcp = [mcp = tc.Mcp] { return std::make_shared<extensions::mcp::McpTool>(mcp); };
  d.Skills = tc.Skills;
  d.SetMode = tc.SetMode;
  if (tc.Policy) d.Fetch.HostCheck = std::make_shared<permissions::PolicyWebHostCheck>(tc.Policy);
  d.Task = [] { return std::make_shared<teams::TaskTool>(); };
  d.SendMessage = [] { return std::make_shared<teams::MessageTool>(); };
  d.ListAgents = [] { return std::make_shared<teams::ListAgentsTool>(); };
  if (tc.Teams) d.Team = [] { return std::make_shared<teams::TeamTool>(); };
  return d;
}

}  // namespace

std::shared_ptr<tools::ToolRegistry> RegisterRunTools(const RunToolContext& tc, bool read_only) {
  return agent::BuildHeadlessToolRegistry(ToolDeps(tc), read_only);
}

std::shared_ptr<tools::ToolRegistry> RegisterSessionTools(const RunToolContext& tc, bool agent_tools, bool read_only) {
  return agent::BuildToolRegistry(ToolDeps(tc), agent_tools, read_only);
}

base::Result<std::shared_ptr<tools::ToolRegistry>> NarrowTools(std::shared_ptr<tools::ToolRegistry> reg,
                                                               const std::vector<std::string>& allow,
                                                               const std::vector<std::string>& deny) {
  if (allow.empty() && deny.empty()) return reg;
  std::set<std::string> allowed, denied;
  auto resolve = [&](const std::vector<std::string>& list, std::set<std::string>& into) -> base::Status {
    for (const auto& e : list) {
      std::string n = CanonicalToolName(*reg, e);
      if (n.empty()) return base::Fail(fmt::format("unknown tool \"{}\"", e), kCodeUsage);
      into.insert(n);
    }
    return {};
  };
  PK_TRY(resolve(allow, allowed));
  PK_TRY(resolve(deny, denied));
  std::vector<std::string> drop;
  for (const auto& n : reg->Names()) {
    if (n == tools::kLoadToolsName) continue;
    if ((!allowed.empty() && !allowed.count(n)) || denied.count(n)) drop.push_back(n);
  }
  if (drop.empty()) return reg;
  return std::shared_ptr<tools::ToolRegistry>(reg->Without(drop));
}

void Runner::Close() {
  while (!closers_.empty()) {
    auto fn = std::move(closers_.back());
    closers_.pop_back();
    if (fn) fn();
  }
}

std::vector<std::string> UnpricedModels(std::string_view name, const config::Config& cfg) {
  std::vector<std::string> names;
  if (config::IsAutoModel(name)) {
    names = cfg.AutoPoolNames();
  } else {
    names.emplace_back(name);
  }
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto it = cfg.Models.find(n);
    if (it == cfg.Models.end() || config::PriceIsZero(it->second.Price)) out.push_back(n);
  }
  return out;
}

bool IsNotFoundError(const base::Error& e) { return e.Is(base::codes::kNotFound) || e.Is(conv::kNoSessionsCode); }

std::shared_ptr<conv::LogFile> ProcessLog::Get(const std::string& folder) {
  std::lock_guard lk(mu_);
  if (!log_) {
    log_ = conv::LogFile::Open(folder);
    conv::LogFile::InstallAsLogSink(log_);
  }
  return log_;
}

void ProcessLog::Close() {
  std::lock_guard lk(mu_);
  if (!log_) return;
  conv::LogFile::InstallAsLogSink(nullptr);
  (void)log_->Close();
  log_.reset();
}

std::function<base::Result<agent::RouteDecision>(const agent::RouteRequest&)> MakeRouteCallback(
    ModelRouter router, config::Config cfg, ClientFactory new_client) {
  return [router = std::move(router), cfg = std::move(cfg),
          new_client = std::move(new_client)](const agent::RouteRequest& req) -> base::Result<agent::RouteDecision> {
    PK_ASSIGN(RoutedModel routed, router(req, cfg));
    std::shared_ptr<conversation::ChatClient> client;
    if (new_client) {
      PK_ASSIGN(client, new_client(routed.Resolved));
    }
    agent::RouteDecision d;
    d.Client = std::move(client);
    d.Model = routed.Resolved.Model;
    d.ExcludeOnFailure = routed.Name;
    if (cfg.ShowRoutedModel()) d.Status = fmt::format("Routed to {} ({})", routed.Name, routed.Optimize);
    d.Tier = routed.Tier;
    d.ContextLimit = cfg.ContextWindowFor(routed.Name);
    d.Pricing = routed.Resolved.Price;
    return d;
  };
}

base::Result<std::string> RunWorkspace(const RunOptions& opts) {
  if (opts.cwd.empty()) {
    std::error_code ec;
    auto cur = fs::current_path(ec);
    if (ec) return base::Fail("current folder: " + ec.message());
    return conv::CleanPath(cur.string());
  }
  auto abs = Absolute(opts.cwd);
  if (!abs) return base::Fail("--cwd: " + abs.error().message());
  std::error_code ec;
  if (!fs::is_directory(*abs, ec)) return base::Fail(fmt::format("--cwd \"{}\" is not an existing folder", opts.cwd));
  return *abs;
}

std::expected<std::unique_ptr<Runner>, RunError> SetUpRun(const base::Context& ctx, RunOptions opts,
                                                          const RunServices& svc) {
  auto fail = [](RunError e) { return std::unexpected<RunError>(std::move(e)); };
  // 1. Options.
  if (auto st = NormalizeRunOptions(opts); !st) return fail(Usage(st.error().message()));

  auto runner = std::make_unique<Runner>();
  // Whatever was opened is closed again when a later step fails.
  struct CloseOnFailure {
    Runner* r;
    std::function<void()> undo;  // removes what set-up created
    ~CloseOnFailure() {
      if (!r) return;
      r->Close();
      if (undo) undo();
    }
  } guard{runner.get(), {}};

  // 2. Home and start-up.
  base::Result<config::BootstrapResult> boot = base::Fail("no start-up");
  if (!opts.home.empty()) {
    auto home = Absolute(opts.home);
    if (!home) return fail(Usage("--home: " + home.error().message()));
    boot = config::BootstrapIn(*home, svc.ConfigureTransport);
  } else {
    boot = config::Bootstrap(svc.ConfigureTransport);
  }
  if (!boot) return fail(Failed(boot.error(), "start-up"));
  const config::HomePaths& paths = boot->Paths;

  // 3. Workspace.
  auto found_workspace = RunWorkspace(opts);
  if (!found_workspace) return fail(Usage(found_workspace.error().message()));
  std::string workspace = std::move(*found_workspace);
  runner->Workspace = workspace;
  // Host git later refuses this repository if a command redirects it.
  platform::PinGitRepository(workspace);

  // 4. Inbox. The default folder is created by the first follow-up, not
  // here, so a run leaves nothing behind in the project.
  std::string inbox_dir = opts.inbox.empty() ? DefaultInboxDir(workspace) : std::string();
  if (!opts.inbox.empty()) {
    auto abs = Absolute(opts.inbox);
    if (!abs) return fail(Usage("--inbox: " + abs.error().message()));
    if (auto st = base::EnsureDir(*abs, 0755); !st) return fail(Usage("--inbox: " + st.error().message()));
    inbox_dir = *abs;
  }
  runner->Inbox = std::make_shared<RunInbox>(inbox_dir, workspace);

  // 5. Configuration (project file included; see the folder-trust note in
  // the report of this subsystem).
  // Enabled plugins add their hooks and MCP servers here, their skill and
  // agent folders below.
  auto loaded = config::LoadMergedConfig(paths, workspace, config::ProjectTrust::kNotAsked,
                                         extensions::plugins::ConfigPluginCollector());
  if (!loaded) return fail(Failed(loaded.error(), "load configuration"));
  config::Config cfg = std::move(*loaded);
  for (const auto& w : cfg.LoadErrors) Warn(svc.WarnFd, w.message());

  // 6. Secrets never shown to the model.
  config::RegisterCredentialSecrets(cfg.Credentials);

  // 7. Skills: every skill folder, once per run.
  const auto plugins = extensions::plugins::PluginManager(paths.PluginsDir).Enabled();
  auto catalog = std::make_shared<extensions::skills::SkillCatalog>();
  catalog->SetExtraRoots(extensions::plugins::PluginSkillRoots(plugins));
  if (auto st = catalog->DiscoverAll(workspace, paths.SkillsDir, paths.BuiltinSkillsDir, base::HomeDir()); !st)
    Warn(svc.WarnFd, st.error().message());
  auto skills = std::make_shared<SkillsLink>(catalog, workspace);

  // 8. Agent definitions: the plugins', the user's, then the project's
  // (later folders win). A named agent supplies the defaults the command
  // line leaves open. The project configuration is applied to a run as it
  // is, so its agents keep their privileges too.
  namespace ag = extensions::agents;
  auto agents = std::make_shared<ag::AgentDefinitions>();
  std::vector<ag::AgentSourceDir> agent_dirs;
  for (auto& r : extensions::plugins::PluginAgentRoots(plugins)) agent_dirs.push_back({r.Folder, r.Label});
  for (auto& d : ag::AgentDefinitionDirs(workspace, paths.AgentsDir)) agent_dirs.push_back(std::move(d));
  if (auto st = agents->Discover(agent_dirs); !st)
    Warn(svc.WarnFd, st.error().message());
  std::optional<ag::AgentDefinition> agent_def;
  if (!opts.agent.empty()) {
    agent_def = agents->Get(opts.agent);
    if (!agent_def) return fail(Usage(fmt::format("unknown agent \"{}\"", opts.agent)));
    std::string model(base::TrimSpace(agent_def->Model));
    if (!opts.model_given && !model.empty() && !base::EqualFold(model, "inherit")) opts.model = model;
    // An agent file (a plugin's, a downloaded one) may make approval
    // stricter than the run would be without it, never looser; only a mode
    // the user passed on the command line overrides it.
    std::string want(base::TrimSpace(agent_def->Approval));
    if (!want.empty() && !opts.approval_given) {
      std::string floor(base::TrimSpace(opts.approval));
      if (floor.empty()) floor = opts.HostDriven ? cfg.ApprovalMode : std::string(config::approval_modes::kYolo);
      want = config::NormalizeApprovalMode(want);
      if (config::ApprovalModeRank(want) > config::ApprovalModeRank(config::NormalizeApprovalMode(floor)))
        opts.approval = want;
    }
  }

  // 9. Approval mode.
  if (auto st = ApprovalFinalizer(opts); !st) return fail(Usage(st.error().message()));
  if (!opts.approval.empty()) cfg.ApprovalMode = opts.approval;

  // 10. Model.
  std::string model_name(base::TrimSpace(opts.model));
  if (model_name.empty()) model_name = cfg.ActiveDisplayName();
  if (config::IsAutoModel(model_name)) model_name = "auto";
  config::ResolvedModel resolved;
  bool fell_back = false;
  // Only a configuration that names no model at all falls back to the
  // default one: a model the user did configure but that does not resolve
  // (a misspelt credential, a bad parameter) must never send the prompt to
  // an endpoint the user did not choose.
  const bool nothing_configured = cfg.Models.empty() && cfg.BaseURL.empty() && cfg.Model.empty();
  if (auto r = cfg.ResolveModel(model_name)) {
    resolved = std::move(*r);
  } else if (opts.model_given || !nothing_configured) {
    // The error names the model already when it is about the model itself.
    const std::string& why = r.error().message();
    const std::string what = why.starts_with("model \"") ? why : fmt::format("model \"{}\": {}", model_name, why);
    return fail(Usage(fmt::format("{} (configured in {})", what, paths.ConfigFile)));
  } else if (!svc.Client && svc.RequireConfiguredModel) {
    // Nothing configured: no prompt goes to an endpoint nobody chose.
    return fail(Usage(fmt::format("no model is configured in {}; create one with: pelkaris model create --name NAME "
                                  "--endpoint URL --model ID [--credential NAME]",
                                  paths.ConfigFile)));
  } else {
    fell_back = true;
    resolved.Name = model_name;
    resolved.Model = std::string(config::kLegacyDefaultModelId);
    resolved.Endpoint = std::string(config::kDefaultEndpoint);
    runner->NoModelConfigured = true;
    if (!svc.Client)
      Warn(svc.WarnFd, fmt::format("no model is configured in {}; using {} at {}", paths.ConfigFile, resolved.Model,
                                   resolved.Endpoint));
  }
  runner->ResolvedModel = resolved.Name.empty() ? resolved.Model : resolved.Name;
  runner->ConfigFile = paths.ConfigFile;

  // 11-13. Session. A new one is written at once (saving claims its file
  // name and so fixes its id), but it is removed again when a later step
  // fails, and it becomes the last session only once the whole set-up has
  // succeeded: a failed set-up leaves nothing behind.
  if (opts.stateless && !opts.resume_id.empty()) return fail(Usage("--stateless cannot be used with --resume"));
  auto store = std::make_shared<conv::SessionStore>();
  store->Dir = paths.SessionsDir;
  store->Disabled = opts.stateless;
  base::Result<conv::Session> session = base::Fail("no session");
  // The run holds its session until it closes: a second writer is refused
  // instead of one run's turns silently replacing the other's.
  conv::SessionLock hold;
  bool created = false;
  if (opts.stateless) {
    session = conv::NewSession(workspace, resolved.Name);
    session->ExternalID = std::string(base::TrimSpace(opts.external_id));
  } else if (!opts.resume_id.empty()) {
    session = store->ResolveID(opts.resume_id, &hold);
  } else if (!opts.external_id.empty()) {
    // The host asked for this id and resumes by it: kept even when set-up fails.
    session = store->LoadOrCreateByExternalID(opts.external_id, workspace, resolved.Name, &hold);
  } else {
    session = conv::NewSession(workspace, resolved.Name);
    if (auto l = store->Lock(session->ID); !l) {
      session = base::Fail(std::move(l.error()));
    } else {
      hold = std::move(*l);
      if (auto st = store->Save(*session, &hold); !st) session = base::Fail(std::move(st.error()));
    }
    created = session.has_value();
  }
  if (!session) {
    RunError e{IsNotFoundError(session.error()) ? kExitNotFound : kExitFailed, session.error().Wrap("session"), {}};
    e.partial.external_id = opts.external_id;
    return fail(std::move(e));
  }
  auto sess = std::make_shared<conv::Session>(std::move(*session));
  runner->Session = sess;
  runner->Store = store;
  // Registered first, so released last: after the final save and hooks.
  runner->OnClose([lock = std::make_shared<conv::SessionLock>(std::move(hold))] { lock->Release(); });
  if (created) {
    guard.undo = [store, id = sess->ID] {
      if (auto st = store->Delete(id); !st) base::LogError("remove session {}: {}", id, st.error().message());
    };
  }

  // 14. Log file: one per process. A protocol server hands every session
  // the same one; a run opens its own.
  std::shared_ptr<conv::LogFile> log = svc.Log ? svc.Log->Get(paths.LogsDir) : nullptr;
  if (!log) {
    log = conv::LogFile::Open(paths.LogsDir);
    conv::LogFile::InstallAsLogSink(log);
    runner->OnClose([log] { (void)log->Close(); });
  }
  log->Infof("headless run: session %s in %s", sess->ID.c_str(), workspace.c_str());

  // 15. Permission rules.
  auto policy = permissions::LoadPermissionPolicy(paths.PermissionsFile, cfg.ApprovalMode);
  if (!policy) return fail(Failed(policy.error(), "permission rules"));

  // 16. Spending limit needs prices.
  if (opts.max_cost > 0) {
    // A model that is not configured has no price either.
    auto unpriced = fell_back ? std::vector<std::string>{resolved.Model}
                              : UnpricedModels(resolved.Name.empty() ? model_name : resolved.Name, cfg);
    if (!unpriced.empty())
      return fail(Usage(fmt::format("--max-cost needs model prices; no price is configured for {}",
                                    base::Join(unpriced, ", "))));
  }

  // 17. Chat client.
  std::shared_ptr<conv::ChatClient> client = svc.Client;
  if (!client) {
    if (!svc.NewClient) return fail(Failed("no chat client available"));
    auto c = svc.NewClient(resolved);
    if (!c) return fail(Failed(c.error(), "chat client"));
    client = std::move(*c);
  }
  cfg.Model = resolved.Model;
  cfg.DefaultModel = resolved.Name;
  cfg.BaseURL = resolved.Endpoint;
  if (agent_def && agent_def->MaxTurns > 0) cfg.MaxTurns = agent_def->MaxTurns;

  // 18. Tool state.
  auto ws = std::make_shared<tools::WorkspaceContext>(workspace);
  auto reads = std::make_shared<tools::ReadTracker>();
  auto todos = std::make_shared<tools::TodoList>();
  auto checkpoints = std::make_shared<conv::CheckpointStore>();
  tools::PathResolver resolver;
  resolver.Workspace = ws;
  resolver.Root = workspace;
  resolver.ToolDir = tools::EnsureSessionToolDir(sess->ID);

  // 19. Sandbox.
  shell::SandboxOptions so;
  so.project_root = workspace;
  so.home = base::HomeDir();
  so.allow_write = cfg.Sandbox.AllowWrite;
  so.network = cfg.Sandbox.Network;
  so.enabled = opts.sandbox.value_or(cfg.Sandbox.Enabled);
  so.program_home = paths.Home;
  so.hidden = {inbox_dir};
  // Probing for a confiner starts a program; only a run that asks for the
  // sandbox pays for it.
  auto sandbox = so.enabled ? shell::NewSandboxSelector(so)
                            : std::make_shared<shell::SandboxSelector>(shell::Host(), shell::SandboxStatus{}, false);
  if (so.enabled && !sandbox->Enabled())
    Warn(svc.WarnFd, "sandbox requested but no confinement is available here (" + sandbox->Status().note +
                         "); commands run unconfined");
  runner->Sandbox = sandbox;

  // The policy's view of the run: workspace, sandbox and paths.
  (*policy)->SetWorkspaceRoot([ws] { return ws->Path(); });
  (*policy)->SetInWorkspace([resolver](std::string_view p) { return resolver.InWorkspace(p); });
  (*policy)->SetSandboxEnabled([sandbox] { return sandbox->Enabled(); });
  // Lines run in the shell the runner picks at each call; judge them for it.
  (*policy)->SetShellProgram([] { return shell::DetectShell(); });

  // 20. Memory.
  auto memory = std::make_shared<tools::MemoryStore>(paths.CliRoot(), workspace, cfg.AutoMemoryOn() && !opts.stateless);
  if (auto st = memory->Ensure(); !st) base::LogError("memory: {}", st.error().message());

  // 21. Hooks, the agent's own after the configured ones, its matchers in
  // our tool names.
  config::HookMap hook_map = cfg.Hooks;
  if (agent_def)
    if (auto own = ag::TranslateAgentHooks(agent_def->Hooks))
      for (auto& [event, groups] : *own)
        for (auto& g : groups) hook_map[event].push_back(std::move(g));
  auto hooks = std::make_shared<permissions::HookRunner>(
      workspace, std::move(hook_map), [](std::string_view line) { base::LogInfo("hook: {}", line); });

  // 22. Run-only allow rules and MCP servers: the configured ones (with
  // their credential headers) and those the host passed for this session.
  // Each starts on first use, so a run that never needs one spawns nothing.
  for (const auto& p : opts.allow_patterns) (*policy)->AllowForRun(p);
  auto mcp = std::make_shared<extensions::mcp::McpManager>(workspace);
  if (auto servers = cfg.McpServers(); servers) {
    mcp->MergeServers(*servers);
  } else {
    Warn(svc.WarnFd, "MCP servers: " + servers.error().message());
  }
  if (opts.mcp_servers.is_object()) {
    config::McpServerMap hosted;
    for (const auto& [name, value] : opts.mcp_servers.items()) {
      config::McpServerConfig entry;
      if (auto st = config::DecodeMcpServer(value, entry); !st) {
        Warn(svc.WarnFd, fmt::format("MCP server \"{}\": {}", name, st.error().message()));
        continue;
      }
      hosted[name] = std::move(entry);
    }
    mcp->MergeServers(hosted);
  }
  if (agent_def && !agent_def->McpServers.empty()) {
    // The agent's servers take their credentials from the configuration.
    config::Config with_agent = cfg;
    with_agent.McpServerEntries = agent_def->McpServers;
    auto own = with_agent.McpServers();
    if (!own) {
      RunError e = Usage(own.error().Wrap(fmt::format("agent \"{}\"", agent_def->Name)).message());
      if (!created) e.partial.session_id = sess->ID;
      e.partial.external_id = opts.external_id;
      return fail(std::move(e));
    }
    mcp->MergeServers(*own);
  }
  (*policy)->SetMcpReadOnly([mcp](std::string_view server, std::string_view tool) {
    return mcp->IsReadOnly(server, tool);
  });
  runner->OnClose([mcp] { mcp->Close(); });

  // 23. Tools.
  auto jobs = std::make_shared<shell::ShellJobManager>(paths.JobsDir);
  RunToolContext tc;
  tc.Paths = resolver;
  tc.Workspace = ws;
  tc.Reads = reads;
  tc.Todos = todos;
  tc.PlansDir = paths.PlansDir;
  tc.Jobs = jobs;
  tc.Sandbox = sandbox;
  tc.Memory = memory;
  tc.Written = [checkpoints](const std::vector<std::string>& files) { checkpoints->NoteWritten(files); };
  tc.Snapshot = [checkpoints](std::string_view label, const std::vector<std::string>& files) {
    if (auto r = checkpoints->SnapshotPaths(label, files); !r) base::LogError("checkpoint: {}", r.error().message());
  };
  tc.Config = cfg;
  tc.Mcp = mcp;
  tc.Skills = skills;
  tc.Policy = *policy;
  tc.Teams = !teams::TeamsDisabled(cfg.Env);
  // The agent's lists hold names of several tool vocabularies and may name
  // tools this run does not offer; each list given on the command line
  // replaces the agent's and must name real tools.
  std::shared_ptr<tools::ToolRegistry> run_tools = RegisterRunTools(tc);
  if (agent_def) {
    ag::AgentDefinition lists = *agent_def;
    if (!opts.tools.empty()) lists.Tools.clear();
    if (!opts.disallowed_tools.empty()) lists.DisallowedTools.clear();
    run_tools = ag::RegisterAgentTools(run_tools.get(), lists);
  }
  auto narrowed = NarrowTools(run_tools, opts.tools, opts.disallowed_tools);
  if (!narrowed) {
    RunError e = Usage(narrowed.error().message());
    if (!created) e.partial.session_id = sess->ID;
    e.partial.external_id = opts.external_id;
    return fail(std::move(e));
  }

  // 24-26. Prompt and agent.
  auto builder = std::make_shared<conv::PromptBuilder>();
  builder->WorkDir = workspace;
  builder->ScratchDir = resolver.ToolDir;
  builder->UserInstructionsFile = paths.UserInstructionsFile;
  builder->Skills = skills;
  builder->Agents = agents;
  std::string docs = conv::ProjectInstructions(workspace, paths.UserInstructionsFile);
  std::string instructions(base::TrimSpace(opts.instructions));
  if (!instructions.empty()) docs = docs.empty() ? instructions : docs + "\n\n" + instructions;
  if (agent_def && !agent_def->Prompt.empty()) docs = docs.empty() ? agent_def->Prompt : docs + "\n\n" + agent_def->Prompt;
  // The agent's own memory (not for a stateless run, which leaves nothing behind).
  if (agent_def && !agent_def->Memory.empty() && !opts.stateless) {
    auto own = ag::OpenAgentMemory(*agent_def, paths.CliRoot(), workspace);
    if (!own) Warn(svc.WarnFd, own.error().message());
    if (std::string text = own ? ag::AgentMemoryText(agent_def->Name, *own) : ""; !text.empty())
      docs = docs.empty() ? text : docs + "\n\n" + text;
  }
  if (memory->Enabled()) builder->MemoryIndexFunc = [memory] { return memory->LoadIndex(); };
  auto [commit_line, pr_line] = cfg.AttributionLines();
  builder->CommitAttribution = commit_line;
  builder->PullRequestAttribution = pr_line;

  // 28. SessionStart hooks add their context to the instructions.
  auto start = hooks->RunSessionStart(ctx, sess->ID, opts.resume_id.empty() && opts.external_id.empty() ? "startup" : "resume");
  if (std::string extra(base::TrimSpace(start.ContextText())); !extra.empty())
    docs = docs.empty() ? extra : docs + "\n\n" + extra;
  builder->ProjectDocs = docs;
  runner->OnClose([hooks, id = sess->ID] { (void)hooks->RunSessionEnd(base::Context(), id, "exit"); });

  auto rt = std::make_shared<agent::AgentRuntime>();
  rt->Client = client;
  rt->Tools = *narrowed;
  rt->Skills = skills;
  rt->Policy = agent::MakePolicyGate(*policy);
  rt->Hooks = agent::MakeHookGate(hooks, [sess] { return sess->ID; });
  rt->Conv = agent::StandardConversationLink(builder, checkpoints);
  rt->Session = sess;
  rt->Store = store;
  rt->Model = resolved.Model;
  rt->Stream = cfg.Stream;
  rt->Effort = cfg.Effort;
  rt->MaxTurns = static_cast<int>(cfg.MaxTurns);
  rt->SpendLimit = opts.max_cost;
  rt->Pricing = resolved.Price;
  rt->Reads = reads;
  rt->Workspace = ws;
  rt->ContextLimit = resolved.ContextWindow > 0 ? resolved.ContextWindow : cfg.ContextLimitTokens;
  // An agent that lists only tools that change nothing runs in ask mode.
  rt->Mode = agent_def && !agent_def->Tools.empty() && !agent_def->NeedsWriteTools() ? "ask" : "agent";
  rt->AutoCompact = cfg.AutoCompact;
  rt->AutoCompactAt = cfg.AutoCompactAt;
  rt->ReviewEnabled = cfg.CompletionReviewOn();
  rt->SpawnDepth = 0;
  rt->TodoSnapshot = [todos] { return todos->Snapshot(); };
  if (model_name == "auto" && svc.Router)
    rt->RouteModel = MakeRouteCallback(svc.Router, cfg, svc.Client ? ClientFactory() : svc.NewClient);
  // 30. Follow-ups from the inbox between model calls.
  auto inbox = runner->Inbox;
  rt->InboxDrain = [inbox](const base::Context& ctx) { return inbox->Drain(ctx); };
  // The job manager lives with the agent's tools and ends its jobs when the
  // agent goes.
  runner->Agent = rt;
  runner->Agents = agents;
  if (agent_def) {
    runner->AgentName = agent_def->Name;
    // The skills the agent names come in at its first turn.
    for (const auto& w : PreloadAgentSkills(*catalog, *agent_def, *rt)) Warn(svc.WarnFd, w);
  }

  // 31. Subagents: children never get a tool the run itself lacks, and run
  // on the configured models (the run's own when they name none).
  auto shared = std::make_shared<teams::SessionServices>();
  shared->Agents = agents;
  shared->ToolSet = [tc, run_names = (*narrowed)->Names()](bool read_only) {
    RunToolContext own = tc;
    own.Todos = std::make_shared<tools::TodoList>();  // a child's list is its own
    auto fresh = RegisterRunTools(own, read_only);
    std::vector<std::string> drop;
    for (const auto& n : fresh->Names())
      if (n != tools::kLoadToolsName && std::find(run_names.begin(), run_names.end(), n) == run_names.end())
        drop.push_back(n);
    return drop.empty() ? fresh : std::shared_ptr<tools::ToolRegistry>(fresh->Without(drop));
  };
  shared->McpFactory = [cfg, workspace](const config::McpServerMap& servers) {
    config::Config with_agent = cfg;
    with_agent.McpServerEntries = servers;
    auto mgr = std::make_shared<extensions::mcp::McpManager>(workspace);
    if (auto own = with_agent.McpServers()) mgr->MergeServers(*own);
    return mgr;
  };
  shared->Models = std::make_shared<teams::FunctionModelFactory>(
      [cfg, client = svc.Client, make = svc.NewClient,
       router = svc.Router](std::string_view name) -> base::Result<teams::ModelChoice> {
        // "auto" routes each of the child's turns; without a router it is
        // the run's own model.
        if (config::IsAutoModel(name)) {
          teams::ModelChoice c;
          if (router) c.Route = MakeRouteCallback(router, cfg, client ? ClientFactory() : make);
          return c;
        }
        PK_ASSIGN(config::ResolvedModel m, cfg.ResolveModel(name));
        teams::ModelChoice c{client, m.Model, m.Price, m.ContextWindow, nullptr};
        if (!c.Client) {
          if (!make) return base::Fail("no chat client available");
          PK_ASSIGN(c.Client, make(m));
        }
        return c;
      });
  shared->Builder = builder;
  shared->Checkpoints = checkpoints;
  shared->Workspace = workspace;
  shared->ProgramHome = paths.Home;
  shared->Root = ctx;
  if (tc.Teams) shared->Board = std::make_shared<teams::TeamBoard>();
  teams::HostOptions host_opts;
  host_opts.MaxDepth = teams::MaxSpawnDepthFromEnv();
  if (agent_def) host_opts.Filter = ag::BuildAgentToolFilter(agent_def->Tools, agent_def->DisallowedTools);
  host_opts.Policy = *policy;
  host_opts.Hooks = hooks;
  // 32. The peer hub: other sessions of this user find this one and send it
  // messages, which the turns read labelled as coming from a peer. A hub
  // that cannot start leaves the run without one.
  if (!PeersDisabled(cfg.Env)) {
    auto hub = teams::PeerHub::Make(paths.CliRoot(), sess->ID, std::filesystem::path(workspace).filename().string(),
                                    workspace, cfg.CrossSessionInbound);
    if (auto st = hub->Start(); st) {
      runner->Peers = hub;
      rt->Peers = hub;
      shared->Peers = hub;
      runner->OnClose([hub] { hub->Close(); });
    } else {
      base::LogInfo("peer hub not started: {}", st.error().message());
    }
  }
  runner->Subagents = teams::SubagentHost::Attach(*rt, shared, std::move(host_opts));
  // Closed first: every child has ended before the hooks and servers go.
  runner->OnClose([host = runner->Subagents] { host->Shutdown(); });

  if (auto st = store->RememberLast(sess->ID); !st) base::LogError("remember last session: {}", st.error().message());

  guard.r = nullptr;
  return runner;
}

}  // namespace pelkaris::headless
