/*
 * Keeps the records of subagent runs in one map and guards them with one mutex. Register files a
 * record, RecordEvent updates it while it runs, and Finish settles its status, wakes whoever waits
 * and, for a background run outside a team, queues a note that TakeNotes hands to the owning
 * session. Stop and StopAll only mark a record and call its cancel function; the status changes
 * when Finish is called. Claim turns an ended record back into a running one. Methods whose names
 * end in Locked expect the mutex to be held.
 */
#include "teams/registry.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::teams {

namespace {

constexpr std::string_view kCountNoun = "tool call";
constexpr size_t kActivitySummaryMax = 80;

}  // namespace

// ---- Signal ----

void Signal::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool Signal::Wait(const base::Context& ctx) const {
  // The callback takes the mutex so that a cancellation cannot slip in between the waiter's check
  // and its sleep and go unheard. It is registered before this thread locks, since a callback run
  // on the spot would otherwise block.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || ctx.Done(); });
  return closed_;
}

// ---- Records ----

std::string SubagentRecord::Title() const {
  if (!Description.empty()) return Description;
  if (!MemberName.empty()) return MemberName;
  if (Subtask) return std::string(kSubtaskAgent);
  return AgentName;
}

std::string SubagentRecord::Who() const {
  if (!MemberName.empty()) return MemberName;
  if (Subtask) return std::string(kSubtaskAgent);
  return AgentName;
}

std::chrono::system_clock::duration SubagentTask::Elapsed() const {
  auto end = FinishedAt == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : FinishedAt;
  return end - StartedAt;
}

// Three calls, 1,500 tokens and 65 seconds give "3 tool calls · 2k tokens · 1m 5s"; with no tokens
// counted the middle part is left out.
std::string SubagentTask::Stats() const {
  std::vector<std::string> parts;
  parts.push_back(ToolCalls == 1 ? "1 " + std::string(kCountNoun) : fmt::format("{} {}s", ToolCalls, kCountNoun));
  if (Tokens > 0) parts.push_back(FormatTokenCount(Tokens) + " tokens");
  parts.push_back(FormatElapsed(Elapsed()));
  return base::Join(parts, " · ");
}

// ---- Helpers ----

std::vector<agent::ApprovalAnswer> DenyAllDecisions(size_t n) {
  return std::vector<agent::ApprovalAnswer>(n, {std::string(agent::kDeny), std::string(agent::kScopeOnce)});
}

