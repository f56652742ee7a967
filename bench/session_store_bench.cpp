// Saving and loading a long session: 10,000 messages (user prompts,
// assistant replies with tool calls, tool results), about 10 MB of JSON.
// Reports the file size and the peak heap use while loading, relative to
// the file size. The step benchmarks save as a turn does, over histories
// of 1k, 10k and 100k messages: a step's save must cost what the step
// added (bytes handed to write(2) and CPU of the whole process, writer
// thread included), and a turn's end one whole write.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <fstream>

#include "agent/session_saver.h"
#include "base/fs.h"
#include "conversation/session_json.h"
#include "conversation/store.h"
#include "heap_peak.h"

namespace {

using namespace pelkaris;
using namespace pelkaris::conversation;

std::string Filler(size_t n, unsigned seed) {
  static const char* words[] = {"the",   "build", "fails", "because", "config", "<tag>", "value", "&",
                                "path",  "src/main.cpp", "line", "error:", "expected", "\"quoted\"", "ümlaut", "\n"};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    s += words[(seed >> 16) % 16];
    s += ' ';
  }
  return s;
}

Session MakeSession(int messages) {
  Session s = NewSession("/home/user/project", "gpt-4.1");
  s.Title = "A long session";
  int i = 0;
  while (i < messages) {
    s.MarkPrompt("prompt " + std::to_string(i));
    s.AppendUser(Filler(150, i));
    ++i;
    Message a;
    a.Content = Filler(250, i);
    a.Reasoning = Filler(60, i + 7);
    ToolCall c;
    c.ID = "call_" + std::to_string(i);
    c.Type = "function";
    c.Function.Name = "read_file";
    c.Function.Arguments = R"({"path":"src/file_)" + std::to_string(i) + R"(.cpp","offset":1,"limit":200})";
    a.ToolCalls.push_back(c);
    s.AppendAssistant(std::move(a));
    ++i;
    Message t;
    t.ToolCallID = c.ID;
    t.Content = Filler(i % 10 == 0 ? 2000 : 450, i + 3);
    s.AppendTool(std::move(t));
    ++i;
  }
  s.Usage.Add("gpt-4.1", Usage{1000, 200, 1200, 100, 0}, 0.01, true);
  return s;
}

struct Fixture {
  std::filesystem::path dir;
  SessionStore store;
  Session session;
  size_t file_size = 0;
  Fixture() {
    dir = *base::MakeTempDir("pelkaris-bench");
    store.Dir = dir.string();
    session = MakeSession(10000);
    (void)store.Save(session);
    file_size = std::filesystem::file_size(store.Path(session.ID));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_SaveSession(benchmark::State& state) {
  auto& f = F();
  int n = 0;
  for (auto _ : state) {
    // A change each time: a save with nothing changed writes nothing.
    f.session.Title = "A long session " + std::to_string(++n);
    auto st = f.store.Save(f.session);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_size));
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMillisecond);

void BM_LoadSession(benchmark::State& state) {
  auto& f = F();
  double peak_ratio = 0;
  for (auto _ : state) {
    pelkaris::bench::HeapPeak heap;
    auto s = f.store.Load(f.session.ID);
    if (!s) state.SkipWithError(s.error().message().c_str());
    size_t peak = heap.Bytes();
    peak_ratio = static_cast<double>(peak) / static_cast<double>(f.file_size);
    benchmark::DoNotOptimize(s);
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
  state.counters["peak_x_file"] = peak_ratio;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_size));
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond);

void BM_ListHeads(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto l = f.store.List();
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_ListHeads)->Unit(benchmark::kMicrosecond);

// Bytes this process has handed to write(2) so far.
int64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// One step as the turn loop records it: an assistant reply with a tool
// call and its result, about 1 KB.
void AddStep(Session& s, int i) {
  Message a;
  a.Content = Filler(250, i);
  ToolCall c;
  c.ID = "step_" + std::to_string(i);
  c.Type = "function";
  c.Function.Name = "shell";
  c.Function.Arguments = R"({"command":"make test"})";
  a.ToolCalls.push_back(c);
  s.AppendAssistant(std::move(a));
  Message t;
  t.ToolCallID = c.ID;
  t.Content = Filler(600, i + 1);
  s.AppendTool(std::move(t));
}

struct StepFixture {
  std::filesystem::path dir;
  std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>();
  Session session;
  explicit StepFixture(int history) {
    dir = *base::MakeTempDir("pelkaris-bench");
    store->Dir = dir.string();
    session = MakeSession(history);
    (void)store->Save(session);
  }
  ~StepFixture() { std::filesystem::remove_all(dir); }
};

// Steps of turns of ten: the fold at each turn's end is left out of the
// timing (BM_TurnEndFold measures it), so the figure is a step's alone.
void BM_StepSave(benchmark::State& state) {
  StepFixture f(static_cast<int>(state.range(0)));
  pelkaris::agent::SessionSaver saver(f.store);
  int64_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    int64_t before = BytesWritten();
    AddStep(f.session, i);
    saver.Save(f.session);
    saver.Flush();
    bytes += BytesWritten() - before;
    if (++i % 10 == 0) {
      state.PauseTiming();
      saver.Fold(f.session);
      saver.Flush();
      state.ResumeTiming();
    }
  }
  state.counters["history"] = static_cast<double>(state.range(0));
  state.counters["bytes/step"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StepSave)->Arg(1000)->Arg(10000)->Arg(100000)->MeasureProcessCPUTime()->UseRealTime()->Unit(
    benchmark::kMicrosecond);

// The whole write at a turn's end, after one new step: the messages are
// encoded once, so this is the step's encoding and the file's write.
void BM_TurnEndFold(benchmark::State& state) {
  StepFixture f(static_cast<int>(state.range(0)));
  pelkaris::agent::SessionSaver saver(f.store);
  int64_t bytes = 0;
  int i = 0;
  saver.Fold(f.session);  // the encoding of what was loaded, once
  for (auto _ : state) {
    AddStep(f.session, i++);
    int64_t before = BytesWritten();
    saver.Fold(f.session);
    saver.Flush();
    bytes += BytesWritten() - before;
  }
  state.counters["history"] = static_cast<double>(state.range(0));
  state.counters["bytes/fold"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TurnEndFold)->Arg(1000)->Arg(10000)->Arg(100000)->MeasureProcessCPUTime()->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
