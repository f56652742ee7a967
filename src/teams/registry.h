#pragma once
// The task registry of one session's subagents: every subagent, team member
// and subtask started from that session, parent and children alike (a child
// runtime shares its parent's registry). It holds each task's live record
// (status, counters, transcript copy, result), the completion notes that
// background tasks leave for the session that started them, and a bounded
// event queue for whoever watches the tasks (the chat's task panel).
//
// Threading: background runs, the parent's turn and the front end all call
// in at once. Every field of every record is read and written under the one
// registry mutex; readers get copies (SubagentTask snapshots, transcripts).
// Cancel functions run after the mutex is released. The event queue needs
// no mutex and never blocks a writer: a full queue drops the event.
//
// Life of a record: Register (status "running") -> the run folds its events
// in with RecordEvent -> Finish, exactly once per run, which closes `done`.
// A resume may claim a finished record again (Claim) for one more run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "conversation/message.h"
#include "conversation/session.h"

namespace pelkaris::teams {

namespace status {
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kError = "error";
}  // namespace status

inline constexpr std::string_view kSubtaskAgent = "subtask";
inline constexpr size_t kMaxBackgroundTasks = 8;
inline constexpr size_t kEventQueueCapacity = 256;

// A one-shot signal: closed once, waited on by any number of threads.
class Signal {
 public:
  void Close();
  bool Closed() const;
  // False when the context ended first.
  bool Wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// Why a waiting foreground launch wakes up.
enum class Wake { kDone, kDetached };
using WakeChannel = base::Channel<Wake>;

// The live record of one task. Shared between the registry and the run
// that fills it; its fields are guarded by the registry's mutex.
struct SubagentRecord {
  std::string ID;
  std::string AgentName;
  std::string Description;
  std::string Model;
  std::string Status{status::kRunning};
  std::string Result;
  std::string ErrorText;
  bool Background = false;
  bool Subtask = false;
  bool ReadOnly = false;  // the flag the child's tool set was built with
  std::string TeamID;
  std::string MemberName;
  std::chrono::system_clock::time_point StartedAt{};
  std::chrono::system_clock::time_point FinishedAt{};
  std::shared_ptr<conversation::Session> Session;
  std::string Owner;  // id of the parent's session; notes are filed under it
  int64_t ToolCalls = 0;
  int64_t Tokens = 0;
  std::string Activity;
  std::string CurrentTool;
  std::string CurrentDetail;
  std::vector<conversation::Message> Transcript;
  bool Stopped = false;
  std::function<void()> Cancel;  // cancels the current run's context
  std::shared_ptr<Signal> Done = std::make_shared<Signal>();
  // Foreground launches only: wakes the launch that waits for this task
  // (on the end of the run, or when the user sends it to the background).
  std::shared_ptr<WakeChannel> Waiter;
  bool Detached = false;  // the foreground waiter was released by Background()

  // Description, else member name, else "subtask" for a subtask, else agent name.
  std::string Title() const;
  // Member name, else "subtask" for a subtask, else agent name.
  std::string Who() const;
};
using RecordPtr = std::shared_ptr<SubagentRecord>;

// A copy of a record for readers.
struct SubagentTask {
  std::string ID;
  std::string AgentName;
  std::string MemberName;
  std::string TeamID;
  std::string Description;
  std::string Model;
  std::string Status;
  std::string Activity;
  std::string CurrentTool;
  std::string CurrentDetail;
  std::string Result;
  std::string ErrorText;
  bool Background = false;
  bool Subtask = false;
  int64_t ToolCalls = 0;
  int64_t Tokens = 0;
  std::chrono::system_clock::time_point StartedAt{};
  std::chrono::system_clock::time_point FinishedAt{};

  bool Running() const { return Status == status::kRunning; }
  std::chrono::system_clock::duration Elapsed() const;
  std::string Label() const { return Description.empty() ? AgentName : Description; }
  // "3 tool calls · 2k tokens · 1m 4s".
  std::string Stats() const;
};

class SubagentRegistry {
 public:
  SubagentRegistry() : events_(std::make_shared<base::Channel<agent::AgentEvent>>(kEventQueueCapacity)) {}

