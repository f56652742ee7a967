// The turn loop's own cost per model round trip on a long session: a turn
// over a session of 2,000 messages against the local model server, next
// to the same request sent straight through the client. The difference is
// what the loop adds (request assembly, estimates, events, session saves).
#include <benchmark/benchmark.h>

#include <memory>

#include "agent/runtime.h"
#include "conversation/store.h"
#include "providers/openai/chat_completions.h"
#include "support/model_server.h"
#include "support/runtime_peer.h"
#include "support/temp_dir.h"

namespace {

using namespace pelkaris;
namespace conv = conversation;

constexpr int kSessionMessages = 2000;

conv::Session LongSession(const std::string& cwd) {
  conv::Session s = conv::NewSession(cwd, "bench-model");
  for (int i = 0; s.Messages.size() < kSessionMessages; ++i) {
    s.AppendUser("Please look at module " + std::to_string(i) + " and tell me what the parser does there.");
    conv::Message a = conv::NewTextMessage(conv::roles::kAssistant, "Reading it.");
    conv::ToolCall c;
    c.ID = "call_" + std::to_string(i);
    c.Type = "function";
    c.Function.Name = "read_file";
    c.Function.Arguments = R"({"path":"src/module)" + std::to_string(i) + R"(.cc"})";
    a.ToolCalls.push_back(c);
    s.AppendAssistant(a);
    conv::Message t = conv::NewTextMessage(conv::roles::kTool, std::string(600, 'x'));
    t.ToolCallID = c.ID;
    s.AppendTool(t);
    s.AppendAssistant(conv::NewTextMessage(conv::roles::kAssistant, "It tokenises the input and builds a tree."));
  }
  return s;
}

struct Fixture {
  pelkaris::testing::TempDir dir;
  pelkaris::testing::ModelServer server;
  std::shared_ptr<providers::openai::ChatCompletionsClient> client =
      std::make_shared<providers::openai::ChatCompletionsClient>(server.URL("/v1"), "sk-bench");
  conv::Session base = LongSession(dir.path().string());
};

void Reply(Fixture& f) {
  auto r = pelkaris::testing::ModelReply::Text("Done.");
  r.usage = {.input = 180000, .output = 3};
  f.server.Push(r);
}

// One round trip through the client alone, with the request the turn
// would send.
void BM_ClientRoundTrip(benchmark::State& state) {
  Fixture f;
  conv::ChatRequest req;
  req.Model = "bench-model";
  req.Messages = f.base.Messages;
  req.Messages.push_back(conv::NewUserMessage("one more question"));
  for (auto _ : state) {
    Reply(f);
    auto st = f.client->ChatStream(base::Context(), req, [](const conv::StreamEvent&) {});
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_ClientRoundTrip)->Unit(benchmark::kMillisecond);

// One round trip through RunUserTurn; with arg 1 the session is saved as
// a turn saves it (the write itself runs beside the turn).
void BM_TurnRoundTrip(benchmark::State& state) {
  Fixture f;
  agent::AgentWiring w;
  w.Client = f.client;
  w.Tools = std::make_shared<tools::ToolRegistry>();
  w.Model = "bench-model";
  if (state.range(0)) {
    w.Store = std::make_shared<conv::SessionStore>();
    w.Store->Dir = (f.dir.path() / "sessions").string();
  }
  agent::AgentRuntime rt(std::move(w));
  int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rt.FlushSaves();  // the previous turn's write, which runs beside the model call
    agent::AgentRuntimeTestPeer::Wiring(rt).Session = std::make_shared<conv::Session>(f.base);
    rt.Wiring().Session->OnDisk = state.range(0) != 0;  // the session's file exists: later saves run aside
    Reply(f);
    state.ResumeTiming();
    auto st = rt.RunUserTurn(base::Context(), conv::NewUserMessage("one more question"),
                             [&](agent::AgentEvent) { ++events; });
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TurnRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The loop alone: a client that answers at once without a network, so the
// time is all request assembly, estimates, events and the session copy
// handed to the writer.
class InstantClient : public conv::ChatClient {
 public:
  base::Result<conv::ChatResponse> Chat(const base::Context&, const conv::ChatRequest&) override {
    return base::Fail("unused");
  }
  base::Status ChatStream(const base::Context&, const conv::ChatRequest& req, const conv::StreamSink& sink) override {
    benchmark::DoNotOptimize(req.Messages.size());
    conv::Usage u;
    u.PromptTokens = 180000;
    u.TotalTokens = 180003;
    sink(conv::StreamEvent::Delta("Done."));
    sink(conv::StreamEvent::Done(conv::NewTextMessage(conv::roles::kAssistant, "Done."), "stop", u));
    return {};
  }
};

void BM_TurnLoopOnly(benchmark::State& state) {
  pelkaris::testing::TempDir dir;
  conv::Session base = LongSession(dir.path().string());
  agent::AgentWiring w;
  w.Client = std::make_shared<InstantClient>();
  w.Tools = std::make_shared<tools::ToolRegistry>();
  w.Model = "bench-model";
  w.Store = std::make_shared<conv::SessionStore>();
  w.Store->Dir = (dir.path() / "sessions").string();
  agent::AgentRuntime rt(std::move(w));
  for (auto _ : state) {
    state.PauseTiming();
    rt.FlushSaves();
    agent::AgentRuntimeTestPeer::Wiring(rt).Session = std::make_shared<conv::Session>(base);
    rt.Wiring().Session->OnDisk = true;
    state.ResumeTiming();
    auto st = rt.RunUserTurn(base::Context(), conv::NewUserMessage("one more question"), [](agent::AgentEvent) {});
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_TurnLoopOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
