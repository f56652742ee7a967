/*
 * Runs the task panel, its transcript view, the approval queue and the task event handling against
 * a real registry of task records. Tests put running tasks in through the fixture, change them
 * with Finish, With or Dismiss, then call the view functions, which read the same registry. Key
 * presses go through TaskPanelKeys, which changes a TaskPanelState that the next render reads, so
 * the order of keys matters. Events go through HandleTaskEvent, which may queue an approval, file
 * a finished card or hand over the notes that wait for an owner.
 */
#include "views/task_panel.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "permissions/hooks.h"
#include "support/temp_dir.h"
#include "tui/key_messages.h"
#include "tui/run_cmd.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

using tui::testing::Named;
using tui::testing::Rune;
using namespace std::chrono_literals;

conversation::Message Msg(std::string role, std::string content) {
  conversation::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

agent::ApprovalRequest Request(std::string id, std::string tool) {
  agent::ApprovalRequest r;
  r.ID = std::move(id);
  r.Name = tool;
  r.Summary = tool + " something";
  r.Arguments = "{}";
  return r;
}

// GoogleTest builds a new fixture for each test, so the registry starts empty and ids such as "a"
// can be used again.
class TaskPanelTest : public ::testing::Test {
 protected:
  // A running task; `background` false makes it a foreground one with a
  // waiting launcher (so ctrl+b can release it).
  teams::RecordPtr Add(const std::string& id, const std::string& name, const std::string& description, bool background,
                       int age_s) {
    auto r = std::make_shared<teams::SubagentRecord>();
    r->ID = id;
    r->AgentName = name;
    r->Description = description;
    r->Background = background;
    // The age decides the row: among running tasks the newest start comes first, so a smaller
    // age_s means a higher row.
    r->StartedAt = std::chrono::system_clock::now() - std::chrono::seconds(age_s);
    r->Owner = "owner-1";
    // Stopping a task needs a Cancel to call. This one does nothing, so a test that cares replaces
    // it, or sets it to null to make the stop fail.
    r->Cancel = [] {};
    if (!background) r->Waiter = std::make_shared<teams::WakeChannel>(1);
    // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and so
    // does not compile in one that returns a record.
    EXPECT_TRUE(reg_.Register(r).has_value());
    return r;
  }
  // Styles are stripped, so the expected strings hold the visible text and don't depend on the
  // theme.
  std::vector<std::string> PanelLines(const TaskPanelState& s, int cols = 80, int rows = 24) {
    return base::Split(tui::StripAnsi(RenderTaskPanel(&reg_, s, cols, rows)), "\n");
  }
  teams::SubagentRegistry reg_;
};

// A chat can run without a registry, so each entry point must accept null: lookups give nothing,
// the wait command is empty and the summary is an empty string.
TEST_F(TaskPanelTest, WithoutARegistryEverythingIsANoOp) {
  TaskPanelState s;
  ApprovalQueue q;
  EXPECT_EQ(AttachTask(nullptr), nullptr);
  EXPECT_TRUE(WaitTaskEvent(nullptr, base::Context()).empty());
  EXPECT_FALSE(OpenTaskPanel(nullptr, s));
  EXPECT_FALSE(BackgroundTaskKey(nullptr, true).has_value());
  EXPECT_FALSE(TaskNotesPrompt(nullptr, "o", false, false).has_value());
  EXPECT_EQ(RenderTaskSummary(nullptr, 80, std::chrono::system_clock::now(), std::chrono::system_clock::now()), "");
}

// Being finished outweighs age: the writer is the youngest at 5 s but comes last, after the tester
// (10 s) and the explorer (30 s).
TEST_F(TaskPanelTest, ListShowsTasksRunningFirstWithForegroundMarker) {
  Add("a", "explorer", "map the code", true, 30);
  auto fg = Add("b", "tester", "", false, 10);
  auto done = Add("c", "writer", "write docs", true, 5);
  ASSERT_TRUE(reg_.Finish("c", "All written.", base::Status()).has_value());
  TaskPanelState s;
  ASSERT_TRUE(OpenTaskPanel(&reg_, s));
  auto lines = PanelLines(s);
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Background tasks");
  EXPECT_TRUE(lines[3].starts_with("❯ ◐ tester  tester")) << lines[3];  // no description: the name
  EXPECT_TRUE(lines[4].starts_with("      running (foreground) · ")) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("  ◐ explorer  map the code")) << lines[5];
  EXPECT_EQ(lines[6].find("foreground"), std::string::npos);
  EXPECT_TRUE(lines[7].starts_with("  ✔ writer  write docs")) << lines[7];
}

