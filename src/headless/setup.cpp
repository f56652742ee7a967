#include "headless/setup.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "config/codec.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/models.h"
#include "config/settings.h"
#include "conversation/log_file.h"
#include "conversation/paths.h"
#include "conversation/prompt_builder.h"
#include "extensions/agents/memory.h"
#include "extensions/agents/tool_names.h"
#include "extensions/plugins/contents.h"
#include "permissions/policy.h"
#include "platform/git.h"
#include "session/assembly.h"
#include "session/skills_link.h"
#include "session/tool_set.h"

namespace pelkaris::headless {

namespace conv = conversation;
namespace fs = std::filesystem;
namespace ag = extensions::agents;

namespace {

RunError Usage(std::string msg) { return RunError{kExitUsage, base::Error(std::move(msg), std::string(kCodeUsage)), {}}; }
RunError Failed(std::string msg) { return RunError{kExitFailed, base::Error(std::move(msg)), {}}; }
RunError Failed(const base::Error& e, std::string_view context) { return RunError{kExitFailed, e.Wrap(context), {}}; }

void Warn(int fd, std::string_view text) { session::WarnLine(fd, text); }

base::Result<std::string> Absolute(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return base::Fail(fmt::format("cannot make \"{}\" absolute: {}", path, ec.message()));
  return conv::CleanPath(p.string());
}

std::string Joined(std::string docs, std::string_view more) {
  if (more.empty()) return docs;
  return docs.empty() ? std::string(more) : docs + "\n\n" + std::string(more);
}

using Step = std::expected<void, RunError>;
std::unexpected<RunError> Stop(RunError e) { return std::unexpected<RunError>(std::move(e)); }

// What one set-up builds, step by step. Whatever the runner holds is
// closed again when a later step fails.
struct RunSetUp {
  RunSetUp(RunOptions o, const RunServices& s, const base::Context& c, Runner& r)
      : opts(std::move(o)), svc(s), ctx(c), runner(r) {}

  RunOptions opts;
  const RunServices& svc;
  const base::Context& ctx;
  Runner& runner;
  config::HomePaths paths;
  std::string workspace;
  std::string inbox_dir;
  config::Config cfg;
  session::Extensions found;
  std::optional<ag::AgentDefinition> agent_def;
  std::string model_name;
  config::ResolvedModel resolved;
  bool fell_back = false;
  std::shared_ptr<conv::SessionStore> store;
  std::shared_ptr<conv::Session> sess;
  bool created = false;
  permissions::PolicyPtr policy;
  std::shared_ptr<conv::ChatClient> client;
  session::SessionParts parts;
  std::shared_ptr<tools::ToolRegistry> tools;
  std::shared_ptr<conv::PromptBuilder> builder;

  // A failure once the session exists names it (unless this set-up made
  // it, which is removed again) and the host's id for it.
  RunError AboutSession(RunError e) const {
    if (!created && sess) e.partial.session_id = sess->ID;
    e.partial.external_id = opts.external_id;
    return e;
  }

  Step StartUp() {
    base::Result<config::BootstrapResult> boot = base::Fail("no start-up");
    if (!opts.home.empty()) {
      auto home = Absolute(opts.home);
      if (!home) return Stop(Usage("--home: " + home.error().message()));
      boot = config::BootstrapIn(*home, svc.ConfigureTransport);
    } else {
      boot = config::Bootstrap(svc.ConfigureTransport);
    }
    if (!boot) return Stop(Failed(boot.error(), "start-up"));
    paths = boot->Paths;
    return {};
  }

  Step FindWorkspace() {
    auto found_workspace = RunWorkspace(opts);
    if (!found_workspace) return Stop(Usage(found_workspace.error().message()));
    workspace = std::move(*found_workspace);
    runner.Workspace = workspace;
    // Host git later refuses this repository if a command redirects it.
    platform::PinGitRepository(workspace);
    return {};
  }

