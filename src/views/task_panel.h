#pragma once
// Background subagent tasks in the chat: the registry's event stream (one
// receive outstanding at a time), the first-in-first-out queue of approval
// requests that the chat's own agent and its background tasks share, the
// card filed when a task finishes, completion notes turned into a user
// turn, ctrl+b, the full-screen "/tasks" panel (a list and a per-task
// transcript) and the short summary of running tasks above the footer.
//
// Everything here is a function of the values it is handed (the registry,
// a TaskPanelState, sizes); the chat keeps those values, calls these from
// its update loop and view, and carries out the returned actions. A null
// registry means the chat runs without subagents: every operation is then
// a no-op (not handled, nothing drawn).
//
// Texts from a task (names, descriptions, activity, results, transcripts)
// are outside text and are sanitised before they are drawn.
//
// Usage on the chat's loop:
//   start-up:       events = AttachTask(registry); cmd = WaitTaskEvent(events, life_ctx)
//   TaskEventMsg:   out = HandleTaskEvent(registry, queue, msg.event, owner, busy, queued);
//                   re-arm WaitTaskEvent; append out.card; run out.notes_prompt as a turn;
//                   ApprovalNotificationHook(hooks, session id, out.hook_message)
//   every update:   if (auto shown = ShowNextApproval(queue, pending, modal, cols, rows)) open its card
//   ctrl+b:         if (auto notice = BackgroundTaskKey(registry, busy)) AppendSystemNotice(*notice)
//   "/tasks":       if (OpenTaskPanel(registry, state)) overlay = task panel; return TaskPanelTick()
//   keys (panel):   TaskPanelKeys(registry, state, key, rows) -> close / prefill the input
//   view (panel):   RenderTaskPanel(registry, state, cols, rows, cache)
//   view (chat):    RenderTaskSummary(registry, inner width, last_done_at, now) above the footer
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "base/channel.h"
#include "base/context.h"
#include "conversation/message.h"
#include "teams/registry.h"
#include "tui/keys.h"
#include "tui/program.h"
#include "views/approval_card.h"
#include "views/transcript.h"

namespace pelkaris::permissions {
class HookRunner;
}

namespace pelkaris::views {

inline constexpr std::chrono::milliseconds kTaskPanelTick{1000};
inline constexpr size_t kTaskTranscriptMaxLines = 2000;
inline constexpr std::chrono::seconds kTaskDoneHintFor{30};
// The text "n" puts into the input box.
inline constexpr std::string_view kNewTaskPrefill = "Start a background task to ";

struct TaskPanelState {
  int selected = 0;
  std::string open_task;  // empty: the list view
  int scroll = 0;         // transcript: lines up from the bottom, never below 0
  std::string flash;
};

// ---- Event stream ------------------------------------------------------

using TaskEventChannel = base::Channel<agent::AgentEvent>;
// The registry's event channel (marking it attached); null without one.
std::shared_ptr<TaskEventChannel> AttachTask(teams::SubagentRegistry* registry);

struct TaskEventMsg {
  agent::AgentEvent event;
  bool closed = false;  // the channel closed or the context ended: do not re-arm
};
// Waits for one event; empty without a channel. `ctx` is the chat's life:
// ending it releases the waiting worker.
tui::Cmd WaitTaskEvent(std::shared_ptr<TaskEventChannel> events, base::Context ctx);

// ---- Approval queue ----------------------------------------------------

// The "permission" events waiting for the approval card, oldest first.
class ApprovalQueue {
 public:
  void Push(agent::AgentEvent ev) { queue_.push_back(std::move(ev)); }
  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  const std::deque<agent::AgentEvent>& items() const { return queue_; }
  // Removes and returns the head.
  std::optional<agent::AgentEvent> Pop();

