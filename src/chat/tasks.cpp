#include "chat/tasks.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "chat/approval_card.h"
#include "chat/background.h"
#include "chat/turn_api.h"
#include "conversation/message.h"
#include "permissions/hooks.h"
#include "tui/style.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::chat {

namespace k = agent::kinds;

namespace {

const ChatTasks* TasksOf(const ChatModel& m) { return m.tasks.get(); }

// The owner key of the completion notes: the session the tasks were started from.
std::string Owner(const ChatModel& m) {
  return m.launch.env && m.launch.env->session ? m.launch.env->session->ID : std::string();
}

// Overlays whose keys must not land on a card that opens under them; the
// queue waits until they close.
bool HoldsApprovals(FocusState f) {
  switch (f) {
    case FocusState::kApproval:
    case FocusState::kSecretEntry:
    case FocusState::kTextEntry:
    case FocusState::kDenyReason:
    case FocusState::kPlanExit:
    case FocusState::kSessionPicker:
    case FocusState::kTaskPanel:
    case FocusState::kMenu:
      return true;
    default:
      return false;
  }
}

bool IsTurnRequest(const ChatTasks& t, const std::shared_ptr<agent::ApprovalReplyChannel>& reply) {
  return reply && std::find(t.turn_requests.begin(), t.turn_requests.end(), reply) != t.turn_requests.end();
}

void ForgetTurnRequest(ChatTasks& t, const std::shared_ptr<agent::ApprovalReplyChannel>& reply) {
  std::erase(t.turn_requests, reply);
}

void Refuse(const std::shared_ptr<agent::ApprovalReplyChannel>& reply, size_t requests) {
  if (!reply) return;
  // Room for one answer and never waited on: a request that is no longer
  // waited on simply drops it.
  (void)reply->TrySend(teams::DenyAllDecisions(std::max<size_t>(requests, 1)));
}

// A request of the chat's turn that someone still waits on after the turn
// ended: one of a task that went on in the background and still runs.
bool StillWaited(const ChatModel& m, const agent::AgentEvent& ev) {
  if (ev.Source.empty()) return false;
  teams::SubagentRegistry* reg = TaskRegistry(m);
  if (!reg) return false;
  auto task = reg->Get(ev.Source);
  return task && task->Running();
}

// Keeps what `keep` accepts, in order; the rest is refused and forgotten.
template <class Keep>
void FilterQueue(ChatModel& m, Keep keep) {
  ChatTasks& t = Tasks(m);
  views::ApprovalQueue kept;
  while (auto ev = t.approvals.Pop()) {
    if (keep(*ev)) {
      kept.Push(std::move(*ev));
      continue;
    }
    Refuse(ev->ApprovalReply, ev->Approvals.size());
    ForgetTurnRequest(t, ev->ApprovalReply);
  }
  t.approvals = std::move(kept);
}

// Finished-task cards go before the entries still changing at the end (a
// streamed answer, running calls), so the turn keeps extending those.
void InsertCard(ChatModel& m, views::TranscriptEntry card) {
  size_t at = m.scroll.entries.size();
  while (at > m.scroll.printed_count) {
    const views::TranscriptEntry& e = m.scroll.entries[at - 1];
    bool live = e.streaming || e.kind == "running" || (e.kind == "card" && e.status == views::CardStatus::kRunning);
    if (!live) break;
    --at;
  }
  m.scroll.entries.insert(m.scroll.entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(card));
  MarkFlush(m);
}

// A terminal notification for a task: not while the terminal says it has focus.
bool NotifyTask(const FocusNotifier& n) { return n.enabled && !(n.focus_known && n.focused); }

tui::Cmd HandleEvent(ChatModel& m, const views::TaskEventMsg& msg) {
  ChatTasks& t = Tasks(m);
  if (msg.closed) {
    t.events.reset();
    return {};
  }
  std::vector<tui::Cmd> cmds;
  const agent::AgentEvent& ev = msg.event;
  teams::SubagentRegistry* reg = TaskRegistry(m);
  views::TaskEventOutcome out = views::HandleTaskEvent(reg, t.approvals, ev, Owner(m), m.busy, !m.queued.empty());
  // Exactly one receive is outstanding: the next one starts here.
  cmds.push_back(views::WaitTaskEvent(t.events, t.life));
  if (out.card) {
    InsertCard(m, std::move(*out.card));
    t.last_done_at = m.clock();
  }
  if (out.approval_queued) {
    ShowQueuedApproval(m);
    commands::CommandContext* env = m.launch.env;
    if (env && env->hooks && !out.hook_message.empty())
      cmds.push_back(NotificationHookCmd(env->hooks, Owner(m), out.hook_message,
                                         std::string(views::kApprovalNotificationType)));
  }
  if (!out.notification.empty() && NotifyTask(m.notifier))
    cmds.push_back(TerminalNotifyCmd(FdWriter(m.notifier.out_fd), out.notification));
  if (out.notes_prompt) {
    conversation::Message note;
    note.Role = std::string(conversation::roles::kUser);
    note.Content = std::move(*out.notes_prompt);
    cmds.push_back(StartAgentTurn(m, std::move(note), false));
  }
  MarkFlush(m);
  return tui::BatchOf(std::move(cmds));
}

void ClosePanel(ChatModel& m) {
  m.focus = FocusState::kInput;
  m.input.Focus();
  ResizeInput(m);
}

}  // namespace