  // The default folder is created by the first follow-up, not here, so a
  // run leaves nothing behind in the project.
  Step OpenInbox() {
    inbox_dir = opts.inbox.empty() ? DefaultInboxDir(workspace) : std::string();
    if (!opts.inbox.empty()) {
      auto abs = Absolute(opts.inbox);
      if (!abs) return Stop(Usage("--inbox: " + abs.error().message()));
      if (auto st = base::EnsureDir(*abs, 0755); !st) return Stop(Usage("--inbox: " + st.error().message()));
      inbox_dir = *abs;
    }
    runner.Inbox = std::make_shared<RunInbox>(inbox_dir, workspace);
    // A host's sessions read no inbox, so only a run marks it.
    if (!opts.HostDriven)
      runner.OnClose([mark = std::make_shared<InboxReaderMark>(InboxReaderMark::Take(paths.InboxDir, inbox_dir))] {});
    return {};
  }

  // The project's files apply to a run as they are (whoever starts a run
  // in a folder has chosen it); enabled plugins add their hooks and MCP
  // servers here, their skill and agent folders with the extensions.
  Step LoadSettings() {
    auto loaded = config::LoadMergedConfig(paths, workspace, config::ProjectTrust::kNotAsked,
                                           extensions::plugins::ConfigPluginCollector());
    if (!loaded) return Stop(Failed(loaded.error(), "load configuration"));
    cfg = std::move(*loaded);
    for (const auto& w : cfg.LoadErrors) Warn(svc.WarnFd, w.message());
    // Secrets never shown to the model; what was not taken for one is said
    // by name.
    config::RegisterCredentialSecrets(cfg.Credentials);
    for (const auto& note : base::TakeUnregisteredSecretNotes()) Warn(svc.WarnFd, note);
    return {};
  }

  Step FindExtensions() {
    auto ext = session::DiscoverExtensions(paths, workspace, config::ProjectTrust::kNotAsked);
    if (!ext) return Stop(Failed(ext.error(), "extensions"));
    found = std::move(*ext);
    runner.Agents = found.Agents;
    return {};
  }

  // A named agent supplies the defaults the command line leaves open.
  Step ApplyAgentDefaults() {
    if (opts.agent.empty()) return {};
    agent_def = found.Agents->Get(opts.agent);
    if (!agent_def) return Stop(Usage(fmt::format("unknown agent \"{}\"", opts.agent)));
    runner.AgentName = agent_def->Name;
    std::string model(base::TrimSpace(agent_def->Model));
    if (!opts.model_given && !model.empty() && !base::EqualFold(model, "inherit")) opts.model = model;
    // An agent file (a plugin's, a downloaded one) may make approval
    // stricter than the run would be without it, never looser; only a mode
    // the user passed on the command line overrides it.
    if (agent_def->Approval && !opts.approval_given) {
      const config::ApprovalMode floor =
          opts.approval.value_or(opts.HostDriven ? cfg.ApprovalMode : config::ApprovalMode::kYolo);
      if (config::RowOf(*agent_def->Approval).rank > config::RowOf(floor).rank) opts.approval = *agent_def->Approval;
    }
    return {};
  }

  Step SetApprovalMode() {
    if (auto st = ApprovalFinalizer(opts); !st) return Stop(Usage(st.error().message()));
    if (opts.approval) cfg.ApprovalMode = *opts.approval;
    return {};
  }

  Step ResolveModel() {
    model_name = std::string(base::TrimSpace(opts.model));
    if (model_name.empty()) model_name = cfg.ActiveDisplayName();
    if (config::IsAutoModel(model_name)) model_name = "auto";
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
      return Stop(Usage(fmt::format("{} (configured in {})", what, paths.ConfigFile)));
    } else if (!svc.Client && svc.RequireConfiguredModel) {
      // Nothing configured: no prompt goes to an endpoint nobody chose.
      return Stop(Usage(fmt::format("no model is configured in {}; create one with: pelkaris model create --name NAME "
                                    "--endpoint URL --model ID [--credential NAME]",
                                    paths.ConfigFile)));
    } else {
      fell_back = true;
      resolved.Name = model_name;
      resolved.Model = std::string(config::kLegacyDefaultModelId);
      resolved.Endpoint = std::string(config::kDefaultEndpoint);
      runner.NoModelConfigured = true;
      if (!svc.Client)
        Warn(svc.WarnFd, fmt::format("no model is configured in {}; using {} at {}", paths.ConfigFile, resolved.Model,
                                     resolved.Endpoint));
    }
    runner.ResolvedModel = resolved.Name.empty() ? resolved.Model : resolved.Name;
    runner.ConfigFile = paths.ConfigFile;
    return {};
  }