std::string FormatTokenCount(int64_t n) {
  if (n >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n >= 1'000) return fmt::format("{}k", (n + 500) / 1000);
  return std::to_string(n);
}

std::string FormatElapsed(std::chrono::system_clock::duration d) {
  double secs = std::chrono::duration<double>(d).count();
  // Rounded before it is split, so 59.6 seconds read "1m 0s" and not "60s". Elapsed uses the wall
  // clock, which can be set back; a negative span becomes 0.
  int64_t s = static_cast<int64_t>(std::llround(std::max(0.0, secs)));
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m {}s", s / 60, s % 60);
}

std::string StatusVerb(std::string_view st) {
  if (st == status::kError) return "failed";
  if (st == status::kStopped) return "was stopped";
  return "finished";
}

std::string ToolActivityText(const agent::AgentEvent& ev) {
  std::string summary(base::TrimSpace(ev.Summary));
  if (summary.empty()) return ev.ToolName;
  if (summary.size() > kActivitySummaryMax)
    summary = std::string(base::utf8::CutAt(summary, kActivitySummaryMax - 1)) + "…";
  return ev.ToolName + " " + summary;
}

std::string CompletionNote(const SubagentTask& t) {
  std::string kind = t.Subtask             ? std::string("Subtask")
                     : !t.MemberName.empty() ? "Team member " + t.MemberName
                                             : "Subagent " + t.AgentName;
  std::string text = fmt::format("{} \"{}\" (id {}) {} ({}).\n", kind, t.Label(), t.ID, StatusVerb(t.Status), t.Stats());
  if (!t.Result.empty()) text += "Its report:\n" + t.Result + "\n";
  if (!t.ErrorText.empty()) text += "Error: " + t.ErrorText + "\n";
  text += "Use this report in your answer; resume the task by its id with the task tool if more work is needed.";
  return conversation::WrapNote(text);
}

std::string NewSubagentID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  // Without all 16 random bytes the id falls back to the clock's nanoseconds as a plain decimal
  // number, so callers cannot count on the dashed form.
  if (got < sizeof b) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  std::string hex;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// ---- Registry ----

std::shared_ptr<base::Channel<agent::AgentEvent>> SubagentRegistry::Attach() {
  std::lock_guard lk(mu_);
  attached_ = true;
  return events_;
}

bool SubagentRegistry::Attached() const {
  std::lock_guard lk(mu_);
  return attached_;
}

void SubagentRegistry::Publish(agent::AgentEvent ev) { (void)events_->TrySend(std::move(ev)); }

bool SubagentRegistry::PublishWait(agent::AgentEvent ev, const base::Context& ctx) {
  return events_->Send(std::move(ev), ctx);
}

// The caller holds mu_. A field added to both types must be copied here as well, or Get, List and
// Finish return its default. The messages are left out; Transcript fetches them.
SubagentTask SubagentRegistry::SnapshotLocked(const SubagentRecord& r) const {
  SubagentTask t;
  t.ID = r.ID;
  t.AgentName = r.AgentName;
  t.MemberName = r.MemberName;
  t.TeamID = r.TeamID;
  t.Description = r.Description;
  t.Model = r.Model;
  t.Status = r.Status;
  t.Activity = r.Activity;
  t.CurrentTool = r.CurrentTool;
  t.CurrentDetail = r.CurrentDetail;
  t.Result = r.Result;
  t.ErrorText = r.ErrorText;
  t.Background = r.Background;
  t.Subtask = r.Subtask;
  t.ToolCalls = r.ToolCalls;
  t.Tokens = r.Tokens;
  t.StartedAt = r.StartedAt;
  t.FinishedAt = r.FinishedAt;
  return t;
}

base::Status SubagentRegistry::Register(RecordPtr record) {
  std::lock_guard lk(mu_);
  if (record->Background) {
    size_t running = 0;
    for (const auto& [id, r] : tasks_)
      if (r->Background && r->Status == status::kRunning) ++running;
    // The new record is not in the map yet, so kMaxBackgroundTasks may run at once. Foreground
    // runs are not limited, but those moved over by Background count here.
    if (running >= kMaxBackgroundTasks)
      return base::Fail(fmt::format("{} background subagents are already running; wait for one to finish or stop one "
                                    "before starting another",
                                    running));
  }
  // std::move is only a cast, so the key is read before the assignment empties record. An entry
  // with the same id is replaced.
  tasks_[record->ID] = std::move(record);
  return {};
}

std::optional<SubagentTask> SubagentRegistry::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return SnapshotLocked(*it->second);
}

std::vector<SubagentTask> SubagentRegistry::List() const {
  std::vector<SubagentTask> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, r] : tasks_) out.push_back(SnapshotLocked(*r));
  }
  std::sort(out.begin(), out.end(), [](const SubagentTask& a, const SubagentTask& b) {
    if (a.Running() != b.Running()) return a.Running();
    if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
    return a.ID < b.ID;
  });
  return out;
}

std::vector<RecordPtr> SubagentRegistry::RecordsByStart() const {
  std::vector<RecordPtr> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, r] : tasks_) out.push_back(r);
    std::sort(out.begin(), out.end(), [](const RecordPtr& a, const RecordPtr& b) {
      return a->StartedAt != b->StartedAt ? a->StartedAt < b->StartedAt : a->ID < b->ID;
    });
  }
  return out;
}

// A name nobody bears is not an error but a null pointer, which the caller must test for; a blank
// or ambiguous reference is an error. An exact id wins over names, so a task can be reached even
// when several share its agent name.
base::Result<RecordPtr> SubagentRegistry::Resolve(std::string_view reference) const {
  std::string ref(base::TrimSpace(reference));
  if (ref.empty()) return base::Fail("no subagent named: give its id or its name");
  std::lock_guard lk(mu_);
  if (auto it = tasks_.find(ref); it != tasks_.end()) return it->second;
  std::vector<RecordPtr> hits;
  for (const auto& [id, r] : tasks_)
    if (base::EqualFold(r->AgentName, ref) || base::EqualFold(r->MemberName, ref)) hits.push_back(r);
  if (hits.empty()) return RecordPtr{};
  if (hits.size() == 1) return hits[0];
  std::vector<std::string> names;
  for (const auto& r : hits) names.push_back(r->ID + "(" + r->AgentName + ")");
  std::sort(names.begin(), names.end());
  return base::Fail(fmt::format("\"{}\" names several subagents: {}; give the id", ref, base::Join(names, ", ")));
}

