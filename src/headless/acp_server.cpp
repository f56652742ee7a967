/*
 * Serves agent sessions to an editor over JSON-RPC: ServeStdioCommand reads the options, and
 * StdioAgentServer answers requests and sends agent events back as session updates. Arrived
 * numbers the requests of each session as they come in, and their handlers wait for that number in
 * WaitInLine, so they start in arrival order. A Session owns a Runner while live and only the
 * means to rebuild it while parked. mu_ guards the session map, turn_mu a session's runner and
 * turn state, and line_mu_ the lines; where mu_ and turn_mu are both held, mu_ is taken first.
 */
#include "headless/acp_server.h"

#include <fmt/format.h>

#include <chrono>

#include "base/secrets.h"
#include "base/version.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/attachments.h"
#include "conversation/paths.h"
#include "platform/signals.h"
#include "permissions/describe.h"


namespace pelkaris::headless {

namespace conv = conversation;
using base::Json;
using platform::HandlerResult;
using platform::RpcConnection;
using platform::RpcMessage;
using platform::kInvalidParams;

namespace {

constexpr std::string_view kUpdateMethod = "session/update";
constexpr std::string_view kPermissionMethod = "session/request_permission";

HandlerResult InvalidParams(std::string msg) { return HandlerResult::Fail(kInvalidParams, std::move(msg)); }

// Params as an object; a missing or non-object value is invalid.
std::expected<Json, HandlerResult> DecodeParams(const RpcMessage& m) {
  if (!m.params || !m.params->is_object())
    return std::unexpected(InvalidParams("invalid params: expected an object"));
  return *m.params;
}

}  // namespace

platform::RpcMethods StdioAgentServer::MethodTable() {
  // Every method but authenticate takes its params as an object.
  using Body = std::function<HandlerResult(const base::Context&, const RpcMessage&, const Json&)>;
  // Wraps a handler so that it sees only decoded object params; anything else is answered with an
  // error before the handler runs.
  auto with_params = [](Body body) {
    return [body = std::move(body)](const base::Context& ctx, const RpcMessage& m) -> HandlerResult {
      // This fails before any wait in line. Arrived gives no ticket to a request without object
      // params either, so no unused ticket is left to block the session.
      auto params = DecodeParams(m);
      if (!params) return params.error();
      return body(ctx, m, *params);
    };
  };
  platform::RpcMethods t;
  // Needs no params and accepts at once, in keeping with the empty authMethods list that
  // initialize reports.
  t.On("authenticate", [](const base::Context&, const RpcMessage&) { return HandlerResult::Ok(Json::object()); });
  t.On("initialize", with_params([this](const base::Context&, const RpcMessage&, const Json& p) { return HandleInitialize(p); }));
  t.On("session/new", with_params([this](const base::Context& ctx, const RpcMessage&, const Json& p) { return HandleNewSession(ctx, p); }));
  t.On("session/cancel", with_params([this](const base::Context&, const RpcMessage&, const Json& p) { return HandleCancel(p); }));
  // The requests for a session wait for their turn in its line.
  t.On("session/load", with_params([this](const base::Context& ctx, const RpcMessage& m, const Json& p) {
         // The named variable holds the place in line until the handler is done, so the next
         // request for this session cannot start halfway through a load.
         InLine line = WaitInLine(ctx, m);
         return HandleLoadSession(ctx, p);
       }));
  t.On("session/prompt", with_params([this](const base::Context& ctx, const RpcMessage& m, const Json& p) {
         InLine line = WaitInLine(ctx, m);
         // The line is passed on so that HandlePrompt can give up its place early. The id is
         // dumped the same way as in Arrived, because the two strings are compared; a message
         // without an id gives an empty string.
         return HandlePrompt(ctx, p, m.id ? base::DumpJson(*m.id) : std::string(), line);
       }));
  t.On("session/set_mode", with_params([this](const base::Context& ctx, const RpcMessage& m, const Json& p) {
         InLine line = WaitInLine(ctx, m);
         return HandleSetMode(ctx, p);
       }));
  return t;
}

// The client's params are not read, so the same version and capabilities are answered whatever it
// asked for.
HandlerResult StdioAgentServer::HandleInitialize(const Json&) {
  Json r = Json::object();
  r["protocolVersion"] = kAcpProtocolVersion;
  r["agentCapabilities"] = Json{
      {"loadSession", true},
      {"promptCapabilities", Json{{"image", true}, {"audio", false}, {"embeddedContext", true}}},
      {"mcpCapabilities", Json{{"http", true}, {"sse", false}}},
  };
  r["authMethods"] = Json::array();
  r["agentInfo"] = Json{{"name", kAgentName}, {"title", kAgentTitle}, {"version", std::string(base::ProgramVersion())}};
  return HandlerResult::Ok(std::move(r));
}

// Shared by session/new and session/load, which differ in whether opts carries a resume_id. Checks
// cwd, closes an idle open copy of the session, sets up a runner, then puts the new Session in the
// map.
std::expected<StdioAgentServer::SessionPtr, HandlerResult> StdioAgentServer::OpenSession(const base::Context& ctx,
                                                                                          const Json& params,
                                                                                          RunOptions opts) {
  std::string cwd = base::GetString(params, "cwd");
  if (!conv::IsAbsolutePath(cwd)) return std::unexpected(InvalidParams(fmt::format("cwd must be an absolute path: \"{}\"", cwd)));
  opts.cwd = cwd;
  opts.HostDriven = true;
  const Json* servers = base::Find(params, "mcpServers");
  // Without mcpServers the session gets an empty object, not a missing value.
  opts.mcp_servers = servers ? McpServersToConfig(*servers) : Json::object();

  // A session that is open already is replaced only while it is idle: its
  // environment must not be closed under a running turn. It is closed
  // before the new set-up, which takes the session's lock.
  if (!opts.resume_id.empty()) {
    SessionPtr open;
    std::unique_ptr<Runner> closing;
    {
      std::lock_guard lk(mu_);
      // Session ids are matched exactly, as the host gave them.
      if (auto it = sessions_.find(opts.resume_id); it != sessions_.end()) {
        // This guard ends with the if block, so turn_mu is free again when the code below locks
        // it. mu_ stays held throughout, so the map cannot change between the two lookups.
        std::lock_guard tl(it->second->turn_mu);
        if (it->second->busy)
          return std::unexpected(InvalidParams(fmt::format("session {} is running a turn", opts.resume_id)));
      }
      if (auto it = sessions_.find(opts.resume_id); it != sessions_.end()) {
        // This copy keeps the Session alive after the erase, since its mutex is still to be locked
        // and unlocked.
        open = it->second;
        sessions_.erase(it);
        std::lock_guard tl(open->turn_mu);
        closing = std::move(open->runner);
      }
    }
    // Closed after both locks are dropped, so a slow close does not hold up requests for other
    // sessions. A parked session has no runner to close.
    if (closing) closing->Close();
  }

  // The agent's own mode switches reach the editor as the session's mode
  // update; the session is named once it exists, and a set-up again (an
  // agent switch, a parked session revived) keeps the same callback.
  auto named = std::make_shared<std::weak_ptr<Session>>();
  opts.on_mode_change = [this, named](config::WorkMode mode) {
    if (auto sp = named->lock())
      NotifyUpdate(*sp, Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", config::WordOf(mode)}});
  };
  // Set-up consumes opts, so this copy is what Revive and SwitchAgent later start from.
  RunOptions kept = opts;
  auto runner = set_up_(ctx, std::move(opts));
  if (!runner) return std::unexpected(HandlerResult::Fail(runner.error().cause));

  auto s = std::make_shared<Session>();
  // The id comes from the runner, since a new session has none before set-up.
  s->id = (*runner)->Session->ID;
  s->opts = std::move(kept);
  s->runner = std::move(*runner);
  s->last_used = std::chrono::steady_clock::now();
  *named = s;

  SessionPtr old;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(s->id);
    // An entry still under this id is displaced. Requests find the new session from here on, while
    // the old one is shut down below.
    if (it != sessions_.end()) old = it->second;
    sessions_[s->id] = s;
  }
  if (old) {
    std::unique_lock tl(old->turn_mu);
    // The wait gives up turn_mu while it sleeps, which the running turn needs in order to mark
    // itself idle. Only then is the runner taken and closed.
    old->idle_cv.wait(tl, [&] { return !old->busy; });
    auto r = std::move(old->runner);
    tl.unlock();
    if (r) r->Close();
  }
  // The new session is passed as the one to keep, because the caller goes on to read its runner
  // for the reply.
  ParkIdleSessions(s);
  return s;
}

// Closes the least recently used idle sessions until at most kMaxLiveSessions have a runner. With
// two over the limit, two rounds park one each and a third returns. Busy sessions and keep are
// counted but not chosen, so the number can stay above the limit while turns run.
void StdioAgentServer::ParkIdleSessions(const SessionPtr& keep) {
  for (;;) {
    SessionPtr oldest;
    size_t live = 0;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, s] : sessions_) {
        std::lock_guard tl(s->turn_mu);
        if (!s->runner) continue;
        ++live;
        if (s == keep || s->busy) continue;
        if (!oldest || s->last_used < oldest->last_used) oldest = s;
      }
    }
    if (live <= kMaxLiveSessions || !oldest) return;
    std::unique_ptr<Runner> r;
    {
      std::lock_guard tl(oldest->turn_mu);
      if (oldest->busy || !oldest->runner) continue;  // taken meanwhile: look again
      r = std::move(oldest->runner);
      // Set under the same lock that takes the runner away. A session with neither a runner nor
      // this flag is treated as closed.
      oldest->parked = true;
      // The agent name and mode live in the runner, so they are noted here for Revive to restore.
      oldest->parked_agent = r->AgentName;
      oldest->parked_mode = r->Agent->Wiring().Mode;
    }
    // Pending saves are flushed before the final one so that an older copy cannot overwrite it. A
    // failed save is logged and parking goes on.
    r->Agent->FlushSaves();
    if (auto saved = r->Store->Save(*r->Session); !saved)
      base::LogError("acp: save session: {}", saved.error().message());
    r->Close();
  }
}

