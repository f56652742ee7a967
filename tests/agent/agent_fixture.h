/*
 * Runs a real AgentRuntime against scripted surroundings, so that a test controls what the model,
 * the permission gate and the hooks answer. A test pushes Scripts into the client, sets up the
 * gate and tools, and calls Harness::Run; the runtime then takes one Script per model request.
 * Afterwards the test compares the client's recorded requests, the logged events and the session's
 * messages. Scripts must be pushed before the request that needs them, since an empty queue makes
 * the request fail. ScriptedHooks is not part of the starting wiring, so a test that wants it has
 * to add it.
 */
#pragma once
// Shared pieces of the agent tests: a scripted chat client, a rule-table
// permission gate, a recording hook gate, small tools, and a runtime over
// a session stored in a temporary folder.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/runtime.h"
#include "conversation/chat.h"
#include "base/strings.h"
#include "conversation/store.h"
#include "support/runtime_peer.h"
#include "support/temp_dir.h"

namespace pelkaris::agent::testing {

namespace conv = conversation;

// One scripted answer: a whole response, a stream of events, or a failure.
struct Script {
  // Chat reads this without a check, so a script meant for Chat needs either a response or an
  // error.
  std::optional<conv::ChatResponse> response;  // Chat, or Done at the end of a stream
  std::vector<conv::StreamEvent> events;       // streamed before the final event
  std::optional<base::Error> error;            // returned before any event
  bool no_done = false;                        // stream ends without its final event
  // In a stream it runs once, right after the first event, so a script without events never runs
  // it. Chat runs it before looking at the error or the response.
  std::function<void(const base::Context&)> during;  // runs mid-stream (e.g. waits for cancel)
};

// The same text goes into the final message and, in pieces, into the stream events, so one script
// serves both Chat and ChatStream.
inline Script TextReply(std::string text, conv::Usage usage = {});
// Builds on TextReply: the text deltas come first, then one fragment per call, and the finish
// reason becomes "tool_calls" instead of "stop".
inline Script ToolReply(std::vector<conv::ToolCall> calls, std::string text = {});
inline conv::ToolCall Call(std::string id, std::string name, std::string args);

// Answers requests in the order the scripts were pushed, whether they come through Chat or
// ChatStream. The mutex guards the queue and the recorded requests, so a test may push or inspect
// while a turn runs on another thread.
class ScriptedClient : public conv::ChatClient {
 public:
  void Push(Script s);
  base::Result<conv::ChatResponse> Chat(const base::Context& ctx, const conv::ChatRequest& req) override;
  base::Status ChatStream(const base::Context& ctx, const conv::ChatRequest& req, const conv::StreamSink& sink) override;
  std::vector<conv::ChatRequest> Requests() const;
  // Counts requests received, including those that failed because no script was left.
  size_t Calls() const;

 private:
  std::optional<Script> Next(const conv::ChatRequest& req);
  mutable std::mutex mu_;
  std::deque<Script> queue_;
  std::vector<conv::ChatRequest> requests_;
};

// A permission gate from a small table: tools named in `safe` run
// unasked (and in parallel when also in `parallel`); `decide` gives the
// decision of the rest ("ask" by default). Remembered rules are recorded.
class TableGate : public PermissionGate {
 public:
  // The sets are independent: a tool listed in parallel but not in safe gets the parallel bit
  // alone from Classify.
  std::set<std::string> safe, parallel, not_in_mode;
  std::map<std::string, std::string> decide;
  config::ApprovalMode mode = config::ApprovalMode::kAsk;
  std::vector<std::pair<std::string, std::string>> session_rules;
  std::vector<std::string> allowed, denied;

  uint32_t Classify(std::string_view tool, std::string_view) override;
  std::string Decide(std::string_view tool, std::string_view) override;
  std::vector<std::string> RuleKeysForCall(std::string_view tool, std::string_view args) override;
  std::string SuggestRule(std::string_view tool, std::string_view args) override;
  void RememberSession(std::string_view rule, std::string_view decision) override;
  base::Status RememberAllow(std::string_view rule) override;
  base::Status RememberDeny(std::string_view rule) override;
  config::ApprovalMode CurrentMode() override { return mode; }
  bool MayPersistAllow(std::string_view rule) override;
  // Ignores which mode is asked about; a tool in not_in_mode is refused in all of them.
  bool AllowedInMode(config::WorkMode, std::string_view tool, std::string_view) override {
    return !not_in_mode.count(std::string(tool));
  }
};

// A tool whose behaviour is a function; records the callers it saw.
class FuncTool : public tools::Tool {
 public:
  using Fn = std::function<tools::ToolResult(const base::Context&, const tools::ToolArgs&, const tools::Caller&)>;
  FuncTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override {
    return fn_(ctx, args, caller);
  }
  std::string Description() const override { return "test tool " + name_; }
  std::string Name() const override { return name_; }
  // The schema names no properties, whatever arguments the function reads.
  base::Json Parameters() const override { return tools::ObjectSchema(base::Json::object()); }

