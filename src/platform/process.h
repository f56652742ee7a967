#pragma once
// Child processes. Programs are started with posix_spawn from an argument
// vector (no shell unless the caller runs one), in their own process group,
// so ending a command ends everything it started, and with no descriptor of
// ours open beyond standard input, output and error.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelkaris::platform {

using base::Context;
using base::Result;
using base::Status;

struct ProcessSpec {
  // argv[0] is looked up on PATH (of env when given) unless it contains '/'.
  std::vector<std::string> argv;
  // Full environment as "NAME=value"; nullopt inherits the current one.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: current folder
  // Written to the child's stdin, which is then closed. nullopt: /dev/null.
  std::optional<std::string> stdin_data;
  // Kill the group when it runs longer (RunProcess only).
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept per stream by RunProcess (0 = unlimited); the rest is
  // discarded but still passed to the callbacks.
  size_t max_output = 0;
  bool merge_stderr = false;  // stderr goes into stdout
  // Streaming callbacks, called from the reading thread as data arrives.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // RunProcess only: once the program has ended, end whatever it left
  // running in its process group (a command's "job &"). Off for callers
  // whose programs hand work to helpers that must outlive them.
  bool end_group_at_exit = false;
  // Time between SIGTERM and SIGKILL when ending the group.
  std::chrono::milliseconds kill_grace{1500};
};

struct ProcessResult {
  int exit_code = -1;    // -1 when killed by a signal
  int term_signal = 0;   // signal number if killed
  bool timed_out = false;
  bool cancelled = false;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  size_t out_total = 0;  // bytes seen, kept or not
  size_t err_total = 0;
};

// Runs to completion, collecting output. Cancellation or timeout ends the
// whole process group (SIGTERM, then SIGKILL after kill_grace) and returns
// a result with cancelled/timed_out set, not an error. Errors are for
// programs that could not be started ("start git: no such file ...").
Result<ProcessResult> RunProcess(const ProcessSpec& spec, const Context& ctx = Context());

// Full path of an executable found on path_env (default: $PATH).
Result<std::string> LookPath(std::string_view name, const char* path_env = nullptr);

// A running child with pipes, for long-lived peers (MCP servers, language
// servers, background jobs). The destructor ends the group if still running.
class Process {
 public:
  struct Options {
    bool pipe_stdin = true;
    bool pipe_stdout = true;
    bool pipe_stderr = true;
    bool merge_stderr = false;
    // Redirect stdout (and stderr when merged or stderr_path empty) to a file.
    std::string stdout_path;
    std::string stderr_path;
  };
  static Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec, const Options& opts);
  static Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec) { return Start(spec, Options{}); }
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Writes all of data (EPIPE becomes an error). Honours ctx.
  Status WriteStdin(std::string_view data, const Context& ctx = Context());
  void CloseStdin();
  // Reads what is available on fd, waiting up to the context; "" at EOF.
  Result<std::string> ReadSome(int fd, const Context& ctx = Context());

  // Non-blocking check; fills the exit status when the child has ended.
  bool Running();
  // Waits for exit. Returns the exit code (or -signal). Cancelling ctx does
  // not kill; call Terminate for that.
  Result<int> Wait(const Context& ctx = Context());
  // SIGTERM to the group, SIGKILL after grace, then reap.
  void Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));
  std::optional<int> exit_status() const { return status_; }

 private:
  Process() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  void Reap(int wstatus);
};

// Kills a process group: SIGTERM, then SIGKILL after grace if anything remains.
// The leader (pid == pgid), if it is our child, is reaped on the way; its wait
// status goes to *leader_status when given (left alone if not reaped).
void KillProcessGroup(pid_t pgid, std::chrono::milliseconds grace, int* leader_status = nullptr,
                      bool* leader_reaped = nullptr);

}  // namespace pelkaris::platform