  // A new session is written at once (saving claims its file name and so
  // fixes its id), but it is removed again when a later step fails, and it
  // becomes the last session only once the whole set-up has succeeded: a
  // failed set-up leaves nothing behind.
  Step OpenSession(std::function<void()>& undo) {
    if (opts.stateless && !opts.resume_id.empty()) return Stop(Usage("--stateless cannot be used with --resume"));
    store = std::make_shared<conv::SessionStore>();
    store->Dir = paths.SessionsDir;
    store->Disabled = opts.stateless;
    base::Result<conv::Session> session = base::Fail("no session");
    // The run holds its session until it closes: a second writer is refused
    // instead of one run's turns silently replacing the other's.
    conv::SessionLock hold;
    if (opts.stateless) {
      session = conv::NewSession(workspace, resolved.Name);
      session->ExternalID = std::string(base::TrimSpace(opts.external_id));
    } else if (!opts.resume_id.empty()) {
      // A host names its sessions by the ids it was given: a prefix or
      // "latest" is no such id, and answering for another session would
      // file the host's later requests under an id it never used.
      auto named = opts.HostDriven ? store->ResolveID(opts.resume_id) : base::Result<conv::Session>(conv::Session{});
      if (named && opts.HostDriven && named->ID != opts.resume_id)
        session = base::Fail(fmt::format("no session has the id \"{}\" (session ids are matched exactly)",
                                         opts.resume_id),
                             base::codes::kNotFound);
      else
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
      return Stop(std::move(e));
    }
    sess = std::make_shared<conv::Session>(std::move(*session));
    if (!sess->LoadNote.empty()) session::WarnLine(svc.WarnFd, std::exchange(sess->LoadNote, std::string()));
    runner.Session = sess;
    runner.Store = store;
    // Registered first, so released last: after the final save and hooks.
    runner.OnClose([lock = std::make_shared<conv::SessionLock>(std::move(hold))] { lock->Release(); });
    if (created)
      undo = [store = store, id = sess->ID] {
        if (auto st = store->Delete(id); !st) base::LogError("remove session {}: {}", id, st.error().message());
      };
    return {};
  }

  // One log per process: a protocol server hands every session the same
  // one; a run opens its own.
  void OpenLog() {
    std::shared_ptr<conv::LogFile> log = svc.Log ? svc.Log->Get(paths.LogsDir) : nullptr;
    if (!log) {
      log = conv::LogFile::Open(paths.LogsDir);
      conv::LogFile::InstallAsLogSink(log);
      runner.OnClose([log] { (void)log->Close(); });
    }
    log->Infof("headless run: session %s in %s", sess->ID.c_str(), workspace.c_str());
  }

  Step LoadPolicy() {
    auto loaded = permissions::LoadPermissionPolicy(paths.PermissionsFile, cfg.ApprovalMode);
    if (!loaded) return Stop(Failed(loaded.error(), "permission rules"));
    policy = *loaded;
    for (const auto& p : opts.allow_patterns) policy->AllowForRun(p);
    runner.Gate = policy;
    if (runner.Inbox) runner.Inbox->SetReadGate(policy);
    return {};
  }

  // A spending limit needs prices; a model that is not configured has none.
  Step CheckSpendLimit() {
    if (opts.max_cost <= 0) return {};
    auto unpriced = fell_back ? std::vector<std::string>{resolved.Model}
                              : session::UnpricedModels(resolved.Name.empty() ? model_name : resolved.Name, cfg);
    if (!unpriced.empty())
      return Stop(Usage(fmt::format("--max-cost needs model prices; no price is configured for {}",
                                    base::Join(unpriced, ", "))));
    return {};
  }

  Step MakeClient() {
    client = svc.Client;
    if (!client) {
      if (!svc.NewClient) return Stop(Failed("no chat client available"));
      auto c = svc.NewClient(resolved);
      if (!c) return Stop(Failed(c.error(), "chat client"));
      client = std::move(*c);
    }
    cfg.Model = resolved.Model;
    cfg.DefaultModel = resolved.Name;
    cfg.BaseURL = resolved.Endpoint;
    if (agent_def && agent_def->MaxTurns > 0) cfg.MaxTurns = agent_def->MaxTurns;
    return {};
  }

