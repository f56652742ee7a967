#pragma once
// What a headless run writes: the final result object (--json), the NDJSON
// event stream ending with a "final" event (--events jsonl), the error
// codes inside the result and the process exit codes. Standard output
// carries only these JSON lines; diagnostics go to standard error.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "conversation/session.h"
#include "headless/run_options.h"

namespace pelkaris::headless {

// Exit codes of `run`.
inline constexpr int kExitOK = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailed = 3;
inline constexpr int kExitNotFound = 4;
inline constexpr int kExitCancelled = 5;

// Error codes inside the result.
inline constexpr std::string_view kCodeFailed = "failed";
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeSpendingLimit = "spending_limit";
inline constexpr std::string_view kCodeCancelled = "cancelled";
inline constexpr std::string_view kCodeUsage = "usage";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCancelledMessage = "run cancelled";

// Tool events leave out argument objects and result texts above this size.
inline constexpr size_t kToolEventCap = 8192;

// The event type of streamed assistant text.
inline constexpr std::string_view kTextEventType = "text";

struct ToolTraceEntry {
  std::string tool;
  std::string server;
  std::string name;
  std::string detail;
  bool ok = false;
};

struct RunUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cached_tokens = 0;
  // Present only while every request so far was priced (a priced 0 too).
  std::optional<double> cost_usd;
  int64_t unpriced_requests = 0;
  // Calls the endpoint reported no usage for (priced by estimate, if at all).
  int64_t unmeasured_requests = 0;
};

struct ResultError {
  std::string code;
  std::string message;
};

struct RunResult {
  std::string session_id;
  std::string external_id;
  std::string assistant_text;
  std::optional<std::vector<ToolTraceEntry>> tool_trace;  // null until a call finishes
  RunUsage usage;
  std::optional<ResultError> error;

  base::Json ToJson() const;
  // The JSON line of --json (without the line feed).
  std::string MarshalJSONStdout() const;
};

// Trims blanks, tabs, CR and LF from the message; nullopt when code and
// message are both empty.
std::optional<ResultError> NewResultError(std::string_view code, std::string_view message);

// Compact JSON with <, >, & and U+2028/U+2029 written as \u escapes, so a
// line can be embedded in HTML or script text unchanged.
std::string DumpHtmlSafe(const base::Json& j);

// A failure of a run with its exit code and the result known so far.
struct RunError {
  int exit_code = kExitFailed;
  base::Error cause;
  RunResult partial;
  std::string Text() const { return cause.message().empty() ? "headless run failed" : cause.message(); }
};

// The outcome of the turn: a result, and the failure when there was one.
struct TurnOutcome {
  RunResult result;
  std::optional<RunError> error;
};

// Writes one JSON object per line under a lock. Without a stream every
// line is accepted and dropped.
class EventEmitter {
 public:
  // `broken` runs once when a line cannot be written (the reader is gone).
  explicit EventEmitter(int fd = -1, std::function<void()> broken = {}) : fd_(fd), broken_(std::move(broken)) {}
  base::Status Emit(const base::Json& value);
  bool active() const { return fd_ >= 0; }

 private:
  int fd_;
  std::function<void()> broken_;
  bool failed_ = false;
  std::mutex mu_;
};

// The exit code of an error: a RunError's own code (2, 4 and 5 kept as
// they are; others become 5 when the run was cancelled), else 3 or 5.
int ExitCodeFor(const base::Context& ctx, const RunError* err);
bool IsCancelled(const base::Context& ctx, const base::Error* err);

// Turns the agent's events into tool traces, usage totals, the final
// answer and, in events mode, output lines. Requests that need a user are
// answered at once: approvals are denied once, questions get "".
class RunEventHandler {
 public:
  RunEventHandler(EventEmitter* emitter, RunResult* result) : emitter_(emitter), result_(result) {}
  void Handle(agent::AgentEvent ev);

 private:
  void Emit(const base::Json& j);
  // The start event of a call: when it starts running, or when it waits
  // for a permission nobody here can give.
  void EmitToolStart(const std::string& call_id, const std::string& name, const std::string& arguments);
  EventEmitter* emitter_;
  RunResult* result_;
  std::mutex mu_;
  std::map<std::string, std::string> args_;  // call id -> argument text
};

// The tool event's "server", "tool" and "args" from a call's arguments.
struct ToolEventFields {
  std::string server;
  std::string tool;
  std::optional<base::Json> args;
};
ToolEventFields DeriveToolEventFields(std::string_view tool_name, std::string_view arguments);

// The whole result text the turn recorded for a tool call (the tool_end
// event carries a shortened one); "" when the session has none.
std::string RecordedToolResult(const conversation::Session& session, std::string_view call_id);
// The event with its shortened result replaced by the recorded one (refused
// calls keep their "denied" marker).
void WithRecordedResult(const conversation::Session& session, agent::AgentEvent& ev);

// Answers a question or a password prompt at once with nothing: nobody
// here can type one.
void AnswerWithNothing(const agent::AgentEvent& ev);

// The run driver: in events mode the first line is the running status;
// `turn` runs the turn; then the exit code is chosen, the diagnostics line
// written, and the result printed (--json) or emitted as "final".
using TurnFunction = std::function<TurnOutcome(const base::Context&, EventEmitter*)>;
int ExecuteRun(const base::Context& ctx, std::string_view name, const RunOptions& opts, int out_fd, int err_fd,
               const TurnFunction& turn);

}  // namespace pelkaris::headless