// Rebuilds the runner of a parked session from its kept options, agent and mode. The caller must
// have set busy and must not hold turn_mu, which is taken here. On failure the session stays
// parked, so a later request can try again.
HandlerResult StdioAgentServer::Revive(const base::Context& ctx, const SessionPtr& s) {
  RunOptions opts = s->opts;
  opts.new_session = false;
  opts.resume_id = s->id;
  opts.agent = s->parked_agent;
  auto runner = set_up_(ctx, std::move(opts));
  if (!runner) return HandlerResult::Fail(runner.error().cause.Wrap("set the session up again"));
  (*runner)->Agent->SetMode(s->parked_mode);
  {
    std::lock_guard tl(s->turn_mu);
    s->runner = std::move(*runner);
    s->parked = false;
  }
  return HandlerResult::Ok(Json::object());
}

// Describes the modes on offer and the current one. An empty AgentName means the plain agent,
// whose mode is its work mode; a named agent is reported by its own mode id.
Json StdioAgentServer::ModesOf(const Runner& r) {
  std::vector<extensions::agents::AgentDefinition> defs;
  if (r.Agents) defs = r.Agents->List();
  return SessionModes(r.AgentName.empty() ? std::string(config::WordOf(r.Agent->Wiring().Mode)) : AgentModeID(r.AgentName), defs);
}

