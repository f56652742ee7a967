// Subagent costs beside the model's own time: the launch of one foreground
// subagent (registry record, child session, tool set, child runtime, worker
// thread, report) against a model that answers at once, and eight
// background children streaming 10,000 pieces each at the same time, with
// the heap they add and the pieces lost on the way (want: none).
#include <benchmark/benchmark.h>

#include <memory>

#include "agent/runtime.h"
#include "heap_peak.h"
#include "support/temp_dir.h"
#include "teams/subagents.h"

namespace {

using namespace pelkaris;
namespace conv = conversation;

// Streams `pieces` deltas of one character, then the whole answer.
class InstantClient : public conv::ChatClient {
 public:
  explicit InstantClient(int pieces) : pieces_(pieces) {}
  base::Result<conv::ChatResponse> Chat(const base::Context&, const conv::ChatRequest&) override {
    conv::ChatResponse r;
    r.Message = conv::NewTextMessage(conv::roles::kAssistant, std::string(static_cast<size_t>(pieces_), 'x'));
    return r;
  }
  base::Status ChatStream(const base::Context&, const conv::ChatRequest&, const conv::StreamSink& sink) override {
    for (int i = 0; i < pieces_; ++i) sink(conv::StreamEvent::Delta("x"));
    sink(conv::StreamEvent::Done(conv::NewTextMessage(conv::roles::kAssistant, std::string(static_cast<size_t>(pieces_), 'x')),
                                 "stop", {}));
    return {};
  }

 private:
  int pieces_;
};

struct Fixture {
  explicit Fixture(int pieces, bool stream) {
    agent::AgentWiring w;
    w.Client = std::make_shared<InstantClient>(pieces);
    w.Stream = stream;
    w.Model = "m";
    w.Session = std::make_shared<conv::Session>(conv::NewSession(dir.path().string(), "m"));
    w.Tools = std::make_shared<tools::ToolRegistry>();
    auto shared = std::make_shared<teams::SessionServices>();
    shared->Workspace = dir.path().string();
    shared->ToolSet = [](bool) { return std::make_shared<tools::ToolRegistry>(); };
    auto hosted = teams::SubagentHost::Start(std::move(w), shared, {});
    rt = hosted.Agent;
    host = hosted.Host;
  }
  ~Fixture() { host->Shutdown(); }
  pelkaris::testing::TempDir dir;
  std::shared_ptr<agent::AgentRuntime> rt;
  std::shared_ptr<teams::SubagentHost> host;
};

void BM_ForegroundLaunch(benchmark::State& state) {
  Fixture f(1, false);
  teams::SubagentRequest req;
  req.Prompt = "look";
  for (auto _ : state) {
    auto r = f.host->LaunchSubagent(base::Context(), req, {});
    if (!r || r->IsError) state.SkipWithError("launch failed");
  }
}
BENCHMARK(BM_ForegroundLaunch)->Unit(benchmark::kMicrosecond);

void BM_EightStreamingChildren(benchmark::State& state) {
  constexpr int kPieces = 10000;
  size_t lost = 0, peak = 0;
  for (auto _ : state) {
    bench::HeapPeak heap;
    {
      Fixture f(kPieces, true);
      teams::SubagentRequest req;
      req.Prompt = "stream";
      req.RunInBackground = true;
      for (int i = 0; i < 8; ++i) (void)f.host->LaunchSubagent(base::Context(), req, {});
      f.host->WaitBackgroundSubagents(base::Context());
      for (const auto& t : f.host->Registry().List()) lost += kPieces - t.Result.size();
    }
    peak = std::max(peak, heap.Bytes());
  }
  state.counters["lost_pieces"] = static_cast<double>(lost);
  state.counters["heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_EightStreamingChildren)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