 private:
  std::deque<agent::AgentEvent> queue_;
};

// The request now on the approval card.
struct ShownApproval {
  ApprovalCard card;
  std::shared_ptr<agent::ApprovalReplyChannel> reply;
  std::string agent;       // requesting task's title; empty for the chat's own agent
  bool from_task = false;  // the event carried a task identifier
  std::vector<agent::ApprovalRequest> requests;
};

// The head of the queue as a card, when the card is free: nothing while an
// approval is pending or a modal overlay is open. Tool calls of the head
// that carry a call id are recorded in `calls` (name and arguments).
std::optional<ShownApproval> ShowNextApproval(ApprovalQueue& queue, bool approval_pending, bool modal_open, int columns,
                                              int rows, std::map<std::string, ToolCallInfo>* calls = nullptr);

// ---- Events and notes --------------------------------------------------

struct TaskEventOutcome {
  bool approval_queued = false;
  std::optional<TranscriptEntry> card;      // a finished task's card
  std::string notification;                 // for the terminal notifier ("" for none)
  std::string hook_message;                 // for the Notification hook ("" for none)
  std::optional<std::string> notes_prompt;  // a user turn to start now
};

// One event of the stream: "permission" joins the queue, "subagent_done"
// files the card (when the registry still has the task) and checks the
// notes; other kinds do nothing.
TaskEventOutcome HandleTaskEvent(teams::SubagentRegistry* registry, ApprovalQueue& queue, const agent::AgentEvent& ev,
                                 std::string_view owner, bool busy, bool has_queued_messages);

// The Notification hooks' type for an approval a background task waits on
// (`hook_message`); the chat runs the hooks.
inline constexpr std::string_view kApprovalNotificationType = "permission_prompt";

// The completion notes filed for `owner`, joined as one prompt, when the
// chat is idle with nothing queued; they are taken from the registry.
std::optional<std::string> TaskNotesPrompt(teams::SubagentRegistry* registry, std::string_view owner, bool busy,
                                           bool has_queued_messages);

// ctrl+b while busy: sends the running foreground tasks to the background;
// the notice to show, or nullopt when nothing was released.
std::optional<std::string> BackgroundTaskKey(teams::SubagentRegistry* registry, bool busy);

// ---- Cards and small texts ---------------------------------------------

std::string TaskStatusGlyph(std::string_view status);
ToolCard FinishedTaskCard(const teams::SubagentTask& task);
ToolCallInfo TaskCardArgs(const teams::SubagentTask& task);
TranscriptEntry FinishedTaskEntry(const teams::SubagentTask& task);
// The running tool's title and detail, else the last text.
std::string TaskActivity(const teams::SubagentTask& task);

// ---- The panel ---------------------------------------------------------

// Resets the state; false (panel not opened) without a registry.
bool OpenTaskPanel(teams::SubagentRegistry* registry, TaskPanelState& state);
struct TaskPanelTickMsg {};
tui::Cmd TaskPanelTick();

// The open task, else the listed task at the selected row.
std::optional<teams::SubagentTask> SelectedTask(teams::SubagentRegistry* registry, const TaskPanelState& state);

struct TaskPanelAction {
  enum class Kind { kNone, kClose, kPrefill };
  Kind kind = Kind::kNone;
  std::string text;  // kPrefill: put into the input, cursor at the end
};
TaskPanelAction TaskPanelKeys(teams::SubagentRegistry* registry, TaskPanelState& state, const tui::KeyMsg& key,
                              int rows);

// The rendered lines of one task's transcript at one width, kept so that
// scrolling repaints only the window (the chat keeps one cache).
struct TaskTranscriptCache {
  std::string task;
  int width = 0;
  size_t messages = 0;
  size_t last_size = 0;  // bytes of the last message, so a growing reply re-renders
  std::vector<std::string> lines;
};

// Index of the first message a subtask's view shows: the last user message
// starting with the subtask marker (0 when none).
size_t TaskPromptStart(const std::vector<conversation::Message>& messages);
// Messages from `from` on as transcript entries, rebuilt the way a resumed
// session shows them (views/replay.h): prompts, answers, finished call cards.
std::vector<TranscriptEntry> TaskTranscriptEntries(const std::vector<conversation::Message>& messages, size_t from);

std::string RenderTaskPanel(teams::SubagentRegistry* registry, const TaskPanelState& state, int columns, int rows,
                            TaskTranscriptCache* cache = nullptr);
std::string RenderTaskTranscript(teams::SubagentRegistry* registry, const TaskPanelState& state, int inner_width,
                                 int rows, TaskTranscriptCache* cache = nullptr);
std::string RenderTaskSummary(teams::SubagentRegistry* registry, int inner_width,
                              std::chrono::system_clock::time_point last_done_at,
                              std::chrono::system_clock::time_point now);

// How the subtask's first prompt begins, and what follows the task's own
// text in it: the view shows only the task. They must match the prompt the
// subtask launcher (teams) writes.
inline constexpr std::string_view kSubtaskMarker = "Subtask, forked from the conversation so far:";
inline constexpr std::string_view kSubtaskSeparator = "\n\nWork on this subtask only";

}  // namespace pelkaris::views