HandlerResult StdioAgentServer::HandleNewSession(const base::Context& ctx, const Json& params) {
  RunOptions opts = base_;
  opts.new_session = true;
  auto s = OpenSession(ctx, params, std::move(opts));
  if (!s) return s.error();
  return HandlerResult::Ok(Json{{"sessionId", (*s)->id}, {"modes", ModesOf(*(*s)->runner)}});
}

HandlerResult StdioAgentServer::HandleLoadSession(const base::Context& ctx, const Json& params) {
  RunOptions opts = base_;
  opts.resume_id = base::GetString(params, "sessionId");
  // Only the check trims: the id is then used exactly as given.
  if (base::TrimSpace(opts.resume_id).empty()) return InvalidParams("sessionId is required");
  auto s = OpenSession(ctx, params, std::move(opts));
  if (!s) return s.error();
  // The history goes out before the reply, so the editor has the conversation by the time the load
  // is reported done.
  ReplayHistory(**s);
  return HandlerResult::Ok(Json{{"modes", ModesOf(*(*s)->runner)}});
}

// Sends the visible text of user and assistant messages as one chunk each. Messages without text,
// messages tied to a tool call and those of other roles are skipped. The session must have a
// runner.
void StdioAgentServer::ReplayHistory(const Session& s) {
  for (const auto& m : s.runner->Session->Messages) {
    std::string text(base::TrimSpace(m.DisplayText()));
    if (text.empty() || !m.ToolCallID.empty()) continue;
    std::string kind;
    if (m.Role == conv::roles::kUser) kind = "user_message_chunk";
    else if (m.Role == conv::roles::kAssistant) kind = "agent_message_chunk";
    else continue;
    NotifyUpdate(s, Json{{"sessionUpdate", kind}, {"content", Json{{"type", "text"}, {"text", text}}}});
  }
}

// Returns a shared pointer, so the Session stays valid after mu_ is released even if it is removed
// from the map meanwhile.
std::expected<StdioAgentServer::SessionPtr, HandlerResult> StdioAgentServer::LookupSession(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(InvalidParams(fmt::format("unknown session \"{}\"", id)));
  return it->second;
}

namespace {

// Arrived gives these methods a ticket, so each of their handlers must call WaitInLine. A method
// listed here without that call would leave a ticket unreleased and stall the session's line.
bool IsInLineMethod(std::string_view method) {
  return method == "session/prompt" || method == "session/set_mode" || method == "session/load";
}

}  // namespace

void StdioAgentServer::InLine::Release() {
  if (!server_) return;
  // Clearing server_ first makes a second call do nothing, so an early release and a later one
  // cannot move the line twice.
  StdioAgentServer* s = std::exchange(server_, nullptr);
  {
    std::lock_guard lk(s->line_mu_);
    Line& l = s->lines_[ticket_.session];
    // The line moves only when this ticket is the one being served. Releasing 3 while 3 is served
    // makes it 4; releasing 5 then, after a wait cut short by shutdown, leaves it at 3.
    if (l.serving == ticket_.number) ++l.serving;
  }
  s->line_cv_.notify_all();
}

bool StdioAgentServer::InLine::CancelledBefore() const {
  if (!server_) return false;
  std::lock_guard lk(server_->line_mu_);
  return ticket_.number < server_->lines_[ticket_.session].cancel_upto;
}