TEST_F(TaskPanelTest, KeyTableOfTheListView) {
  Add("a", "one", "first", true, 30);
  Add("b", "two", "second", true, 20);
  TaskPanelState s;
  OpenTaskPanel(&reg_, s);
  struct Step {
    tui::KeyMsg key;
    TaskPanelAction::Kind kind;
    int selected;
    std::string open;
  };
  // The steps share one state and run in order, so a row relies on what the rows before it left
  // behind. Enter opens "b" because k had brought the selection back to 0, and the escape after it
  // closes the task, not the panel.
  const Step steps[] = {
      {Named(tui::Key::kUp), TaskPanelAction::Kind::kNone, 0, ""},  // stays at the top
      {Rune("j"), TaskPanelAction::Kind::kNone, 1, ""},
      {Named(tui::Key::kDown), TaskPanelAction::Kind::kNone, 1, ""},  // stays at the bottom
      {Rune("k"), TaskPanelAction::Kind::kNone, 0, ""},
      {Named(tui::Key::kPgUp), TaskPanelAction::Kind::kNone, 0, ""},    // nothing in the list
      {Named(tui::Key::kEnter), TaskPanelAction::Kind::kNone, 0, "b"},  // newest first
      {Named(tui::Key::kEscape), TaskPanelAction::Kind::kNone, 0, ""},  // back to the list
      {Named(tui::Key::kRight), TaskPanelAction::Kind::kNone, 0, "b"},
      {Rune("q"), TaskPanelAction::Kind::kNone, 0, ""},
      {Rune("n"), TaskPanelAction::Kind::kPrefill, 0, ""},
      {Named(tui::Key::kLeft), TaskPanelAction::Kind::kClose, 0, ""},
      {Rune("c", true), TaskPanelAction::Kind::kClose, 0, ""},  // ctrl+c acts as esc
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.key.Name());
    // Closing is just the returned action: it leaves the selection and the open task as they were,
    // which is why ctrl+c can still be tried after left has already asked to close.
    auto a = TaskPanelKeys(&reg_, s, st.key, 24);
    EXPECT_EQ(a.kind, st.kind);
    EXPECT_EQ(s.selected, st.selected);
    EXPECT_EQ(s.open_task, st.open);
    if (a.kind == TaskPanelAction::Kind::kPrefill) {
      EXPECT_EQ(a.text, kNewTaskPrefill);
    }
  }
}

