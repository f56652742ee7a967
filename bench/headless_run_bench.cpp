// A one-shot `pelkaris run --json` with one tool call (read hello.txt, then
// a 2 KB answer) against a scripted model on 127.0.0.1, beside its floor:
// the program's own start (`pelkaris --version`) and the shell the tool
// starts (`bash -lc 'cat hello.txt'`). Each iteration starts the real
// binary; the counters are the child's own CPU time and page faults (from
// wait4), its peak memory, and the shared libraries it initialises (counted once
// with LD_DEBUG=files). Goal: CPU at most twice the floor, 15 MiB peak.
//
// Build: cmake -B build/rel -DCMAKE_BUILD_TYPE=Release -DPELKARIS_BENCH=ON
//        && ninja -C build/rel pelkaris headless_run_bench
//
// What `perf record` over 20 runs showed, and what was done about it:
// - Before: 15 ms CPU, 1,150 page faults, 17 MiB peak. The dynamic loader
//   was 12 % of the samples and the kernel (faults, mappings) 37 %: the
//   HTTP library brought 30 more libraries (HTTP/2, IDN, public suffix,
//   SSH, LDAP, Kerberos...) and 8,999 relocations. The model exchange now
//   runs on the program's own HTTP/1.1 client; only OpenSSL is opened, and
//   only for an https endpoint (3 libraries initialised, 203 relocations).
// - read_file zeroed a 1 MiB buffer for every read (256 faults); the
//   buffer is now sized by the file.
// - A run made 10 syncs: the new session was written to a temporary file,
//   renamed, and its folder synced, and each step synced the journal and
//   then the whole file. A new session is now written in place under its
//   claimed name with its journal beside it (one folder sync), and a step
//   syncs once, before its result is told.
// - After: about 8 ms CPU, 400 faults, 8 MiB. What is left is the shell
//   (3.7 ms of its own), creating the session's files on the file system,
//   reading the built-in skills' front matter (~0.6 ms) and encoding the
//   request's JSON.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/model_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pelkaris::testing::ModelReply;
using pelkaris::testing::ModelServer;

struct ChildCost {
  double cpu_ms = 0;
  double faults = 0;
  std::string err;  // stderr, when asked for
  bool ok = false;
};

// Runs `argv` with `env` added to this process's environment, its output
// discarded (stderr kept in `err` when `keep_err`), in `cwd`.
ChildCost RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
                   bool keep_err) {
  ChildCost out;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  char err_path[] = "/tmp/pelkaris-bench-err-XXXXXX";
  int err_fd = keep_err ? ::mkstemp(err_path) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ::close(err_fd);
    return out;
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  out.cpu_ms = ms(ru.ru_utime) + ms(ru.ru_stime);
  out.faults = static_cast<double>(ru.ru_minflt + ru.ru_majflt);
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (keep_err) {
    std::ifstream in(err_path);
    out.err.assign(std::istreambuf_iterator<char>(in), {});
    ::unlink(err_path);
  }
  ::close(err_fd);
  return out;
}

// The child's peak resident memory. wait4's figure cannot be used: a
// child spawned from this process starts in its memory, and the kernel
// keeps that peak across the exec. /usr/bin/time is small enough not to
// matter; without it the figure is left out (0).
double PeakMiB(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd) {
  if (::access("/usr/bin/time", X_OK) != 0) return 0;
  char out_path[] = "/tmp/pelkaris-bench-peak-XXXXXX";
  int fd = ::mkstemp(out_path);
  if (fd < 0) return 0;
  ::close(fd);
  std::vector<std::string> wrapped = {"/usr/bin/time", "-f", "%M", "-o", out_path};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  double kib = 0;
  if (RunChild(wrapped, env, cwd, false).ok) {
    std::ifstream in(out_path);
    in >> kib;
  }
  ::unlink(out_path);
  return kib / 1024.0;
}

