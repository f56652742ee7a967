#pragma once
// What a slash command may touch. The chat builds one CommandContext per
// session (the program entry fills it) and hands it by pointer to
// HandleSlashCommand; commands change the records it points to and return
// a CommandResult whose follow-up requests only the chat's loop carries out.
//
// Every pointer and callback may be empty; a command that needs an absent
// one fails with a notice instead of crashing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/home_paths.h"
#include "config/trust.h"
#include "conversation/session.h"
#include "conversation/store.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris {
namespace conversation {
class CheckpointStore;
}
namespace extensions::skills {
class SkillCatalog;
class CommandRegistry;
}  // namespace extensions::skills
namespace extensions::agents {
class AgentDefinitions;
}
namespace extensions::mcp {
class McpManager;
}
namespace integrations {
class ServiceRegistry;
}
namespace permissions {
class PermissionPolicy;
class HookRunner;
}  // namespace permissions
namespace shell {
class SandboxSelector;
}
namespace teams {
class TeamBoard;
class PeerHub;
class SubagentRegistry;
struct SubagentTask;
}  // namespace teams
namespace tools {
class PlanState;
class TodoList;
class MemoryStore;
}  // namespace tools
}  // namespace pelkaris

namespace pelkaris::commands {

class EditorQuestions;
class ConfigEditorRun;

// Runs one request to the model beside the conversation (side question,
// recap): made on the loop thread, run on a worker with a context that
// carries the time-out.
using ModelRunner = std::function<base::Result<std::string>(const base::Context&)>;
// (transcript text, question) -> runner for /btw.
using SideQuestionCallback = std::function<ModelRunner(const std::string& transcript, const std::string& question)>;
// (transcript text) -> runner for /recap.
using RecapCallback = std::function<ModelRunner(const std::string& transcript)>;

struct CommandResult;

// One line of /help: the words at the left, the description beside them.
struct HelpLine {
  std::string_view left;
  std::string_view text;
};

struct CommandContext {
  config::HomePaths paths;                         // user config path: where changed settings go
  config::Config* config = nullptr;                // the running merged configuration
  config::ProjectTrust trust = config::ProjectTrust::kNotAsked;  // the start's folder-trust answer, for reloads
  std::shared_ptr<extensions::skills::SkillCatalog> skills;
  std::shared_ptr<extensions::agents::AgentDefinitions> agents;
  std::shared_ptr<conversation::Session> session;  // the current conversation
  conversation::SessionStore store;                // folder of stored sessions
  std::shared_ptr<integrations::ServiceRegistry> services;
  std::string work_dir;                             // shown by /cwd
  // The active model's display name and the provider's model id, read
  // under the session's lock (a routed turn changes them on its own
  // thread). Empty: the chat names the configured model.
  std::function<std::pair<std::string, std::string>()> active_model;

  std::function<base::Status(const std::string& model)> switch_model;
  std::function<base::Result<std::string>()> text_action;
  std::function<base::Result<std::string>()> compact;
  std::function<base::Result<std::string>(const std::string& id)> resume;
  std::function<base::Result<std::string>()> new_session;
  // Saves the current session as the chat does: waiting saves first, under
  // the session's lock. Empty: commands write through `store` themselves.
  std::function<base::Status()> save_session;
  SideQuestionCallback side_question;
  RecapCallback recap;
  std::shared_ptr<extensions::skills::CommandRegistry> commands;  // file-based Markdown commands
  std::function<std::vector<tools::ToolSpec>()> tool_specs;        // as offered to the model
  std::function<std::string()> list_tools;
  std::function<void(const std::string& skill, const std::string& activation)> on_skill_activated;