TEST_F(TaskPanelTest, XStopsARunningTaskThenDismissesItAndPullsTheSelectionBack) {
  bool cancelled = false;
  Add("a", "one", "first", true, 30);
  auto last = Add("b", "two", "second", true, 40);
  // The registry holds the same record that Add returned, so replacing Cancel here changes what
  // the x key will call.
  last->Cancel = [&] { cancelled = true; };
  TaskPanelState s;
  OpenTaskPanel(&reg_, s);
  TaskPanelKeys(&reg_, s, Rune("j"), 24);  // the older task, on the last row
  TaskPanelKeys(&reg_, s, Rune("x"), 24);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(s.flash, "Stopping “second”…");
  // The first x just asks the task to stop. The record counts as running until Finish is called,
  // and without this step the second x would not dismiss it.
  ASSERT_TRUE(reg_.Finish("b", "", base::Status()).has_value());
  // Finished now, so it sorts after the running one and stays on row 1.
  TaskPanelKeys(&reg_, s, Rune("x"), 24);
  EXPECT_EQ(s.flash, "Dismissed “second”.");
  // Row 1 went away with the dismissed task, so the selection has to move to 0 or it would point
  // past the end of a list of one.
  EXPECT_EQ(s.selected, 0);
  EXPECT_EQ(reg_.List().size(), 1u);
  // A stop that fails shows its reason.
  reg_.With(reg_.Resolve("a").value(), [](teams::SubagentRecord& r) {
    // With no Cancel the stop has nothing to call and fails, which is the cheapest way to get an
    // error into the flash line.
    r.Cancel = nullptr;
    return 0;
  });
  TaskPanelKeys(&reg_, s, Rune("x"), 24);
  EXPECT_TRUE(s.flash.starts_with("⚠ ")) << s.flash;
  auto lines = PanelLines(s);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  " + s.flash), lines.end());
}

TEST_F(TaskPanelTest, TranscriptScrollsInAWindowOverCachedLines) {
  auto r = Add("a", "reader", "read", true, 1);
  std::string body;
  // The empty line after each entry keeps the entries on lines of their own when the message is
  // laid out, so the cached transcript is longer than the 100 entries.
  for (int i = 1; i <= 100; ++i) body += "line" + std::to_string(i) + "\n\n";
  conversation::Message m;
  m.Role = "assistant";
  m.Content = body;
  reg_.With(r, [&](teams::SubagentRecord& rec) {
    rec.Transcript = {m};
    return 0;
  });
  TaskPanelState s;
  OpenTaskPanel(&reg_, s);
  // Enter opens the one task in the list. The height is 26 here and in the renders below, since
  // both the paging keys and the window depend on it.
  TaskPanelKeys(&reg_, s, Named(tui::Key::kEnter), 26);
  TaskTranscriptCache cache;
  auto window = [&] {
    auto text = tui::StripAnsi(RenderTaskPanel(&reg_, s, 80, 26, &cache));
    // A height of 26 gives 25 lines of text: 4 above the window, 20 in it and the hint below. A
    // change to the header or the hint must change the offsets here.
    auto lines = base::Split(text, "\n");
    // "", header, status, "", then the window, then the hint.
    return std::vector<std::string>(lines.begin() + 4, lines.end() - 1);
  };
  auto bottom = window();
  ASSERT_EQ(bottom.size(), 20u);
  const size_t total = cache.lines.size();
  ASSERT_GT(total, 100u);
  // The offset counts lines up from the end, so 0 is the bottom and each press of up adds one,
  // even when the window already stands at the top.
  for (int i = 0; i < 1000; ++i) TaskPanelKeys(&reg_, s, Named(tui::Key::kUp), 26);
  auto top = window();
  EXPECT_EQ(top[0], tui::StripAnsi(cache.lines[0]));
  EXPECT_EQ(top[0], "line1");  // a named task's first message is shown whole
  EXPECT_EQ(s.scroll, 1000);   // the stored offset is not clamped
  // The largest offset that still has an effect is the line count less the window. With 150 cached
  // lines it would be 130, and one press of down would make it 129 and start the window a line
  // lower.
  s.scroll = static_cast<int>(total) - 20;
  EXPECT_EQ(window(), top);
  TaskPanelKeys(&reg_, s, Named(tui::Key::kDown), 26);
  EXPECT_NE(window(), top);  // the first press below the top moves the window
  // Paging down from 1 must stop at 0, as a negative offset would lie below the last line.
  s.scroll = 1;
  TaskPanelKeys(&reg_, s, Named(tui::Key::kPgDown), 26);
  EXPECT_EQ(s.scroll, 0);
  EXPECT_EQ(window(), bottom);
}