std::vector<conversation::Message> SubagentRegistry::Transcript(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return {};
  return it->second->Transcript;
}

size_t SubagentRegistry::RunningCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, r] : tasks_)
    if (r->Background && r->Status == status::kRunning) ++n;
  return n;
}

base::Status SubagentRegistry::Stop(std::string_view id) {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return base::Fail(fmt::format("no subagent task with id \"{}\"", id), base::codes::kNotFound);
    SubagentRecord& r = *it->second;
    if (!r.Cancel || r.Status != status::kRunning) return base::Fail("the subagent task is not running");
    // Set here, not after unlocking, so Finish sees it.
    r.Stopped = true;
    // Copied out and called after unlocking, because a cancel that led back into the registry on
    // this thread would block on mu_. The status stays running until Finish.
    cancel = r.Cancel;
  }
  cancel();
  return {};
}

int SubagentRegistry::StopAll() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, r] : tasks_) {
      if (r->Status != status::kRunning || !r->Cancel) continue;
      r->Stopped = true;
      cancels.push_back(r->Cancel);
    }
  }
  for (auto& c : cancels) c();
  return static_cast<int>(cancels.size());
}

void SubagentRegistry::Dismiss(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it != tasks_.end() && it->second->Status != status::kRunning) tasks_.erase(it);
}

int SubagentRegistry::Background() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& [id, r] : tasks_) {
    // Only a foreground run with a waiter can be handed over. The flags are set before the
    // wake-up, and from then on Finish treats the run as a background one, which outside a team
    // means a note for its end.
    if (r->Status != status::kRunning || r->Background || !r->Waiter) continue;
    r->Background = true;
    r->Detached = true;
    (void)r->Waiter->TrySend(Wake::kDetached);
    ++n;
  }
  return n;
}

bool SubagentRegistry::RecordEvent(const RecordPtr& record, const agent::AgentEvent& ev) {
  std::lock_guard lk(mu_);
  SubagentRecord& r = *record;
  bool significant = false;
  if (ev.Kind == agent::kinds::kUsage) {
    r.Tokens += ev.TotalTokens > 0 ? ev.TotalTokens : ev.PromptTokens + ev.CompletionTokens;
  } else if (ev.Kind == agent::kinds::kToolStart) {
    ++r.ToolCalls;
    r.Activity = ToolActivityText(ev);
    r.CurrentTool = ev.ToolName;
    r.CurrentDetail = ev.Detail;
    significant = true;
  } else if (ev.Kind == agent::kinds::kToolEnd || ev.Kind == agent::kinds::kAssistantDone) {
    significant = true;
  }
  // The run's own thread is the only writer of its session, and this runs
  // on that thread. Messages are appended, so only the new tail is copied;
  // a compaction (the context replaced from its first message on) copies anew.
  if (significant && r.Session) {
    const auto& msgs = r.Session->Messages;
    // The size tests come first: they also ensure that msgs has a first element to compare. With 5
    // messages copied and 8 in the session, the last 3 are appended.
    const bool grows = !r.Transcript.empty() && r.Transcript.size() <= msgs.size() &&
                       r.Transcript.front().Role == msgs.front().Role &&
                       r.Transcript.front().Content == msgs.front().Content;
    if (grows) {
      r.Transcript.insert(r.Transcript.end(), msgs.begin() + static_cast<std::ptrdiff_t>(r.Transcript.size()),
                          msgs.end());
    } else {
      r.Transcript = msgs;
    }
  }
  return significant;
}

std::optional<SubagentTask> SubagentRegistry::Finish(std::string_view id, std::string_view result,
                                                     const base::Status& error) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  SubagentRecord& r = *it->second;
  r.Result = std::string(base::TrimSpace(result));
  r.FinishedAt = std::chrono::system_clock::now();
  r.Activity.clear();
  r.CurrentTool.clear();
  r.CurrentDetail.clear();
  r.ErrorText.clear();
  // A requested stop outranks the error that the cancellation may cause. A failure gives status
  // error only when there is no report; with one, the task is completed and ErrorText is kept
  // beside it.
  if (r.Stopped) {
    r.Status = std::string(status::kStopped);
  } else if (!error && r.Result.empty()) {
    r.Status = std::string(status::kError);
    r.ErrorText = error.error().message();
  } else {
    r.Status = std::string(status::kCompleted);
    if (!error) r.ErrorText = error.error().message();
  }
  if (r.Session) r.Transcript = r.Session->Messages;
  // Waiters woken here still block on mu_ when they ask the registry, so they see the settled
  // record.
  r.Done->Close();
  if (r.Waiter) (void)r.Waiter->TrySend(Wake::kDone);
  // Taken once the fields are final, since the note's text and elapsed time come from it.
  SubagentTask snap = SnapshotLocked(r);
  // A background end is heard by the nearest owner that still runs (a team
  // member's end reaches the lead as a message on the board instead).
  std::string owner = LiveOwnerLocked(r.Owner);
  if (r.Background && r.TeamID.empty()) notes_.emplace_back(owner, CompletionNote(snap));
  // What this task's own background children left for it and it never
  // read goes up with it.
  if (r.Session)
    for (auto& n : notes_)
      if (n.first == r.Session->ID) n.first = owner;
  return snap;
}

