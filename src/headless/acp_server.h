#pragma once
// The Agent Client Protocol server on standard input and output: each
// protocol session is a headless run environment whose agent runs one
// prompt turn per prompt request; its progress goes to the host as
// session updates, and approvals are asked of the host.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "base/context.h"
#include "base/json.h"
#include "platform/json_rpc.h"
#include "headless/run_options.h"
#include "headless/setup.h"
#include "tools/tool.h"

namespace pelkaris::headless {

inline constexpr int kAcpProtocolVersion = 1;
inline constexpr std::string_view kAgentName = "pelkaris";
inline constexpr std::string_view kAgentTitle = "Pelkaris";

// Byte limit of a tool-call text sent to the host.
inline constexpr size_t kToolTextLimit = 16384;
inline constexpr std::string_view kToolTextSuffix = "\n… (truncated)";

// Permission options offered to the host.
inline constexpr std::string_view kOptionAllowOnce = "allow_once";
inline constexpr std::string_view kOptionAllowAlways = "allow_always";
inline constexpr std::string_view kOptionReject = "reject_once";

// ---- Mapping of tool calls ----
std::string ToolKind(std::string_view tool);
std::string ToolTitle(std::string_view tool, std::string_view summary);
base::Json ToolLocations(std::string_view folder, std::string_view arguments);
// The content list of a finished call (display detail, output or result).
base::Json ToolContent(std::string_view result_text, const tools::ToolDisplay& display);
std::string TruncateToolText(std::string_view text);
base::Json PlanEntries(const std::vector<tools::TodoItem>& items);
base::Json PermissionOptions();
// The three work modes, then one mode per agent definition: choosing one
// makes the session's agent run as that definition from the next turn.
inline constexpr std::string_view kAgentModePrefix = "agent:";
inline constexpr size_t kAgentModeDescriptionLimit = 200;
base::Json SessionModes(std::string_view current,
                        const std::vector<extensions::agents::AgentDefinition>& agents = {});
std::string AgentModeID(std::string_view agent_name);
// "@path" form of a file: relative to folder when inside it, quoted when it
// holds a blank or a tab.
std::string MentionPath(std::string_view folder, std::string_view path);
// The path of a file: URI; "" when the URI is not one.
std::string FilePathOfURI(std::string_view uri);
// Host MCP server records keyed by name (later duplicates win).
base::Json McpServersToConfig(const base::Json& list);

struct PromptImage {
  std::string url;
};
// Text lines and images of a prompt's content blocks.
struct PromptParts {
  std::string text;
  std::vector<std::string> image_urls;
};
PromptParts CollectPromptBlocks(std::string_view folder, const base::Json& blocks);

using SetUpFunction =
    std::function<std::expected<std::unique_ptr<Runner>, RunError>(const base::Context&, RunOptions)>;

// Sessions kept set up at once; an idle one beyond this gives back its
// descriptors (lock, peer hub, servers) until its next prompt, so however
// many sessions a host opens, the ones in use never run out.
inline constexpr size_t kMaxLiveSessions = 16;

class StdioAgentServer {
 public:
  StdioAgentServer(platform::RpcConnection* conn, RunOptions base, SetUpFunction set_up)
      : conn_(conn), base_(std::move(base)), set_up_(std::move(set_up)), methods_(MethodTable()) {}
  ~StdioAgentServer() { Close(); }

  // The methods a host may call, for the connection's Serve.
  const platform::RpcMethods& Methods() const { return methods_; }
  // On the reading thread, in arrival order. Each request for a session
  // (prompt, set_mode, load) takes its place in that session's line here,
  // and its handler waits for its turn, so what a host sends in one go takes
  // effect in the order sent: a mode set just before a prompt applies to
  // that prompt's turn. A prompt first in line is marked here, and a cancel
  // cancels what is queued before it, so a cancel sent right behind a
  // prompt always applies to it.
  void Arrived(const base::Context& ctx, const platform::RpcMessage& m);
  void Close();