  std::shared_ptr<tools::PlanState> plan;
  std::shared_ptr<tools::TodoList> todos;
  std::shared_ptr<permissions::PermissionPolicy> permissions;
  std::shared_ptr<conversation::CheckpointStore> checkpoints;
  std::shared_ptr<tools::MemoryStore> memory;
  std::shared_ptr<permissions::HookRunner> hooks;
  std::shared_ptr<extensions::mcp::McpManager> mcp;
  std::shared_ptr<tools::WorkspaceContext> workspace;
  tools::PathResolver path_resolver;
  std::shared_ptr<tools::ReadTracker> read_tracker;
  std::shared_ptr<teams::TeamBoard> team;
  std::shared_ptr<teams::PeerHub> peers;
  std::function<std::string()> info_text;  // when set, /peers shows this instead of its own listing
  std::shared_ptr<shell::SandboxSelector> sandbox;
  std::shared_ptr<teams::SubagentRegistry> subagents;
  std::function<base::Result<teams::SubagentTask>(const std::string& task)> start_subtask;
  // The chat's key bindings, for /help.
  std::vector<HelpLine> key_help;
  // The program's model and credential management commands, run in this
  // process for /config (see ManagementRunner in config_editor.h).
  std::function<base::Status(const std::vector<std::string>& words, std::string_view cwd, int out_fd,
                             EditorQuestions* questions)>
      manage;
  // Stores a key the user typed for a back-end prompt (the prompt of the
  // result's AskBackendKey follow-up, and the key); the result's text never
  // holds the key. Empty: the chat cannot take such keys.
  std::function<CommandResult(std::string_view prompt, std::string_view key)> answer_backend_key;
};

// Work a command leaves for the chat to start in the background; it ends in
// one notice: its text, or its error's.
struct CommandJob {
  std::string label;
  std::function<base::Result<std::string>(const base::Context&)> run;
};

// A menu of command lines a command offers instead of acting: the chat
// shows one row per option (label and description) and, when one is chosen,
// runs its command line as if typed.
struct Choice {
  std::string label;
  std::string description;
  std::string command;
};
struct Choices {
  std::string title;
  std::vector<Choice> options;
};

// What a command leaves for the chat's loop to do after it, in the order
// the command added them.
namespace followups {
struct Prompt {  // submitted as the next user turn
  std::string text;
};
struct StartLoop {
  std::chrono::nanoseconds interval{0};
  std::string prompt;
};
struct StopLoop {};
struct ReviewPlan {};
struct OpenSkillsMenu {};
struct OpenFooterMenu {};
struct Rewound {
  int64_t request = 0;
  std::string prompt;  // the text to put back into the input box
};
// After files were put back: the files the prompts before the rewind point
// changed, which alone stand changed now.
struct ChangedFiles {
  std::vector<std::string> files;
};
struct Quit {};
struct Renamed {};
struct SessionSwitched {};
struct SideQuestion {
  std::string text;
};
struct Recap {};
struct InstallPlugin {  // the plugins menu opens on this plugin
  std::string name;
};
struct AskBackendKey {  // a masked entry for a web back end's key
  std::string prompt;
};
struct OpenList {  // one of the chat's option lists ("search", "fetch")
  std::string name;
};
struct RunEditor {
  std::shared_ptr<ConfigEditorRun> run;
};
}  // namespace followups

using FollowUp = std::variant<followups::Prompt, followups::StartLoop, followups::StopLoop, followups::ReviewPlan,
                              followups::OpenSkillsMenu, followups::OpenFooterMenu, followups::Rewound, followups::ChangedFiles,
                              followups::Quit,
                              followups::Renamed, followups::SessionSwitched, followups::SideQuestion, followups::Recap,
                              followups::InstallPlugin, followups::AskBackendKey, followups::OpenList,
                              followups::RunEditor, CommandJob, Choices>;

// A zero result (handled false) means the line was no command.
struct CommandResult {
  bool ok = false;
  std::string text;
  bool handled = false;
  std::vector<FollowUp> then;

  CommandResult& Then(FollowUp f) {
    then.push_back(std::move(f));
    return *this;
  }
  // The first follow-up of a kind; null when there is none.
  template <class T>
  const T* Find() const {
    for (const auto& f : then)
      if (const T* t = std::get_if<T>(&f)) return t;
    return nullptr;
  }
  template <class T>
  bool Has() const {
    return Find<T>() != nullptr;
  }
};

inline CommandResult Ok(std::string text) {
  CommandResult r;
  r.ok = true;
  r.handled = true;
  r.text = std::move(text);
  return r;
}
inline CommandResult Err(std::string text) {
  CommandResult r;
  r.handled = true;
  r.text = std::move(text);
  return r;
}

// The single entry point for a typed line starting with "/".
CommandResult HandleSlashCommand(CommandContext* ctx, const std::string& line);

}  // namespace pelkaris::commands