 private:
  std::string name_;
  Fn fn_;
};

// A hook gate whose answers are set by the test; records what it was asked.
class ScriptedHooks : public HookGate {
 public:
  // Hooks left unset are neutral: pre and post then yield a default HookOutcome, and prompt yields
  // an empty string.
  std::function<HookOutcome(std::string_view tool, std::string_view args)> pre;
  std::function<HookOutcome(std::string_view tool, std::string_view content, bool failure)> post;
  std::function<base::Result<std::string>(std::string_view prompt)> prompt;
  std::function<StopHookOutcome(bool continued)> stop;
  std::vector<std::string> pre_names, post_names, stop_failures, pre_compacts;
  int stop_calls = 0;

  HookOutcome PreToolUse(const base::Context&, std::string_view tool, std::string_view args) override {
    pre_names.emplace_back(tool);
    return pre ? pre(tool, args) : HookOutcome{};
  }
  HookOutcome PostToolUse(const base::Context&, std::string_view tool, std::string_view, std::string_view content) override {
    post_names.emplace_back(tool);
    return post ? post(tool, content, false) : HookOutcome{};
  }
  HookOutcome PostToolUseFailure(const base::Context&, std::string_view tool, std::string_view,
                                 std::string_view content) override {
    // Successes and failures share post_names and the post function; the last argument, true here,
    // is what tells them apart.
    post_names.emplace_back(tool);
    return post ? post(tool, content, true) : HookOutcome{};
  }
  base::Result<std::string> UserPromptSubmit(const base::Context&, std::string_view p) override {
    return prompt ? prompt(p) : base::Result<std::string>(std::string());
  }
  bool HasStopHooks() override { return static_cast<bool>(stop); }
  base::Result<StopHookOutcome> Stop(const base::Context&, std::string_view, bool continued) override {
    ++stop_calls;
    // Calls stop without testing it, so the caller must have seen HasStopHooks return true; an
    // empty std::function would throw.
    return stop(continued);
  }
  void StopFailure(const base::Context&, std::string_view reason, std::string_view text) override {
    stop_failures.push_back(std::string(reason) + ":" + std::string(text));
  }
  void PreCompact(const base::Context&, std::string_view trigger) override { pre_compacts.emplace_back(trigger); }
};

// Records every event; answers permission, question and password events
// with the configured replies.
struct EventLog {
  std::vector<AgentEvent> events;
  std::optional<std::vector<ApprovalAnswer>> approval;  // nullopt: leave unanswered
  std::optional<std::string> answer;                    // ask_user / password reply
  std::function<void(const AgentEvent&)> also;
  std::mutex mu;

  // The returned sink holds a pointer to this log, so the log must outlive every copy of the sink.
  EventSink Sink();
  std::vector<std::string> Kinds();
  std::vector<AgentEvent> OfKind(std::string_view kind);
};

// Ties the pieces to one runtime. The order of the members matters: StartingWiring reads dir,
// client and gate while rt is being built, so they must be declared before it, and wiring refers
// into rt, so it must come after. Destruction goes the other way round, which keeps the folder
// object alive until the runtime is gone.
struct Harness {
  pelkaris::testing::TempDir dir;
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::shared_ptr<TableGate> gate = std::make_shared<TableGate>();
  AgentRuntime rt{StartingWiring()};
  // The runtime's wiring, for a case to change before or between its turns.
  AgentWiring& wiring = AgentRuntimeTestPeer::Wiring(rt);
  EventLog log;