void ChatModel::Stop() {
  if (turn.cancel) turn.cancel();
  Tasks(*this).life.Cancel();
}

ChatTasks& Tasks(ChatModel& m) {
  if (!m.tasks) m.tasks = std::make_shared<ChatTasks>();
  return *m.tasks;
}

teams::SubagentRegistry* TaskRegistry(const ChatModel& m) {
  return m.launch.env ? m.launch.env->subagents.get() : nullptr;
}

tui::Cmd StartTaskEvents(ChatModel& m) {
  ChatTasks& t = Tasks(m);
  if (t.events) return {};
  t.events = views::AttachTask(TaskRegistry(m));
  return views::WaitTaskEvent(t.events, t.life);
}

std::optional<tui::Cmd> TaskMessage(ChatModel& m, const tui::Msg& msg) {
  if (auto* ev = std::any_cast<views::TaskEventMsg>(&msg)) return HandleEvent(m, *ev);
  if (std::any_cast<views::TaskPanelTickMsg>(&msg)) {
    // The tick lapses once the panel is closed; a fresh one starts with the next opening.
    if (m.focus == FocusState::kTaskPanel) return views::TaskPanelTick();
    return tui::Cmd();
  }
  return std::nullopt;
}

// ---- Approvals ----

void QueueApproval(ChatModel& m, const agent::AgentEvent& ev, bool from_turn) {
  if (!ev.ApprovalReply) return;
  ChatTasks& t = Tasks(m);
  if (from_turn) t.turn_requests.push_back(ev.ApprovalReply);
  t.approvals.Push(ev);
  ShowQueuedApproval(m);
}

void ShowQueuedApproval(ChatModel& m) {
  if (!m.tasks || m.tasks->approvals.empty()) return;
  ChatTasks& t = *m.tasks;
  const bool pending = static_cast<bool>(m.approvals.reply);
  std::optional<agent::AgentEvent> head;
  if (!t.approvals.empty()) head = t.approvals.items().front();
  auto shown = views::ShowNextApproval(t.approvals, pending, HoldsApprovals(m.focus), m.width, m.height, &m.turn.tool_calls);
  if (!shown) return;
  t.card_task = head ? head->Source : std::string();
  PresentApproval(m, std::move(*shown));
}

void RefuseTurnApprovals(ChatModel& m) {
  if (!m.tasks) return;
  ChatTasks& t = *m.tasks;
  FilterQueue(m, [&t](const agent::AgentEvent& ev) { return !IsTurnRequest(t, ev.ApprovalReply); });
  // The card's own request is answered by the stop itself.
  std::erase_if(t.turn_requests, [&m](const auto& r) { return r != m.approvals.reply; });
}