  // The viewer's end of the event queue; marks the registry attached.
  std::shared_ptr<base::Channel<agent::AgentEvent>> Attach();
  bool Attached() const;
  // Never blocks: a full queue drops the event.
  void Publish(agent::AgentEvent ev);
  // Publish, waiting for room until the context ends (permission requests
  // must not be dropped). False when it could not be queued.
  bool PublishWait(agent::AgentEvent ev, const base::Context& ctx);

  // Stores the record under its id. A background record is refused while
  // eight background tasks run; nothing is stored then.
  base::Status Register(RecordPtr record);
  std::optional<SubagentTask> Get(std::string_view id) const;
  // Running tasks first; newer before older within each group.
  std::vector<SubagentTask> List() const;
  std::vector<RecordPtr> RecordsByStart() const;
  // By exact id, else by agent or member name ignoring case. No match is
  // no record and no error; several matches are an error listing them.
  base::Result<RecordPtr> Resolve(std::string_view reference) const;
  std::vector<conversation::Message> Transcript(std::string_view id) const;
  // Background tasks that are running.
  size_t RunningCount() const;

  base::Status Stop(std::string_view id);
  int StopAll();
  void Dismiss(std::string_view id);
  // Sends every running foreground task that can go to the background there.
  int Background();

  // Folds one event of the task's run into its record; true for the events
  // that change what a viewer shows (tool start and end, a finished answer).
  bool RecordEvent(const RecordPtr& record, const agent::AgentEvent& ev);
  // Ends the current run of a record: status, result, transcript, `done`,
  // and for a background task outside a team a completion note.
  std::optional<SubagentTask> Finish(std::string_view id, std::string_view result, const base::Status& error);

  // Makes a finished record "running" again for one more run (a resume).
  // False while it is still running: two runs never share a session.
  bool Claim(const RecordPtr& record, std::function<void()> cancel);
  // Reads a record's fields under the mutex.
  template <class F>
  auto With(const RecordPtr& record, F&& f) const {
    std::lock_guard lk(mu_);
    return f(*record);
  }

  // Notes are filed under the nearest owner still running: a background
  // task whose parent has finished leaves its note (and the parent's own
  // unread ones) for the parent's parent, in the end the top-level session.
  std::vector<std::string> TakeNotes(std::string_view owner);
  bool HasNotes(std::string_view owner) const;

  // Who waits for whom: a foreground launch or a resume waits for its
  // target. caller is the waiting agent's record id ("" for the top-level
  // agent). A wait that would close a circle (the target waits, however
  // indirectly, on the caller) would never end: WouldWaitOnItself tells.
  void MarkWaiting(const std::string& caller, const std::string& target);
  void ClearWaiting(const std::string& caller);
  bool WouldWaitOnItself(const std::string& caller, const std::string& target) const;
  // Returns when no background task runs and none is held, or the context
  // ends (polls every 100 ms).
  void Wait(const base::Context& ctx) const;
  // A task that has just finished but still has work to take up (a member
  // serving the messages queued for it) is held, so Wait does not end
  // between the finish and the next turn.
  void Hold() { ++holds_; }
  void Release() { --holds_; }

 private:
  std::atomic<int> holds_{0};
  SubagentTask SnapshotLocked(const SubagentRecord& r) const;

  // The nearest owner of notes that still runs (see TakeNotes).
  std::string LiveOwnerLocked(std::string owner) const;

  mutable std::mutex mu_;
  std::map<std::string, RecordPtr, std::less<>> tasks_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::map<std::string, std::string> waiting_;  // caller -> target
  std::shared_ptr<base::Channel<agent::AgentEvent>> events_;
  bool attached_ = false;
};

// n decisions "deny" for "once".
std::vector<agent::ApprovalAnswer> DenyAllDecisions(size_t n);
std::string FormatTokenCount(int64_t n);
std::string FormatElapsed(std::chrono::system_clock::duration d);
std::string StatusVerb(std::string_view status);
// The tool name and the summary, the summary cut below 80 bytes on a
// character boundary.
std::string ToolActivityText(const agent::AgentEvent& ev);
// The note a finished background task leaves for its parent's
// conversation (a team member's is posted to the lead): its status and its
// last text.
std::string CompletionNote(const SubagentTask& task);

// 16 random bytes from the system as 8-4-4-4-12 lowercase hex digits.
std::string NewSubagentID();

}  // namespace pelkaris::teams