int LibrariesInitialised(const std::string& ld_debug_output) {
  int n = 0;
  for (size_t at = 0; (at = ld_debug_output.find("calling init:", at)) != std::string::npos; ++at) ++n;
  return n;
}

// A home with one configured model on the scripted server and a project
// holding hello.txt; a clean HOME so the tool's login shell reads no
// personal profile.
struct Bench {
  pelkaris::testing::TempDir dir;
  ModelServer server;
  fs::path ws = dir.path() / "ws";
  std::vector<std::string> env;
  std::string answer = std::string(2048, 'a');

  Bench() {
    fs::create_directories(dir.path() / "home");
    fs::create_directories(ws);
    std::string text;
    while (text.size() < 2700) text += "hello from the benchmark file\n";
    std::ofstream(ws / "hello.txt") << text;
    std::ofstream(dir.path() / "home" / "config.json")
        << R"({"default_model":"bench","models":{"bench":{"endpoint":")" << server.URL("/v1")
        << R"(","model":"m","api":"openai","tool_calls":"native"}}})";
    env = {"HOME=" + dir.path().string(), "PELKARIS_HOME=" + (dir.path() / "home").string(),
           "PELKARIS_DISABLE_CROSS_SESSION=1"};
  }

  std::vector<std::string> RunArgs() const {
    return {PELKARIS_BINARY, "run", "--json", "--cwd", ws.string(), "--text", "what does hello.txt say"};
  }

  void PushTurn() {
    ModelReply call;
    call.tool_calls.push_back({"", "read_file", R"({"path":"hello.txt"})"});
    call.usage = {1000, 20};
    server.Push(call);
    ModelReply text = ModelReply::Text(answer);
    text.usage = {1100, 500};
    server.Push(text);
  }
};

Bench& Shared() {
  static auto* b = new Bench();
  return *b;
}

void Report(benchmark::State& state, const std::vector<ChildCost>& runs, int libs, double peak) {
  double cpu = 0, faults = 0;
  for (const auto& r : runs) {
    cpu += r.cpu_ms;
    faults += r.faults;
  }
  double n = runs.empty() ? 1 : static_cast<double>(runs.size());
  state.counters["cpu_ms"] = cpu / n;
  state.counters["faults"] = faults / n;
  state.counters["peak_MiB"] = peak;
  state.counters["libs"] = libs;
}

void Measure(benchmark::State& state, const std::vector<std::string>& argv, bool scripted) {
  Bench& b = Shared();
  if (scripted) b.PushTurn();
  ChildCost traced = RunChild(argv, [&] {
    auto e = b.env;
    e.push_back("LD_DEBUG=files");
    return e;
  }(), b.ws, true);
  if (!traced.ok) {
    state.SkipWithError(("the command failed: " + traced.err.substr(0, 400)).c_str());
    return;
  }
  const int libs = LibrariesInitialised(traced.err);
  std::vector<ChildCost> runs;
  for (auto _ : state) {
    if (scripted) {
      state.PauseTiming();
      b.PushTurn();
      state.ResumeTiming();
    }
    ChildCost c = RunChild(argv, b.env, b.ws, false);
    if (!c.ok) {
      state.SkipWithError("the command failed");
      return;
    }
    runs.push_back(c);
  }
  if (scripted) b.PushTurn();
  Report(state, runs, libs, PeakMiB(argv, b.env, b.ws));
}

void BM_RunOneToolCall(benchmark::State& state) { Measure(state, Shared().RunArgs(), true); }
BENCHMARK(BM_RunOneToolCall)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Floors: the program's own start, and the shell the tool call starts.
void BM_FloorProgramStart(benchmark::State& state) { Measure(state, {PELKARIS_BINARY, "--version"}, false); }
BENCHMARK(BM_FloorProgramStart)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_FloorToolShell(benchmark::State& state) {
  Measure(state, {"/bin/bash", "-lc", "cat hello.txt"}, false);
}
BENCHMARK(BM_FloorToolShell)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
