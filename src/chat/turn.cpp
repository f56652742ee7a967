/*
 * Runs a user turn on its own thread and applies what it reports to the chat's model on the loop.
 * StartAgentTurn fills m.turn with the turn's cancel function, event queue, result channel and
 * sequence number, then returns a read command. That command delivers one batch; HandleAgentEvents
 * applies it and returns the next read command, so the turn is followed by a chain of single reads
 * until the closed queue yields the turn's result. The apply helpers share m.turn.answer_text,
 * m.turn.tool_calls and the transcript entries, and they rely on events being applied in the order
 * they were queued.
 */
#include "chat/turn.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "agent/runtime.h"
#include "base/strings.h"
#include "chat/approvals.h"
#include "chat/background.h"
#include "chat/options.h"
#include "chat/surround.h"
#include "conversation/attachments.h"
#include "tui/text.h"
#include "views/replay.h"

namespace pelkaris::chat {

namespace k = agent::kinds;

namespace {

// Status texts shown as transcript notices as well as on the spinner line
// (compared in lower case): what the user would want to read back later.
constexpr std::string_view kNoticePrefixes[] = {"review ", "stop hook", "the reply hit the output limit",
                                                "routed to "};
// Spinner labels that a tool's end turns back into kWorkingLabel.
constexpr std::string_view kWorkingLabel = "Working";

// The pointer is good only until the entries grow or are moved, so callers fetch it again after
// such a step. Null on an empty transcript.
views::TranscriptEntry* LastEntry(ChatModel& m) { return m.scroll.entries.empty() ? nullptr : &m.scroll.entries.back(); }

// Accepts the null that LastEntry returns for an empty transcript. A streaming reasoning entry
// does not count.
bool IsLiveAnswer(const views::TranscriptEntry* e) { return e && e->kind == views::kAssistantKind && e->streaming; }

// Runs a transcript helper of the tui library over the model's entries.
template <class F>
void WithTranscript(ChatModel& m, F&& f) {
  // Entries and pending calls are moved out and back, not copied. While f runs the model's own
  // containers are moved-from, so f has to work through t alone. The printed count goes in but is
  // not written back.
  views::Transcript t;
  t.entries = std::move(m.scroll.entries);
  t.first_unprinted = m.scroll.printed_count;
  t.pending_calls = std::move(m.turn.tool_calls);
  f(t);
  m.scroll.entries = std::move(t.entries);
  m.turn.tool_calls = std::move(t.pending_calls);
}

// The streamed entry at the end stops being live: the answer takes the
// buffer (when there is one), or the reasoning simply closes.
void CloseLiveEntry(ChatModel& m) {
  views::TranscriptEntry* last = LastEntry(m);
  if (!last) return;
  if (IsLiveAnswer(last)) {
    // An empty buffer leaves the entry's own text in place instead of blanking it.
    if (!m.turn.answer_text.empty()) last->text = m.turn.answer_text;
    last->streaming = false;
  } else if (last->kind == views::kReasoningKind && last->streaming) {
    last->streaming = false;
  }
}

void SetStreamActivity(ChatModel& m) { m.turn.last_event_at = m.clock(); }

// Zero counts mean "not reported" here, so an event that carries only a cost leaves the token
// figures as they were. Context and last-request figures are replaced, while the session totals
// add up: usage events with 1000 and then 1200 prompt tokens leave prompt_tokens at 1200 and raise
// session_prompt_tokens by 2200.
void ApplyUsage(ChatModel& m, const agent::AgentEvent& ev) {
  UsageFigures& u = m.usage;
  // Either figure is enough to replace both, so an event with characters but no tokens sets
  // context_used to 0.
  if (ev.ContextTokens > 0 || ev.ContextChars > 0) {
    u.context_used = ev.ContextTokens;
    u.context_chars = ev.ContextChars;
  }
  if (ev.ContextLimit > 0) {
    u.context_limit = ev.ContextLimit;
    u.context_window = ev.ContextLimit;
  }
  if (ev.CostKnown) {
    u.cost = ev.TotalCost;
    u.cost_known = true;
  }
  if (ev.PromptTokens > 0 || ev.CompletionTokens > 0 || ev.CachedTokens > 0) {
    u.prompt_tokens = ev.PromptTokens;
    u.completion_tokens = ev.CompletionTokens;
    u.cached_tokens = ev.CachedTokens;
    u.session_prompt_tokens += ev.PromptTokens;
    u.session_completion_tokens += ev.CompletionTokens;
  }
}

// Tells a label a tool call may have left from one set by a status event, which the tool's end
// must not overwrite. The empty check keeps an empty label from matching an event without a tool
// name.
bool IsToolLabel(std::string_view label, std::string_view tool) {
  return label == "Reading" || label == "Editing" || label == "Running" || label == kDelegatingLabel ||
         label == kStartingLabel || (!tool.empty() && label == tool);
}

void ApplyToolStart(ChatModel& m, const agent::AgentEvent& ev) {
  CloseLiveEntry(m);
  // Text before the call is finished by CloseLiveEntry. Without this clear, the first delta after
  // the tool would open a new entry that repeats it, because ApplyAssistantDelta starts an entry
  // from the whole buffer.
  m.turn.answer_text.clear();
  m.turn.answer_shown = false;
  m.turn.running_tool.reset();
  if (!ev.ToolCallID.empty()) {
    views::ToolCallInfo& info = m.turn.tool_calls[ev.ToolCallID];
    info.name = ev.ToolName;
    // Arguments already known for this call id are kept when the start event brings none.
    if (!ev.Arguments.empty()) info.arguments = ev.Arguments;
  }
  views::TranscriptEntry e;
  e.kind = "running";
  e.text = OneLineSummary(tui::SanitizeForTerminal(ev.Summary));
  e.call = {ev.ToolName, ev.Arguments};
  e.call_id = ev.ToolCallID;
  e.started_at = m.clock();
  e.status = views::CardStatus::kRunning;
  m.scroll.entries.push_back(std::move(e));
  m.turn.tool_at = m.clock();
  m.activity = ToolLabel(ev.ToolName);
}

void ApplyToolEnd(ChatModel& m, const agent::AgentEvent& ev) {
  if (IsToolLabel(m.activity, ev.ToolName)) m.activity = std::string(kWorkingLabel);
  // A denied or failed plan call does not count as a written plan.
  if (ev.ToolName == kPlanTool && ev.Outcome == agent::ToolOutcome::kDone) m.turn.plan_written = true;
  // The running card goes before the finished one is added below, so the call is not shown twice.
  RemoveRunningCards(m);
  CountFileChange(m, ev);
  views::ToolEndEvent end;
  end.call_id = ev.ToolCallID;
  end.tool_name = ev.ToolName;
  // A tool that returned no result text is shown by its summary.
  end.result = ev.Result.empty() ? ev.Summary : ev.Result;
  end.card = views::CardFromDisplay(ev.Display);
  end.status = ev.Outcome == agent::ToolOutcome::kDenied   ? views::CardStatus::kDenied
               : ev.Outcome == agent::ToolOutcome::kFailed ? views::CardStatus::kFailed
                                                           : views::CardStatus::kDone;
  WithTranscript(m, [&](views::Transcript& t) { views::ToolCardFromEvent(t, end); });
  MarkFlush(m);
}

// Keeps the reply in two places: the answer_text buffer and the live entry. A delta extends the
// live entry when it is last in the transcript; otherwise a new streaming entry is opened.
void ApplyAssistantDelta(ChatModel& m, const agent::AgentEvent& ev) {
  views::TranscriptEntry* last = LastEntry(m);
  if (last && last->kind == views::kReasoningKind && last->streaming) last->streaming = false;
  m.turn.answer_text += ev.Text;
  if (IsLiveAnswer(last)) {
    // Appended, not copied: a long reply grows by its deltas only.
    last->text += ev.Text;
    return;
  }
  views::TranscriptEntry e;
  e.kind = std::string(views::kAssistantKind);
  e.text = m.turn.answer_text;
  e.streaming = true;
  m.scroll.entries.push_back(std::move(e));
}

void ApplyAssistantDone(ChatModel& m, const agent::AgentEvent& ev) {
  views::TranscriptEntry* last = LastEntry(m);
  // Taken before CloseLiveEntry clears the streaming flag; afterwards a live answer could not be
  // told from an older, finished one.
  bool had_live_answer = IsLiveAnswer(last);
  CloseLiveEntry(m);
  m.turn.running_tool.reset();
  std::string final_text = m.turn.answer_text;
  // The event's own text is the fallback for a reply that arrived without deltas. Streamed text
  // wins when there is some.
  if (final_text.empty() && !m.turn.answer_shown) final_text = ev.Text;
  if (!final_text.empty()) {
    last = LastEntry(m);
    // Writes into the entry that was streaming. If the last entry was not a live answer, the text
    // gets an entry of its own, so an earlier reply is not overwritten.
    if (had_live_answer && last && last->kind == views::kAssistantKind) {
      last->text = final_text;
    } else {
      views::TranscriptEntry e;
      e.kind = std::string(views::kAssistantKind);
      e.text = std::move(final_text);
      m.scroll.entries.push_back(std::move(e));
    }
  }
  m.turn.answer_text.clear();
  m.turn.answer_shown = false;
  MarkFlush(m);
}

// A request of a turn that is already stopped is refused at once instead
// of being shown: nobody is going to answer it for that turn.
void RefuseRequest(const agent::AgentEvent& ev) {
  // An event carries the channel of its own kind of request, so each one is tested for null.
  // TrySend does not wait, which keeps the loop free even if the asking side has already gone.
  if (ev.ApprovalReply) (void)ev.ApprovalReply->TrySend({{std::string(agent::kDeny), std::string(agent::kScopeOnce)}});
  if (ev.Reply) (void)ev.Reply->TrySend(std::string());
  if (ev.Reply2) (void)ev.Reply2->TrySend(std::string());
}

bool TurnStopped(const ChatModel& m) { return m.turn.events && m.turn.events->Stopped(); }

std::string SessionID(const ChatModel& m) {
  if (m.launch.env && m.launch.env->session) return m.launch.env->session->ID;
  return {};
}

std::shared_ptr<permissions::HookRunner> Hooks(const ChatModel& m) {
  return m.launch.env ? m.launch.env->hooks : nullptr;
}

}  // namespace

// ---- The queue and its reader ----

bool ContinuesBatch(const agent::AgentEvent& ev) {
  return ev.Kind == k::kUsage || ev.Kind == k::kStatus || ev.Kind == k::kAssistantDelta ||
         ev.Kind == k::kReasoningDelta;
}

// Blocks for the first event only, then drains what is ready. Three deltas followed by a
// permission request give a batch of four: the request is taken, closes the batch, and whatever
// follows it waits for the next read. A first event that does not continue a batch is returned
// alone.
std::optional<std::vector<agent::AgentEvent>> ReadEventBatch(AgentEventQueue& q) {
  auto first = q.Recv();
  if (!first) return std::nullopt;
  std::vector<agent::AgentEvent> batch;
  batch.reserve(AgentEventQueue::kRoom);
  bool open = ContinuesBatch(*first);
  batch.push_back(std::move(*first));
  // The cap can exceed the queue's room of 64 because senders refill it while it is drained. It
  // keeps a fast stream from holding the batch back without end.
  while (open && batch.size() < kMaxEventBatch) {
    auto next = q.TryRecv();
    if (!next) break;
    open = ContinuesBatch(*next);
    batch.push_back(std::move(*next));
  }
  return batch;
}

tui::Cmd ReadAgentEventsCmd(std::shared_ptr<AgentEventQueue> q, std::shared_ptr<base::Channel<base::Status>> done,
                            int64_t turn) {
  return tui::Cmd([q = std::move(q), done = std::move(done), turn]() -> tui::Msg {
    if (auto batch = ReadEventBatch(*q)) return AgentEventBatchMsg{turn, std::move(*batch)};
    // Reached once the queue is closed and drained, so waiting here delays no event. A missing
    // channel or result is reported as a default status.
    auto result = done ? done->Recv() : std::nullopt;
    return TurnDoneMsg{turn, result ? std::move(*result) : base::Status()};
  });
}

// ---- Starting ----

std::string ToolLabel(std::string_view tool) {
  if (tool == "read_file") return "Reading";
  if (tool == "apply_patch" || tool == "write_file") return "Editing";
  if (tool == "shell") return "Running";
  if (tool == "task" || tool == "team") return std::string(kDelegatingLabel);
  // Other tools are labelled with their own name, the case IsToolLabel covers by comparing the
  // label with the tool.
  return std::string(tool);
}

// Returns an empty command when no turn was started: the prompt was put back in the queue, or
// there is no runtime. Otherwise the command is the turn's first read and must be run, since
// nothing else drains the queue.
tui::Cmd StartAgentTurn(ChatModel& m, conversation::Message message, bool flag) {
  (void)flag;  // typed or not, a turn starts the same way
  if (m.turn.done) {
    // The previous turn (a stopped one) has not ended: two turns never run
    // on one session. The text goes first once it has.
    std::string text(base::TrimSpace(message.DisplayText()));
    // At the front, so this prompt keeps its place ahead of those queued after it.
    if (!text.empty()) m.queued.insert(m.queued.begin(), std::move(text));
    m.busy = true;
    return {};
  }
  if (std::string note = conversation::AttachmentSummary(message); !note.empty()) {
    views::TranscriptEntry e;
    e.kind = "system";
    e.text = tui::SanitizeForTerminal(note);
    AppendEntry(m, std::move(e));
  }
  if (auto e = views::UserMessageEntry(message.DisplayText())) AppendEntry(m, std::move(*e));
  // A runtime made for this turn reads the settings as they are; one made
  // earlier is brought in line with what was switched since.
  if (m.turn.runtime) {
    if (m.launch.refresh_runtime) m.launch.refresh_runtime(*m.turn.runtime);
  } else if (m.launch.new_runtime) {
    m.turn.runtime = m.launch.new_runtime();
  }
  // Checked before busy is set, so the chat stays idle after the notice. The user's entry is
  // already in the transcript by then.
  if (!m.turn.runtime) {
    AppendSystemNotice(m, "No agent is set up for this chat; the prompt was not sent.");
    return {};
  }
  ApplySettingsToRuntime(m);

  m.turn.answer_text.clear();
  m.turn.answer_shown = false;
  m.busy = true;
  m.turn_started_at = m.clock();
  // Starts the stream clock with the turn, so silence is not measured from the previous turn's
  // last event.
  m.turn.last_event_at = m.turn_started_at;
  m.turn.plan_written = false;
  m.activity = std::string(kStartingLabel);
  ResizeInput(m);
  MarkFlush(m);

  // One context serves the runtime, the queue and m.turn.cancel. Cancelling it tells the runtime
  // to stop, makes waiting sends give up, and makes TurnStopped true for batches still to be
  // handled.
  base::Context ctx = base::Context::Background().WithCancel();
  m.turn.cancel = [ctx] { ctx.Cancel(); };
  auto queue = std::make_shared<AgentEventQueue>(ctx);
  // Room for one result lets the thread deliver its status and end even when nobody is reading
  // yet.
  auto done = std::make_shared<base::Channel<base::Status>>(1);
  m.turn.events = queue;
  m.turn.done = done;
  // The number travels with each message of this turn, so it has to be raised before the read
  // command is made.
  int64_t turn = ++m.turn.seq;

  std::shared_ptr<agent::AgentRuntime> rt = m.turn.runtime;
  // Set anew for each turn because the callback holds this turn's queue, while the runtime may be
  // reused from an earlier one.
  rt->SetRetryNotice([queue](int attempt, int limit, std::chrono::nanoseconds wait, const base::Error&) {
    (void)queue->Send(agent::StatusEvent(agent::RetryStatusText(attempt, limit, wait)));
  });
  // The thread holds only shared parts, never the model: the chat may end
  // before the turn does.
  std::thread([rt, ctx, queue, done, message = std::move(message)]() mutable {
    base::Status st = rt->RunUserTurn(ctx, std::move(message), [queue](agent::AgentEvent ev) {
      (void)queue->Send(std::move(ev));
    });
    // A save that failed is told once, in the transcript, not only in the
    // log; the turn's last save is waited for so its failure is told now.
    rt->FlushSaves();
    // Must come before Close, since a closed queue drops what is sent to it.
    if (auto failed = rt->TakeSaveFailure()) (void)queue->Send(agent::ErrorEvent(std::string(kSaveFailedPrefix) + *failed));
    // Closing is what lets the reader leave Recv and go on to the result; without it the turn
    // would never be reported as done.
    queue->Close();
    (void)done->Send(std::move(st));
  }).detach();
  return ReadAgentEventsCmd(queue, done, turn);
}

// ---- Events ----

std::string AgentEventText(const agent::AgentEvent& ev) {
  // A request without its reply channel gives no text, as there is nothing to answer.
  // HandleAgentEvents uses the same conditions to open a dialog.
  if (ev.Kind == k::kPermission && ev.ApprovalReply) return std::string(kApprovalAttention);
  if (ev.Kind == k::kAskUser && ev.Reply2) return std::string(kQuestionAttention);
  if (ev.Kind == k::kPassword && ev.Reply) return std::string(kPasswordAttention);
  return {};
}

tui::Cmd ApplyAgentEvent(ChatModel& m, const agent::AgentEvent& ev) {
  std::string lower_text = base::ToLower(ev.Text);
  bool waiting_for_model = ev.Kind == k::kStatus && lower_text.starts_with(kWaitingForModelPrefix);
  // Marks signs of life from the model only. Tool starts, tool ends and usage figures do not move
  // last_event_at.
  if (waiting_for_model || ev.Kind == k::kToolDraft || ev.Kind == k::kAssistantDelta ||
      ev.Kind == k::kReasoningDelta)
    SetStreamActivity(m);

  switch (agent::KindOf(ev)) {
    case agent::EventKind::kStatus: {
      std::string text = tui::SanitizeForTerminal(ev.Text);
      m.activity = waiting_for_model ? std::string(kStartingLabel) : text;
      // Matched in lower case, but the entry keeps the original spelling. "Review started" becomes
      // a notice as well as a label; "Reviewing files" does not, because that prefix ends in a
      // space.
      std::string lower = base::ToLower(m.activity);
      for (std::string_view p : kNoticePrefixes) {
        if (lower.starts_with(p)) {
          views::TranscriptEntry e;
          e.kind = "system";
          e.text = text;
          AppendEntry(m, std::move(e));
          break;
        }
      }
      break;
    }
    case agent::EventKind::kError: {
      views::TranscriptEntry e;
      e.kind = "error";
      e.text = tui::SanitizeForTerminal(ev.Text);
      AppendEntry(m, std::move(e));
      break;
    }
    case agent::EventKind::kUsage:
      ApplyUsage(m, ev);
      break;
    case agent::EventKind::kCompacted: {
      views::TranscriptEntry e;
      e.kind = "system";
      e.text = tui::SanitizeForTerminal(ev.Text);
      AppendEntry(m, std::move(e));
      m.activity = "ready";
      break;
    }
    case agent::EventKind::kPermission:
    case agent::EventKind::kPassword:
      m.activity = std::string(kWaitingLabel);
      break;
    case agent::EventKind::kSubagent: {
      std::string activity = OneLineSummary(tui::SanitizeForTerminal(
          base::Join(std::vector<std::string>{ev.ToolName, ev.Summary}, " ")));
      WithTranscript(m, [&](views::Transcript& t) {
        views::TaskEventText(t, ev.ToolCallID, tui::SanitizeForTerminal(ev.Label), activity);
      });
      break;
    }
    case agent::EventKind::kToolDraft:
      // Each draft replaces the one before. It is dropped when a tool starts or the reply is done.
      m.turn.running_tool = RunningTool{ev.ToolName, ev.Summary, ev.Index};
      break;
    case agent::EventKind::kToolStart:
      ApplyToolStart(m, ev);
      break;
    case agent::EventKind::kToolEnd:
      ApplyToolEnd(m, ev);
      break;
    case agent::EventKind::kAssistantDelta:
      ApplyAssistantDelta(m, ev);
      break;
    case agent::EventKind::kReasoningDelta:
      WithTranscript(m, [&](views::Transcript& t) { views::AppendReasoningDelta(t, ev.Text); });
      break;
    case agent::EventKind::kAssistantDone:
      ApplyAssistantDone(m, ev);
      break;
    // The question is opened by HandleAgentEvents; a refused call ends in
    // its tool_end; the task panel follows subagents through the registry.
    case agent::EventKind::kAskUser:
    case agent::EventKind::kDenied:
    case agent::EventKind::kSubtask:
    case agent::EventKind::kSubagentDone:
    case agent::EventKind::kUnknown:
      break;
  }
  return {};
}

// Without focus reports, 10 seconds into a turn gives false and 15 seconds gives true. With them
// the running time plays no part: a focused terminal gives false even after an hour.
bool AttentionNotifyDue(const FocusNotifier& n, std::chrono::nanoseconds ran) {
  return n.enabled && (n.focus_known ? !n.focused : ran >= kAttentionAfter);
}

tui::Cmd HandleAgentEvents(ChatModel& m, const std::vector<agent::AgentEvent>& events) {
  std::vector<tui::Cmd> cmds;
  // Read once, so a batch is either applied whole or refused whole, even if the turn is stopped
  // meanwhile.
  bool stopped = TurnStopped(m);
  for (const auto& ev : events) {
    if (stopped) {
      // The user stopped this turn: its last events are not drawn, and
      // what it still asks is refused.
      RefuseRequest(ev);
      continue;
    }
    if (std::string attention = AgentEventText(ev); !attention.empty()) {
      // The hook command is queued for each request that waits on the user; the terminal
      // notification below has the extra condition.
      cmds.push_back(NotificationHookCmd(Hooks(m), SessionID(m), attention, std::string(kNotificationTitle)));
      if (AttentionNotifyDue(m.notifier, m.clock() - m.turn_started_at))
        cmds.push_back(TerminalNotifyCmd(FdWriter(m.notifier.out_fd), attention));
    }
    if (ev.Kind == k::kPermission && ev.ApprovalReply) {
      OpenApproval(m, ev);
    } else if (ev.Kind == k::kPassword && ev.Reply) {
      OpenEntry(m, ev.Text, ev.Flag1, ev.Reply);
    } else if (ev.Kind == k::kAskUser && ev.Reply2) {
      OpenChoice(m, ev.Text, ev.Options, ev.Flag2, ev.Reply2);
    }
    if (tui::Cmd c = ApplyAgentEvent(m, ev)) cmds.push_back(std::move(c));
  }
  MarkFlush(m);
  // Asked for after a stopped turn's batch too: the turn's end arrives through this same reader,
  // and StartAgentTurn holds new prompts back while m.turn.done is set. One batch must lead to one
  // new read, or two readers would compete for the queue and events could arrive out of order.
  if (m.turn.events && m.turn.done) cmds.push_back(ReadAgentEventsCmd(m.turn.events, m.turn.done, m.turn.seq));
  // Empty commands go first, so the size checks below count real work and a lone command is
  // returned without a batch around it.
  std::erase_if(cmds, [](const tui::Cmd& c) { return c.empty(); });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  return tui::Batch(std::move(cmds));
}

// ---- Ending ----

}  // namespace pelkaris::chat
