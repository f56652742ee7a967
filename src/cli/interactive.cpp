#include "cli/interactive.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "agent/hook_gate.h"
#include "agent/policy_gate.h"
#include "agent/standard_link.h"
#include "agent/summary.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/manage.h"
#include "cli/router.h"
#include "commands/web_backends.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/merge.h"
#include "config/models.h"
#include "config/settings.h"
#include "conversation/checkpoints.h"
#include "conversation/compaction.h"
#include "conversation/log_file.h"
#include "conversation/prompt_builder.h"
#include "extensions/agents/registry.h"
#include "extensions/mcp/manager.h"
#include "extensions/plugins/contents.h"
#include "extensions/plugins/store.h"
#include "extensions/skills/catalog.h"
#include "extensions/skills/commands.h"
#include "session/side_requests.h"
#include "session/skills_link.h"
#include "integrations/searxng.h"
#include "permissions/hooks.h"
#include "permissions/policy.h"
#include "platform/git.h"
#include "providers/factory/factory.h"
#include "shell/sandbox.h"
#include "shell/shell_select.h"
#include "teams/board.h"
#include "teams/peer_hub.h"
#include "teams/subagents.h"
#include "tools/memory.h"
#include "tools/plan.h"
#include "tools/todo.h"
#include "chat/prompt_history.h"