// Trades the ticket from Arrived for a place in line and blocks until its number is served.
// Without a ticket it returns an empty InLine and the handler runs at once. Release signals the
// wait, and the 100 ms limit lets it also notice that ctx is done.
StdioAgentServer::InLine StdioAgentServer::WaitInLine(const base::Context& ctx, const RpcMessage& m) {
  if (!m.id || !IsInLineMethod(m.method)) return {};
  std::unique_lock lk(line_mu_);
  auto it = tickets_.find(base::DumpJson(*m.id));
  if (it == tickets_.end()) return {};
  Ticket t = std::move(it->second);
  // The entry is removed once claimed, so the host may use the same id again later.
  tickets_.erase(it);
  // Every ticket is released by its handler, however it ends; the end of
  // the server ends every wait.
  while (lines_[t.session].serving != t.number && !ctx.Done())
    line_cv_.wait_for(lk, std::chrono::milliseconds(100));
  return InLine(this, std::move(t));
}

// Called as each message arrives. Numbers are handed out here and not in the handlers, so the
// order does not depend on which handler gets to run first.
void StdioAgentServer::Arrived(const base::Context& ctx, const RpcMessage& m) {
  const Json* params = m.params ? &*m.params : nullptr;
  if (!params || !params->is_object()) return;
  const std::string sid = base::GetString(*params, "sessionId");
  bool first = true;
  {
    std::lock_guard lk(line_mu_);
    // A cancel takes no ticket. In line it would wait behind the very prompt it is meant to stop.
    if (m.method == "session/cancel") {
      Line& l = lines_[sid];
      l.cancel_upto = l.next;
      return;
    }
    if (!m.id || !IsInLineMethod(m.method)) return;
    // A request id the host uses twice is not put in line: its handler
    // would wait for a ticket the other one took.
    std::string key = base::DumpJson(*m.id);
    if (tickets_.count(key)) return;
    Line& l = lines_[sid];
    // Compared before next is raised. With next and serving both 3 the line is empty, so this
    // request is first and takes ticket 3; the following one sees 4 against 3 and is not.
    first = l.next == l.serving;
    tickets_[key] = Ticket{sid, l.next++};
  }
  // A prompt behind other requests is marked when its turn comes.
  if (m.method != "session/prompt" || !first) return;
  auto found = LookupSession(sid);
  if (!found) return;
  SessionPtr s = *found;
  // Marking the turn now, before its handler runs, gives a cancel that follows closely something
  // to cancel. marked_for lets HandlePrompt tell this mark from another prompt's turn.
  std::lock_guard tl(s->turn_mu);
  if (s->busy || (!s->runner && !s->parked)) return;  // the handler answers why
  s->busy = true;
  s->turn_ctx = ctx.WithCancel();
  s->has_turn = true;
  s->marked_for = base::DumpJson(*m.id);
}