TEST_F(TaskPanelTest, TranscriptOfAGoneTaskAndASubtaskShowsTheTaskAlone) {
  TaskPanelState s;
  // Setting open_task directly skips the key handling, and so stands for a task that was dismissed
  // while its transcript was open.
  s.open_task = "missing";
  auto gone = tui::StripAnsi(RenderTaskTranscript(&reg_, s, 76, 24));
  EXPECT_NE(gone.find("no longer"), std::string::npos);
  auto r = Add("sub", std::string(teams::kSubtaskAgent), "fix tests", true, 1);
  // A subtask's transcript begins with messages inherited from its parent. The view has to leave
  // those out and take the marker's wording off the message that set the task, so the reader sees
  // the task and its answers.
  reg_.With(r, [](teams::SubagentRecord& rec) {
    rec.Subtask = true;
    rec.Transcript = {Msg("user", "the parent's old prompt"),
                      Msg("user", std::string(kSubtaskMarker) + "\n\nfix the failing tests" +
                                      std::string(kSubtaskSeparator) + " and end with a short report of the result."),
                      Msg("assistant", "Fixed two tests.")};
    return 0;
  });
  s.open_task = "sub";
  auto text = tui::StripAnsi(RenderTaskTranscript(&reg_, s, 76, 24));
  EXPECT_EQ(text.find("old prompt"), std::string::npos) << text;
  EXPECT_EQ(text.find("Work on this subtask"), std::string::npos) << text;
  EXPECT_NE(text.find("fix the failing tests"), std::string::npos) << text;
  EXPECT_NE(text.find("Fixed two tests."), std::string::npos) << text;
}

// A call and its result are separate messages, joined by the id "c1". The view must pair them into
// one card instead of showing a raw tool message.
TEST_F(TaskPanelTest, TranscriptShowsATasksCallsAsTheCardsAResumedSessionShows) {
  auto r = Add("a", "builder", "build it", true, 1);
  conversation::Message call = Msg("assistant", "Running the build.");
  conversation::ToolCall tc;
  tc.ID = "c1";
  tc.Type = "function";
  tc.Function.Name = "shell";
  tc.Function.Arguments = R"({"command":"make all"})";
  call.ToolCalls.push_back(tc);
  // The first line of a shell result carries the exit status, which moves into the card's header
  // as "exit 2". The pid line is dropped and the rest is shown as output.
  conversation::Message result = Msg("tool", "Exit status 2\npid=12\nlinker said no");
  result.ToolCallID = "c1";
  reg_.With(r, [&](teams::SubagentRecord& rec) {
    rec.Transcript = {Msg("user", "build the project"), call, result, Msg("assistant", "The build fails.")};
    return 0;
  });
  TaskPanelState s;
  s.open_task = "a";
  auto text = tui::StripAnsi(RenderTaskTranscript(&reg_, s, 76, 40));
  // The call's card carries its command, exit code and output; the job
  // bookkeeping line is not output.
  EXPECT_NE(text.find("make all"), std::string::npos) << text;
  EXPECT_NE(text.find("linker said no"), std::string::npos) << text;
  EXPECT_NE(text.find("exit 2"), std::string::npos) << text;
  EXPECT_EQ(text.find("pid=12"), std::string::npos) << text;
  EXPECT_NE(text.find("The build fails."), std::string::npos) << text;
}

TEST_F(TaskPanelTest, SummaryListsThreeBackgroundTasksAndTheRest) {
  // The ages run from 10 to 13 seconds, so agent0 is the newest and takes the first row. Four
  // tasks make three rows and "1 more".
  for (int i = 0; i < 4; ++i) Add("t" + std::to_string(i), "agent" + std::to_string(i), "job", true, 10 + i);
  // This one is the youngest of all, so it would take the first row if foreground tasks were
  // counted.
  Add("fg", "front", "job", false, 1);
  auto now = std::chrono::system_clock::now();
  // The third argument is the time a background task last finished. An empty value is the clock's
  // epoch, far enough back that no finish notice competes with the rows.
  auto rows = base::Split(tui::StripAnsi(RenderTaskSummary(&reg_, 76, {}, now)), "\n");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].starts_with("  ◐ agent0  job · ")) << rows[0];
  EXPECT_EQ(rows[3], "  … and 1 more running");
  for (auto& r : rows) EXPECT_EQ(r.find("front"), std::string::npos);

  teams::SubagentRegistry empty;
  // With nothing running, the notice of a finish shows at 10 seconds and is gone at 31.
  EXPECT_EQ(tui::StripAnsi(RenderTaskSummary(&empty, 76, now - 10s, now)),
            "  " + std::string("a background task finished: /tasks to see it"));
  EXPECT_EQ(RenderTaskSummary(&empty, 76, now - 31s, now), "");
}

