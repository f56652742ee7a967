/*
 * Builds a running interactive session from the loaded start-up state and the command-line
 * options. AssembleInteractive works in a fixed order: log, extensions, approval policy, session,
 * live model, tools, hooks and last the command context, with later steps reading what earlier
 * ones stored in the AssembledSession. A failing step returns its error and the half-built object
 * is dropped. The callbacks keep a raw pointer to that object, so they see its state at the time
 * of the call and must not outlive it.
 */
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

// A failed write is ignored, since these lines are only notices.
void WriteLine(int fd, std::string_view text) { (void)base::WriteAll(fd, std::string(text) + "\n"); }

void Warn(int fd, std::string_view text) { session::WarnLine(fd, text); }

}  // namespace

// ---------------------------------------------------------------------------
// Small pieces

session::ClientFactory ProgramClientFactory() {
  // Puts the factory's client under shared ownership. The Result type is what the session expects;
  // this function itself produces no error value.
  return [](const config::ResolvedModel& m) -> base::Result<std::shared_ptr<conv::ChatClient>> {
    return std::shared_ptr<conv::ChatClient>(providers::factory::NewChatClient(m));
  };
}

session::ModelRouter ProgramModelRouter() {
  return [](const agent::RouteRequest& req, const config::Config& cfg) -> base::Result<session::RoutedModel> {
    RouteSignals sig;
    // Fills the tier together with a flag saying whether one was set, so the router can tell a
    // requested tier from none.
    std::tie(sig.Tier, sig.TierSet) = ParseModelTier(req.Tier);
    sig.Escalate = req.Struggling;
    sig.Exclude = req.Excluded;
    // A routing failure leaves here as the error of the whole call, so a RoutedModel always
    // carries a resolved model.
    PK_ASSIGN(Route r, RouteAutoModel(req.Prompt, req.Mode, cfg, sig));
    return session::RoutedModel{r.Decision.Name, TierName(r.Decision.Tier), r.Decision.Optimize,
                                 std::move(r.Resolved)};
  };
}

// A title is used whole, while the name made from the id is cut at 24 on a UTF-8 boundary. A title
// of only blanks counts as none.
std::string PeerHubName(const conv::Session& s) {
  if (!base::TrimSpace(s.Title).empty()) return s.Title;
  std::string name = std::string(kPeerNamePrefix) + s.ID;
  return std::string(base::utf8::CutAt(name, 24));
}

std::string AssembledSession::HistoryPath() const { return chat::PromptHistoryPath(paths_); }

// ---------------------------------------------------------------------------
// Assembly