// Runs one prompt turn: claims the session, revives it if parked, builds the message, runs the
// agent, saves, and reports why the turn stopped. The claim is either the mark Arrived made for
// this same request or one made here.
HandlerResult StdioAgentServer::HandlePrompt(const base::Context& ctx, const Json& params, const std::string& request,
                                             InLine& line) {
  auto found = LookupSession(base::GetString(params, "sessionId"));
  if (!found) return found.error();
  SessionPtr s = *found;
  base::Context turn_ctx;
  {
    std::lock_guard tl(s->turn_mu);
    if (s->busy && !request.empty() && s->marked_for == request) {
      // Marked on arrival; a cancel since then has already cancelled it.
      s->marked_for.clear();
      turn_ctx = s->turn_ctx;
    } else {
      // Busy first: a session switching agents has no runner for the moment.
      if (s->busy) return InvalidParams("a prompt turn is already running in this session");
      if (!s->runner && !s->parked) return InvalidParams("the session was closed");
      turn_ctx = ctx.WithCancel();
      s->busy = true;
      s->turn_ctx = turn_ctx;
      s->has_turn = true;
    }
  }
  // The turn is marked: the requests behind this one may go, and meet it.
  line.Release();
  // Frees the session on every way out, early returns included. It runs after the reply is built,
  // so cancelling the context here does not turn a finished turn into a cancelled one.
  struct Idle {
    Session* s;
    base::Context ctx;
    ~Idle() {
      ctx.Cancel();
      std::lock_guard tl(s->turn_mu);
      s->busy = false;
      s->has_turn = false;
      s->idle_cv.notify_all();
    }
  } idle{s.get(), turn_ctx};
  // A cancel sent behind it reached it while it waited in line.
  if (line.CancelledBefore()) return HandlerResult::Ok(Json{{"stopReason", "cancelled"}});

  bool parked = false;
  {
    std::lock_guard tl(s->turn_mu);
    // Makes this the most recently used session, so others are parked before it.
    s->last_used = std::chrono::steady_clock::now();
    // No runner can only mean parked here: a closed session is refused before it can be claimed.
    parked = !s->runner;
  }
  if (parked) {
    // Busy already, so nothing else touches the session meanwhile.
    if (HandlerResult woke = Revive(ctx, s); woke.error || woke.rpc_error) return woke;
    // The revived session added a live runner, so the limit is checked again.
    ParkIdleSessions(s);
  }
  // Used without turn_mu from here on. That holds because busy is set: parking passes over the
  // session, a mode switch is refused, and Close waits for the turn to end.
  Runner& runner = *s->runner;
  const Json* blocks = base::Find(params, "prompt");
  PromptParts parts = CollectPromptBlocks(runner.Workspace, blocks ? *blocks : Json::array());
  conv::PromptInput in;
  in.Cwd = runner.Workspace;
  in.Text = parts.text;
  // Images are named from 1, so the first URL becomes "image 1".
  for (size_t i = 0; i < parts.image_urls.size(); ++i)
    in.Media.push_back({"image " + std::to_string(i + 1), parts.image_urls[i]});
  in.Resolver = std::make_shared<conv::RootPathPolicy>(runner.Workspace, runner.Gate);
  auto msg = conv::BuildPromptParts(turn_ctx, in);
  // A prompt cancelled before its turn began ends as cancelled, not as an error.
  if (turn_ctx.Done()) return HandlerResult::Ok(Json{{"stopReason", "cancelled"}});
  if (!msg) return InvalidParams(msg.error().message());

  // The sink holds a plain pointer to the Session; the shared pointer in this function keeps it
  // alive for the whole turn.
  agent::EventSink sink = [this, turn_ctx, sp = s.get()](agent::AgentEvent ev) { OnAgentEvent(turn_ctx, *sp, std::move(ev)); };
  base::Status st = runner.Agent->RunUserTurn(turn_ctx, std::move(*msg), sink);
  runner.Agent->FlushSaves();  // an older copy in the saver must not land after this save
  // Saved however the turn ended, so what a failed or cancelled turn added to the session is kept
  // too.
  base::Status saved = runner.Store->Save(*runner.Session);
  if (!saved) base::LogError("acp: save session: {}", saved.error().message());
  // The order decides what the client hears: a cancel first, then the turn's error, then the save
  // error. A cancelled turn whose save failed is thus reported as cancelled, with the save error
  // only in the log.
  if (turn_ctx.Done() || (!st && st.error().Is(base::codes::kCancelled)))
    return HandlerResult::Ok(Json{{"stopReason", "cancelled"}});
  if (!st) return HandlerResult::Fail(st.error());
  // The turn ran, but the client must not take it as kept.
  if (!saved)
    return HandlerResult::Fail(base::Error(fmt::format("the turn ran but the session could not be saved to {}: {}",
                                                       runner.Store->Path(runner.Session->ID),
                                                       saved.error().message()),
                                           std::string(base::codes::kIo)));
  return HandlerResult::Ok(Json{{"stopReason", "end_turn"}});
}

HandlerResult StdioAgentServer::HandleCancel(const Json& params) {
  auto found = LookupSession(base::GetString(params, "sessionId"));
  if (!found) return found.error();
  std::lock_guard tl((*found)->turn_mu);
  // A session can be busy without a turn, during an agent switch or a revival for set_mode;
  // turn_ctx would then belong to an earlier turn. This does not wait: the prompt's own reply
  // tells the client that it stopped.
  if ((*found)->busy && (*found)->has_turn) (*found)->turn_ctx.Cancel();
  return HandlerResult::Ok(nullptr);
}

// Accepts a work mode's word or the agent prefix followed by a defined agent's name. A change
// within the running agent is applied directly, anything else goes through SwitchAgent. A parked
// session is revived first.
HandlerResult StdioAgentServer::HandleSetMode(const base::Context& ctx, const Json& params) {
  auto found = LookupSession(base::GetString(params, "sessionId"));
  if (!found) return found.error();
  SessionPtr s = *found;
  std::string mode = base::GetString(params, "modeId");
  // Mode ids are exact, like the names they carry.
  std::optional<config::WorkMode> work;
  for (const auto& row : config::WorkModes())
    if (row.word == mode) work = row.mode;
  const bool work_mode = work.has_value();
  {
    std::unique_lock tl(s->turn_mu);
    if (!s->runner && s->parked) {
      if (s->busy) return InvalidParams("the mode cannot change while a prompt turn runs");
      // Busy keeps others away while the lock is dropped. It has to be dropped, because Revive
      // locks turn_mu itself.
      s->busy = true;
      tl.unlock();
      HandlerResult woke = Revive(ctx, s);
      tl.lock();
      // Reset before the result is looked at, so a failed revival does not leave the session busy
      // for good.
      s->busy = false;
      s->idle_cv.notify_all();
      if (woke.error || woke.rpc_error) return woke;
    }
  }
  ParkIdleSessions(s);
  std::string agent_name;
  {
    std::lock_guard tl(s->turn_mu);
    // Checked afresh, because the lock was free since the revival and another request may have
    // claimed or closed the session.
    if (!s->runner) return InvalidParams("the session was closed");
    if (s->busy) return InvalidParams("the mode cannot change while a prompt turn runs");
    if (!work_mode) {
      // Mode ids are exact, like the names they carry.
      bool known = false;
      if (mode.starts_with(kAgentModePrefix) && s->runner->Agents) {
        agent_name = mode.substr(kAgentModePrefix.size());
        for (const auto& d : s->runner->Agents->List()) known = known || d.Name == agent_name;
      }
      if (!known) return InvalidParams(fmt::format("unknown mode \"{}\"", mode));
    }
    // For a work mode agent_name is still empty, which equals the plain agent's name, so only the
    // mode is set. Choosing the named agent that already runs changes nothing.
    if (s->runner->AgentName == agent_name) {
      if (work) s->runner->Agent->SetMode(*work);
      return HandlerResult::Ok(Json::object());
    }
  }
  // A work mode while a named agent runs: back to the plain agent, in that mode.
  HandlerResult switched = SwitchAgent(ctx, s, agent_name);
  if (switched.error || switched.rpc_error || !work_mode) return switched;
  // The lock was released after the switch, so the runner is tested again before its mode is set.
  std::lock_guard tl(s->turn_mu);
  if (s->runner) s->runner->Agent->SetMode(*work);
  return switched;
}