// The card's output is a status with the time taken, then the first line of the report. The title
// and the call name depend on whether the record is a subtask.
TEST_F(TaskPanelTest, FinishedCardsAndTheirArguments) {
  Add("s", std::string(teams::kSubtaskAgent), "tidy up", true, 1);
  reg_.With(reg_.Resolve("s").value(), [](teams::SubagentRecord& r) {
    r.Subtask = true;
    return 0;
  });
  ASSERT_TRUE(reg_.Finish("s", "Tidied.\nsecond line", base::Status()).has_value());
  Add("f", "checker", "", true, 1);
  ASSERT_TRUE(reg_.Finish("f", "", base::Fail("model unreachable")).has_value());

  auto sub = FinishedTaskEntry(*reg_.Get("s"));
  EXPECT_EQ(sub.kind, "card");
  EXPECT_EQ(sub.card.title, "Subtask · tidy up");
  EXPECT_EQ(sub.call.name, "subtask");
  EXPECT_EQ(sub.status, CardStatus::kDone);
  EXPECT_TRUE(sub.card.output.starts_with("Done (")) << sub.card.output;
  EXPECT_TRUE(sub.card.output.ends_with(")\nTidied.")) << sub.card.output;

  auto failed = FinishedTaskEntry(*reg_.Get("f"));
  // Without a description the name fills both places, in the title and in the arguments below.
  EXPECT_EQ(failed.card.title, "Agent checker · checker");
  EXPECT_EQ(failed.status, CardStatus::kFailed);
  EXPECT_NE(failed.card.output.find("model unreachable"), std::string::npos) << failed.card.output;
  auto args = base::ParseJson(failed.call.arguments);
  ASSERT_TRUE(args.has_value());
  // The text is compared exactly, so the order of the keys matters: description comes before name.
  EXPECT_EQ(failed.call.arguments, R"({"description":"checker","name":"checker"})");
  EXPECT_FALSE(RenderTranscriptEntry(failed, 80).empty());
}

TEST_F(TaskPanelTest, ApprovalsOfTwoTasksWaitInOrderBehindAPendingOne) {
  ApprovalQueue q;
  // Neither task is in the registry. The label in the event is enough to name the agent in the
  // hook message and on the card.
  auto ask = [&](const std::string& task, const std::string& tool) {
    agent::AgentEvent ev;
    ev.Kind = std::string(agent::kinds::kPermission);
    ev.Source = task;
    ev.Label = task + "-title";
    // Nobody receives from this channel during the test, so the answer offered below is accepted
    // just because the channel has room for one.
    ev.ApprovalReply = std::make_shared<agent::ApprovalReplyChannel>(1);
    ev.Approvals = {Request("call-" + task, tool)};
    auto out = HandleTaskEvent(&reg_, q, ev, "owner-1", true, false);
    EXPECT_TRUE(out.approval_queued);
    EXPECT_NE(out.hook_message.find(task + "-title"), std::string::npos);
  };
  ask("one", "shell");
  ask("two", "write");
  // Both refusals must leave the queue alone, or a request would be lost without having been
  // shown; the size check below covers this.
  EXPECT_FALSE(ShowNextApproval(q, true, false, 80, 24).has_value());  // one is pending
  EXPECT_FALSE(ShowNextApproval(q, false, true, 80, 24).has_value());  // a modal overlay is open
  EXPECT_EQ(q.size(), 2u);
  std::map<std::string, ToolCallInfo> calls;
  // Showing a request takes it off the queue and records its call under the request's id, so that
  // "call-one" can later be found by name.
  auto first = ShowNextApproval(q, false, false, 80, 24, &calls);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->from_task);
  EXPECT_TRUE(first->card.list.title.starts_with("Agent “one-title” · ")) << first->card.list.title;
  EXPECT_EQ(calls["call-one"].name, "shell");
  EXPECT_TRUE(OfferApprovalAnswer(first->reply, "allow", "once"));
  // The caller says whether an approval is pending. Passing false again stands for the first one
  // having been answered, and lets the second through.
  auto second = ShowNextApproval(q, false, false, 80, 24, &calls);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->card.list.title.starts_with("Agent “two-title”"));
  EXPECT_TRUE(q.empty());
}