  Step Assemble() {
    session::AssemblyInputs in;
    in.Paths = paths;
    in.Workspace = workspace;
    in.Settings = &cfg;
    in.Found = &found;
    in.Policy = policy;
    in.Session = sess;
    in.WarnFd = svc.WarnFd;
    in.Agent = agent_def ? &*agent_def : nullptr;
    in.SandboxOverride = opts.sandbox;
    in.HiddenFromCommands = {inbox_dir};
    in.Stateless = opts.stateless;
    in.PeerName = fs::path(workspace).filename().string();
    in.Root = ctx;
    auto built = session::AssembleSession(in);
    if (!built) return Stop(AboutSession(Usage(built.error().Wrap("MCP servers").message())));
    parts = std::move(*built);
    runner.Sandbox = parts.Sandbox;
    runner.Peers = parts.Peers;
    runner.OnClose([mcp = parts.Mcp] { mcp->Close(); });
    if (auto hub = parts.Peers) runner.OnClose([hub] { hub->Close(); });
    return {};
  }

  // The servers the host passed for this session, then the agent's own
  // (resolved with the configuration's credentials).
  Step AddRunServers() {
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
      parts.Mcp->MergeServers(hosted);
    }
    if (agent_def && !agent_def->McpServers.empty()) {
      config::Config with_agent = cfg;
      with_agent.McpServerEntries = agent_def->McpServers;
      auto own = with_agent.McpServers();
      if (!own) return Stop(AboutSession(Usage(own.error().Wrap(fmt::format("agent \"{}\"", agent_def->Name)).message())));
      parts.Mcp->MergeServers(*own);
    }
    return {};
  }

  // The agent's lists hold names of several tool vocabularies and may name
  // tools this run does not offer; each list given on the command line
  // replaces the agent's and must name real tools.
  Step ChooseTools() {
    std::shared_ptr<tools::ToolRegistry> run_tools = session::RegisterRunTools(parts.Tools);
    if (agent_def) {
      ag::AgentDefinition lists = *agent_def;
      if (!opts.tools.empty()) lists.Tools.clear();
      if (!opts.disallowed_tools.empty()) lists.DisallowedTools.clear();
      run_tools = ag::RegisterAgentTools(run_tools.get(), lists);
    }
    auto narrowed = session::NarrowTools(run_tools, opts.tools, opts.disallowed_tools);
    if (!narrowed) return Stop(AboutSession(Usage(narrowed.error().message())));
    tools = *narrowed;
    return {};
  }

  // The project's instructions, the run's own, the agent's prompt and
  // memory, then what the SessionStart hooks add.
  void WritePrompt() {
    builder = std::make_shared<conv::PromptBuilder>(*parts.Builder);
    std::string docs = conv::ProjectInstructions(workspace, paths.UserInstructionsFile);
    docs = Joined(docs, base::TrimSpace(opts.instructions));
    if (agent_def) docs = Joined(docs, agent_def->Prompt);
    // The agent's own memory (not for a stateless run, which leaves nothing behind).
    if (agent_def && !agent_def->Memory.empty() && !opts.stateless) {
      auto own = ag::OpenAgentMemory(*agent_def, paths.CliRoot(), workspace);
      if (!own) Warn(svc.WarnFd, own.error().message());
      docs = Joined(docs, own ? ag::AgentMemoryText(agent_def->Name, *own) : "");
    }
    const char* source = opts.resume_id.empty() && opts.external_id.empty() ? "startup" : "resume";
    auto start = parts.Hooks->RunSessionStart(ctx, sess->ID, source);
    builder->ProjectDocs = Joined(docs, base::TrimSpace(start.ContextText()));
    runner.OnClose([hooks = parts.Hooks, id = sess->ID] { (void)hooks->RunSessionEnd(base::Context(), id, "exit"); });
  }

