// read_file on a 2 GB sparse file (only the window is read; peak resident
// memory during the call is reported) and apply_patch of 500 hunks on a
// 100,000-line file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "tools/apply_patch.h"
#include "tools/read_file.h"

namespace {

namespace fs = std::filesystem;
using namespace pelkaris;

// Drives two file tools through tools::CallTool, with JSON text as arguments, on inputs each
// benchmark writes itself. Both share one temporary directory, made on the first call and kept in
// a function-local static; it is also the tools' path root, so arguments name files relative to
// it. The reading benchmark brackets each call with figures from /proc, while the patching one
// restores its file before each call.
std::string BenchDir() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "pelkaris-file-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] { fs::remove_all(BenchDir()); });
    return tmpl;
  }();
  return dir;
}

// Resident-set figures from /proc/self/status, in KiB.
long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  // Reads the first word of each line, so the key must include its colon, as in "VmRSS:". A
  // missing key or an unreadable file gives -1.
  while (f >> k) {
    if (k == key) {
      f >> v;
      return v;
    }
    f.ignore(1 << 12, '\n');
  }
  return -1;
}

void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  // On Linux this lowers VmHWM to the current resident size; otherwise an earlier, higher peak
  // would hide what the next call adds.
  f << "5";
}

void BM_ReadFileSparse2GB(benchmark::State& state) {
  const std::string path = BenchDir() + "/sparse.log";
  {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::string head;
    for (int i = 1; i <= 500; ++i) head += "log line " + std::to_string(i) + "\n";
    // Extending the file leaves a hole after the 500 real lines, so 2 GiB takes almost no disk.
    // The cast comes before the shift because 2 << 30 does not fit a 32-bit int.
    if (fd < 0 || write(fd, head.data(), head.size()) != ssize_t(head.size()) ||
        ftruncate(fd, off_t(2) << 30) != 0) {
      state.SkipWithError("cannot make the sparse file");
      return;
    }
    close(fd);
  }
  tools::PathResolver paths;
  paths.Root = BenchDir();
  tools::ReadFileTool tool(paths, std::make_shared<tools::ReadTracker>());
  const std::string args = R"({"path":"sparse.log","offset":100,"limit":50})";
  long peak_delta = 0;
  for (auto _ : state) {
    ResetPeak();
    long before = StatusKb("VmRSS:");
    auto r = tools::CallTool(tool, base::Context(), args, tools::Caller{});
    benchmark::DoNotOptimize(r);
    peak_delta = std::max(peak_delta, StatusKb("VmHWM:") - before);
  }
  state.counters["peak_rss_growth_MB"] = double(peak_delta) / 1024.0;
  fs::remove(path);
}
BENCHMARK(BM_ReadFileSparse2GB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyPatch500Hunks(benchmark::State& state) {
  const std::string path = BenchDir() + "/big.txt";
  std::string original;
  for (int i = 0; i < 100000; ++i) original += "\tstatement_" + std::to_string(i) + "(x, y) // keep\n";
  std::string patch = "*** Begin Patch\n*** Update File: big.txt\n";
  for (int h = 0; h < 500; ++h) {
    int at = 100 + h * 199;
    patch += "@@\n";
    for (int c = at - 3; c < at; ++c) patch += " \tstatement_" + std::to_string(c) + "(x, y) // keep\n";
    patch += "-\tstatement_" + std::to_string(at) + "(x, y) // keep\n";
    patch += "+\tchanged_" + std::to_string(at) + "(x, y)\n";
    for (int c = at + 1; c <= at + 3; ++c) patch += " \tstatement_" + std::to_string(c) + "(x, y) // keep\n";
  }
  patch += "*** End Patch\n";
  base::Json j = base::Json::object();
  j["patch"] = patch;
  const std::string args = base::DumpJson(j);
  tools::FileToolDeps deps;
  deps.paths.Root = BenchDir();
  tools::ApplyPatchTool tool(deps);
  for (auto _ : state) {
    state.PauseTiming();
    // A patched file no longer holds the lines the hunks remove, so the original goes back each
    // time, outside the timing.
    if (!base::WriteFileAtomic(path, original)) state.SkipWithError("write failed");
    state.ResumeTiming();
    auto r = tools::CallTool(tool, base::Context(), args, tools::Caller{});
    if (!r || r->IsError) state.SkipWithError(r ? r->Text.c_str() : "call failed");
  }
}
BENCHMARK(BM_ApplyPatch500Hunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