// A finished task leaves notes for its owner. They may become a prompt when no turn is running and
// no follow-up is queued, and they are handed over once.
TEST_F(TaskPanelTest, DoneEventFilesACardAndNotesBecomeATurnOnlyWhenIdle) {
  ApprovalQueue q;
  Add("bg", "scout", "look around", true, 1);
  ASSERT_TRUE(reg_.Finish("bg", "Found it.", base::Status()).has_value());
  agent::AgentEvent done;
  done.Kind = std::string(agent::kinds::kSubagentDone);
  done.Source = "bg";
  // A busy chat still gets the card and the notification; the notes stay in the registry for a
  // later call.
  auto busy = HandleTaskEvent(&reg_, q, done, "owner-1", true, false);
  ASSERT_TRUE(busy.card.has_value());
  EXPECT_NE(busy.notification.find("scout"), std::string::npos);
  EXPECT_FALSE(busy.notes_prompt.has_value());
  EXPECT_FALSE(TaskNotesPrompt(&reg_, "owner-1", false, true).has_value());  // queued follow-ups wait
  // The same event again, now idle, collects the notes that the busy call left. The owner must
  // match the one set in Add.
  auto idle = HandleTaskEvent(&reg_, q, done, "owner-1", false, false);
  ASSERT_TRUE(idle.notes_prompt.has_value());
  EXPECT_NE(idle.notes_prompt->find("Found it."), std::string::npos);
  EXPECT_FALSE(TaskNotesPrompt(&reg_, "owner-1", false, false).has_value());  // taken
  // An event can arrive after its task was dismissed. With no record to read there is no card and
  // no notification.
  reg_.Dismiss("bg");
  auto gone = HandleTaskEvent(&reg_, q, done, "owner-1", false, false);
  EXPECT_FALSE(gone.card.has_value());
  EXPECT_EQ(gone.notification, "");
}

TEST_F(TaskPanelTest, CtrlBBackgroundsForegroundTasksWithTheRightWords) {
  EXPECT_FALSE(BackgroundTaskKey(&reg_, true).has_value());
  Add("f1", "one", "x", false, 1);
  EXPECT_FALSE(BackgroundTaskKey(&reg_, false).has_value());  // idle: not handled
  // This releases f1 and marks its record as background, so the second press further down counts
  // f2 and f3 and says 2, not 3.
  auto one = BackgroundTaskKey(&reg_, true);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, "1 task sent to the background: its report comes when it's finished; /tasks shows it.");
  EXPECT_TRUE(reg_.Get("f1")->Background);
  Add("f2", "two", "x", false, 1);
  Add("f3", "three", "x", false, 1);
  EXPECT_EQ(*BackgroundTaskKey(&reg_, true),
            "2 tasks sent to the background: their report comes when they're finished; /tasks shows them.");
}