  void StartAgent() {
    session::RuntimeInputs in;
    in.Parts = &parts;
    in.Settings = &cfg;
    in.Client = client;
    in.Session = sess;
    in.Tools = tools;
    in.Builder = builder;
    in.Store = store;
    in.Model = resolved.Model;
    in.Pricing = resolved.Price;
    in.ContextLimit = resolved.ContextWindow > 0 ? resolved.ContextWindow : cfg.ContextLimitTokens;
    // An agent that lists only tools that change nothing runs in ask mode.
    in.Mode = agent_def && !agent_def->Tools.empty() && !agent_def->NeedsWriteTools() ? config::WorkMode::kAsk
                                                                                       : config::WorkMode::kAgent;
    in.NobodyToAsk = !opts.HostDriven;
    in.AlwaysStream = opts.HostDriven;
    in.OnModeChange = opts.on_mode_change;
    if (opts.max_cost > 0) in.Spend = std::make_shared<agent::SpendMeter>(opts.max_cost);
    if (model_name == "auto" && svc.Router)
      in.RouteModel = session::MakeRouteCallback(svc.Router, cfg, svc.Client ? session::ClientFactory() : svc.NewClient);
    // Follow-ups from the inbox between model calls.
    // A host's sessions take no run-inbox messages: the host's user would
    // never see an instruction the agent acted on.
    if (!opts.HostDriven)
      in.InboxDrain = [inbox = runner.Inbox](const base::Context& c) { return inbox->Drain(c); };
    agent::AgentWiring w = session::WireAgent(in);

    // Children never get a tool the run itself lacks, and run on the
    // configured models (the run's own when they name none).
    parts.Services->ToolSet = [tc = parts.Tools, names = tools->Names()](bool read_only) {
      return session::ChildToolSet(tc, names, read_only);
    };
    parts.Services->Models =
        session::ChildModels([fixed = cfg] { return fixed; }, svc.Client, svc.NewClient, svc.Router);
    parts.Services->Builder = builder;
    auto started = session::StartRuntime(
        std::move(w), parts,
        agent_def ? ag::BuildAgentToolFilter(agent_def->Tools, agent_def->DisallowedTools) : ag::AgentToolFilter{});
    runner.Agent = started.Agent;
    runner.Subagents = started.Subagents;
    // Closed first: every child has ended before the hooks and servers go.
    runner.OnClose([host = started.Subagents] { host->Shutdown(); });
    // The skills the agent names come in at its first turn.
    if (agent_def)
      for (const auto& w : session::PreloadAgentSkills(*found.Catalog, *agent_def, *started.Agent))
        Warn(svc.WarnFd, w);
  }
};

}  // namespace

void Runner::Close() {
  while (!closers_.empty()) {
    auto fn = std::move(closers_.back());
    closers_.pop_back();
    if (fn) fn();
  }
}

bool IsNotFoundError(const base::Error& e) { return e.Is(base::codes::kNotFound) || e.Is(conv::kNoSessionsCode); }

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
  if (auto st = NormalizeRunOptions(opts); !st) return Stop(Usage(st.error().message()));
  auto runner = std::make_unique<Runner>();
  // Whatever was opened is closed again when a later step fails, and what
  // the set-up created is removed.
  struct CloseOnFailure {
    Runner* r;
    std::function<void()> undo;
    ~CloseOnFailure() {
      if (!r) return;
      r->Close();
      if (undo) undo();
    }
  } guard{runner.get(), {}};

  RunSetUp s(std::move(opts), svc, ctx, *runner);
  for (auto step : {&RunSetUp::StartUp, &RunSetUp::FindWorkspace, &RunSetUp::OpenInbox, &RunSetUp::LoadSettings,
                    &RunSetUp::FindExtensions, &RunSetUp::ApplyAgentDefaults, &RunSetUp::SetApprovalMode,
                    &RunSetUp::ResolveModel})
    if (auto done = (s.*step)(); !done) return Stop(std::move(done.error()));
  if (auto done = s.OpenSession(guard.undo); !done) return Stop(std::move(done.error()));
  s.OpenLog();
  for (auto step : {&RunSetUp::LoadPolicy, &RunSetUp::CheckSpendLimit, &RunSetUp::MakeClient, &RunSetUp::Assemble,
                    &RunSetUp::AddRunServers, &RunSetUp::ChooseTools})
    if (auto done = (s.*step)(); !done) return Stop(std::move(done.error()));
  s.WritePrompt();
  s.StartAgent();
  if (auto st = s.store->RememberLast(s.sess->ID); !st)
    base::LogError("remember last session: {}", st.error().message());
  guard.r = nullptr;
  return runner;
}

}  // namespace pelkaris::headless
