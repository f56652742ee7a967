#pragma once
// The agent turn driver: starts one user turn on a background thread,
// carries its AgentEvents to the chat's loop through a bounded queue, turns
// each event into transcript entries, the spinner's label and the usage
// figures, and ends the turn's state when it reports back.
//
//   loop thread                          turn thread
//   StartAgentTurn ── starts ──────────▶ RunUserTurn(ctx, msg, sink)
//     events reader ◀── AgentEventQueue ◀── sink (gives up once ctx ends)
//     done waiter   ◀── turn_done (room 1) ◀── result; queue closed
//
// Every message of a turn carries the turn's sequence number (turn_seq at
// its start); the update loop drops a message of an older turn. Only one
// turn runs on the runtime at a time: after a stop, the stopped turn keeps
// stopped_turn_running until it has reported its end, and prompts sent
// meanwhile wait in `queued`.
//
// Approvals, passwords and ask_user questions arrive as events carrying a
// reply channel that the runtime made with room for one answer; the chat
// answers with a non-blocking offer (approvals.h, the dialogs), so the loop
// never waits on the turn. A request that cannot reach the chat (the turn
// was stopped) is refused by the runtime itself when its context ends.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "base/channel.h"
#include "base/context.h"
#include "chat/approval_card.h"
#include "chat/model.h"
#include "chat/turn_api.h"
#include "conversation/message.h"
#include "tui/program.h"

namespace pelkaris::chat {

// The turn's event queue: filled by the turn's threads, emptied by the
// reader command. Senders give up instead of waiting for ever: a send
// returns false once the turn's context ended or the queue was closed, so
// a stopped turn never hangs on a chat that no longer reads. Events already
// queued are still delivered after Close, before the reader sees the end.
class AgentEventQueue {
 public:
  static constexpr size_t kRoom = 64;
  explicit AgentEventQueue(base::Context turn_ctx) : turn_ctx_(std::move(turn_ctx)) {}

  // Waits for room; false (event dropped) when closed or the turn ended.
  bool Send(agent::AgentEvent ev) { return ch_.Send(std::move(ev), turn_ctx_); }
  // Idempotent.
  void Close() { ch_.Close(); }
  bool Closed() const { return ch_.Closed(); }
  // The turn's context ended (the user stopped it).
  bool Stopped() const { return turn_ctx_.Done(); }

  // Blocks for the next event; nothing once closed and drained.
  std::optional<agent::AgentEvent> Recv() { return ch_.Recv(); }
  std::optional<agent::AgentEvent> TryRecv() { return ch_.TryRecv(); }

 private:
  base::Context turn_ctx_;
  base::Channel<agent::AgentEvent> ch_{kRoom};
};

// Most events handed over at once.
inline constexpr size_t kMaxEventBatch = 128;
// Kinds that may be followed by more events in one batch; any other kind
// ends the batch it is in, so a card or a question never waits behind a
// burst of deltas.
bool ContinuesBatch(const agent::AgentEvent& ev);
// Waits for one event, then takes what is ready at once (at most 128,
// ending after the first event that does not continue a batch). Nothing
// when the queue is closed and empty.
std::optional<std::vector<agent::AgentEvent>> ReadEventBatch(AgentEventQueue& q);

// The reader: AgentEventBatchMsg; once the queue is closed and empty, it
// waits for the turn's result and delivers TurnDoneMsg. The end comes
// through the reader, after its last batch was handled, so the turn's
// state is never closed while its events are still on the way.
tui::Cmd ReadAgentEventsCmd(std::shared_ptr<AgentEventQueue> q, std::shared_ptr<base::Channel<base::Status>> done,
                            int64_t turn);

// Fixed labels of the spinner.
inline constexpr std::string_view kStartingLabel = "Thinking";
// Before the cause of a failed session save, shown once in the transcript.
inline constexpr std::string_view kSaveFailedPrefix = "The session could not be saved: ";
inline constexpr std::string_view kDelegatingLabel = "Delegating";
// The status text of a model request that went out (it also counts as
// stream activity for the stall note), compared in lower case.
inline constexpr std::string_view kWaitingForModelPrefix = "waiting for the model";
// The plan tool: its successful end makes the plan-exit choice due.
inline constexpr std::string_view kPlanTool = "write_plan";
// Offers to build the last written plan (or stay in plan mode); the plan's
// file is named when the plan state knows it.
void OfferPlanExit(ChatModel& m);
// An attention text and the title of the Notification hook.
inline constexpr std::string_view kApprovalAttention = "Pelkaris needs your approval";
inline constexpr std::string_view kQuestionAttention = "Pelkaris has a question for you";
inline constexpr std::string_view kPasswordAttention = "Pelkaris needs a password";
inline constexpr std::string_view kNotificationTitle = "Pelkaris";
// A turn must have run this long before an attention text also becomes a
// terminal notification (unless the notifier says so at once).
inline constexpr std::chrono::seconds kAttentionAfter{15};

// Whether an attention text also becomes a terminal notification: at once
// when the terminal said it is not focused; without focus reports, once the
// turn has run kAttentionAfter. Never when notifications are off.
bool AttentionNotifyDue(const FocusNotifier& n, std::chrono::nanoseconds ran);

// StartAgentTurn and HandleAgentEvents are declared in turn_api.h (the
// update loop routes the turn's messages, dropping those of older turns).
// StartAgentTurn appends the "user" entry (and a note of its attachments),
// sets the busy state and starts the turn's thread; `flag` is true for a
// prompt the user typed, false for texts from elsewhere (peer messages,
// loop repetitions). A turn that has not reported its end yet (a stopped
// one) still holds the runtime: the text then waits at the front of the
// queue and is sent once that turn ends.

// The attention text of an event that waits for the user ("" otherwise).
std::string AgentEventText(const agent::AgentEvent& ev);
// One event's effect on the transcript, the label and the figures.
tui::Cmd ApplyAgentEvent(ChatModel& m, const agent::AgentEvent& ev);

// The spinner label while a tool runs.
std::string ToolLabel(std::string_view tool);

}  // namespace pelkaris::chat
