// grep and glob over a generated tree of 50,000 source-like files, side by
// side with ripgrep and find on the same tree in the same run. The pattern
// matches nothing, so every file is read (grep) or every name is tested
// (glob): the full-scan case.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "platform/process.h"
#include "tools/search.h"

namespace {

namespace fs = std::filesystem;
using namespace pelkaris;

// 50 * 10 * 100 = 50,000; the same product gives the items processed below, so the reported rate
// is files per second.
constexpr int kTop = 50, kSub = 10, kFiles = 100;  // 50,000 files

// The tree is generated on the first call, and later calls return the same path. The benchmarks
// reach it before their timed loops, so generating it is not measured.
const std::string& Tree() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "pelkaris-search-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why it gets the string's own writable buffer;
    // tmpl then holds the real path.
    if (!mkdtemp(tmpl.data())) std::abort();
    std::string line;
    for (int t = 0; t < kTop; ++t) {
      for (int s = 0; s < kSub; ++s) {
        fs::path dir = fs::path(tmpl) / ("pkg" + std::to_string(t)) / ("mod" + std::to_string(s));
        fs::create_directories(dir);
        for (int f = 0; f < kFiles; ++f) {
          // Multiples of three become .ts, the rest .go: of the files 0 to 99 in a folder, 34 are
          // .ts and 66 are .go.
          std::ofstream out(dir / ("file" + std::to_string(f) + (f % 3 ? ".go" : ".ts")));
          for (int l = 0; l < 25; ++l)
            out << "    value" << l << " := compute(" << t << ", " << s << ", " << f << ") // note " << l << "\n";
        }
      }
    }
    std::atexit([] { fs::remove_all(Tree()); });
    return tmpl;
  }();
  return root;
}

tools::PathResolver Resolver() {
  tools::PathResolver p;
  p.Root = Tree();
  return p;
}

void BM_GrepFullScan(benchmark::State& state) {
  tools::GrepTool grep(Resolver());
  const std::string args = R"({"pattern":"zqxj[0-9]+wv"})";
  for (auto _ : state) {
    auto r = tools::CallTool(grep, base::Context(), args, tools::Caller{});
    // The exact text is compared, so a failed call or an unexpected match marks the run as an
    // error instead of passing as a timing.
    if (!r || r->Text != "No matches found.") state.SkipWithError("unexpected grep result");
  }
  state.SetItemsProcessed(state.iterations() * kTop * kSub * kFiles);
}
BENCHMARK(BM_GrepFullScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RipgrepFullScan(benchmark::State& state) {
  // Checked first, so a machine without ripgrep reports this benchmark as skipped with an error
  // and the others still run.
  if (!platform::LookPath("rg")) {
    state.SkipWithError("rg not installed");
    return;
  }
  platform::ProcessSpec spec;
  spec.argv = {"rg", "-n", "--no-heading", "-e", "zqxj[0-9]+wv", Tree()};
  for (auto _ : state) {
    auto r = platform::RunProcess(spec);
    // ripgrep exits with 1 when nothing matched, 0 on a match and 2 on an error, so 1 is the
    // success case here.
    if (!r || r->exit_code != 1) state.SkipWithError("unexpected rg result");
  }
  state.SetItemsProcessed(state.iterations() * kTop * kSub * kFiles);
}
// The scan runs in a child process, whose CPU time the default measure does not include; wall time
// makes it comparable with the in-process grep.
BENCHMARK(BM_RipgrepFullScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobFullWalk(benchmark::State& state) {
  tools::GlobTool glob(Resolver());
  const std::string args = R"({"pattern":"*.nomatch"})";
  for (auto _ : state) {
    auto r = tools::CallTool(glob, base::Context(), args, tools::Caller{});
    if (!r || r->Text != "No files found.") state.SkipWithError("unexpected glob result");
  }
  state.SetItemsProcessed(state.iterations() * kTop * kSub * kFiles);
}
BENCHMARK(BM_GlobFullWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindFullWalk(benchmark::State& state) {
  platform::ProcessSpec spec;
  spec.argv = {"find", Tree(), "-type", "f", "-name", "*.nomatch"};
  for (auto _ : state) {
    auto r = platform::RunProcess(spec);
    // find exits with 0 whether or not a name matched, so the empty output is what shows that
    // nothing was found.
    if (!r || r->exit_code != 0 || !r->out.empty()) state.SkipWithError("unexpected find result");
  }
  state.SetItemsProcessed(state.iterations() * kTop * kSub * kFiles);
}
BENCHMARK(BM_FindFullWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
