// The shell tool end to end on `true` (spawn through the login shell,
// capture, redaction, shaping, result), the memory a background job costs
// while it writes 200 MB of output (bounded buffer plus a capped log), and
// the look at a project's git entries that every confined command pays for
// twice (before and after), on trees of 1,000 to 50,000 folders.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/secrets.h"
#include "shell/git_entries.h"
#include "shell/jobs.h"
#include "shell/shell_tool.h"

namespace {

namespace fs = std::filesystem;

// Resident-set high-water mark of this process, in bytes.
size_t PeakRss() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

size_t CurrentRss() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A clean user: an empty home, so the login shell reads no personal profile.
struct CleanHome {
  fs::path dir;
  CleanHome() {
    char tmpl[] = "/tmp/pelkaris-shell-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "proj");
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("PELKARIS_HOME", (dir / "program").c_str(), 1);
    setenv("SHELL", "/bin/bash", 1);
    unsetenv("PELKARIS_SHELL");
  }
  ~CleanHome() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_ShellToolTrue(benchmark::State& state) {
  CleanHome home;
  pelkaris::base::RegisterSecretValues("bench-secret-value");
  pelkaris::shell::ShellToolOptions o;
  o.root = (home.dir / "proj").string();
  pelkaris::shell::ShellTool tool(o);
  for (auto _ : state) {
    auto r = pelkaris::tools::CallTool(tool, pelkaris::base::Context(), R"({"command":"true"})", {});
    if (!r || r->IsError) state.SkipWithError("shell tool failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ShellToolTrue)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BackgroundJob200MB(benchmark::State& state) {
  CleanHome home;
  size_t before = CurrentRss();
  for (auto _ : state) {
    pelkaris::shell::ShellJobManager jobs((home.dir / "logs").string());
    auto job = jobs.Start(home.dir.string(), "head -c 200000000 /dev/zero", {});
    if (!job || !(*job)->Wait(std::chrono::minutes(2))) {
      state.SkipWithError("job did not finish");
      break;
    }
    if ((*job)->OutputSize() != 200000000u) state.SkipWithError("output lost");
    state.counters["log_mb"] = static_cast<double>(fs::file_size((*job)->log_path())) / (1 << 20);
  }
  state.counters["rss_before_mb"] = static_cast<double>(before) / (1 << 20);
  state.counters["peak_rss_mb"] = static_cast<double>(PeakRss()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200000000);
}
BENCHMARK(BM_BackgroundJob200MB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A project of range(0) folders, ten files in each, with a repository at
// its top and one nested repository. The first look reads every folder;
// every later one (a command's look before and after) checks each folder's
// change time and reads only the ones changed: here one, with a file added
// between looks, as a command that writes would.
void BM_ScanGitEntries(benchmark::State& state) {
  CleanHome home;
  fs::path root = home.dir / "proj";
  const int folders = static_cast<int>(state.range(0));
  const bool first = state.range(1) == 0;
  for (int i = 0; i < folders; ++i) {
    fs::path d = root / ("d" + std::to_string(i % 100)) / ("e" + std::to_string(i));
    fs::create_directories(d);
    for (int f = 0; f < 10; ++f) std::ofstream(d / ("f" + std::to_string(f) + ".c")) << "x";
  }
  fs::create_directories(root / ".git/modules/a");
  std::ofstream(root / ".git/modules/a/HEAD") << "ref: refs/heads/main\n";
  fs::create_directories(root / "d1/.git");
  auto previous = pelkaris::shell::ScanGitEntries(root.string());
  size_t entries = 0;
  int n = 0;
  for (auto _ : state) {
    std::ofstream(root / "d7" / ("new" + std::to_string(n++))) << "x";
    auto inv = pelkaris::shell::ScanGitEntries(root.string(), first ? nullptr : &previous);
    entries = inv.entries.size();
    benchmark::DoNotOptimize(inv);
  }
  state.counters["git_entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ScanGitEntries)
    ->ArgsProduct({{1000, 10000, 50000}, {0, 1}})
    ->ArgNames({"folders", "later"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

