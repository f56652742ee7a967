// Background tasks in the chat, on a model over a real task registry: the
// shared approval queue (the chat's own turn and its tasks), the routing of
// ctrl+b, "/tasks" and the panel's keys, and the events of finished tasks.
// Whole runs with real subagents are in tasks_tmux_test.cpp.
#include "chat/tasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>

#include "chat/approvals.h"
#include "chat/chat_fixture.h"
#include "chat/menus.h"
#include "chat/turn_api.h"
#include "conversation/session.h"
#include "teams/registry.h"
#include "tui/run_cmd.h"
#include "tui/text.h"
#include "views/approval_card.h"

namespace pelkaris::chat {
namespace {

namespace k = agent::kinds;
using testing::ChatFixture;
using testing::Ctrl;
using testing::Named;
using testing::Rune;
using Answers = std::vector<agent::ApprovalAnswer>;

// The fixture ties one registry, one session and one chat model together through env_, and the
// tests feed the model hand-built messages instead of running subagents. Requests enter by two
// routes, TurnAsks for the turn's event batch and TaskAsks for the registry's stream, and both end
// in the model's approvals. Each request has its own reply channel, so draining that channel shows
// which requester was answered, and with what.
class ChatTasksTest : public ::testing::Test {
 protected:
  ChatTasksTest() {
    env_.subagents = registry_;
    env_.session = std::make_shared<conversation::Session>(conversation::NewSession("/tmp", "m"));
    ChatLaunch launch;
    launch.env = &env_;
    f_ = std::make_unique<ChatFixture>(std::move(launch), 90, 30);
    // Non-blocking, so a read can't hang a test; the waiting is left to poll(), which has a time
    // limit.
    EXPECT_EQ(::pipe2(notified_, O_CLOEXEC | O_NONBLOCK), 0);
    m().notifier.out_fd = notified_[1];
  }
  ~ChatTasksTest() override {
    ::close(notified_[0]);
    ::close(notified_[1]);
  }
  ChatModel& m() { return f_->m(); }
  // The terminal notifications, once one holding `text` came (a worker
  // writes them) or nothing more comes for a while.
  std::string Notified(std::string_view text) {
    std::string out;
    char buf[512];
    pollfd p{notified_[0], POLLIN, 0};
    // The search covers all the text gathered so far, so a notification split over two reads is
    // still found. The 5000 ms start afresh with each poll, and on a timeout the partial text is
    // returned for the caller's own check to fail on.
    while (out.find(text) == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      ssize_t n = ::read(notified_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // A running task; a foreground one has a launch waiting on it, so ctrl+b
  // can release it.
  teams::RecordPtr AddTask(const std::string& id, const std::string& description, bool background, int age_s = 0) {
    auto r = std::make_shared<teams::SubagentRecord>();
    r->ID = id;
    r->AgentName = "general";
    r->Description = description;
    r->Background = background;
    // Backdating gives tasks added in the same instant a definite order: with ages 20 and 10 the
    // second one is the newer.
    r->StartedAt = std::chrono::system_clock::now() - std::chrono::seconds(age_s);
    // Completion notes are looked up by session ID, so a task filed under another owner would not
    // show up in this chat's HasNotes().
    r->Owner = env_.session->ID;
    r->Cancel = [] {};
    if (!background) r->Waiter = std::make_shared<teams::WakeChannel>(2);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(registry_->Register(r).has_value());
    return r;
  }

  static agent::AgentEvent Permission(std::string tool, std::string summary, std::string task = "",
                                      std::string label = "") {
    agent::AgentEvent ev;
    ev.Kind = std::string(k::kPermission);
    // Room for one answer lets the model reply while nobody is receiving; the test collects the
    // answer afterwards on the same thread.
    ev.ApprovalReply = std::make_shared<agent::ApprovalReplyChannel>(1);
    ev.Approvals = {agent::ApprovalRequest{"call-" + summary, "", {}, tool, summary, "{}"}};
    // An empty source marks a request of the chat's own turn; a task's request carries the task's
    // id here and its description as the label.
    ev.Source = std::move(task);
    ev.Label = std::move(label);
    return ev;
  }
  // A request of the chat's own turn, as the turn's event batch brings it.
  std::shared_ptr<agent::ApprovalReplyChannel> TurnAsks(const std::string& summary, const std::string& task = "",
                                                        const std::string& label = "") {
    // The batch is sent under the current turn number, since batches of another turn are dropped.
    // The event is copied into it, but both copies share the reply channel, so the returned
    // pointer sees the answer.
    agent::AgentEvent ev = Permission("shell", summary, task, label);
    (void)f_->Send(AgentEventBatchMsg{m().turn.seq, {ev}});
    return ev.ApprovalReply;
  }
  // A request of a background task, as the registry's stream brings it.
  std::shared_ptr<agent::ApprovalReplyChannel> TaskAsks(const std::string& summary, const std::string& task,
                                                        const std::string& label) {
    agent::AgentEvent ev = Permission("write_file", summary, task, label);
    (void)f_->Send(views::TaskEventMsg{ev, false});
    return ev.ApprovalReply;
  }
  // Sets just the state that makes the chat believe a turn is running. Nothing sends on the done
  // channel and cancel does nothing, so such a turn ends only when a test calls StopTurn or sends
  // a TurnDoneMsg itself.
  void PretendTurn() {
    m().busy = true;
    m().turn.seq = 3;
    m().turn.done = std::make_shared<base::Channel<base::Status>>(1);
    m().turn.cancel = [] {};
  }
  // Answers the card on screen with "y" once it may be answered.
  void Approve() {
    // One millisecond past the arming time, on the fixture's clock, so no real waiting is needed.
    // Without the step the "y" would fall into the period in which a fresh card does not accept an
    // approval.
    f_->clock->Advance(std::chrono::milliseconds(views::kApprovalArmMs + 1));
    (void)f_->Key(Rune("y"));
  }
  std::string CardText() const { return tui::StripAnsi(f_->model->approvals.card.View()); }
  // Takes what has arrived without blocking. An empty result means the requester is still waiting;
  // each element is one reply, holding the answers for that event's list of requests.
  static std::vector<Answers> Drain(agent::ApprovalReplyChannel& ch) {
    std::vector<Answers> out;
    while (auto a = ch.TryRecv()) out.push_back(*a);
    return out;
  }
  std::string Screen() const { return tui::StripAnsi(f_->model->View()); }
  // "/tasks" as typed and sent.
  tui::Cmd OpenPanel() { return SubmitPrompt(m(), "/tasks"); }

  std::shared_ptr<teams::SubagentRegistry> registry_ = std::make_shared<teams::SubagentRegistry>();
  // Declared before f_, so it is destroyed after it: the launch gives the model a pointer to this
  // object, not a copy.
  commands::CommandContext env_;
  std::unique_ptr<ChatFixture> f_;
  int notified_[2] = {-1, -1};
};

// One pair, because Permission() puts a single request into each event.
const Answers kAllowOnce{{"allow", "once"}};
const Answers kDenyOnce{{"deny", "once"}};

// The first request opens the card and the other two queue behind it. Each approval must bring up
// the next request by itself, as no further message is sent between the rounds.
TEST_F(ChatTasksTest, TurnAndTaskRequestsGetTheCardOneAtATimeInArrivalOrder) {
  PretendTurn();
  AddTask("t1", "index the docs", true);
  AddTask("t2", "lint the code", true);
  auto own = TurnAsks("rm -rf build");
  auto first = TaskAsks("docs.md", "t1", "index the docs");
  auto second = TaskAsks("lint.cfg", "t2", "lint the code");
  ASSERT_EQ(m().focus, FocusState::kApproval);
  // Comparing the channel pointer identifies the request on the card exactly, whatever the card's
  // text says.
  EXPECT_EQ(m().approvals.reply, own);
  EXPECT_EQ(CardText().find("index the docs"), std::string::npos) << "the chat's own request has no task title";

  const std::vector<std::pair<std::shared_ptr<agent::ApprovalReplyChannel>, std::string>> order = {
      {own, ""}, {first, "index the docs"}, {second, "lint the code"}};
  for (const auto& [reply, label] : order) {
    SCOPED_TRACE(label);
    // Fatal on a mismatch, since approving the wrong card would send an answer to another
    // requester and confuse the later rounds.
    ASSERT_EQ(m().approvals.reply, reply);
    if (!label.empty()) {
      EXPECT_NE(CardText().find("“" + label + "”"), std::string::npos) << CardText();
    }
    Approve();
    EXPECT_EQ(Drain(*reply), std::vector<Answers>{kAllowOnce});
  }
  EXPECT_FALSE(m().approvals.reply);
  EXPECT_EQ(m().focus, FocusState::kInput);
}

// The task's request is queued between two requests of the turn, so stopping has to choose by
// origin: emptying the whole queue, or refusing only the card on screen, would fail here.
TEST_F(ChatTasksTest, StoppingTheTurnRefusesItsWaitingRequestsAndKeepsTheTasks) {
  PretendTurn();
  AddTask("t1", "index the docs", true);
  auto shown = TurnAsks("first");
  auto task = TaskAsks("docs.md", "t1", "index the docs");
  auto waiting = TurnAsks("second");
  (void)StopTurn(m(), std::string(kUserStopReason));
  EXPECT_EQ(Drain(*shown), std::vector<Answers>{kDenyOnce});
  EXPECT_EQ(Drain(*waiting), std::vector<Answers>{kDenyOnce});
  EXPECT_TRUE(Drain(*task).empty());
  // The task's request comes up next and is answered by the user alone.
  (void)f_->Send(tui::WindowSizeMsg{90, 30});
  // The resize repeats the fixture's 90 by 30, so it changes nothing on screen by itself; it only
  // gives the model an update in which the queued request can come up.
  ASSERT_EQ(m().approvals.reply, task);
  Approve();
  EXPECT_EQ(Drain(*task), std::vector<Answers>{kAllowOnce});
}

TEST_F(ChatTasksTest, TheEndOfATurnClosesItsCardButATaskCardStays) {
  struct Case {
    const char* name;
    bool task_card;  // the card shows a background task's request
    bool stays;
  };
  for (const Case c : {Case{"the turn's own request", false, false}, Case{"a task's request", true, true}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh model, so no card or focus carries over. The environment and registry
    // stay, and the notifier has to be pointed at the pipe again because it belongs to the new
    // model.
    f_.reset();
    ChatLaunch launch;
    launch.env = &env_;
    f_ = std::make_unique<ChatFixture>(std::move(launch), 90, 30);
    m().notifier.out_fd = notified_[1];
    PretendTurn();
    // The case name makes the id unique, as both passes register in the same registry.
    AddTask(std::string("t-") + c.name, "index the docs", true);
    auto reply = c.task_card ? TaskAsks("docs.md", std::string("t-") + c.name, "index the docs") : TurnAsks("rm");
    ASSERT_EQ(m().focus, FocusState::kApproval);
    (void)f_->Send(TurnDoneMsg{m().turn.seq, base::Status()});
    // The same TurnDoneMsg is sent in both cases; only the origin of the request decides whether
    // its channel is still held.
    EXPECT_EQ(static_cast<bool>(m().approvals.reply), c.stays);
    EXPECT_EQ(m().focus, c.stays ? FocusState::kApproval : FocusState::kInput);
    if (c.stays) {
      Approve();
      EXPECT_EQ(Drain(*reply), std::vector<Answers>{kAllowOnce});
    }
  }
}

TEST_F(ChatTasksTest, ARequestOfAForegroundTaskSentToTheBackgroundOutlivesTheTurn) {
  PretendTurn();
  AddTask("fg", "slow search", false);
  auto blocker = TurnAsks("first");
  // This request travels in the turn's batch like the blocker, and differs from it only in naming
  // a task as its source.
  auto from_task = TurnAsks("grep", "fg", "slow search");  // forwarded through the turn
  EXPECT_EQ(m().approvals.reply, blocker);
  // The task counts as a background one only after its request was queued. Whether the request
  // survives must therefore be judged when the turn ends, not when it arrived.
  EXPECT_EQ(registry_->Background(), 1);
  (void)f_->Send(TurnDoneMsg{m().turn.seq, base::Status()});
  // The turn's own request is gone; the task still waits for its answer.
  ASSERT_EQ(m().approvals.reply, from_task);
  EXPECT_NE(CardText().find("slow search"), std::string::npos);
  Approve();
  EXPECT_EQ(Drain(*from_task), std::vector<Answers>{kAllowOnce});
}

TEST_F(ChatTasksTest, RequestsWaitWhileThePanelOrAMenuIsOpenAndShowOnceItCloses) {
  AddTask("t1", "index the docs", true);
  struct Case {
    const char* name;
    std::function<void()> open;
    FocusState focus;
  };
  // Both overlays run through the same steps: open, receive a request, close with Esc, approve.
  // The request must be held back without taking the focus from either.
  const Case cases[] = {
      {"the task panel", [this] { (void)OpenPanel(); }, FocusState::kTaskPanel},
      {"a full menu",
       [this] {
         MenuSpec spec;
         spec.title = "Pick one";
         spec.items = {tui::MenuItem{"yes", "", "yes", "", ""}, tui::MenuItem{"no", "", "no", "", ""}};
         OpenMenu(m(), std::move(spec));
       },
       FocusState::kMenu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    ASSERT_EQ(m().focus, c.focus);
    auto reply = TaskAsks("docs.md", "t1", "index the docs");
    EXPECT_EQ(m().focus, c.focus) << "keys meant for the overlay never answer a card";
    EXPECT_NE(Screen().find("1 approval request waiting"), std::string::npos) << Screen();
    (void)f_->Key(Named(tui::Key::kEscape));
    ASSERT_EQ(m().focus, FocusState::kApproval);
    // The Esc that closed the overlay must not also count as a refusal on the card that appears in
    // its place.
    EXPECT_TRUE(Drain(*reply).empty());
    Approve();
    EXPECT_EQ(Drain(*reply), std::vector<Answers>{kAllowOnce});
  }
}

TEST_F(ChatTasksTest, KeysReachThePanelOnlyWhileItIsOpen) {
  AddTask("old", "first job", true, 20);
  AddTask("new", "second job", true, 10);
  // One key and the state expected after it. An empty open_task means the list is showing, and the
  // input must stay empty to prove that the key was not also typed.
  struct Step {
    tui::KeyMsg key;
    FocusState focus;
    std::string open_task;
    std::string input;
  };
  (void)OpenPanel();
  ASSERT_EQ(m().focus, FocusState::kTaskPanel);
  const Step steps[] = {
      {Rune("j"), FocusState::kTaskPanel, "", ""},
      {Named(tui::Key::kEnter), FocusState::kTaskPanel, "old", ""},  // newest first: "old" is the second row
      {Named(tui::Key::kEscape), FocusState::kTaskPanel, "", ""},      // back to the list
      {Ctrl('c'), FocusState::kInput, "", ""},                         // acts as Esc: closes
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key.Name());
    (void)f_->Key(s.key);
    EXPECT_EQ(m().focus, s.focus);
    EXPECT_EQ(Tasks(m()).panel.open_task, s.open_task);
    EXPECT_EQ(m().input.Value(), s.input);
  }
  // Closed, the same keys are typing again; "n" in the panel fills the input.
  (void)f_->Key(Rune("j"));
  EXPECT_EQ(m().input.Value(), "j");
  // Clears the typed "j", so the next check sees only what the panel's "n" puts there.
  m().input.SetValue("");
  (void)OpenPanel();
  (void)f_->Key(Rune("n"));
  EXPECT_EQ(m().focus, FocusState::kInput);
  EXPECT_EQ(m().input.Value(), std::string(views::kNewTaskPrefill));
}

// The tick keeps itself going by returning a new command each time it is handled. Ticks are sent
// by hand, so the returned command is the evidence: non-empty continues the chain, empty ends it.
TEST_F(ChatTasksTest, ThePanelShowsTheTasksAndItsTickLapsesOnceClosed) {
  AddTask("t1", "index the docs", true);
  tui::Cmd opened = OpenPanel();
  EXPECT_FALSE(opened.empty()) << "the panel's tick starts";
  std::string screen = Screen();
  EXPECT_NE(screen.find("Background tasks"), std::string::npos) << screen;
  EXPECT_NE(screen.find("index the docs"), std::string::npos) << screen;
  EXPECT_FALSE(f_->Send(views::TaskPanelTickMsg{}).empty()) << "re-armed while open";
  (void)f_->Key(Named(tui::Key::kEscape));
  EXPECT_TRUE(f_->Send(views::TaskPanelTickMsg{}).empty()) << "lapses once closed";
}

TEST_F(ChatTasksTest, WithoutARegistryTasksIsTheCommandsTextAndCtrlBDoesNothing) {
  // The model already exists, but it reaches env_ through the launch's pointer and so sees the
  // registry disappear.
  env_.subagents.reset();
  (void)OpenPanel();
  EXPECT_EQ(m().focus, FocusState::kInput);
  ASSERT_FALSE(m().scroll.entries.empty());
  EXPECT_EQ(m().scroll.entries.back().text, "This session has no task registry.");
  // With a turn running, ctrl+b can't be ignored merely for the chat being idle; the missing
  // registry is what is left to stop it.
  PretendTurn();
  size_t before = m().scroll.entries.size();
  (void)f_->Key(Ctrl('b'));
  EXPECT_EQ(m().scroll.entries.size(), before);
  EXPECT_TRUE(StartTaskEvents(m()).empty());
}

TEST_F(ChatTasksTest, CtrlBSendsForegroundTasksToTheBackgroundOnlyDuringATurn) {
  auto fg = AddTask("fg", "slow search", false);
  (void)f_->Key(Ctrl('b'));
  EXPECT_FALSE(registry_->Get("fg")->Background) << "idle: nothing runs in the foreground of a turn";
  PretendTurn();
  (void)f_->Key(Ctrl('b'));
  EXPECT_TRUE(registry_->Get("fg")->Background);
  ASSERT_FALSE(m().scroll.entries.empty());
  EXPECT_NE(m().scroll.entries.back().text.find("1 task sent to the background"), std::string::npos)
      << m().scroll.entries.back().text;
  // Setting the Background flag is not enough: the launch that waits for the task is released by
  // this wake, and without it the turn would stay blocked on the task.
  EXPECT_EQ(fg->Waiter->TryRecv(), std::optional<teams::Wake>(teams::Wake::kDetached));
}

TEST_F(ChatTasksTest, AFinishedTaskFilesItsCardBeforeTheStreamingAnswer) {
  AddTask("t1", "index the docs", true);
  // Finishing comes before the event is published, because the event names only its task; the
  // card's title and output have to come from the finished record.
  ASSERT_TRUE(registry_->Finish("t1", "Indexed 12 pages.", base::Status()).has_value());
  PretendTurn();
  agent::AgentEvent delta;
  delta.Kind = std::string(k::kAssistantDelta);
  delta.Text = "Working on ";
  (void)f_->Send(AgentEventBatchMsg{m().turn.seq, {delta}});
  agent::AgentEvent done;
  done.Kind = std::string(k::kSubagentDone);
  done.Source = "t1";
  tui::Cmd wait = StartTaskEvents(m());
  registry_->Publish(done);
  auto got = tui::testing::RunCmdFor<views::TaskEventMsg>(std::move(wait));
  ASSERT_TRUE(got && !got->closed);
  tui::Cmd next = f_->Send(*got);
  ASSERT_FALSE(next.empty());
  delta.Text = "it.";
  (void)f_->Send(AgentEventBatchMsg{m().turn.seq, {delta}});
  ASSERT_GE(m().scroll.entries.size(), 2u);
  // The card is second to last because the open answer must stay the last entry. Then "Working on
  // " and "it." join into one text instead of being split by the card.
  const auto& card = m().scroll.entries[m().scroll.entries.size() - 2];
  EXPECT_EQ(card.kind, "card");
  EXPECT_NE(card.card.title.find("index the docs"), std::string::npos);
  EXPECT_NE(card.card.output.find("Indexed 12 pages."), std::string::npos);
  EXPECT_EQ(m().scroll.entries.back().text, "Working on it.") << "the answer goes on in one entry";
  // Handling an event armed the next receive; a closed stream is not
  // waited on again.
  agent::AgentEvent other;
  other.Kind = std::string(k::kSubagent);
  other.Source = "t1";
  registry_->Publish(other);
  auto again = tui::testing::RunCmdFor<views::TaskEventMsg>(std::move(next));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->event.Kind, k::kSubagent);
  // Put together from AddTask's agent name and the description. A worker writes it to the pipe, so
  // it may arrive later than the card.
  std::string done_text = "Task general (index the docs) done";
  EXPECT_NE(Notified(done_text).find(done_text), std::string::npos);
  EXPECT_TRUE(f_->Send(views::TaskEventMsg{{}, true}).empty());
}

// Finish() leaves a note for the owning session. The done event alone must not take it while a
// turn is busy; the end of that turn does, and starts the next one with it.
TEST_F(ChatTasksTest, CompletionNotesBecomeATurnOnceTheChatIsIdle) {
  AddTask("t1", "index the docs", true);
  ASSERT_TRUE(registry_->Finish("t1", "Indexed 12 pages.", base::Status()).has_value());
  ASSERT_TRUE(registry_->HasNotes(env_.session->ID));
  PretendTurn();
  agent::AgentEvent done;
  done.Kind = std::string(k::kSubagentDone);
  done.Source = "t1";
  (void)f_->Send(views::TaskEventMsg{done, false});
  EXPECT_TRUE(registry_->HasNotes(env_.session->ID)) << "busy: the notes wait";
  (void)f_->Send(TurnDoneMsg{m().turn.seq, base::Status()});
  EXPECT_FALSE(registry_->HasNotes(env_.session->ID));
  bool sent = false;
  // The note is shown as a system entry although it goes to the model as a user turn, so the
  // search is limited to that kind.
  for (const auto& e : m().scroll.entries)
    if (e.kind == "system" && e.text.find("Indexed 12 pages.") != std::string::npos) sent = true;
  EXPECT_TRUE(sent) << "the notes went out as the next user turn";
}

}  // namespace
}  // namespace pelkaris::chat