// Replaces the runner by one for another agent on the same stored session: save, close, set up
// again. An empty name means the plain agent. If the new set-up fails, the previous agent is set
// up again and the first error is still returned.
HandlerResult StdioAgentServer::SwitchAgent(const base::Context& ctx, const SessionPtr& s,
                                            const std::string& agent_name) {
  std::unique_ptr<Runner> old;
  {
    std::lock_guard tl(s->turn_mu);
    if (!s->runner) return InvalidParams("the session was closed");
    if (s->busy) return InvalidParams("the mode cannot change while a prompt turn runs");
    // Busy for the switch: a prompt meanwhile is refused, not run on a closed agent.
    s->busy = true;
    old = std::move(s->runner);
  }
  // Clears busy on every way out, after the new runner is in place, and wakes those waiting in
  // Close or OpenSession.
  struct Idle {
    Session* s;
    ~Idle() {
      std::lock_guard tl(s->turn_mu);
      s->busy = false;
      s->idle_cv.notify_all();
    }
  } idle{s.get()};
  // Read now, because the old runner is gone by the time a fallback needs the name.
  std::string previous = old->AgentName;
  old->Agent->FlushSaves();
  if (auto saved = old->Store->Save(*old->Session); !saved)
    base::LogError("acp: save session: {}", saved.error().message());
  // Closing releases the stored session, which the new set-up takes again.
  old->Close();
  old.reset();

  // Each attempt copies the kept options, so the fallback starts from the same state as the first
  // try.
  auto set_up = [&](const std::string& name) {
    RunOptions opts = s->opts;
    opts.new_session = false;
    opts.resume_id = s->id;
    opts.agent = name;
    return set_up_(ctx, std::move(opts));
  };
  auto runner = set_up(agent_name);
  HandlerResult result = HandlerResult::Ok(Json::object());
  if (!runner) {
    result = HandlerResult::Fail(runner.error().cause.Wrap(fmt::format("switch to agent \"{}\"", agent_name)));
    runner = set_up(previous);  // the session goes on as it was
  }
  if (!runner) {
    std::lock_guard lk(mu_);
    // Neither agent could be set up, so the session is dropped and later requests find it unknown.
    // The comparison spares a newer session stored under the same id.
    if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) sessions_.erase(it);
    return result;
  }
  {
    std::lock_guard tl(s->turn_mu);
    s->runner = std::move(*runner);
  }
  return result;
}

// Empties the map first, so no later lookup finds a session that is being shut down. Each running
// turn is cancelled and waited for before its runner is closed.
void StdioAgentServer::Close() {
  std::map<std::string, SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) {
    std::unique_lock tl(s->turn_mu);
    if (s->busy && s->has_turn) s->turn_ctx.Cancel();
    // Waiting releases turn_mu, which the ending turn needs to clear busy.
    s->idle_cv.wait(tl, [&] { return !s->busy; });
    auto r = std::move(s->runner);
    tl.unlock();
    if (r) r->Close();
  }
}

// ---- Updates ----

void StdioAgentServer::NotifyUpdate(const Session& s, Json update) {
  (void)conn_->Notify(kUpdateMethod, Json{{"sessionId", s.id}, {"update", std::move(update)}});
}

// Builds the description of a tool call without a status, which the callers add. It reads the
// runner's workspace, so the session must be live. Blank or unparsable arguments are left out of
// rawInput instead of failing the call.
Json StdioAgentServer::BuildToolCall(const Session& s, std::string_view id, std::string_view tool,
                                     std::string_view summary, std::string_view arguments) {
  Json r = Json::object();
  r["toolCallId"] = std::string(id);
  r["title"] = base::utf8::Sanitize(ToolTitle(tool, summary));
  r["kind"] = ToolKind(tool);
  Json locations = ToolLocations(s.runner->Workspace, arguments);
  if (!locations.empty()) r["locations"] = std::move(locations);
  if (!base::TrimSpace(arguments).empty()) {
    if (auto raw = base::ParseJson(arguments)) r["rawInput"] = std::move(*raw);
  }
  return r;
}

