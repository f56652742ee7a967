#pragma once
// The chat's session: every shared object of one chat, built once in a
// fixed order at the start, and the operations the chat and its slash
// commands call on them (model switch and configuration reload, compaction,
// session switching, one-shot model requests, subtasks, the tool set and the
// agent runtime factory). The chat's launch (cli/interactive.h) builds it and
// adds the chat's command context.
//
// Threading: the operations run on the chat's loop thread, except the
// turn's routing, the tool-call judge, the depth getters and the work-mode
// setter, which the turn loop and the tools call on agent threads. The live
// settings and model are LiveModel's, behind its lock; writes of the user's
// configuration file are serialised by a second one. The chat's slash
// commands write the live settings through CommandContext::config
// directly, on the loop thread, while no turn runs.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/home_paths.h"
#include "conversation/session.h"
#include "conversation/store.h"
#include "session/assembly.h"
#include "session/live_model.h"
#include "session/models.h"
#include "session/notices.h"
#include "tools/registry.h"

namespace pelkaris::conversation {
class LogFile;
class PromptBuilder;
}  // namespace pelkaris::conversation
namespace pelkaris::extensions::mcp {
class McpManager;
}
namespace pelkaris::teams {
class SubagentHost;
struct SubagentTask;
}  // namespace pelkaris::teams

namespace pelkaris::session {

// What the session takes from the program (tests give their own).
struct ChatSessionDeps {
  ClientFactory NewClient;  // required
  ModelRouter Router;       // required for "auto"
  int OutFd = 1;                      // the resume hint
  int ErrFd = 2;                      // warnings and the resume notice
  // The chat says in its transcript which session it resumed; the line on
  // ErrFd would stand above it saying the same.
  bool ResumeNotice = true;
};

// Fixed texts of the session operations.
inline constexpr std::string_view kResumeHintPrefix = "Resume this session with: pelkaris resume ";
inline constexpr std::string_view kNewSessionText = "Started a new session ";
// Before the cause, on the terminal, when the chat's last save failed.
inline constexpr std::string_view kSessionNotSaved = "the session could not be saved: ";
inline constexpr std::string_view kDefaultSessionTitle = "(untitled)";
inline constexpr size_t kCompactPreviewRunes = 1200;
inline constexpr int kManualCompactKeep = 6;

class ChatSession {
 public:
  ChatSession() = default;
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;
  // Shutdown, when it has not run.
  virtual ~ChatSession();

  // ---- What the chat receives ----
  std::function<std::shared_ptr<agent::AgentRuntime>()> RuntimeFactory();
  // What the chat switched since the runtime was made, into it: streaming,
  // effort, the work and approval modes, the review, and the tools the
  // settings offer (memory, the web back ends). Called between turns.
  void RefreshRuntime(agent::AgentRuntime& rt);
  // The parts every runtime shares (the policy, the memory store) brought
  // in line with the settings.
  void FollowSettings(const config::Config& cfg);
  const std::string& HookContext() const { return hook_context_; }
  // A text the chat leaves for after it ends; printed before the resume hint.
  const std::shared_ptr<std::string>& ExitNote() const { return exit_note_; }

  // ---- Tool set (agent tools: task, send_message, list_agents) ----
  std::shared_ptr<tools::ToolRegistry> BuildToolRegistry(bool agent_tools, bool read_only);
  std::vector<tools::ToolSpec> ListToolSpecs();
  std::string ToolCatalogText();
  // Trimmed and lower-cased; blank changes nothing. Saved to the user file.
  void SetWorkMode(config::WorkMode mode);
  // Copies the named settings of the live configuration into the user's
  // file and nothing else; a failed write is logged and the change stays.
  void PersistSessionSettings(const std::vector<std::string>& keys);
  void FollowWorkspaceFolder(const std::string& folder);

  // ---- Sessions ----
  // The one way the chat writes its current session: saves the runtime
  // still has waiting land first, and the write happens under the session's
  // lock, taken now if the session changed since. A session another
  // process holds is not written.
  base::Status SaveSession();
  base::Result<std::string> ResumeSessionByID(const std::string& id);
  base::Result<std::string> StartNewSession();
  void ResetSessionState();
  std::string ResumeHint();

  // ---- Compaction ----
  base::Result<std::string> CompactNow();

  // ---- Models ----
  // The live settings and model; what follows saves or reloads the files.
  LiveModel& Live() { return *live_; }
  // Saves "default_model" to the user's file as well.
  base::Status SwitchModel(const std::string& name);
  // The configuration files read again (see LiveModel::Reload).
  base::Result<std::string> ReloadConfiguration();

  // ---- Runtimes and subtasks ----
  std::shared_ptr<agent::AgentRuntime> BuildAgentRuntime();
  base::Result<teams::SubagentTask> StartSubtaskFromUI(const std::string& prompt);
  void PushNotice(std::string title, std::string text) { notices_->Push(std::move(title), std::move(text)); }
  std::vector<Notice> DrainNotices() { return notices_->Drain(); }
  std::string MemoryIndexText();
  int CurrentDepth();

  // ---- End ----
  // A clean-up run by Shutdown, last armed first, after the save and hint.
  void OnClose(std::function<void()> fn) { Arm(std::move(fn)); }
  // MCP close, save, last-session marker, the resume hint on OutFd, then
  // the armed clean-ups last first. A second call does nothing.
  void Shutdown();

  // ---- Read access, for the chat wiring and for tests ----
  const std::shared_ptr<conversation::Session>& Session() const { return session_; }
  const config::HomePaths& Paths() const { return paths_; }
  std::shared_ptr<agent::AgentRuntime> CurrentRuntime();
  const std::shared_ptr<extensions::mcp::McpManager>& Mcp() const { return parts_.Mcp; }

 protected:
  // The steps of a start, in their order: the session opened (the stored
  // one named, else a new one), then the children's tools and models.
  base::Status OpenSession(const std::string& resume_id, const std::string& model_name);
  void WireSubagents();
  void Arm(std::function<void()> fn) { cleanups_.push_back(std::move(fn)); }
  void RememberLast();
  base::Status HoldCurrentSession();

  ChatSessionDeps deps_;
  config::HomePaths paths_;
  std::string cwd_;
  config::ProjectTrust trust_ = config::ProjectTrust::kNotAsked;

  std::unique_ptr<LiveModel> live_;
  std::mutex file_mu_;  // one write of the user's file at a time

  std::shared_ptr<conversation::Session> session_;
  std::shared_ptr<conversation::SessionStore> store_;
  // The current session's lock, held for as long as this chat may save it,
  // so a run or another chat on the same session is refused instead of
  // silently losing its turns to ours (or ours to its).
  conversation::SessionLock hold_;
  std::shared_ptr<conversation::LogFile> log_;
  Extensions found_;
  SessionParts parts_;  // the tools' Config is refreshed from the live settings at each build
  std::shared_ptr<NoticeQueue> notices_ = std::make_shared<NoticeQueue>();
  std::string hook_context_;

  std::mutex rt_mu_;
  std::shared_ptr<agent::AgentRuntime> current_;
  std::shared_ptr<conversation::PromptBuilder> current_builder_;
  std::shared_ptr<teams::SubagentHost> current_host_;

  std::shared_ptr<std::string> exit_note_ = std::make_shared<std::string>();
  std::vector<std::function<void()>> cleanups_;
  bool shut_ = false;
  bool assembled_ = false;  // every step ran: the session is the user's to keep
};

// The summary preview of a manual compaction: at most 1200 code points, then "…".
std::string CompactPreview(std::string_view summary);

}  // namespace pelkaris::session