 private:
  // One session's line of requests (keyed by the id as the host sent it).
  struct Line {
    uint64_t next = 0;         // the ticket the next arrival takes
    uint64_t serving = 0;      // the ticket whose turn it is
    uint64_t cancel_upto = 0;  // prompts with a lower ticket were cancelled before their turn
  };
  struct Ticket {
    std::string session;
    uint64_t number = 0;
  };
  // A handler's place in its line: waits for its turn; Release (or the end)
  // lets the next request go.
  class InLine {
   public:
    InLine() = default;
    InLine(StdioAgentServer* server, Ticket ticket) : server_(server), ticket_(std::move(ticket)) {}
    InLine(InLine&& o) noexcept : server_(std::exchange(o.server_, nullptr)), ticket_(std::move(o.ticket_)) {}
    InLine& operator=(InLine&&) = delete;
    ~InLine() { Release(); }
    void Release();
    // Whether a cancel arrived for it before its turn came.
    bool CancelledBefore() const;

   private:
    StdioAgentServer* server_ = nullptr;
    Ticket ticket_;
  };
  // Takes the ticket the request got on arrival and waits for its turn.
  InLine WaitInLine(const base::Context& ctx, const platform::RpcMessage& m);

  struct Session {
    std::string id;
    RunOptions opts;  // as opened, for a set-up again under another agent
    std::unique_ptr<Runner> runner;
    std::mutex turn_mu;
    bool busy = false;
    base::Context turn_ctx;
    bool has_turn = false;
    std::string marked_for;  // the prompt request (its id) the turn was marked for on arrival
    std::condition_variable idle_cv;
    std::mutex announced_mu;
    std::set<std::string> announced;
    // Idle past the cap of live sessions: the runner (its lock, peer hub,
    // servers) was closed and is set up again, as it was, when needed.
    bool parked = false;
    std::string parked_agent;
    config::WorkMode parked_mode = config::WorkMode::kAgent;
    std::chrono::steady_clock::time_point last_used;
  };
  using SessionPtr = std::shared_ptr<Session>;

  platform::RpcMethods MethodTable();
  platform::HandlerResult HandleInitialize(const base::Json& params);
  platform::HandlerResult HandleNewSession(const base::Context& ctx, const base::Json& params);
  platform::HandlerResult HandleLoadSession(const base::Context& ctx, const base::Json& params);
  platform::HandlerResult HandlePrompt(const base::Context& ctx, const base::Json& params, const std::string& request,
                             InLine& line);
  platform::HandlerResult HandleCancel(const base::Json& params);
  platform::HandlerResult HandleSetMode(const base::Context& ctx, const base::Json& params);
  // Sets the session up again, its conversation kept, running as the named
  // agent ("" for none).
  platform::HandlerResult SwitchAgent(const base::Context& ctx, const SessionPtr& s, const std::string& agent_name);
  // Parks the least recently used idle sessions beyond kMaxLiveSessions.
  void ParkIdleSessions(const SessionPtr& keep);
  // A parked session's runner set up again; the caller holds it busy.
  platform::HandlerResult Revive(const base::Context& ctx, const SessionPtr& s);
  static base::Json ModesOf(const Runner& r);

  std::expected<SessionPtr, platform::HandlerResult> OpenSession(const base::Context& ctx, const base::Json& params,
                                                       RunOptions opts);
  std::expected<SessionPtr, platform::HandlerResult> LookupSession(const std::string& id);
  void ReplayHistory(const Session& s);

  // Updates and permissions.
  void NotifyUpdate(const Session& s, base::Json update);
  void OnAgentEvent(const base::Context& ctx, Session& s, agent::AgentEvent ev);
  std::vector<agent::ApprovalAnswer> RequestPermissions(const base::Context& ctx, Session& s,
                                                        const std::vector<agent::ApprovalRequest>& requests);
  base::Json BuildToolCall(const Session& s, std::string_view id, std::string_view tool, std::string_view summary,
                           std::string_view arguments);
  void SendToolCall(Session& s, base::Json record);

  platform::RpcConnection* conn_;
  RunOptions base_;
  SetUpFunction set_up_;
  std::mutex mu_;
  std::map<std::string, SessionPtr> sessions_;
  std::mutex line_mu_;
  std::condition_variable line_cv_;
  std::map<std::string, Line> lines_;
  std::map<std::string, Ticket> tickets_;  // by request id
  platform::RpcMethods methods_;
};

// `pelkaris acp`: the exit code.
int ServeStdioCommand(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd,
                      const RunServices& svc);

}  // namespace pelkaris::headless
