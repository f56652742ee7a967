#include "session/chat_session.h"

#include <fmt/format.h>

#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/merge.h"
#include "config/models.h"
#include "config/settings.h"
#include "conversation/compaction.h"
#include "conversation/log_file.h"
#include "conversation/prompt_builder.h"
#include "extensions/mcp/manager.h"
#include "extensions/plugins/contents.h"
#include "permissions/hooks.h"
#include "permissions/policy.h"
#include "teams/subagents.h"
#include "tools/memory.h"
#include "tools/todo.h"

namespace pelkaris::session {

namespace conv = conversation;

namespace {

void WriteLine(int fd, std::string_view text) { (void)base::WriteAll(fd, std::string(text) + "\n"); }

}  // namespace

std::string CompactPreview(std::string_view summary) {
  if (base::utf8::RuneCount(summary) <= kCompactPreviewRunes) return std::string(summary);
  return std::string(base::utf8::TruncateRunes(summary, kCompactPreviewRunes)) + "…";
}

ChatSession::~ChatSession() { Shutdown(); }

std::shared_ptr<agent::AgentRuntime> ChatSession::CurrentRuntime() {
  std::lock_guard lk(rt_mu_);
  return current_;
}

// ---------------------------------------------------------------------------
// Tool set

std::shared_ptr<tools::ToolRegistry> ChatSession::BuildToolRegistry(bool agent_tools, bool read_only) {
  session::ToolContext tc = parts_.Tools;
  tc.Config = live_->Settings();
  return session::RegisterSessionTools(tc, agent_tools, read_only);
}

std::vector<tools::ToolSpec> ChatSession::ListToolSpecs() { return BuildToolRegistry(true, false)->Specs(); }

std::string ChatSession::ToolCatalogText() { return BuildToolRegistry(true, false)->FormatCatalog(); }

void ChatSession::PersistSessionSettings(const std::vector<std::string>& keys) {
  config::Config snapshot = live_->Settings();
  std::lock_guard lk(file_mu_);
  if (auto st = config::SaveSettings(paths_.ConfigFile, snapshot, keys); !st)
    base::LogError("save settings {}: {}", base::Join(keys, ", "), st.error().message());
}

void ChatSession::SetWorkMode(config::WorkMode m) {
  live_->Edit([m](config::Config& c) { c.WorkMode = m; });
  PersistSessionSettings({"work_mode"});
  std::lock_guard lk(rt_mu_);
  if (current_) current_->SetMode(m);
  if (current_builder_) current_builder_->Mode = std::string(config::WordOf(m));
}

void ChatSession::FollowWorkspaceFolder(const std::string& folder) {
  std::lock_guard lk(rt_mu_);
  if (current_builder_) current_builder_->WorkDir = folder;
}

// ---------------------------------------------------------------------------
// Sessions

void ChatSession::RememberLast() {
  if (auto st = store_->RememberLast(session_->ID); !st)
    base::LogError("remember last session: {}", st.error().message());
}

void ChatSession::ResetSessionState() {
  parts_.Tools.Reads->Clear();
  parts_.Tools.Todos->Replace({});
}

base::Status ChatSession::HoldCurrentSession() {
  if (store_->Disabled) return {};
  if (hold_.Held() && hold_.ID() == session_->ID) return {};
  PK_ASSIGN(conv::SessionLock next, store_->Lock(session_->ID));
  hold_ = std::move(next);
  return {};
}

base::Status ChatSession::SaveSession() {
  if (auto rt = CurrentRuntime()) rt->FlushSaves();
  PK_TRY(HoldCurrentSession());
  return store_->Save(*session_, &hold_);
}

base::Result<std::string> ChatSession::ResumeSessionByID(const std::string& id) {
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

base::Result<std::string> ChatSession::StartNewSession() {
  if (auto st = SaveSession(); !st)
    return base::Fail(std::move(st.error()).Wrap("the current session could not be saved, so it stays open"));
  conv::Session fresh = conv::NewSession(cwd_, live_->ModelName());
  PK_ASSIGN(conv::SessionLock next, store_->Lock(fresh.ID));
  *session_ = std::move(fresh);
  hold_ = std::move(next);
  ResetSessionState();
  RememberLast();
  return std::string(kNewSessionText) + session_->ID;
}

std::string ChatSession::ResumeHint() {
  if (!session_) return {};
  session_->EnsureHistory();
  if (session_->History.empty() && session_->Messages.empty()) return {};
  return std::string(kResumeHintPrefix) + session_->ID;
}

// ---------------------------------------------------------------------------
// Compaction

base::Result<std::string> ChatSession::CompactNow() {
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

base::Status ChatSession::SwitchModel(const std::string& name) {
  PK_TRY(live_->Switch(name));
  session_->Model = live_->ModelName();
  PersistSessionSettings({"default_model"});
  return {};
}

base::Result<std::string> ChatSession::ReloadConfiguration() {
  PK_ASSIGN(config::Config fresh,
            config::LoadMergedConfig(paths_, cwd_, trust_, extensions::plugins::ConfigPluginCollector()));
  config::RegisterCredentialSecrets(fresh.Credentials);
  auto said = live_->Reload(fresh);
  if (said) session_->Model = live_->ModelName();
  return said;
}

// ---------------------------------------------------------------------------
// Runtimes

std::string ChatSession::MemoryIndexText() {
  // The setting decides at every prompt, however it was changed.
  if (!live_->Settings().AutoMemoryOn()) return {};
  return parts_.Memory->LoadIndex();
}

int ChatSession::CurrentDepth() {
  std::lock_guard lk(rt_mu_);
  return current_ ? current_->Wiring().SpawnDepth : 0;
}

std::shared_ptr<agent::AgentRuntime> ChatSession::BuildAgentRuntime() {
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

base::Result<teams::SubagentTask> ChatSession::StartSubtaskFromUI(const std::string& prompt) {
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

void ChatSession::FollowSettings(const config::Config& cfg) {
  // The policy every holder shares follows the setting, and the memory
  // store (its tool is offered while it is on).
  parts_.Policy->SetMode(cfg.ApprovalMode);
  parts_.Memory->SetEnabled(cfg.AutoMemoryOn());
}

void ChatSession::RefreshRuntime(agent::AgentRuntime& rt) {
  config::Config cfg = live_->Settings();
  FollowSettings(cfg);
  // The tool set reads the settings when it is made: made again, it
  // offers what the prompt now names (the memory tool once memory is on).
  rt.FollowSettings({cfg.Stream, cfg.Effort, cfg.WorkMode, cfg.CompletionReviewOn(), BuildToolRegistry(true, false)});
}

std::function<std::shared_ptr<agent::AgentRuntime>()> ChatSession::RuntimeFactory() {
  return [this] { return BuildAgentRuntime(); };
}

// ---------------------------------------------------------------------------
// End

void ChatSession::Shutdown() {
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

base::Status ChatSession::OpenSession(const std::string& resume_id, const std::string& model_name) {
  store_ = std::make_shared<conv::SessionStore>();
  store_->Dir = paths_.SessionsDir;
  if (!resume_id.empty()) {
    // Held from before the read until the chat ends: another writer of this
    // session (a run, another chat) is refused, naming its process.
    PK_ASSIGN(conv::Session loaded, store_->ResolveID(resume_id, &hold_));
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

void ChatSession::WireSubagents() {
  ChatSession* self = this;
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

}  // namespace pelkaris::session