bool CardIsTurns(const ChatModel& m) {
  const ChatTasks* t = TasksOf(m);
  return t && IsTurnRequest(*t, m.approvals.reply);
}

bool EndTurnApprovals(ChatModel& m) {
  if (!m.tasks) return false;
  ChatTasks& t = *m.tasks;
  FilterQueue(m, [&](const agent::AgentEvent& ev) { return !IsTurnRequest(t, ev.ApprovalReply) || StillWaited(m, ev); });
  bool closed = false;
  if (m.approvals.reply && IsTurnRequest(t, m.approvals.reply)) {
    agent::AgentEvent card;
    card.Source = t.card_task;
    if (!StillWaited(m, card)) {
      // The turn that asked has ended: nobody takes an answer any more.
      ForgetTurnRequest(t, m.approvals.reply);
      DropApprovalCard(m);
      closed = true;
    }
  }
  // What stays is now a task's request like any other.
  t.turn_requests.clear();
  return closed;
}

// ---- Notes, ctrl+b ----

tui::Cmd TaskNotesTurn(ChatModel& m) {
  auto notes = views::TaskNotesPrompt(TaskRegistry(m), Owner(m), m.busy, !m.queued.empty());
  if (!notes) return {};
  conversation::Message msg;
  msg.Role = std::string(conversation::roles::kUser);
  msg.Content = std::move(*notes);
  return StartAgentTurn(m, std::move(msg), false);
}

bool BackgroundTasksKey(ChatModel& m) {
  auto notice = views::BackgroundTaskKey(TaskRegistry(m), m.busy);
  if (!notice) return false;
  AppendSystemNotice(m, std::move(*notice));
  return true;
}

// ---- The panel ----

std::optional<tui::Cmd> OpenTasksPanel(ChatModel& m) {
  ChatTasks& t = Tasks(m);
  if (!views::OpenTaskPanel(TaskRegistry(m), t.panel)) return std::nullopt;
  m.focus = FocusState::kTaskPanel;
  m.input.Blur();
  return views::TaskPanelTick();
}

tui::Cmd TaskPanelKey(ChatModel& m, const tui::KeyMsg& key) {
  ChatTasks& t = Tasks(m);
  views::TaskPanelAction a = views::TaskPanelKeys(TaskRegistry(m), t.panel, key, m.height);
  switch (a.kind) {
    case views::TaskPanelAction::Kind::kNone:
      return {};
    case views::TaskPanelAction::Kind::kClose:
      ClosePanel(m);
      return {};
    case views::TaskPanelAction::Kind::kPrefill:
      ClosePanel(m);
      m.input.SetValue(a.text);
      ResizeInput(m);
      return {};
  }
  return {};
}

std::string TaskPanelView(const ChatModel& m) {
  const ChatTasks* t = TasksOf(m);
  if (!t) return "";
  std::string out = views::RenderTaskPanel(TaskRegistry(m), t->panel, m.width, m.height, t->transcript.get());
  if (std::string w = ApprovalQueueNote(m); !w.empty()) out += "\n" + w;
  return out;
}

std::string ApprovalQueueNote(const ChatModel& m) {
  const ChatTasks* t = TasksOf(m);
  size_t n = t ? t->approvals.size() : 0;
  if (n == 0) return "";
  const char* s = n == 1 ? "" : "s";
  if (m.focus == FocusState::kApproval)
    return tui::Styles().dim.Render(fmt::format("{} more approval request{} waiting", n, s));
  // Held back by an open overlay: the user must know something waits.
  return tui::Styles().warn.Render(fmt::format("⚠ {} approval request{} waiting; it shows once this closes", n, s));
}

std::string TaskSummaryView(const ChatModel& m) {
  const ChatTasks* t = TasksOf(m);
  return views::RenderTaskSummary(TaskRegistry(m), ContentWidth(m.width), t ? t->last_done_at : WallTime{}, m.clock());
}

}  // namespace pelkaris::chat