namespace pelkaris::cli {

namespace conv = conversation;

namespace {

void WriteLine(int fd, std::string_view text) { (void)base::WriteAll(fd, std::string(text) + "\n"); }

void Warn(int fd, std::string_view text) { session::WarnLine(fd, text); }

}  // namespace

// ---------------------------------------------------------------------------
// Small pieces

session::ClientFactory ProgramClientFactory() {
  return [](const config::ResolvedModel& m) -> base::Result<std::shared_ptr<conv::ChatClient>> {
    return std::shared_ptr<conv::ChatClient>(providers::factory::NewChatClient(m));
  };
}

session::ModelRouter ProgramModelRouter() {
  return [](const agent::RouteRequest& req, const config::Config& cfg) -> base::Result<session::RoutedModel> {
    RouteSignals sig;
    std::tie(sig.Tier, sig.TierSet) = ParseModelTier(req.Tier);
    sig.Escalate = req.Struggling;
    sig.Exclude = req.Excluded;
    PK_ASSIGN(Route r, RouteAutoModel(req.Prompt, req.Mode, cfg, sig));
    return session::RoutedModel{r.Decision.Name, TierName(r.Decision.Tier), r.Decision.Optimize,
                                 std::move(r.Resolved)};
  };
}

std::string CompactPreview(std::string_view summary) {
  if (base::utf8::RuneCount(summary) <= kCompactPreviewRunes) return std::string(summary);
  return std::string(base::utf8::TruncateRunes(summary, kCompactPreviewRunes)) + "…";
}

std::string PeerHubName(const conv::Session& s) {
  if (!base::TrimSpace(s.Title).empty()) return s.Title;
  std::string name = std::string(kPeerNamePrefix) + s.ID;
  return std::string(base::utf8::CutAt(name, 24));
}

AssembledSession::~AssembledSession() { Shutdown(); }

std::string AssembledSession::HistoryPath() const { return chat::PromptHistoryPath(paths_); }

std::shared_ptr<agent::AgentRuntime> AssembledSession::CurrentRuntime() {
  std::lock_guard lk(rt_mu_);
  return current_;
}

// ---------------------------------------------------------------------------
// Tool set

std::shared_ptr<tools::ToolRegistry> AssembledSession::BuildToolRegistry(bool agent_tools, bool read_only) {
  session::ToolContext tc = parts_.Tools;
  tc.Config = live_->Settings();
  return session::RegisterSessionTools(tc, agent_tools, read_only);
}

std::vector<tools::ToolSpec> AssembledSession::ListToolSpecs() { return BuildToolRegistry(true, false)->Specs(); }

std::string AssembledSession::ToolCatalogText() { return BuildToolRegistry(true, false)->FormatCatalog(); }

void AssembledSession::PersistSessionSettings(const std::vector<std::string>& keys) {
  config::Config snapshot = live_->Settings();
  std::lock_guard lk(file_mu_);
  if (auto st = config::SaveSettings(paths_.ConfigFile, snapshot, keys); !st)
    base::LogError("save settings {}: {}", base::Join(keys, ", "), st.error().message());
}

void AssembledSession::SetWorkMode(config::WorkMode m) {
  live_->Edit([m](config::Config& c) { c.WorkMode = m; });
  PersistSessionSettings({"work_mode"});
  std::lock_guard lk(rt_mu_);
  if (current_) current_->SetMode(m);
  if (current_builder_) current_builder_->Mode = std::string(config::WordOf(m));
}

void AssembledSession::FollowWorkspaceFolder(const std::string& folder) {
  std::lock_guard lk(rt_mu_);
  if (current_builder_) current_builder_->WorkDir = folder;
}

// ---------------------------------------------------------------------------
// Sessions

void AssembledSession::RememberLast() {
  if (auto st = store_->RememberLast(session_->ID); !st)
    base::LogError("remember last session: {}", st.error().message());
}

void AssembledSession::ResetSessionState() {
  parts_.Tools.Reads->Clear();
  parts_.Tools.Todos->Replace({});
}

base::Status AssembledSession::HoldCurrentSession() {
  if (store_->Disabled) return {};
  if (hold_.Held() && hold_.ID() == session_->ID) return {};
  PK_ASSIGN(conv::SessionLock next, store_->Lock(session_->ID));
  hold_ = std::move(next);
  return {};
}

base::Status AssembledSession::SaveSession() {
  if (auto rt = CurrentRuntime()) rt->FlushSaves();
  PK_TRY(HoldCurrentSession());
  return store_->Save(*session_, &hold_);
}

base::Result<std::string> AssembledSession::ResumeSessionByID(const std::string& id) {
  // Leaving a session that could not be saved would lose what it holds.
  if (auto st = SaveSession(); !st)
    return base::Fail(std::move(st.error()).Wrap("the current session could not be saved, so it stays open"));
  conv::SessionLock next;
  // Without an id: the latest conversation other than this one.
  std::string target = id;
  if (conv::SessionStore::IsLatestRef(id)) {
    PK_ASSIGN(target, store_->LatestConversation(session_->ID));
  }
  PK_ASSIGN(conv::Session loaded, store_->ResolveID(target, &next));
  *session_ = std::move(loaded);
  hold_ = std::move(next);
  env_.session = session_;
  ResetSessionState();
  // The stored session's model is taken for this session only: it never
  // becomes the user's default.
  if (!base::TrimSpace(session_->Model).empty()) {
    if (auto st = live_->Switch(session_->Model); !st)
      base::LogInfo("resumed session's model {}: {}", session_->Model, st.error().message());
    else
      session_->Model = live_->ModelName();
  }
  RememberLast();
  session_->EnsureHistory();
  size_t count = session_->History.empty() ? session_->Messages.size() : session_->History.size();
  std::string title = base::TrimSpace(session_->Title).empty() ? std::string(kDefaultSessionTitle) : session_->Title;
  std::string said = fmt::format("Resumed session {} · {} · {} messages", session_->ID, title, count);
  if (!session_->LoadNote.empty()) said += "\nNote: " + std::exchange(session_->LoadNote, std::string());
  return said;
}

base::Result<std::string> AssembledSession::StartNewSession() {
  if (auto st = SaveSession(); !st)
    return base::Fail(std::move(st.error()).Wrap("the current session could not be saved, so it stays open"));
  conv::Session fresh = conv::NewSession(cwd_, live_->ModelName());
  PK_ASSIGN(conv::SessionLock next, store_->Lock(fresh.ID));
  *session_ = std::move(fresh);
  hold_ = std::move(next);
  env_.session = session_;
  ResetSessionState();
  RememberLast();
  return std::string(kNewSessionText) + session_->ID;
}

std::string AssembledSession::ResumeHint() {
  if (!session_) return {};
  session_->EnsureHistory();
  if (session_->History.empty() && session_->Messages.empty()) return {};
  return std::string(kResumeHintPrefix) + session_->ID;
}

// ---------------------------------------------------------------------------
// Compaction

base::Result<std::string> AssembledSession::CompactNow() {
  (void)parts_.Hooks->RunPreCompact(base::Context(), session_->ID, "manual");
  auto summarize = [this](const base::Context& ctx, std::string_view t) { return live_->Summarize(ctx, t); };
  conv::CompactResult r = conv::CompactSession(base::Context(), *session_, summarize, kManualCompactKeep,
                                               conv::SummaryInputCap(live_->Settings().ContextWindowFor(live_->DisplayName())));
  if (!r.Status) return base::Fail(std::move(r.Status.error()));
  if (auto st = SaveSession(); !st) {
    base::LogError("save session: {}", st.error().message());
    return fmt::format("Compacted {} messages, but the session could not be saved: {}", r.Before,
                       st.error().message());
  }
  if (r.Summary.empty()) return fmt::format("Compacted {} messages.", r.Before);
  return fmt::format("Compacted {} messages into {}.\n\n{}", r.Before, r.After, CompactPreview(r.Summary));
}

// ---------------------------------------------------------------------------
// Models

base::Status AssembledSession::SwitchModel(const std::string& name) {
  PK_TRY(live_->Switch(name));
  session_->Model = live_->ModelName();
  PersistSessionSettings({"default_model"});
  return {};
}

base::Result<std::string> AssembledSession::ReloadConfiguration() {
  PK_ASSIGN(config::Config fresh,
            config::LoadMergedConfig(paths_, cwd_, trust_, extensions::plugins::ConfigPluginCollector()));
  config::RegisterCredentialSecrets(fresh.Credentials);
  auto said = live_->Reload(fresh);
  if (said) session_->Model = live_->ModelName();
  return said;
}

// ---------------------------------------------------------------------------
// Runtimes

std::string AssembledSession::MemoryIndexText() {
  // The setting decides at every prompt, however it was changed.
  if (!live_->Settings().AutoMemoryOn()) return {};
  return parts_.Memory->LoadIndex();
}

int AssembledSession::CurrentDepth() {
  std::lock_guard lk(rt_mu_);
  return current_ ? current_->Wiring().SpawnDepth : 0;
}

std::shared_ptr<agent::AgentRuntime> AssembledSession::BuildAgentRuntime() {
  config::Config cfg = live_->Settings();
  FollowSettings(cfg);
  // The prompt is made again for each runtime: the work mode may have
  // changed since the last.
  auto builder = std::make_shared<conv::PromptBuilder>(*parts_.Builder);
  builder->WorkDir = parts_.Tools.Workspace->Path().empty() ? cwd_ : parts_.Tools.Workspace->Path();
  builder->Mode = std::string(config::WordOf(cfg.WorkMode));
  builder->Model = cfg.Model;
  // The project's instruction files are read at every request, from the
  // working folder as it is then (ProjectDocs left empty).
  builder->ProjectDocs.clear();
  builder->MemoryIndexFunc = [this] { return MemoryIndexText(); };

  session::RuntimeInputs in;
  in.Parts = &parts_;
  in.Settings = &cfg;
  in.Client = live_->Client();
  in.Session = session_;
  in.Tools = BuildToolRegistry(true, false);
  in.Builder = builder;
  in.Store = store_;
  in.Model = cfg.Model;
  in.Pricing = cfg.PriceFor(live_->DisplayName());
  in.ContextLimit = cfg.ContextWindowFor(live_->DisplayName());
  in.Mode = cfg.WorkMode;
  in.OnModeChange = [this](config::WorkMode m) { SetWorkMode(m); };
  in.ExtraContext = hook_context_;
  in.RouteModel = live_->TurnRouter();
  in.AutoReviewer = live_->Judge(cwd_);
  in.InboxDrain = [notices = notices_](const base::Context& ctx) { return notices->DrainAsMessages(ctx); };
  session::StartedRuntime started = session::StartRuntime(session::WireAgent(in), parts_);
  // The new runtime is the current one.
  std::lock_guard lk(rt_mu_);
  current_ = started.Agent;
  current_builder_ = builder;
  current_host_ = started.Subagents;
  return started.Agent;
}

base::Result<teams::SubagentTask> AssembledSession::StartSubtaskFromUI(const std::string& prompt) {
  BuildAgentRuntime();
  std::shared_ptr<teams::SubagentHost> host;
  {
    std::lock_guard lk(rt_mu_);
    host = current_host_;
  }
  PK_ASSIGN(teams::SubagentTask task, host->StartSubtask(prompt));
  if (auto st = SaveSession(); !st) base::LogError("save session: {}", st.error().message());
  return task;
}

void AssembledSession::FollowSettings(const config::Config& cfg) {
  // The policy every holder shares follows the setting, and the memory
  // store (its tool is offered while it is on).
  parts_.Policy->SetMode(cfg.ApprovalMode);
  parts_.Memory->SetEnabled(cfg.AutoMemoryOn());
}

void AssembledSession::RefreshRuntime(agent::AgentRuntime& rt) {
  config::Config cfg = live_->Settings();
  FollowSettings(cfg);
  // The tool set reads the settings when it is made: made again, it
  // offers what the prompt now names (the memory tool once memory is on).
  rt.FollowSettings({cfg.Stream, cfg.Effort, cfg.WorkMode, cfg.CompletionReviewOn(), BuildToolRegistry(true, false)});
}

std::function<std::shared_ptr<agent::AgentRuntime>()> AssembledSession::RuntimeFactory() {
  return [this] { return BuildAgentRuntime(); };
}

// ---------------------------------------------------------------------------
// End

void AssembledSession::Shutdown() {
  if (shut_) return;
  shut_ = true;
  {
    std::shared_ptr<teams::SubagentHost> host;
    {
      std::lock_guard lk(rt_mu_);
      host = current_host_;
    }
    if (host) host->Shutdown();
  }
  if (parts_.Mcp) parts_.Mcp->Close();
  // A start that failed part-way leaves no session behind.
  if (assembled_ && session_ && store_) {
    if (auto st = SaveSession(); !st) {
      // The terminal is the user's again: say it there, not only in the log.
      base::LogError("save session: {}", st.error().message());
      WriteLine(deps_.ErrFd, "pelkaris: " + std::string(kSessionNotSaved) + st.error().message());
    }
    // A session never written is no session to continue.
    if (session_->OnDisk) RememberLast();
  }
  hold_.Release();
  if (!base::TrimSpace(*exit_note_).empty()) WriteLine(deps_.OutFd, base::TrimSpace(*exit_note_));
  if (std::string hint = assembled_ ? ResumeHint() : std::string(); !hint.empty()) WriteLine(deps_.OutFd, hint);
  while (!cleanups_.empty()) {
    auto fn = std::move(cleanups_.back());
    cleanups_.pop_back();
    if (fn) fn();
  }
}

// ---------------------------------------------------------------------------
// Assembly

namespace {

// The live settings' active model; when it does not resolve, a warning and
// a stand-in with the configured id and endpoint, whose client refuses
// every request.
struct StartModel {
  config::ResolvedModel Model;
  std::string Unresolved;  // why the name did not resolve; "" when it did
};

StartModel FindActiveModel(const config::Config& cfg, int warn_fd) {
  StartModel a;
  std::string name = cfg.ActiveDisplayName();
  if (config::IsAutoModel(name)) name = "auto";
  auto r = cfg.ResolveModel(name);
  if (r) {
    a.Model = std::move(*r);
    // The router picks a pool model per turn; "auto" itself needs no credential.
    if (!a.Model.HasCredential && !config::IsAutoModel(a.Model.Name))
      Warn(warn_fd, fmt::format("model {} has no usable credential", a.Model.Name));
    return a;
  }
  a.Unresolved = r.error().message();
  Warn(warn_fd, fmt::format("model \"{}\": {}; no model requests can be made until one is configured "
                            "(pelkaris model create, or /model)",
                            name, a.Unresolved));
  a.Model.Name = name;
  a.Model.Model = cfg.Model.empty() ? std::string(config::kLegacyDefaultModelId) : cfg.Model;
  a.Model.Endpoint = cfg.BaseURL.empty() ? std::string(config::kDefaultEndpoint) : cfg.BaseURL;
  return a;
}

// A resumed session keeps the model it was using, when it still exists.
void TakeSessionModel(const config::Config& cfg, const conv::Session& s, StartModel& active) {
  std::string own(base::TrimSpace(s.Model));
  if (own.empty()) return;
  if (auto r = cfg.ResolveModel(config::IsAutoModel(own) ? "auto" : own)) {
    active.Model = std::move(*r);
    if (config::IsAutoModel(own)) active.Model.Name = "auto";
    active.Unresolved.clear();
  }
}

}  // namespace

base::Status AssembledSession::OpenSession(const CliOptions& opts, const std::string& model_name) {
  store_ = std::make_shared<conv::SessionStore>();
  store_->Dir = paths_.SessionsDir;
  if (!opts.ResumeID.empty()) {
    // Held from before the read until the chat ends: another writer of this
    // session (a run, another chat) is refused, naming its process.
    PK_ASSIGN(conv::Session loaded, store_->ResolveID(opts.ResumeID, &hold_));
    session_ = std::make_shared<conv::Session>(std::move(loaded));
    return {};
  }
  session_ = std::make_shared<conv::Session>(conv::NewSession(cwd_, model_name));
  // A store that cannot be locked now fails at the first save, and says so.
  if (auto l = store_->Lock(session_->ID)) {
    hold_ = std::move(*l);
  } else {
    base::LogError("lock session {}: {}", session_->ID, l.error().message());
  }
  return {};
}

void AssembledSession::WireSubagents() {
  AssembledSession* self = this;
  // One child tool set for every front end: a child takes the tools its
  // briefing names (send_message, list_agents), as a run's children do.
  parts_.Services->ToolSet = [self](bool read_only) {
    session::ToolContext tc = self->parts_.Tools;
    tc.Config = self->live_->Settings();
    return session::ChildToolSet(tc, self->BuildToolRegistry(true, false)->Names(), read_only);
  };
  // Children resolve their models in the live settings, and "auto" routes
  // each of their turns without touching the chat's own model.
  parts_.Services->Models =
      session::ChildModels([self] { return self->live_->Settings(); }, nullptr, deps_.NewClient, deps_.Router);
}

void AssembledSession::FillCommandContext(config::ProjectTrust trust,
                                          std::shared_ptr<extensions::skills::CommandRegistry> commands) {
  AssembledSession* self = this;
  commands::CommandContext& env = env_;
  env.paths = paths_;
  env.config = live_->Unguarded();
  env.trust = trust;
  env.skills = found_.Catalog;
  env.agents = found_.Agents;
  env.session = session_;
  env.store = *store_;
  env.work_dir = cwd_;
  env.switch_model = [self](const std::string& m) { return self->SwitchModel(m); };
  env.active_model = [self] { return self->live_->ActiveModel(); };
  env.text_action = [self] { return self->ReloadConfiguration(); };
  env.manage = InProcessManagement(paths_);
  env.answer_backend_key = [ctx = &env](std::string_view prompt, std::string_view key) {
    return commands::AnswerBackendPrompt(ctx, prompt, key);
  };
  env.compact = [self] { return self->CompactNow(); };
  env.resume = [self](const std::string& id) { return self->ResumeSessionByID(id); };
  env.new_session = [self] { return self->StartNewSession(); };
  env.save_session = [self] { return self->SaveSession(); };
  env.side_question = [self](const std::string& transcript, const std::string& question) {
    return self->live_->AboutSession(transcript, question);
  };
  env.recap = [self](const std::string& transcript) {
    return self->live_->OneLine("Summarise in one line where this session stands:\n\n" + transcript);
  };
  env.commands = std::move(commands);
  env.tool_specs = [self] { return self->ListToolSpecs(); };
  env.list_tools = [self] { return self->ToolCatalogText(); };
  env.plan = parts_.Tools.Plans;
  env.todos = parts_.Tools.Todos;
  env.permissions = parts_.Policy;
  env.checkpoints = parts_.Checkpoints;
  env.memory = parts_.Memory;
  env.hooks = parts_.Hooks;
  env.mcp = parts_.Mcp;
  env.workspace = parts_.Tools.Workspace;
  env.path_resolver = parts_.Tools.Paths;
  env.read_tracker = parts_.Tools.Reads;
  env.team = parts_.Board;
  env.peers = parts_.Peers;
  env.sandbox = parts_.Sandbox;
  // /service and the start-up's sidecar autostart share this one registry.
  env.services = integrations::NewServiceRegistry(paths_, live_->Unguarded()->WebSearchURL);
  env.subagents = parts_.Services->Registry;
  env.start_subtask = [self](const std::string& task) { return self->StartSubtaskFromUI(task); };
}

base::Result<std::unique_ptr<AssembledSession>> AssembleInteractive(const CliOptions& opts, StartupState state,
                                                                      const InteractiveDeps& deps) {
  auto s = std::make_unique<AssembledSession>();
  s->deps_ = deps;
  s->paths_ = state.Paths;
  s->cwd_ = state.Cwd;
  s->trust_ = state.Trust;
  config::Config cfg = std::move(state.Config);
  const std::string loaded_default = cfg.DefaultModel;
  s->live_ = std::make_unique<session::LiveModel>(deps.NewClient, deps.Router);
  const config::HomePaths& paths = s->paths_;
  const std::string& cwd = s->cwd_;

  // The log file, closed last.
  s->log_ = conv::LogFile::Open(paths.LogsDir);
  conv::LogFile::InstallAsLogSink(s->log_);
  s->Arm([log = s->log_] {
    conv::LogFile::InstallAsLogSink(nullptr);
    (void)log->Close();
  });
  s->log_->Infof("interactive session in %s", cwd.c_str());
  // Host git later refuses this repository if a command redirects it.
  platform::PinGitRepository(cwd);

  PK_ASSIGN(s->found_, session::DiscoverExtensions(paths, cwd, state.Trust));

  // A one-off approval flag changes the live value only.
  if (opts.ApprovalMode) cfg.ApprovalMode = *opts.ApprovalMode;
  PK_ASSIGN(permissions::PolicyPtr policy, permissions::LoadPermissionPolicy(paths.PermissionsFile, cfg.ApprovalMode));

  StartModel active = FindActiveModel(cfg, deps.ErrFd);
  PK_TRY(s->OpenSession(opts, active.Model.Name));
  if (!s->session_->LoadNote.empty()) Warn(deps.ErrFd, std::exchange(s->session_->LoadNote, std::string()));
  if (!opts.ResumeID.empty()) TakeSessionModel(cfg, *s->session_, active);

  // The chat client; the live record names the active model (the file is
  // not written). While the default is auto the session records "auto".
  cfg.DefaultModel = active.Model.Name;
  cfg.Model = active.Model.Model;
  cfg.BaseURL = active.Model.Endpoint;
  s->live_->Start(cfg, config::IsAutoModel(active.Model.Name) ? "auto" : active.Model.Name,
                  session::RefusingClient("no usable model is configured: " + active.Unresolved), loaded_default);
  if (active.Unresolved.empty()) s->live_->Apply(active.Model);

  session::AssemblyInputs in;
  in.Paths = paths;
  in.Workspace = cwd;
  in.Settings = &cfg;
  in.Found = &s->found_;
  in.Policy = policy;
  in.Session = s->session_;
  in.WarnFd = deps.ErrFd;
  in.MemoryFollowsSetting = true;
  in.PeerName = PeerHubName(*s->session_);
  in.WarnWithoutPeers = true;
  AssembledSession* self = s.get();
  in.LiveSettings = [self] { return self->live_->Settings(); };
  PK_ASSIGN(s->parts_, session::AssembleSession(in));
  if (auto hub = s->parts_.Peers) s->Arm([hub] { hub->Close(); });
  s->parts_.Tools.SetMode = [self](config::WorkMode m) { self->SetWorkMode(m); };
  s->parts_.Tools.Workspace->SetOnChange([self](const std::string& folder) { self->FollowWorkspaceFolder(folder); });
  s->WireSubagents();
  auto commands = std::make_shared<extensions::skills::CommandRegistry>(
      extensions::plugins::LoadPluginCommands(s->found_.Plugins, paths.CommandsDir, cwd, state.Trust));

  // The end hooks get this session's id, whatever the user switches to later.
  auto start = s->parts_.Hooks->RunSessionStart(base::Context(), s->session_->ID,
                                                opts.ResumeID.empty() ? "startup" : "resume");
  s->hook_context_ = std::string(base::TrimSpace(start.ContextText()));
  s->Arm([hooks = s->parts_.Hooks, id = s->session_->ID] { (void)hooks->RunSessionEnd(base::Context(), id, "exit"); });

  s->FillCommandContext(state.Trust, std::move(commands));
  // The last-session marker moves only once nothing can fail any more.
  s->RememberLast();
  s->assembled_ = true;
  if (!opts.ResumeID.empty()) {
    s->session_->EnsureHistory();
    if (deps.ResumeNotice)
      WriteLine(deps.ErrFd, fmt::format("Resumed session {} ({} messages)", s->session_->ID, s->session_->History.size()));
  }
  return s;
}

}  // namespace pelkaris::cli