// The first record for an id goes out as "tool_call", later ones as "tool_call_update". If
// approval is asked for first, that pending record is the announcement and the tool's start is an
// update. record must hold toolCallId as a string.
void StdioAgentServer::SendToolCall(Session& s, Json record) {
  bool first;
  {
    std::lock_guard lk(s.announced_mu);
    first = s.announced.insert(record["toolCallId"].get<std::string>()).second;
  }
  Json update = Json::object();
  update["sessionUpdate"] = first ? "tool_call" : "tool_call_update";
  for (auto& [k, v] : record.items()) update[k] = v;
  NotifyUpdate(s, std::move(update));
}

void StdioAgentServer::OnAgentEvent(const base::Context& ctx, Session& s, agent::AgentEvent ev) {
  // Every kind is listed and there is no default, so a compiler that checks enum switches can
  // point out a new kind that is not handled.
  switch (agent::KindOf(ev)) {
    case agent::EventKind::kAssistantDelta:
    case agent::EventKind::kReasoningDelta: {
      if (ev.Text.empty()) return;
      NotifyUpdate(s, Json{{"sessionUpdate", ev.Kind == agent::kinds::kAssistantDelta ? "agent_message_chunk" : "agent_thought_chunk"},
                           {"content", Json{{"type", "text"}, {"text", ev.Text}}}});
      break;
    }
    case agent::EventKind::kToolStart: {
      Json r = BuildToolCall(s, ev.ToolCallID, ev.ToolName, ev.Summary, ev.Arguments);
      r["status"] = "in_progress";
      SendToolCall(s, std::move(r));
      break;
    }
    case agent::EventKind::kToolEnd: {
      WithRecordedResult(*s.runner->Session, ev);
      bool failed = ev.Outcome != agent::ToolOutcome::kDone;
      bool announced;
      {
        std::lock_guard lk(s.announced_mu);
        announced = s.announced.count(ev.ToolCallID) > 0;
      }
      // An announced call needs only its id and what changed. One that ends without having been
      // announced gets a full record, so the client still learns its title and kind.
      Json r = announced ? Json{{"toolCallId", ev.ToolCallID}} : BuildToolCall(s, ev.ToolCallID, ev.ToolName, "", "");
      r["status"] = failed ? "failed" : "completed";
      Json content = ToolContent(ev.Summary, ev.Display);
      if (!content.empty()) r["content"] = std::move(content);
      SendToolCall(s, std::move(r));
      // The to-do list goes out twice: as the tool's content and as the session's plan.
      if (ev.Display.Kind == "todo" && !ev.Display.Todos.empty())
        NotifyUpdate(s, Json{{"sessionUpdate", "plan"}, {"entries", PlanEntries(ev.Display.Todos)}});
      break;
    }
    case agent::EventKind::kPermission: {
      // The approval requests are put to the editor one after another, and the answers are sent
      // back together.
      if (ev.ApprovalReply) ev.ApprovalReply->TrySend(RequestPermissions(ctx, s, ev.Approvals));
      break;
    }
    // A question or a password prompt has no place in the protocol.
    case agent::EventKind::kAskUser:
    case agent::EventKind::kPassword:
      AnswerWithNothing(ev);
      break;
    // The rest tells the editor nothing: statuses, usage and subagents stay with the run.
    case agent::EventKind::kStatus:
    case agent::EventKind::kError:
    case agent::EventKind::kAssistantDone:
    case agent::EventKind::kUsage:
    case agent::EventKind::kToolDraft:
    case agent::EventKind::kDenied:
    case agent::EventKind::kCompacted:
    case agent::EventKind::kSubagent:
    case agent::EventKind::kSubtask:
    case agent::EventKind::kSubagentDone:
    case agent::EventKind::kUnknown:
      break;
  }
}