// Climbs from an ended owner to that owner's own owner. If a task started by the main session has
// ended when its child does, the child's note goes to the main session instead. A session that no
// record holds ends the climb, and 32 hops bound it should owners form a ring.
std::string SubagentRegistry::LiveOwnerLocked(std::string owner) const {
  for (int hop = 0; hop < 32; ++hop) {
    const SubagentRecord* holder = nullptr;
    for (const auto& [id, rec] : tasks_)
      if (rec->Session && rec->Session->ID == owner) holder = rec.get();
    if (!holder || holder->Status == status::kRunning) break;
    owner = holder->Owner;
  }
  return owner;
}

void SubagentRegistry::MarkWaiting(const std::string& caller, const std::string& target) {
  std::lock_guard lk(mu_);
  // One target per caller: a second call replaces the first. ClearWaiting must follow when the
  // wait ends, or WouldWaitOnItself may report a circle that is gone.
  waiting_[caller] = target;
}

void SubagentRegistry::ClearWaiting(const std::string& caller) {
  std::lock_guard lk(mu_);
  waiting_.erase(caller);
}

bool SubagentRegistry::WouldWaitOnItself(const std::string& caller, const std::string& target) const {
  std::lock_guard lk(mu_);
  std::string at = target;
  // With 1 waiting on 2 and 2 on 3, caller 3 asking for 1 goes 1, 2, 3 and finds itself. A chain
  // without repeats has at most waiting_.size() links, so running past that means a circle.
  for (size_t hop = 0; hop <= waiting_.size(); ++hop) {
    if (at == caller) return true;
    auto it = waiting_.find(at);
    if (it == waiting_.end()) return false;
    at = it->second;
  }
  return true;  // a circle that does not pass the caller: waiting is hopeless too
}

bool SubagentRegistry::Claim(const RecordPtr& record, std::function<void()> cancel) {
  std::lock_guard lk(mu_);
  SubagentRecord& r = *record;
  // Test and change share one lock, so of two callers resuming a task only one gets true.
  if (r.Status == status::kRunning) return false;
  r.Status = std::string(status::kRunning);
  r.Background = false;
  r.Stopped = false;
  // A closed Signal stays closed, so waiters on a reused one would return at once. ToolCalls and
  // Tokens are not reset and go on adding up over the runs.
  r.Done = std::make_shared<Signal>();
  r.Waiter.reset();
  r.FinishedAt = {};
  r.ErrorText.clear();
  r.Cancel = std::move(cancel);
  return true;
}

// Hands out each note once, in the order queued, and keeps other owners' notes in order too.
std::vector<std::string> SubagentRegistry::TakeNotes(std::string_view owner) {
  std::lock_guard lk(mu_);
  std::vector<std::string> taken;
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& n : notes_) {
    if (n.first == owner) {
      taken.push_back(std::move(n.second));
    } else {
      kept.push_back(std::move(n));
    }
  }
  notes_ = std::move(kept);
  return taken;
}

bool SubagentRegistry::HasNotes(std::string_view owner) const {
  std::lock_guard lk(mu_);
  return std::any_of(notes_.begin(), notes_.end(), [&](const auto& n) { return n.first == owner; });
}

void SubagentRegistry::Wait(const base::Context& ctx) const {
  // Polls rather than waiting on a signal; RunningCount locks only for its count, so Finish can
  // get in between. Foreground runs do not hold it up, and the caller is not told whether ctx
  // ended first.
  while (RunningCount() > 0 || holds_.load() > 0) {
    if (!ctx.SleepFor(std::chrono::milliseconds(100))) return;
  }
}

}  // namespace pelkaris::teams
