// The update loop: every message but keys, the printing of finished
// entries into the scrollback, and the end of a turn.
#include "chat/update.h"

#include <fmt/format.h>
#include <unistd.h>

#include "agent/runtime.h"
#include "base/strings.h"
#include "chat/aside.h"
#include "chat/keys.h"
#include "chat/model.h"
#include "chat/options.h"
#include "chat/plugins_menu.h"
#include "chat/questions.h"
#include "chat/surround.h"
#include "chat/tasks.h"
#include "chat/turn.h"
#include "chat/turn_api.h"
#include "chat/view.h"
#include "permissions/hooks.h"
#include "providers/network/report.h"
#include "teams/peer_hub.h"
#include "tools/plan.h"
#include "tui/text.h"
#include "views/chat_lists.h"

namespace pelkaris::chat {

// Keeps a single wait on the hub: watched is set before the command is handed out, so a second
// call does nothing until PeerArrivedMsg clears it. When the wait returns false no message is sent
// and the flag stays set.
tui::Cmd WatchPeers(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  if (!env || !env->peers || m.peers.watched) return {};
  m.peers.watched = true;
  return tui::Cmd([hub = env->peers, life = Tasks(m).life]() -> tui::Msg {
    if (!hub->WaitForEntries(life)) return {};
    return PeerArrivedMsg{};
  });
}

tui::Cmd ChatModel::Init() {
  std::vector<tui::Cmd> cmds;
  cmds.push_back(tui::SetWindowTitle(WindowTitle()));
  cmds.push_back(GitBranchProbe(*this));
  cmds.push_back(WatchPeers(*this));
  cmds.push_back(SurroundInit(*this));
  cmds.push_back(StartTaskEvents(*this));
  // A prompt of blanks only starts no timer. The text itself stays in launch until
  // HandleInitialPrompt takes it.
  if (!base::TrimSpace(launch.initial_prompt).empty())
    cmds.push_back(tui::Tick(kInitialPromptDelay, [](tui::TimePoint) -> tui::Msg { return InitialPromptMsg{}; }));
  // Entries that exist before the first frame still have to be printed; ReprintMsg keeps retrying
  // until a window size is known.
  if (!scroll.entries.empty()) cmds.push_back(tui::Cmd::Message(ReprintMsg{}));
  return tui::BatchOf(std::move(cmds));
}


namespace {

// Nothing is printed past an entry that may still change.
bool Printable(const views::TranscriptEntry& e) {
  if (e.streaming) return false;
  if (e.kind == "running") return false;
  if (e.kind == "card" && e.status == views::CardStatus::kRunning) return false;
  return true;
}


// One line, so the terminal's notification cannot carry controls.
std::string NotificationText(std::string_view text) {
  // Control sequences go first, then each run of white space, line breaks included, becomes one
  // space: "a\n  b" turns into "a b". The result is cut at 200 bytes.
  std::string flat = base::Join(base::Fields(tui::SanitizeForTerminal(text)), " ");
  return std::string(flat.substr(0, std::min<size_t>(flat.size(), 200)));
}

// Builds an OSC 9 sequence, ended by BEL, which terminals that know it show as a desktop
// notification. The descriptor and the text are copied into the command, so it does not touch the
// model when it runs.
tui::Cmd TerminalNotification(const ChatModel& m, std::string_view text) {
  int fd = m.notifier.out_fd;
  std::string seq = "\x1b]9;pelkaris: " + NotificationText(text) + "\x07";
  return tui::Cmd([fd, seq]() -> tui::Msg {
    ssize_t ignored = ::write(fd, seq.data(), seq.size());
    (void)ignored;
    return {};
  });
}

// The session id and the message are taken now, on the model, and the hook itself runs inside the
// command. Without a session the id is empty; the hook's result does not affect the turn's end.
tui::Cmd NotificationHook(const ChatModel& m, std::string_view text) {
  commands::CommandContext* env = m.launch.env;
  if (!env || !env->hooks) return {};
  std::string session_id = env->session ? env->session->ID : std::string();
  std::string message = "Turn " + std::string(text);
  return tui::Cmd([hooks = env->hooks, session_id, message]() -> tui::Msg {
    auto result = hooks->RunNotification(base::Context(), session_id, message, "turn_end");
    (void)result;
    return {};
  });
}

bool IsCancellation(const base::Error& e) { return e.Is(base::codes::kCancelled); }
// Both limits count as a pause, not a failure: FinishTurn then invites the user to send a prompt
// instead of adding an error entry.
bool IsTurnLimit(const base::Error& e) { return agent::IsMaxTurnsReached(e) || agent::IsSpendLimitReached(e); }

// The plan tool succeeded in this turn: offer to build it.
void OpenPlanExitIfReady(ChatModel& m) {
  if (!m.turn.plan_written) return;
  // Cleared before the menu opens, so one written plan is offered once.
  m.turn.plan_written = false;
  OfferPlanExit(m);
}

tui::Cmd HandleWindowSize(ChatModel& m, const tui::WindowSizeMsg& size) {
  tui::Cmd cmd;
  // A new width re-wraps the scrollback; a shrink below the live area
  // leaves its top rows there: both settle, then reprint.
  if (m.ready && (size.width != m.width || size.rows_lost) && !m.scroll.entries.empty()) {
    // Each resize takes a new number and only the tick carrying the newest one reprints. With the
    // counter at 4, two quick resizes arm ticks 5 and 6; tick 5 is ignored when it arrives and 6
    // does the work.
    int64_t seq = ++m.resize_seq;
    cmd = tui::Tick(kResizeSettle, [seq](tui::TimePoint) -> tui::Msg { return ResizeSettledMsg{seq}; });
  }
  // The check above compares with the old width, so the new size may be stored only after it.
  // ResizeInput and the picker below then work from the new one.
  m.width = size.width;
  m.height = size.height;
  ResizeInput(m);
  if (m.focus == FocusState::kSessionPicker) {
    m.sessions.width = std::max(m.width - 4, 20);
    m.sessions.height = std::max(m.height - 1, 10);
    m.sessions.FollowCursor();
  }
  m.ready = true;
  // The first size to arrive finds entries that were never printed: they are all due now, without
  // waiting for a resize to settle.
  if (!m.scroll.printed_any && !m.scroll.entries.empty()) m.scroll.reprint_all = true;
  return cmd;
}

// Each beat asks for the next one. When nothing animates the chain ends here, and clearing running
// is what lets AfterMessage start another.
tui::Cmd HandleSpinnerTick(ChatModel& m) {
  if (!Animating(m)) {
    m.spinner.running = false;
    return {};
  }
  m.spinner.frame = (m.spinner.frame + 1) % static_cast<int>(std::size(kSpinnerFrames));
  return SpinnerTick(m);
}

// Messages from other sessions are prompts to the agent, never commands,
// and wait while the user is in a dialog or a configuration command.
tui::Cmd DrainPeers(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  // While any of these holds, arrived stays set, so the messages remain in the hub and the drain
  // is tried again after every later message.
  if (!m.peers.arrived || m.busy || !env || !env->peers || m.focus != FocusState::kInput || m.dialogs.reply_queue) return {};
  m.peers.arrived = false;
  std::vector<tui::Cmd> cmds;
  std::vector<teams::PeerInboxEntry> got = env->peers->DrainEntries();
  if (!got.empty()) {
    std::vector<std::string> texts;
    for (const auto& e : got) texts.push_back(teams::FormatPeerMessages(e));
    conversation::Message msg;
    msg.Role = std::string(conversation::roles::kUser);
    // Everything that has piled up goes to the agent as one user message, the parts separated by a
    // blank line, so several peers cost one turn.
    msg.Content = base::Join(texts, "\n\n");
    cmds.push_back(StartAgentTurn(m, std::move(msg), false));
  }
  // The earlier wait ended when it reported the arrival, so a new one is needed even if the drain
  // came back empty.
  cmds.push_back(WatchPeers(m));
  return tui::BatchOf(std::move(cmds));
}

// What follows any message: peers waiting for a free chat, the spinner's
// beat when animation starts, the branch looked up again when a turn ends
// (its tools may have switched it) or the user is at the keys.
tui::Cmd AfterMessage(ChatModel& m, const tui::Msg& msg) {
  std::vector<tui::Cmd> cmds;
  cmds.push_back(DrainPeers(m));
  if (Animating(m) && !m.spinner.running) {
    // Set before the first beat is scheduled; otherwise each message handled during a turn would
    // start another chain and the spinner would speed up.
    m.spinner.running = true;
    cmds.push_back(SpinnerTick(m));
  }
  // Compares with the state after the previous message, so it sees only the step from busy to
  // idle. If FinishTurn has already started a queued prompt, busy is true again and this branch is
  // not taken.
  if (m.spinner.was_busy && !m.busy) {
    cmds.push_back(GitBranchProbe(m, true));
  } else if (std::any_cast<tui::KeyMsg>(&msg)) {
    cmds.push_back(GitBranchProbe(m));
  } else if (auto* f = std::any_cast<tui::FocusMsg>(&msg); f && f->focused) {
    cmds.push_back(GitBranchProbe(m, true));
  }
  m.spinner.was_busy = m.busy;
  return tui::BatchOf(std::move(cmds));
}

tui::Cmd HandleLoopTick(ChatModel& m, const LoopTickMsg& tick) {
  // A tick from a loop that was ended or replaced carries an old number and is dropped.
  if (!m.loop.active || tick.seq != m.loop.seq) return {};
  if (m.busy || m.focus != FocusState::kInput || m.dialogs.reply_queue) {
    // The same tick is sent again, number included, so a loop stopped during the wait is still
    // caught by the check above.
    return tui::Tick(kLoopBusyRetry, [tick](tui::TimePoint) -> tui::Msg { return tick; });
  }
  conversation::Message msg;
  msg.Role = std::string(conversation::roles::kUser);
  msg.Content = tick.prompt;
  std::vector<tui::Cmd> cmds;
  cmds.push_back(StartAgentTurn(m, std::move(msg), false));
  // Read again from the model, since starting the turn is free to change it; the next tick takes
  // its number, interval and prompt from there and not from the old tick.
  if (m.loop.active) cmds.push_back(ScheduleLoopTick(m.loop.seq, m.loop.interval, m.loop.prompt));
  return tui::BatchOf(std::move(cmds));
}

tui::Cmd HandleInitialPrompt(ChatModel& m) {
  std::string prompt = std::string(base::TrimSpace(m.launch.initial_prompt));
  if (prompt.empty() || m.busy) return {};
  if (!m.ready) {
    return tui::Tick(kInitialPromptRetry, [](tui::TimePoint) -> tui::Msg { return InitialPromptMsg{}; });
  }
  // The prompt was copied above; emptying it here makes any later InitialPromptMsg a no-op, so it
  // is sent once.
  m.launch.initial_prompt.clear();
  return SubmitPrompt(m, prompt);
}

}  // namespace

// Renders finished entries in order from printed_count and stops at the first that may still
// change. With a finished, a running and a finished entry only the first is printed: the third has
// to wait, because text in the scrollback cannot be moved afterwards.
tui::Cmd PrintPendingEntries(ChatModel& m) {
  const int width = ContentWidth(m.width);
  const WallTime now = m.clock();
  std::vector<std::string> blocks;
  while (m.scroll.printed_count < m.scroll.entries.size()) {
    const views::TranscriptEntry& e = m.scroll.entries[m.scroll.printed_count];
    if (!Printable(e)) break;
    std::string block = IndentBlock(e.kind == views::kAssistantKind ? RenderAnswerCached(e, width, now)
                                                                    : views::RenderTranscriptEntry(e, width, now),
                                    m.width);
    // The blank row belongs to the lower entry and depends on the one above it, even when that was
    // printed by an earlier call. RenderLiveEntries applies the same test.
    if (m.scroll.printed_count > 0 && SpacedApart(m.scroll.entries[m.scroll.printed_count - 1], e)) block.insert(0, "\n");
    blocks.push_back(std::move(block));
    // The count moves while the command is built, not when it runs, so a caller that dropped the
    // returned command would lose these entries from the screen.
    ++m.scroll.printed_count;
  }
  if (blocks.empty()) return {};
  m.scroll.printed_any = true;
  return views::PrintToScrollback(blocks);
}

tui::Cmd FlushTranscript(ChatModel& m) {
  // The flags are left as they are, so whatever is due gets printed once the window size is known.
  if (!m.ready) return {};
  if (m.scroll.reprint_all) {
    m.scroll.reprint_all = false;
    m.scroll.flush_pending = false;
    m.scroll.printed_any = true;
    // Going back to zero makes the call below render the whole transcript again, up to the first
    // entry that is still changing.
    m.scroll.printed_count = 0;
    tui::Cmd print = PrintPendingEntries(m);
    std::vector<tui::Cmd> seq;
    // After a resize the terminal has re-wrapped the old scrollback: it goes
    // too, or the transcript would stand there twice.
    seq.push_back(m.scroll.wipe_scrollback ? tui::ClearScreenAndScrollback() : tui::ClearScreen());
    m.scroll.wipe_scrollback = false;
    if (print) seq.push_back(std::move(print));
    // The clear has to finish before the print starts, hence a sequence and not a batch.
    return tui::Sequence(std::move(seq));
  }
  if (m.scroll.flush_pending) {
    m.scroll.flush_pending = false;
    return PrintPendingEntries(m);
  }
  return {};
}

// Limits are tested before cancellation and give "paused"; an error that is neither a limit nor a
// cancellation gives "failed".
std::string TurnOutcomeWord(const base::Status& result) {
  if (result) return "done";
  if (IsTurnLimit(result.error())) return "paused";
  if (IsCancellation(result.error())) return "stopped";
  return "failed";
}

int RecentErrorRepeats(const ChatModel& m, std::string_view text) {
  std::string_view want = base::TrimSpace(text);
  int seen = 0;
  size_t n = m.scroll.entries.size();
  // Walks back from the newest entry and counts entries of every kind towards the six: with ten
  // entries it reads indexes 9 down to 4, so an older copy of the error no longer matters.
  for (size_t i = 0; i < 6 && i < n; ++i) {
    const views::TranscriptEntry& e = m.scroll.entries[n - 1 - i];
    if (e.kind == "error" && base::TrimSpace(e.text) == want) ++seen;
  }
  return seen;
}

// A terminal that has reported its focus decides alone, however long the turn took. Only without
// such a report does the duration count, and a turn with no start time is then not announced.
bool ShouldNotifyTurnEnd(const ChatModel& m, WallTime now) {
  if (!m.notifier.enabled) return false;
  if (m.notifier.focus_known) return !m.notifier.focused;
  return m.turn_started_at != WallTime{} && now - m.turn_started_at >= kLongTurn;
}

namespace {

// The error entry of a failed turn, unless the same error is on screen
// already, and the network advice that fits it.
void AddTurnError(ChatModel& m, const base::Error& err) {
  // The text is sanitised before the comparison because that is how the entry below stores it. A
  // repeat skips the network advice too.
  if (RecentErrorRepeats(m, tui::SanitizeForTerminal(err.message())) > 0) return;
  views::TranscriptEntry e;
  e.kind = "error";
  e.text = tui::SanitizeForTerminal(err.message());
  AppendEntry(m, std::move(e));
  std::string advice = providers::network::MatchProxyError(&err);
  if (!advice.empty()) AppendSystemNotice(m, advice);
}

}  // namespace

// Runs on the loop thread when TurnDoneMsg arrives for the current turn. The order matters: live
// rows are settled before the answer is stored, the turn's state is cleared before queued lines
// are submitted, and the outcome is written only if no queued line takes over.
tui::Cmd FinishTurn(ChatModel& m, const base::Status& result) {
  std::vector<tui::Cmd> cmds;
  // 1-2: nothing half-finished survives the turn.
  CloseLastLiveEntry(m);
  DropRunningRows(m);
  m.turn.running_tool.reset();
  m.turn.tool_calls.clear();

  // 3: tell a user who looked away.
  if (ShouldNotifyTurnEnd(m, m.clock())) {
    std::string word = TurnOutcomeWord(result);
    cmds.push_back(TerminalNotification(m, "turn " + word));
    cmds.push_back(NotificationHook(m, word));
  }

  // 4: the streamed answer becomes the last answer entry.
  if (!m.turn.answer_text.empty()) {
    if (!m.scroll.entries.empty() && m.scroll.entries.back().kind == views::kAssistantKind) {
      // The full collected text replaces what was streamed into the entry. When something else,
      // such as a tool card, stands last, a new answer entry is added after it instead.
      m.scroll.entries.back().text = m.turn.answer_text;
      m.scroll.entries.back().streaming = false;
    } else {
      views::TranscriptEntry e;
      e.kind = std::string(views::kAssistantKind);
      e.text = m.turn.answer_text;
      m.scroll.entries.push_back(std::move(e));
    }
    m.turn.answer_text.clear();
  }
  // Needed even when no text was collected: an entry left streaming would never count as printable
  // and would hold back everything after it.
  if (!m.scroll.entries.empty() && m.scroll.entries.back().kind == views::kAssistantKind) m.scroll.entries.back().streaming = false;

  // 5: the turn's state goes; a question still open is closed so no
  // writer waits on it.
  m.busy = false;
  m.turn.stopped_running = false;
  m.turn.cancel = nullptr;
  m.turn.done.reset();
  m.turn.events.reset();
  // An entry dialog that was not opened for the turn stays open; an open choice is always
  // answered, with an empty word.
  if (m.dialogs.entry.IsOpen() && m.dialogs.entry_for_turn) FinishEntry(m, "");
  if (m.dialogs.choice.IsOpen()) AnswerChoice(m, "");
  // The turn's approval requests go; a background task's stay on the card.
  EndTurnApprovals(m);
  // The reply is tested after EndTurnApprovals, so a request that outlives the turn keeps its card
  // or its reason entry, and otherwise the keys go back to the input box.
  if (m.focus == FocusState::kDenyReason && !m.approvals.reply) ApprovalPrefill(m);
  if ((m.focus == FocusState::kApproval && !m.approvals.reply) || m.focus == FocusState::kSecretEntry ||
      m.focus == FocusState::kTextEntry) {
    m.focus = FocusState::kInput;
    m.input.Focus();
  }
  MarkFlush(m);
  ShowDueContextBreakdown(m);

  // 6: what comes next. A failure is shown even when queued prompts
  // follow: the user must not miss that the turn did not finish.
  // A queued command runs and is done: the line after it is taken, in
  // order, until a prompt is sent (its turn then runs) or none is left.
  if (!m.queued.empty()) {
    if (!result && !IsCancellation(result.error())) AddTurnError(m, result.error());
    SetInputPlaceholder(m, m.base_placeholder);
    bool command = true;
    // Takes lines up to and including the first one that is not a command. From "/help", "fix it",
    // "test it" the first two are submitted and the third waits for the next end of a turn. The
    // loop also stops as soon as a submitted line makes the chat busy.
    while (!m.queued.empty() && !m.busy && command) {
      std::string next = m.queued.front();
      m.queued.erase(m.queued.begin());
      // The selection must not point past the shortened queue: with three lines and the cursor on
      // 2, two lines remain and the cursor goes to -1, meaning none.
      if (m.queued_cursor >= static_cast<int>(m.queued.size())) m.queued_cursor = -1;
      command = base::TrimSpace(next).starts_with('/');
      cmds.push_back(SubmitPrompt(m, next));
    }
    ResizeInput(m);
    MarkFlush(m);
    cmds.push_back(tui::SetWindowTitle(m.WindowTitle()));
    // Steps 7 and 8 are left to a turn that ends with an empty queue.
    return tui::BatchOf(std::move(cmds));
  }

  // 7: the outcome.
  if (!result) {
    const base::Error& err = result.error();
    if (IsCancellation(err)) {
      // A stop with a reason has said so already.
      if (m.activity != "stopped") AppendSystemNotice(m, "The turn was stopped.");
    } else if (IsTurnLimit(err)) {
      AppendSystemNotice(m, tui::SanitizeForTerminal(err.message()) + " Send a prompt to go on.");
    } else {
      AddTurnError(m, err);
    }
  }
  if (m.activity != "stopped") m.activity = "ready";

  // 8: plan-exit choice, title; notes of tasks that finished meanwhile
  // start the next turn.
  ResizeInput(m);
  OpenPlanExitIfReady(m);
  cmds.push_back(tui::SetWindowTitle(m.WindowTitle()));
  // Starting a turn while the user is choosing what to do with the plan would get in the way of
  // the menu.
  if (m.focus != FocusState::kPlanExit) cmds.push_back(TaskNotesTurn(m));
  return tui::BatchOf(std::move(cmds));
}

// Picks the handler by the message's type. Messages of a turn carry its number, and those of an
// older turn are dropped, so a late event cannot change or end the turn that runs now.
tui::Cmd UpdateCore(ChatModel& m, const tui::Msg& msg) {
  if (auto* k = std::any_cast<tui::KeyMsg>(&msg)) return HandleKey(m, *k);
  if (auto* s = std::any_cast<tui::WindowSizeMsg>(&msg)) return HandleWindowSize(m, *s);
  if (std::any_cast<SpinnerTickMsg>(&msg)) return HandleSpinnerTick(m);
  if (auto* b = std::any_cast<AgentEventBatchMsg>(&msg)) {
    if (b->turn != m.turn.seq) return {};
    m.turn.last_event_at = m.clock();
    return HandleAgentEvents(m, b->events);
  }
  if (auto* e = std::any_cast<AgentEventMsg>(&msg)) {
    if (e->turn != m.turn.seq) return {};
    m.turn.last_event_at = m.clock();
    return HandleAgentEvents(m, {e->event});
  }
  if (auto* c = std::any_cast<EventStreamClosedMsg>(&msg)) {
    if (c->turn == m.turn.seq) m.turn.events.reset();
    return {};
  }
  if (auto* d = std::any_cast<TurnDoneMsg>(&msg)) {
    if (d->turn != m.turn.seq) return {};
    return FinishTurn(m, d->result);
  }
  if (std::any_cast<PlaceholderResetMsg>(&msg)) {
    // A newer flash moves flash_at, so the timer of an earlier one finds too little time gone and
    // leaves the hint alone. A placeholder set by something else in the meantime is kept as well.
    if (m.flash_at != WallTime{} && m.clock() - m.flash_at >= kQuitHintTime) {
      m.flash_at = {};
      if (m.input_placeholder == kQuitHint) SetInputPlaceholder(m, m.base_placeholder);
    }
    return {};
  }
  if (auto* g = std::any_cast<GitBranchMsg>(&msg)) {
    m.branch.name = tui::SanitizeForTerminal(g->branch);
    return {};
  }
  if (std::any_cast<PeerArrivedMsg>(&msg)) {
    // The wait has returned, so a new one may be started; DrainPeers does that once the chat is
    // free and the messages are taken.
    m.peers.watched = false;
    m.peers.arrived = true;
    return {};
  }
  if (auto* q = std::any_cast<AskUserMsg>(&msg)) return HandleQuestion(m, *q);
  if (auto* r = std::any_cast<ReplyResultMsg>(&msg)) {
    HandleCommandResult(m, *r);
    return {};
  }
  if (auto* n = std::any_cast<NoticeMsg>(&msg)) {
    if (n->error) {
      // The error is appended last, so the entry being streamed is closed first and no longer
      // holds up printing.
      CloseLastLiveEntry(m);
      views::TranscriptEntry e;
      e.kind = "error";
      e.text = n->text;
      AppendEntry(m, std::move(e));
    } else {
      AppendSystemNotice(m, n->text);
    }
    return {};
  }
  if (auto* f = std::any_cast<tui::FocusMsg>(&msg)) {
    m.notifier.focus_known = true;
    m.notifier.focused = f->focused;
    return {};
  }
  if (auto* f = std::any_cast<FlashExpiredMsg>(&msg)) {
    // Only the timer of the latest Esc may forget it: a second press stores a new time, which the
    // first timer does not match.
    if (f->at == m.first_esc_at) m.first_esc_at = {};
    return {};
  }
  if (auto* r = std::any_cast<ResizeSettledMsg>(&msg)) {
    if (r->seq == m.resize_seq && m.scroll.printed_any) {
      m.scroll.wipe_scrollback = true;
      m.scroll.reprint_all = true;
    }
    return {};
  }
  if (std::any_cast<ReprintMsg>(&msg)) {
    if (!m.ready) return tui::Tick(kReprintRetry, [](tui::TimePoint) -> tui::Msg { return ReprintMsg{}; });
    if (!m.scroll.printed_any && !m.scroll.entries.empty()) m.scroll.reprint_all = true;
    return {};
  }
  if (auto* l = std::any_cast<LoopTickMsg>(&msg)) return HandleLoopTick(m, *l);
  if (std::any_cast<InitialPromptMsg>(&msg)) return HandleInitialPrompt(m);
  // The return value tells whether the message was taken; the command may be empty even then.
  if (tui::Cmd c; HandleSurroundMsg(m, msg, &c)) return c;
  if (auto* a = std::any_cast<AsideAnswerMsg>(&msg)) {
    ApplySideAnswer(m, *a);
    return {};
  }
  if (auto* r = std::any_cast<RecapResultMsg>(&msg)) {
    ApplyRecapResult(m, *r);
    return {};
  }
  if (auto* o = std::any_cast<OpenOptionListMsg>(&msg)) return OpenWebBackendList(m, o->which);
  if (auto* w = std::any_cast<WebSearchStatusMsg>(&msg)) {
    m.web_search_status = w->text;
    RefreshWebBackendList(m);
    return {};
  }
  if (auto* p = std::any_cast<PluginListMsg>(&msg)) {
    ApplyPluginList(m, *p);
    return {};
  }
  if (auto* p = std::any_cast<PluginActionMsg>(&msg)) {
    ApplyPluginAction(m, *p);
    return {};
  }
  if (auto c = TaskMessage(m, msg)) return std::move(*c);
  return {};
}

// The order counts: AfterMessage sees the state the message left, a command parked in pending_cmd
// by either step is picked up next, and the transcript is flushed last so that it includes every
// entry added on the way.
tui::Cmd ChatModel::Update(const tui::Msg& msg) {
  std::vector<tui::Cmd> cmds;
  cmds.push_back(UpdateCore(*this, msg));
  cmds.push_back(AfterMessage(*this, msg));
  if (pending_cmd) {
    cmds.push_back(std::move(pending_cmd));
    pending_cmd = {};
  }
  ShowQueuedApproval(*this);
  cmds.push_back(FlushTranscript(*this));
  return tui::BatchOf(std::move(cmds));
}

void OfferPlanExit(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  std::string path = tools::LastPlanPath(env ? env->plan.get() : nullptr);
  m.menu.list = views::BuildPlanExitMenu(path, ContentWidth(m.width));
  m.focus = FocusState::kPlanExit;
  // Keys go to the menu while it is open, so the input box gives up its focus.
  m.input.Blur();
}

}  // namespace pelkaris::chat