  // The scripted client, the gate, a fresh session and store, no tools.
  AgentWiring StartingWiring() const;
  // A registry with these tools (no deferred ones).
  void UseTools(std::vector<std::shared_ptr<tools::Tool>> list);
  // Each call runs one user turn on the same session and log, so messages and events add up over
  // several calls.
  base::Status Run(std::string prompt, const base::Context& ctx = base::Context());
  // Messages of the model context from the given index, as "role:content".
  std::vector<std::string> Transcript(size_t from = 0);
};


// ---- Implementations ----

inline Script TextReply(std::string text, conv::Usage usage) {
  Script s;
  conv::ChatResponse r;
  r.Message = conv::NewTextMessage(conv::roles::kAssistant, text);
  r.FinishReason = "stop";
  r.Usage = usage;
  s.response = r;
  // Cuts by bytes, four at a time: "Hello world" streams as "Hell", "o wo" and "rld". A multi-byte
  // character may be split between two deltas, and an empty text gives no delta at all.
  for (size_t i = 0; i < text.size(); i += 4) s.events.push_back(conv::StreamEvent::Delta(text.substr(i, 4)));
  return s;
}

inline conv::ToolCall Call(std::string id, std::string name, std::string args) {
  conv::ToolCall c;
  c.ID = std::move(id);
  c.Type = "function";
  c.Function.Name = std::move(name);
  c.Function.Arguments = std::move(args);
  return c;
}

inline Script ToolReply(std::vector<conv::ToolCall> calls, std::string text) {
  Script s = TextReply(std::move(text));
  s.response->Message.ToolCalls = calls;
  s.response->FinishReason = "tool_calls";
  for (size_t i = 0; i < calls.size(); ++i) {
    conv::ToolCallDelta d;
    // Index is the call's position in the list, and each fragment carries the complete id, name
    // and arguments rather than a part of them.
    d.Index = static_cast<int64_t>(i);
    d.ID = calls[i].ID;
    d.Name = calls[i].Function.Name;
    d.Arguments = calls[i].Function.Arguments;
    s.events.push_back(conv::StreamEvent::ToolCallFragment(d));
  }
  return s;
}

inline void ScriptedClient::Push(Script s) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(s));
}

// Records the request before checking the queue, so an unexpected extra request still shows up in
// Requests. The script is moved out under the lock, but its callback runs after the lock is
// released and may therefore call Push or Requests itself.
inline std::optional<Script> ScriptedClient::Next(const conv::ChatRequest& req) {
  std::lock_guard lk(mu_);
  requests_.push_back(req);
  if (queue_.empty()) return std::nullopt;
  Script s = std::move(queue_.front());
  queue_.pop_front();
  return s;
}

inline base::Result<conv::ChatResponse> ScriptedClient::Chat(const base::Context& ctx, const conv::ChatRequest& req) {
  auto s = Next(req);
  if (!s) return base::Fail("script exhausted");
  if (s->during) s->during(ctx);
  // Cancellation is tested after the callback and before the scripted error, so a callback that
  // cancels makes the context's error win.
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (s->error) return base::Fail(*s->error);
  return *s->response;
}

inline base::Status ScriptedClient::ChatStream(const base::Context& ctx, const conv::ChatRequest& req,
                                               const conv::StreamSink& sink) {
  auto s = Next(req);
  if (!s) return base::Fail("script exhausted");
  // Unlike in Chat, a scripted error comes first here: nothing is streamed and the callback does
  // not run.
  if (s->error) return base::Fail(*s->error);
  for (size_t i = 0; i < s->events.size(); ++i) {
    sink(s->events[i]);
    if (i == 0 && s->during) s->during(ctx);
    // Tested after each event, so if the callback cancels during the first one, the second is not
    // sent and no Done follows.
    if (ctx.Done()) return base::Fail(ctx.Err());
  }
  // The call still reports success; the absent Done event is the one sign that the stream broke
  // off.
  if (s->no_done) return {};
  if (s->response) {
    sink(conv::StreamEvent::Done(s->response->Message, s->response->FinishReason, s->response->Usage));
  }
  return {};
}

inline std::vector<conv::ChatRequest> ScriptedClient::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

inline size_t ScriptedClient::Calls() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