// Returns one answer per request, in the same order. Each starts as a denial and changes only on a
// clear choice to allow, so "allow once", a dismissed dialog and "allow always" give allow once,
// deny, allow always.
std::vector<agent::ApprovalAnswer> StdioAgentServer::RequestPermissions(
    const base::Context& ctx, Session& s, const std::vector<agent::ApprovalRequest>& requests) {
  const agent::ApprovalAnswer deny{std::string(agent::kDeny), std::string(agent::kScopeOnce)};
  std::vector<agent::ApprovalAnswer> out(requests.size(), deny);
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& rq = requests[i];
    std::string title(base::TrimSpace(permissions::DescribeToolCall(rq.Name, rq.Arguments)));
    Json r = BuildToolCall(s, rq.ID, rq.Name, rq.Summary, rq.Arguments);
    if (!title.empty()) r["title"] = base::utf8::Sanitize(title);
    r["status"] = "pending";
    // Copied out before r is moved into SendToolCall, which leaves nothing to read from it.
    Json tool_call{{"toolCallId", r["toolCallId"]}, {"title", r["title"]}, {"kind", r["kind"]}};
    SendToolCall(s, std::move(r));
    auto answer = conn_->Call(ctx, kPermissionMethod,
                              Json{{"sessionId", s.id}, {"toolCall", std::move(tool_call)}, {"options", PermissionOptions()}});
    // A failed call or a malformed reply leaves the denial in place, and the next request is still
    // asked.
    if (!answer || !answer->is_object()) continue;
    const Json* outcome = base::Find(*answer, "outcome");
    if (!outcome || !outcome->is_object() || base::GetString(*outcome, "outcome") != "selected") continue;
    std::string option = base::GetString(*outcome, "optionId");
    if (option == kOptionAllowOnce) {
      out[i] = {std::string(agent::kAllow), std::string(agent::kScopeOnce)};
    } else if (option == kOptionAllowAlways) {
      out[i] = {std::string(agent::kAllow), std::string(agent::kScopeAlways)};
    }
  }
  return out;
}

// ---- The command ----

namespace {

constexpr std::string_view kAcpUsage =
    "Usage: pelkaris acp [--model NAME] [--home DIR] [--approval MODE] [--sandbox | --no-sandbox]\n"
    "\n"
    "Serves the Agent Client Protocol (JSON-RPC 2.0, one message per line) on standard\n"
    "input and output, for editors and other hosts that drive agent sessions.\n"
    "\n"
    "  --model NAME      model display name for new sessions\n"
    "  --home DIR        agent home\n"
    "  --approval MODE   ask | allowlist | auto | yolo (ask: approvals go to the host)\n"
    "  --sandbox         confine shell commands; --no-sandbox runs them on the host\n"
    "\n"
    "Session modes: agent, plan and ask, and agent:NAME for each agent definition\n"
    "(~/.pelkaris/agents, <cwd>/.pelkaris/agents): the next turns run as that agent.\n";

}  // namespace

// Returns 0 after help or a normal end, 1 when serving fails and 2 for bad arguments. Diagnostics
// go to err_fd, because out_fd carries the protocol.
int ServeStdioCommand(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd, const RunServices& svc) {
  RunOptions base;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "help") {
      (void)base::WriteAll(out_fd, kAcpUsage);
      return 0;
    }
    // Picks the field that takes the next argument as its text; null for the other options.
    // --approval also needs a value but is parsed, so it is handled apart.
    std::string* into = a == "--model" ? &base.model : a == "--home" ? &base.home : nullptr;
    if (into || a == "--approval") {
      // Guards the ++i below. The next argument is taken as the value whatever it looks like, so
      // "--model --help" names a model.
      if (i + 1 >= args.size()) {
        (void)base::WriteDiagnostic(err_fd, fmt::format("pelkaris acp: {} needs a value\n\n{}", a, kAcpUsage));
        return 2;
      }
      if (into) {
        *into = args[++i];
        if (a == "--model") base.model_given = true;
        continue;
      }
      auto mode = config::ApprovalModeFrom(args[++i], "--approval");
      if (!mode) {
        (void)base::WriteDiagnostic(err_fd, fmt::format("pelkaris acp: {}\n\n{}", mode.error().message(), kAcpUsage));
        return 2;
      }
      base.approval = *mode;
      base.approval_given = true;
      continue;
    }
    if (a == "--sandbox" || a == "--no-sandbox") {
      // When both forms are given, the last one counts.
      base.sandbox = a == "--sandbox";
      continue;
    }
    (void)base::WriteDiagnostic(err_fd, fmt::format("pelkaris acp: unknown argument \"{}\"\n\n{}", a, kAcpUsage));
    return 2;
  }
  base::Context ctx = base::Context().WithCancel();
  platform::SignalCancel signals(ctx);
  RpcConnection conn(out_fd);
  RunServices services = svc;
  // Warnings from a session's set-up must not land among the protocol messages on out_fd.
  services.WarnFd = err_fd;
  // Every session logs to the one file of this process.
  services.Log = std::make_shared<session::ProcessLog>();
  StdioAgentServer server(&conn, base, [services](const base::Context& c, RunOptions o) { return SetUpRun(c, std::move(o), services); });
  // Registered before Serve starts, or the first requests would get no tickets and run out of
  // order.
  conn.OnArrival([&server](const base::Context& c, const RpcMessage& m) { server.Arrived(c, m); });
  auto st = conn.Serve(ctx, in_fd, server.Methods());
  // Sessions are closed even when serving failed, and before the log, which they share and may
  // still write to while closing.
  server.Close();
  services.Log->Close();
  if (!st) {
    (void)base::WriteDiagnostic(err_fd, "pelkaris acp: " + st.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace pelkaris::headless