void AssembledSession::FillCommandContext(config::ProjectTrust trust,
                                          std::shared_ptr<extensions::skills::CommandRegistry> commands) {
  // Plain fields below are copied once, at this call, while the callbacks go through self each
  // time they run. The session, store and parts must therefore be in place before this is called;
  // store_ and Services are dereferenced without a test.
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
  // Captures the address of the env_ member, not of a local, so it stays valid as long as the
  // session object does.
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
  // Kept before cfg.DefaultModel is overwritten with the active model's name, so the live record
  // can still be told what the settings file had.
  const std::string loaded_default = cfg.DefaultModel;
  s->live_ = std::make_unique<session::LiveModel>(deps.NewClient, deps.Router);
  const config::HomePaths& paths = s->paths_;
  const std::string& cwd = s->cwd_;

  // The log file, closed last.
  s->log_ = conv::LogFile::Open(paths.LogsDir);
  conv::LogFile::InstallAsLogSink(s->log_);
  // Armed first and closed last, so the steps armed later can still write to the log. The sink is
  // removed before the close, so no message is sent to a closed file.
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
  // Reads cfg.ApprovalMode, so the flag has to be applied before this line or the policy would
  // start in the mode from the file.
  PK_ASSIGN(permissions::PolicyPtr policy, permissions::LoadPermissionPolicy(paths.PermissionsFile, cfg.ApprovalMode));

  session::StartModel active = session::FindActiveModel(cfg, deps.ErrFd);
  PK_TRY(s->OpenSession(opts.ResumeID, active.Model.Name));
  // The exchange empties the note as it is printed, so it is shown only once.
  if (!s->session_->LoadNote.empty()) Warn(deps.ErrFd, std::exchange(s->session_->LoadNote, std::string()));
  // Needs the opened session, so the model is settled in two steps: the configured one first,
  // then, on a resume, the choice recorded in the session.
  if (!opts.ResumeID.empty()) session::TakeSessionModel(cfg, *s->session_, active);

  // The chat client; the live record names the active model (the file is
  // not written). While the default is auto the session records "auto".
  cfg.DefaultModel = active.Model.Name;
  cfg.Model = active.Model.Model;
  cfg.BaseURL = active.Model.Endpoint;
  // The session starts even without a usable model: it begins with a client that refuses and names
  // the reason. Unresolved is both that reason and the flag, and the real model is applied below
  // only when it is empty.
  s->live_->Start(cfg, config::IsAutoModel(active.Model.Name) ? "auto" : active.Model.Name,
                  session::RefusingClient("no usable model is configured: " + active.Unresolved), loaded_default);
  if (active.Unresolved.empty()) s->live_->Apply(active.Model);

  session::AssemblyInputs in;
  in.Paths = paths;
  in.Workspace = cwd;
  // Points at a local, so it holds only until this function returns. LiveSettings below gives the
  // current record at any later time.
  in.Settings = &cfg;
  in.Found = &s->found_;
  in.Policy = policy;
  in.Session = s->session_;
  in.WarnFd = deps.ErrFd;
  in.MemoryFollowsSetting = true;
  // Taken after the session is opened, so a resumed session appears under its own title.
  in.PeerName = PeerHubName(*s->session_);
  in.WarnWithoutPeers = true;
  // The object lives on the heap, so this pointer stays good when the unique_ptr is handed to the
  // caller.
  AssembledSession* self = s.get();
  in.LiveSettings = [self] { return self->live_->Settings(); };
  PK_ASSIGN(s->parts_, session::AssembleSession(in));
  // The hub can be absent. The closure keeps its own handle instead of going through self.
  if (auto hub = s->parts_.Peers) s->Arm([hub] { hub->Close(); });
  // The callbacks are set after AssembleSession, because its result replaces parts_ as a whole and
  // would wipe anything set earlier.
  s->parts_.Tools.SetMode = [self](config::WorkMode m) { self->SetWorkMode(m); };
  s->parts_.Tools.Workspace->SetOnChange([self](const std::string& folder) { self->FollowWorkspaceFolder(folder); });
  s->WireSubagents();
  auto commands = std::make_shared<extensions::skills::CommandRegistry>(
      extensions::plugins::LoadPluginCommands(s->found_.Plugins, paths.CommandsDir, cwd, state.Trust));

  // The end hooks get this session's id, whatever the user switches to later.
  auto start = s->parts_.Hooks->RunSessionStart(base::Context(), s->session_->ID,
                                                opts.ResumeID.empty() ? "startup" : "resume");
  s->hook_context_ = std::string(base::TrimSpace(start.ContextText()));
  // Armed only once the start hooks have run, so an assembly that fails before this point runs no
  // end hooks.
  s->Arm([hooks = s->parts_.Hooks, id = s->session_->ID] { (void)hooks->RunSessionEnd(base::Context(), id, "exit"); });

  // Comes after the parts, subagents and hooks are set up, because it copies their handles into
  // the context.
  s->FillCommandContext(state.Trust, std::move(commands));
  // The last-session marker moves only once nothing can fail any more.
  s->RememberLast();
  s->assembled_ = true;
  if (!opts.ResumeID.empty()) {
    // Runs whether or not a notice is wanted, and before the notice reads the history's size for
    // its message count.
    s->session_->EnsureHistory();
    if (deps.ResumeNotice)
      WriteLine(deps.ErrFd, fmt::format("Resumed session {} ({} messages)", s->session_->ID, s->session_->History.size()));
  }
  return s;
}

}  // namespace pelkaris::cli
