// /usage over a sessions folder of 1,000 stored chats of 100 messages each
// (user prompts, replies with a tool call, tool results), with an open chat.
// The goal is under 200 ms per call: the command lists and reads the folder
// afresh every time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "commands/usage_report.h"
#include "conversation/session_json.h"
#include "conversation/store.h"

namespace {

using namespace pelkaris;
namespace conv = pelkaris::conversation;

// A linear congruential step picks each word, so one seed gives the same text on every run.
// Unsigned overflow simply wraps. Whole words are added until the length reaches n, so the result
// can end a few bytes past it.
std::string Words(size_t n, unsigned seed) {
  static const char* words[] = {"the", "build", "fails", "because", "config", "value", "path", "src/main.cpp",
                                "line", "error:", "expected", "\"quoted\"", "ümlaut", "\n", "&", "<tag>"};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat in short cycles, so higher ones choose the word; 16
    // must stay the number of entries in words.
    s += words[(seed >> 16) % 16];
    s += ' ';
  }
  return s;
}

conv::Session MakeChat(int index, const conv::Timestamp& now) {
  conv::Session s = conv::NewSession("/home/user/project", "gpt-4.1");
  s.ID = "bench-" + std::to_string(index);
  s.Title = "Chat " + std::to_string(index);
  // Each round appends a prompt, a reply and a tool result and moves i by three, so the loop runs
  // 34 rounds, from i = 0 to i = 99.
  for (int i = 0; i < 100;) {
    s.MarkPrompt("prompt " + std::to_string(i));
    s.AppendUser(Words(150, i + index));
    ++i;
    conv::Message a = conv::NewTextMessage(conv::roles::kAssistant, Words(250, i + index));
    conv::ToolCall c;
    c.ID = "call_" + std::to_string(i);
    c.Type = "function";
    c.Function.Name = "read_file";
    c.Function.Arguments = R"({"path":"src/file.cpp"})";
    a.ToolCalls.push_back(c);
    s.AppendAssistant(std::move(a));
    ++i;
    conv::Message t = conv::NewTextMessage(conv::roles::kTool, Words(450, i + index));
    t.ToolCallID = c.ID;
    s.AppendTool(std::move(t));
    ++i;
    s.Usage.Add(index % 3 == 0 ? "gpt-4.1" : "local", conv::Usage{1000, 200, 1200, 100, 0}, 0.01, index % 3 == 0);
  }
  // Spread over the last hundred days so every period has members.
  s.UpdatedAt = now;
  // Chats 50, 150 and 250 all land 50 days back, ten stored chats to a day.
  s.UpdatedAt.Seconds -= static_cast<int64_t>(index % 100) * 86400;
  s.CreatedAt = s.UpdatedAt;
  s.CreatedAt.Seconds -= 3600;
  return s;
}

struct Fixture {
  std::filesystem::path dir;
  commands::CommandContext ctx;
  // Read once, so the ages of the chats and the time given to the command agree.
  conv::Timestamp now = conv::Timestamp::Now();
  Fixture() {
    dir = *base::MakeTempDir("pelkaris-usage-bench");
    ctx.store.Dir = (dir / "sessions").string();
    std::filesystem::create_directories(ctx.store.Dir);
    for (int i = 0; i < 1000; ++i) {
      conv::Session s = MakeChat(i, now);
      (void)base::WriteFileAtomic(ctx.store.Path(s.ID), conv::EncodeSession(s), 0600);
    }
    // Index 1000 follows the stored 0 to 999, so the open chat shares no ID with a file.
    ctx.session = std::make_shared<conv::Session>(MakeChat(1000, now));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// Built on the first call, before the timed loop, and kept for later runs of the benchmark.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_UsageOverThousandChats(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto r = commands::RunUsageCommand(&f.ctx, f.now);
    if (!r.ok) state.SkipWithError(r.text.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["goal_ms"] = 200;
}
BENCHMARK(BM_UsageOverThousandChats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
