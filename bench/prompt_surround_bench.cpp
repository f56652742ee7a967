// What surrounds the prompt, on the paths a key press takes. Budgets: the
// @-mention index of a 20,000-file repository is built in under 100 ms; each
// keystroke's mention search and history search takes under 2 ms; scrolling
// a task transcript that holds a 1 MB Markdown reply repaints in under 2 ms
// per key (the reply is rendered once per width, not per key).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "teams/registry.h"
#include "tui/keys.h"
#include "chat/mention_files.h"
#include "views/history.h"
#include "views/mentions.h"
#include "views/task_panel.h"

namespace {

using namespace pelkaris;
namespace fs = std::filesystem;

// Removes the fixture repository when the benchmark ends.
struct RepoDir {
  std::string path;
  ~RepoDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A git repository of 20,000 staged files in 200 folders, made once.
const std::string& Repo() {
  static const RepoDir root{[] {
    fs::path dir = fs::temp_directory_path() / ("pelkaris-mention-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (int d = 0; d < 200; ++d) {
      fs::path sub = dir / ("pkg" + std::to_string(d)) / "src";
      fs::create_directories(sub);
      for (int f = 0; f < 100; ++f) {
        FILE* fp = std::fopen((sub / ("module_" + std::to_string(f) + ".cpp")).c_str(), "w");
        if (fp) std::fclose(fp);
      }
    }
    platform::ProcessSpec init;
    init.argv = {"git", "-C", dir.string(), "init", "-q"};
    (void)platform::RunProcess(init);
    platform::ProcessSpec add;
    add.argv = {"git", "-C", dir.string(), "add", "."};
    (void)platform::RunProcess(add);
    return dir.string();
  }()};
  return root.path;
}

void BM_MentionIndexBuild20k(benchmark::State& state) {
  const std::string& root = Repo();
  size_t n = 0;
  for (auto _ : state) {
    auto idx = chat::BuildMentionIndex(root);
    n = idx.candidates.size();
    benchmark::DoNotOptimize(idx);
  }
  state.counters["candidates"] = static_cast<double>(n);
}
BENCHMARK(BM_MentionIndexBuild20k)->Unit(benchmark::kMillisecond);

void BM_MentionSearchPerKey(benchmark::State& state) {
  static const auto idx = chat::BuildMentionIndex(Repo());
  const std::vector<std::string> queries = {"p", "pk", "pkg1", "pkg12/", "pkg12/src/mod", "mod12"};
  size_t i = 0;
  for (auto _ : state) {
    auto hits = idx.Search(queries[i++ % queries.size()], views::kMentionRows);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_MentionSearchPerKey)->Unit(benchmark::kMicrosecond);

void BM_HistorySearchPerKey(benchmark::State& state) {
  views::PromptHistory h;
  for (int i = 0; i < 500; ++i)
    (void)h.AddPrompt("prompt number " + std::to_string(i) + " about refactoring the parser and its tests");
  const std::vector<std::string> queries = {"r", "re", "ref parser", "number 42", "tests zzz"};
  size_t i = 0;
  for (auto _ : state) {
    auto hits = h.Search(queries[i++ % queries.size()], views::kHistorySearchLimit);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_HistorySearchPerKey)->Unit(benchmark::kMicrosecond);

void BM_TaskTranscriptScrollPerKey(benchmark::State& state) {
  teams::SubagentRegistry reg;
  auto rec = std::make_shared<teams::SubagentRecord>();
  rec->ID = "t1";
  rec->AgentName = "writer";
  rec->Background = true;
  std::string reply;
  for (int i = 0; reply.size() < (1u << 20); ++i) {
    reply += "## Section " + std::to_string(i) + "\n\nSome **bold** text, `code`, and a [link](https://example.com) " +
             "that runs on for a while so the paragraph wraps at the panel's width.\n\n- item one\n- item two\n\n";
  }
  conversation::Message m;
  m.Role = "assistant";
  m.Content = reply;
  rec->Transcript = {m};
  (void)reg.Register(rec);
  views::TaskPanelState st;
  st.open_task = "t1";
  views::TaskTranscriptCache cache;
  (void)views::RenderTaskPanel(&reg, st, 120, 40, &cache);  // the one render at this width
  tui::KeyMsg up;
  up.key = tui::Key::kUp;
  for (auto _ : state) {
    (void)views::TaskPanelKeys(&reg, st, up, 40);
    auto frame = views::RenderTaskPanel(&reg, st, 120, 40, &cache);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["lines"] = static_cast<double>(cache.lines.size());
}
BENCHMARK(BM_TaskTranscriptScrollPerKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
