#pragma once
// Background subagent tasks in the chat: the registry's event stream, the
// one approval queue the chat's own turn and its tasks share, the cards of
// finished tasks, completion notes that become a turn when the chat is
// idle, ctrl+b, the "/tasks" panel and the summary of running tasks under
// the input. The pieces are views/task_panel.h; this file holds the chat's
// share of their state and carries out what they return.
//
// The registry is the session's (CommandContext::subagents). Without one
// every operation here is a no-op: nothing is attached, ctrl+b and "/tasks"
// are not handled, nothing is drawn.
//
// Approvals: every "permission" request waits in one first-in-first-out
// queue. A card opens for the head once no approval is pending and no
// overlay that must not be interrupted is open (a dialog, a menu, the
// session picker, the plan-exit choice, the task panel); keys meant for
// such an overlay then never answer a card that appeared under them. The
// requests of the chat's own turn are remembered as such: stopping the
// turn refuses them, and the end of the turn drops those nobody waits on
// any more, while the requests of background tasks stay until answered.
//
// Hooks on the loop (all on the program loop's thread):
//   Init:              StartTaskEvents(m)
//   UpdateCore:        if (auto c = TaskMessage(m, msg)) return *c;
//   after each update: ShowQueuedApproval(m)
//   a turn's request:  QueueApproval(m, ev, true)      (approvals.cpp)
//   StopTurn:          RefuseTurnApprovals(m)
//   FinishTurn:        EndTurnApprovals(m); TaskNotesTurn(m) once idle
//   ctrl+b:            BackgroundTasksKey(m)
//   "/tasks":          OpenTasksPanel(m)
//   keys (panel):      TaskPanelKey(m, key)
//   view:              TaskPanelView(m) / TaskSummaryView(m)
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/events.h"
#include "base/context.h"
#include "chat/model.h"
#include "tui/keys.h"
#include "tui/program.h"
#include "views/task_panel.h"

namespace pelkaris::chat {

// The chat's state of the background tasks (ChatModel::tasks).
struct ChatTasks {
  ChatTasks() = default;
  ChatTasks(const ChatTasks&) = delete;
  ChatTasks& operator=(const ChatTasks&) = delete;
  // Ends the worker waiting on the event stream.
  ~ChatTasks() { life.Cancel(); }

  base::Context life = base::Context::Background().WithCancel();
  std::shared_ptr<views::TaskEventChannel> events;  // null until attached
  views::ApprovalQueue approvals;
  // Reply channels of requests that came with the chat's own turn (its
  // foreground subagents' included), queued or on the card.
  std::vector<std::shared_ptr<agent::ApprovalReplyChannel>> turn_requests;
  std::string card_task;  // task id of the request on the card ("" for the chat's own agent)
  views::TaskPanelState panel;
  // Rendered transcript lines, reused by the view while scrolling.
  std::shared_ptr<views::TaskTranscriptCache> transcript = std::make_shared<views::TaskTranscriptCache>();
  WallTime last_done_at{};
};

// The chat's task state (made on first use).
ChatTasks& Tasks(ChatModel& m);
// The session's registry; null without one.
teams::SubagentRegistry* TaskRegistry(const ChatModel& m);

// Attaches to the registry and waits for its first event; empty without one.
tui::Cmd StartTaskEvents(ChatModel& m);
// The messages of this file (task events, the panel's tick, a hook's end);
// nothing for any other message.
std::optional<tui::Cmd> TaskMessage(ChatModel& m, const tui::Msg& msg);

// Queues a "permission" request; `from_turn` marks one of the chat's own turn.
void QueueApproval(ChatModel& m, const agent::AgentEvent& ev, bool from_turn);
// Opens the card for the head of the queue when the card is free.
void ShowQueuedApproval(ChatModel& m);
// Refuses the queued requests of the chat's own turn (the turn is stopped).
void RefuseTurnApprovals(ChatModel& m);
// At the end of a turn: its requests nobody waits on any more go (queued or
// on the card); those of tasks that still run stay. True when the card was closed.
bool EndTurnApprovals(ChatModel& m);
// Whether the card shows a request of the chat's own turn.
bool CardIsTurns(const ChatModel& m);

// The completion notes of finished tasks as a new turn, when the chat is
// idle with nothing queued; empty otherwise.
tui::Cmd TaskNotesTurn(ChatModel& m);

// ctrl+b: sends the running foreground tasks to the background and says so.
// False when nothing was released (idle, no registry, no such task).
bool BackgroundTasksKey(ChatModel& m);

// Opens the panel and starts its tick; nothing (the panel stays closed)
// without a registry.
std::optional<tui::Cmd> OpenTasksPanel(ChatModel& m);
tui::Cmd TaskPanelKey(ChatModel& m, const tui::KeyMsg& key);
// The whole live area while the panel is open.
std::string TaskPanelView(const ChatModel& m);
// Rows of running background tasks for under the input; "" for none.
std::string TaskSummaryView(const ChatModel& m);
// How many approval requests wait: behind the card, or while an overlay
// holds them back (then with how to get to them); "" for none.
std::string ApprovalQueueNote(const ChatModel& m);

}  // namespace pelkaris::chat
