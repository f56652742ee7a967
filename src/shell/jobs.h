#pragma once
// Background shell jobs: commands started without waiting for them (dev
// servers, watchers, long builds). The manager starts them through a sandbox
// back-end, keeps them by identifier for its whole life, captures their
// combined output in a bounded buffer and in a per-job log file, and lets
// the shell and monitor tools wait for, inspect and stop them.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "shell/output.h"
#include "shell/sandbox.h"

namespace pelkaris::shell {

inline constexpr size_t kJobHeadBytes = 262144;
inline constexpr size_t kJobTailBytes = 262144;
inline constexpr uint64_t kJobLogCap = 52428800;  // 50 MiB per job log
// How long output is still taken after a job's shell has ended.
inline constexpr std::chrono::milliseconds kDrainAfterExit{250};

// Writes to a file until its budget is spent, then drops bytes; always
// reports success, so output keeps flowing to the other destinations.
class LogCapWriter {
 public:
  LogCapWriter(int fd, uint64_t budget) : fd_(fd), budget_(budget) {}
  size_t Write(std::string_view data);
  uint64_t remaining() const { return budget_; }

 private:
  int fd_;
  uint64_t budget_;
};

struct JobSnapshot {
  bool running = false;
  int exit_code = 0;  // 0 while running
  std::string output;
  std::chrono::milliseconds elapsed{0};
  // What the restore point undid once the job ended (RestoreReport::Note).
  std::string undone;
};

class ShellJob {
 public:
  const std::string& id() const { return id_; }
  const std::string& command() const { return command_; }
  const std::string& folder() const { return folder_; }
  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_path_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  JobSnapshot Snapshot() const;
  // Whether the job has ended, waiting up to d for it (d <= 0: no wait).
  bool Wait(std::chrono::milliseconds d) const;
  // Like Wait, but also returns early when ctx ends.
  bool WaitOrDone(const base::Context& ctx, std::chrono::milliseconds d) const;
  bool Ended() const { return Wait(std::chrono::milliseconds(0)); }
  // Kills the job's whole process group; false when it had ended.
  bool BeginStop();
  // BeginStop, then waits for the job to end; a second kill follows after
  // 2 seconds.
  void Stop();
  std::string FormatStatus(std::string_view note) const;
  std::pair<std::string, uint64_t> OutputSince(int64_t offset) const { return output_.Since(offset); }
  uint64_t OutputSize() const { return output_.Size(); }
  // Why waiting for the process failed (empty normally).
  std::string WaitError() const;

  ShellJob(std::string id, std::string command, std::string folder);

 private:
  friend class ShellJobManager;
  void Run(std::unique_ptr<platform::Process> proc, int log_fd, FileRestorePoint guard);
  void MarkEnded(int exit_code, std::string wait_error);

  std::string id_, command_, folder_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::string log_path_;

  mutable std::mutex mu_;
  OutputBuffer output_{kJobHeadBytes, kJobTailBytes};
  bool ended_ = false;
  int exit_code_ = 0;
  std::string wait_error_;
  std::string undone_;
  bool stop_requested_ = false;

  // The end signal: set once the job has ended and its files are restored.
  mutable std::mutex end_mu_;
  mutable std::condition_variable end_cv_;
  bool end_signal_ = false;
};

class ShellJobManager {
 public:
  // log_dir blank: the default job-log folder under the program home.
  explicit ShellJobManager(std::string log_dir = {});
  // Ends every job still running.
  ~ShellJobManager();
  ShellJobManager(const ShellJobManager&) = delete;
  ShellJobManager& operator=(const ShellJobManager&) = delete;

  base::Result<std::shared_ptr<ShellJob>> StartIn(const BackendPtr& backend, const std::string& folder,
                                                  const std::string& command, const std::vector<std::string>& env);
  base::Result<std::shared_ptr<ShellJob>> Start(const std::string& folder, const std::string& command,
                                                const std::vector<std::string>& env) {
    return StartIn(Host(), folder, command, env);
  }
  std::shared_ptr<ShellJob> Get(std::string_view id) const;
  // Every job, in start order (for the background-task panel).
  std::vector<std::shared_ptr<ShellJob>> List() const;
  // The folder logs go to; empty when none can be used.
  std::string JobLogDir() const;

 private:
  mutable std::mutex mu_;
  std::atomic<uint64_t> counter_{0};
  std::map<uint64_t, std::shared_ptr<ShellJob>> jobs_;
  std::vector<std::thread> waiters_;
  std::string log_dir_;
};

// Job logs are removed when their manager closes, unless
// PELKARIS_KEEP_JOB_LOGS is set (not "0"). At start-up the logs that runs
// ended without closing left behind are swept: those of runs no longer
// alive older than kJobLogMaxAge, then the oldest until the folder holds
// at most kJobLogMaxTotal bytes. Only names OpenJobLog makes are touched.
inline constexpr std::chrono::seconds kJobLogMaxAge{3 * 24 * 3600};
inline constexpr uint64_t kJobLogMaxTotal = 512ull << 20;
bool KeepJobLogs();
void SweepJobLogs(const std::string& dir, std::chrono::seconds max_age, uint64_t max_total);

// Default job-log folder: the jobs folder of the program home
// ($PELKARIS_HOME or ~/.pelkaris); empty when no home can be found.
std::string DefaultJobLogDir();

// Creates a new private log file (0600) named from the time, this process
// and the job id, never reusing an existing file. Empty path and -1 when no
// log can be written.
std::pair<std::string, int> OpenJobLog(const std::string& dir, std::string_view job_id);

// Commands the shell tool sends to the background on its own: servers,
// watchers and the like.
bool IsLongRunningCommand(std::string_view command);

}  // namespace pelkaris::shell