// The channel has to be attached before the events are published, and it must hold both, since
// nothing is waiting yet when they are sent.
TEST_F(TaskPanelTest, EventStreamDeliversOneEventPerWaitAndEndsWithTheChat) {
  auto ch = AttachTask(&reg_);
  ASSERT_NE(ch, nullptr);
  EXPECT_TRUE(reg_.Attached());
  agent::AgentEvent ev;
  ev.Kind = "subagent";
  ev.Source = "t1";
  reg_.Publish(ev);
  // Changing the source after the first Publish is fine because the published event is a copy: the
  // first wait still sees "t1".
  ev.Source = "t2";
  reg_.Publish(ev);
  base::Context life = base::Context().WithCancel();
  auto first = tui::testing::RunCmdFor<TaskEventMsg>(WaitTaskEvent(ch, life));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->closed);
  EXPECT_EQ(first->event.Source, "t1");
  EXPECT_EQ(ch->Recv(life)->Source, "t2");  // the second one is still queued
  // Both events have been taken by now, so cancelling the context is the one thing that can end
  // the next wait. It ends with a closed message rather than with silence.
  life.Cancel();
  auto ended = tui::testing::RunCmdFor<TaskEventMsg>(WaitTaskEvent(ch, life));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->closed);
}

// The event carries no requests and no reply channel; the label alone makes the hook message.
TEST_F(TaskPanelTest, AnApprovalAsksForTheNotificationHook) {
  agent::AgentEvent ev;
  ev.Kind = std::string(agent::kinds::kPermission);
  ev.Source = "t1";
  ev.Label = "scout";
  ApprovalQueue q;
  auto res = HandleTaskEvent(&reg_, q, ev, "owner-1", true, false);
  EXPECT_EQ(res.hook_message, "Agent “scout” needs your approval");
}

TEST_F(TaskPanelTest, OutsideTextIsSanitised) {
  auto r = Add("e", "evil\x1b]0;x\x07", "desc\x1b[2J", true, 1);
  reg_.With(r, [](teams::SubagentRecord& rec) {
    rec.Activity = "act\x1b[31m";
    return 0;
  });
  TaskPanelState s;
  OpenTaskPanel(&reg_, s);
  std::string panel = RenderTaskPanel(&reg_, s, 80, 24);
  // The panel may use colour sequences of its own, so the checks look for the title and
  // clear-screen sequences and not for any escape byte.
  EXPECT_EQ(panel.find("\x1b]"), std::string::npos);
  EXPECT_EQ(panel.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(tui::StripAnsi(panel).find("evil  desc"), std::string::npos) << tui::StripAnsi(panel);
  EXPECT_NE(tui::StripAnsi(panel).find("desc"), std::string::npos);

  // The transcript view: prompts, answers, calls and results alike.
  conversation::Message call = Msg("assistant", "answer\x1b]0;title\x07 text");
  conversation::ToolCall tc;
  tc.ID = "c1";
  tc.Function.Name = "shell";
  // The escape is spelled out in JSON here and turns into a real byte when the arguments are
  // parsed. Text has to be cleaned after parsing, not before.
  tc.Function.Arguments = "{\"command\":\"ls \\u001b[2J\"}";
  call.ToolCalls.push_back(tc);
  // The sequence splits a word on purpose: finding "output" below proves that the sequence was
  // removed and the text around it kept.
  conversation::Message result = Msg("tool", "Exit status 0\nout\x1b[2Jput\x1b]8;;http://x\x07");
  result.ToolCallID = "c1";
  reg_.With(r, [&](teams::SubagentRecord& rec) {
    rec.Transcript = {Msg("user", "ask\x1b[2J me"), call, result};
    return 0;
  });
  s.open_task = "e";
  std::string view = RenderTaskPanel(&reg_, s, 80, 40);
  EXPECT_EQ(view.find("\x1b]"), std::string::npos) << view;
  EXPECT_EQ(view.find("\x1b[2J"), std::string::npos) << view;
  EXPECT_EQ(view.find('\x07'), std::string::npos) << view;
  EXPECT_NE(tui::StripAnsi(view).find("output"), std::string::npos) << tui::StripAnsi(view);
}

}  // namespace
}  // namespace pelkaris::views
