#pragma once
// The chat's launch: the session assembled up to the chat from the
// start-up's state, the chat run over it, and the shutdown.
//
// Usage:
//   auto s = AssembleInteractive(opts, state, deps);     // steps up to the chat
//   ... run the chat with s->Env() and s->RuntimeFactory() ...
//   s->Shutdown();                                       // save, hint, hooks
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/entry.h"
#include "cli/startup.h"
#include "commands/context.h"
#include "config/config.h"
#include "config/home_paths.h"
#include "conversation/chat.h"
#include "conversation/session.h"
#include "conversation/store.h"
#include "session/chat_session.h"
#include "session/models.h"
#include "tools/registry.h"

namespace pelkaris::conversation {
class LogFile;
class CheckpointStore;
}  // namespace pelkaris::conversation
namespace pelkaris::extensions::skills {
class SkillCatalog;
class CommandRegistry;
}
namespace pelkaris::extensions::agents {
class AgentDefinitions;
}
namespace pelkaris::extensions::mcp {
class McpManager;
}
namespace pelkaris::teams {
class PeerHub;
class TeamBoard;
class SubagentHost;
struct SessionServices;
}  // namespace pelkaris::teams
namespace pelkaris::permissions {
class PermissionPolicy;
class HookRunner;
}  // namespace pelkaris::permissions

namespace pelkaris::cli {

using InteractiveDeps = session::ChatSessionDeps;

inline constexpr std::string_view kPeerNamePrefix = "pelkaris-";

// The chat's session with the command context its slash commands get.
class AssembledSession : public session::ChatSession {
 public:
  commands::CommandContext* Env() { return &env_; }
  std::string HistoryPath() const;

 private:
  friend base::Result<std::unique_ptr<AssembledSession>> AssembleInteractive(const CliOptions&, StartupState,
                                                                               const InteractiveDeps&);
  void FillCommandContext(config::ProjectTrust trust, std::shared_ptr<extensions::skills::CommandRegistry> commands);

  commands::CommandContext env_;
};

// The interactive start up to the chat. Errors of skill or agent
// discovery, the permission rules, the MCP server list and the session end
// the start-up; the model, the sandbox, the peer hub and the memory folder
// only warn.
base::Result<std::unique_ptr<AssembledSession>> AssembleInteractive(const CliOptions& opts, StartupState state,
                                                                      const InteractiveDeps& deps);

// Runs the chat over an assembled session until the user leaves.
using ChatRunner = std::function<base::Status(AssembledSession& session, const CliOptions& opts)>;
// The interactive branch of the start-up: the assembly with the program's
// own clients, the search sidecar's background start, the chat, and the
// shutdown whatever the chat returned (its error is returned after).
base::Status RunInteractive(const CliOptions& opts, const StartupState& state, const ChatRunner& chat);
// The chat's terminal program over the session (focus reports on, the
// terminal's background asked once before the first frame).
base::Status RunChatProgram(AssembledSession& session, const CliOptions& opts);

// The program's own client factory and automatic router, shared with the
// headless run's services.
session::ClientFactory ProgramClientFactory();
session::ModelRouter ProgramModelRouter();

// The peer hub's name: the session title, else the prefix and the id cut to 24 bytes.
std::string PeerHubName(const conversation::Session& s);

}  // namespace pelkaris::cli
