#pragma once
// The monitor tool: starts a command as a background job (or attaches to a
// shell job) and waits until a pattern appears in its new output, the output
// settles, the job ends or a time-out passes. A persistent monitor keeps its
// read position between calls, so each check returns only new output.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/jobs.h"
#include "shell/sandbox.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris::shell {

inline constexpr std::string_view kMonitorToolName = "monitor";
inline constexpr std::chrono::milliseconds kMonitorDefaultWait{300000};
inline constexpr std::chrono::milliseconds kMonitorMaxWait{3600000};
inline constexpr size_t kMonitorTextLimit = 100000;

struct MonitorRecord {
  std::string id;  // "mon-N"
  std::string description;
  std::string job_id;
  std::string pattern;
  int64_t offset = 0;
  std::chrono::system_clock::time_point created;
  bool active = true;
};

class MonitorTable {
 public:
  // Numbers the record ("mon-1", "mon-2", ...) and stores it; returns the id.
  std::string Add(MonitorRecord rec);
  std::optional<MonitorRecord> Get(std::string_view id) const;
  void SetOffset(std::string_view id, int64_t offset);
  void Remove(std::string_view id);

 private:
  mutable std::mutex mu_;
  int counter_ = 0;
  std::map<std::string, MonitorRecord, std::less<>> records_;
};

struct WaitOutcome {
  std::string text;
  uint64_t total = 0;
  bool matched = false;
  bool exited = false;
  bool timed_out = false;
  int exit_code = 0;
};

// Waits on job output after offset: for a match of pattern (case-insensitive
// regular expression, or literal text when it does not compile), or without
// a pattern for output that stops growing for 200 ms; also returns when the
// job ends, the time-out passes or ctx ends.
WaitOutcome WaitForOutput(const base::Context& ctx, const ShellJob& job, int64_t offset, const std::string& pattern,
                          std::chrono::milliseconds timeout);

struct MonitorToolOptions {
  std::shared_ptr<ShellJobManager> jobs;  // the shell tool's manager
  // Back-end for started commands, chosen like the shell tool's (null: host).
  BackendPtr backend;
  std::shared_ptr<tools::WorkspaceContext> workspace;
  std::string root;
};

class MonitorTool : public tools::Tool {
 public:
  explicit MonitorTool(MonitorToolOptions opts);
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return std::string(kMonitorToolName); }
  base::Json Parameters() const override;

 private:
  tools::ToolResult Action(const base::Context& ctx, const std::string& id, const std::string& action,
                           const std::string& pattern, std::chrono::milliseconds timeout);
  std::shared_ptr<ShellJobManager> Jobs();

  MonitorToolOptions opts_;
  std::mutex mu_;
  MonitorTable table_;
};

}  // namespace pelkaris::shell
