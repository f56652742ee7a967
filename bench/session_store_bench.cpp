// Saving and loading a long session: 10,000 messages (user prompts,
// assistant replies with tool calls, tool results), about 10 MB of JSON.
// Reports the file size and the peak heap use while loading, relative to
// the file size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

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
  for (auto _ : state) {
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

}  // namespace

BENCHMARK_MAIN();