inline uint32_t TableGate::Classify(std::string_view tool, std::string_view) {
  uint32_t bits = 0;
  if (safe.count(std::string(tool))) bits |= kMayRunUnasked;
  if (parallel.count(std::string(tool))) bits |= kMayRunInParallel;
  return bits;
}
inline std::string TableGate::Decide(std::string_view tool, std::string_view) {
  auto it = decide.find(std::string(tool));
  return it == decide.end() ? "ask" : it->second;
}
// Tool "shell" with arguments {"key":"a"} gives "shell(a)". Arguments that do not parse to a JSON
// object, or an empty key, give no rule keys.
inline std::vector<std::string> TableGate::RuleKeysForCall(std::string_view tool, std::string_view args) {
  auto j = base::ParseJson(args);
  std::string key = j && j->is_object() ? base::GetString(*j, "key") : std::string();
  if (key.empty()) return {};
  return {std::string(tool) + "(" + key + ")"};
}
inline std::string TableGate::SuggestRule(std::string_view tool, std::string_view) {
  return std::string(tool) + "(*)";
}
inline void TableGate::RememberSession(std::string_view rule, std::string_view decision) {
  session_rules.emplace_back(std::string(rule), std::string(decision));
  // A remembered session rule decides later calls with that key.
  (void)rule;
}
inline base::Status TableGate::RememberAllow(std::string_view rule) {
  allowed.emplace_back(rule);
  return {};
}
inline base::Status TableGate::RememberDeny(std::string_view rule) {
  denied.emplace_back(rule);
  return {};
}
// Accepts "shell(a)" but refuses "shell(*)" and any rule containing "&&". What SuggestRule returns
// ends in "(*)", so it is refused here too.
inline bool TableGate::MayPersistAllow(std::string_view rule) {
  return !rule.ends_with("(*)") && rule.find("&&") == std::string_view::npos;
}

inline EventSink EventLog::Sink() {
  return [this](AgentEvent ev) {
    {
      // The lock covers the recording alone. Kinds and OfKind take the same non-recursive mutex,
      // so calling them from the callback below would deadlock if it were still held.
      std::lock_guard lk(mu);
      events.push_back(ev);
    }
    // Runs before the replies are sent, so the callback can still set approval or answer for this
    // very event.
    if (also) also(ev);
    if (ev.Kind == kinds::kPermission && approval) ev.ApprovalReply->TrySend(*approval);
    if (ev.Kind == kinds::kAskUser && answer) ev.Reply2->TrySend(*answer);
    if (ev.Kind == kinds::kPassword && answer) ev.Reply->TrySend(*answer);
  };
}

inline std::vector<std::string> EventLog::Kinds() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Kind);
  return out;
}

inline std::vector<AgentEvent> EventLog::OfKind(std::string_view kind) {
  std::lock_guard lk(mu);
  std::vector<AgentEvent> out;
  for (const auto& e : events) {
    if (e.Kind == kind) out.push_back(e);
  }
  return out;
}

// The wiring shares the client and the gate with the harness, so scripts pushed and tables changed
// later reach the runtime. The session and the store are created anew on each call.
inline AgentWiring Harness::StartingWiring() const {
  AgentWiring w;
  w.Client = client;
  w.Policy = gate;
  w.Session = std::make_shared<conv::Session>(conv::NewSession(dir.path().string(), "test-model"));
  w.Store = std::make_shared<conv::SessionStore>();
  w.Store->Dir = (dir.path() / "sessions").string();
  w.Model = "test-model";
  w.Stream = true;
  w.Tools = std::make_shared<tools::ToolRegistry>();
  return w;
}

// Replaces the whole registry, so tools from an earlier call are gone. It writes through the
// wiring reference, which is how the runtime gets the new one.
inline void Harness::UseTools(std::vector<std::shared_ptr<tools::Tool>> list) {
  wiring.Tools = std::make_shared<tools::ToolRegistry>();
  for (auto& t : list) wiring.Tools->Register(std::move(t));
}

inline base::Status Harness::Run(std::string prompt, const base::Context& ctx) {
  return rt.RunUserTurn(ctx, conv::NewUserMessage(prompt), log.Sink());
}

// Tool calls follow the content, as in "assistant:ok [read#c1]". Passing the message count from
// before a turn as the start index shows just what was appended since; an index past the end gives
// an empty list.
inline std::vector<std::string> Harness::Transcript(size_t from) {
  std::vector<std::string> out;
  const auto& msgs = wiring.Session->Messages;
  for (size_t i = from; i < msgs.size(); ++i) {
    std::string line = msgs[i].Role + ":" + msgs[i].Content;
    for (const auto& tc : msgs[i].ToolCalls) line += " [" + tc.Function.Name + "#" + tc.ID + "]";
    out.push_back(line);
  }
  return out;
}

}  // namespace pelkaris::agent::testing
