#pragma once
// Helpers for the provider client tests: a fixture with a client and a
// local model server, running a stream to its end, recording the waits of
// the retry loop instead of sleeping, and making a client's time limits short.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "conversation/chat.h"
#include "providers/exchange.h"
#include "support/model_server.h"

namespace pelkaris::providers::testutil {

struct StreamRun {
  base::Status status;  // what ChatStream returned
  std::vector<conversation::StreamEvent> events;

  std::string Text() const {
    std::string s;
    for (const auto& e : events)
      if (e.Kind == conversation::StreamEventKind::kDelta) s += e.Text;
    return s;
  }
  std::string Reasoning() const {
    std::string s;
    for (const auto& e : events)
      if (e.Kind == conversation::StreamEventKind::kReasoningDelta) s += e.Text;
    return s;
  }
  std::vector<conversation::ToolCallDelta> ToolDeltas() const {
    std::vector<conversation::ToolCallDelta> out;
    for (const auto& e : events)
      if (e.Kind == conversation::StreamEventKind::kToolCallDelta && e.ToolCall) out.push_back(*e.ToolCall);
    return out;
  }
  // The last event, which must be the only done or error event.
  const conversation::StreamEvent& Last() const { return events.back(); }
  int Terminals() const {
    int n = 0;
    for (const auto& e : events)
      n += e.Kind == conversation::StreamEventKind::kDone || e.Kind == conversation::StreamEventKind::kError;
    return n;
  }
  bool Done() const { return !events.empty() && Last().Kind == conversation::StreamEventKind::kDone; }
  bool Failed() const { return !events.empty() && Last().Kind == conversation::StreamEventKind::kError; }
};

inline StreamRun RunStream(conversation::ChatClient& c, const conversation::ChatRequest& req,
                           const base::Context& ctx = base::Context(),
                           const std::function<void(const conversation::StreamEvent&)>& also = {}) {
  StreamRun run;
  run.status = c.ChatStream(ctx, req, [&](const conversation::StreamEvent& e) {
    run.events.push_back(e);
    if (also) also(e);
  });
  return run;
}

// Streams `req` and cancels from another thread at the first text delta, the
// way a user stopping an answer midway does.
inline StreamRun RunStreamCancelledAtFirstDelta(conversation::ChatClient& c, const conversation::ChatRequest& req) {
  auto ctx = base::Context().WithCancel();
  std::thread canceller;
  auto run = RunStream(c, req, ctx, [&](const conversation::StreamEvent& e) {
    if (e.Kind == conversation::StreamEventKind::kDelta && !canceller.joinable())
      canceller = std::thread([ctx] { ctx.Cancel(); });
  });
  if (canceller.joinable()) canceller.join();
  return run;
}

// Records the retry waits; never sleeps.
struct RecordingSleeper {
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits = std::make_shared<std::vector<std::chrono::nanoseconds>>();
  Sleeper Get() const {
    auto w = waits;
    return [w](const base::Context& ctx, std::chrono::nanoseconds d) {
      w->push_back(d);
      return !ctx.Done();
    };
  }
};

// Short limits so stalls and retries do not slow the tests.
inline void FastCore(ClientCore& core, const RecordingSleeper& sleeper) {
  core.Sleep = sleeper.Get();
  core.IdleTimeout = std::chrono::milliseconds(300);
}

// A fixture with a client of type C talking to a local model server, with
// short limits and recorded retry waits. `second` is the client's second
// constructor argument (its key or auth hook).
template <class C>
class ClientTest : public ::testing::Test {
 protected:
  template <class Second>
  ClientTest(std::string_view url_suffix, Second second) : client_(server_.URL(url_suffix), std::move(second)) {
    FastCore(client_.core(), sleeper_);
  }
  base::Json Sent(size_t n) { return server_.Request(n).json; }

  pelkaris::testing::ModelServer server_;
  RecordingSleeper sleeper_;
  C client_;
};

inline conversation::ChatRequest UserRequest(std::string text, std::string model = "test-model") {
  conversation::ChatRequest r;
  r.Model = std::move(model);
  r.Messages.push_back(conversation::NewTextMessage(conversation::roles::kSystem, "You are terse."));
  r.Messages.push_back(conversation::NewUserMessage(text));
  return r;
}

inline conversation::ToolSpec Tool(std::string name) {
  conversation::ToolSpec t;
  t.Type = "function";
  t.Function.Name = std::move(name);
  t.Function.Description = "A tool.";
  t.Function.Parameters = base::Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  return t;
}

}  // namespace pelkaris::providers::testutil
