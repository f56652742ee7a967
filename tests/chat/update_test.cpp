/*
 * Feeds messages straight into the chat model, with no terminal, and checks the state they leave
 * behind. Time comes from a manual clock, so limits can be tested to the millisecond. Most tests
 * send through the fixture; UpdateCore is called directly where the returned command matters or
 * where flags must be seen before printing uses them up. Turns, width changes, loop ticks and side
 * questions carry numbers, and several tests send an outdated number to show that a late message
 * changes nothing.
 */
#include <gtest/gtest.h>

#include "chat/chat_fixture.h"
#include "chat/model.h"
#include "chat/start.h"
#include "chat/turn_api.h"
#include "chat/update.h"
#include "views/chat_lists.h"

namespace pelkaris::chat {
namespace {

using testing::ChatFixture;

// The model is built by hand here so that ReprintMsg reaches it before it has a size. The entry is
// not lost: the first WindowSizeMsg prints it with no further request.
TEST(ChatPrinting, NothingIsPrintedBeforeTheFirstWindowSize) {
  auto clock = std::make_shared<testing::ManualClock>();
  auto m = NewChatModel({}, [clock] { return clock->now; });
  views::TranscriptEntry e;
  e.kind = "system";
  e.text = "hello";
  m->scroll.entries.push_back(e);
  m->Update(ReprintMsg{});
  EXPECT_EQ(m->scroll.printed_count, 0u);
  EXPECT_FALSE(m->scroll.printed_any);
  m->Update(tui::WindowSizeMsg{80, 24});
  EXPECT_EQ(m->scroll.printed_count, 1u);
  EXPECT_TRUE(m->scroll.printed_any);
}

// Entries are printed as an unbroken run from the front, which keeps their order in the
// scrollback. With the middle one unfinished the count stays at 1, although the entry behind it is
// already finished.
TEST(ChatPrinting, PrintingStopsAtTheFirstEntryThatMayStillChange) {
  struct Case {
    std::string name;
    std::function<void(views::TranscriptEntry&)> make_unfinished;
  } cases[] = {
      {"streaming answer",
       [](views::TranscriptEntry& e) {
         e.kind = std::string(views::kAssistantKind);
         e.streaming = true;
       }},
      {"running row", [](views::TranscriptEntry& e) { e.kind = "running"; }},
      {"running card",
       [](views::TranscriptEntry& e) {
         e.kind = "card";
         e.status = views::CardStatus::kRunning;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatFixture f;
    f.Add("user", "first");
    c.make_unfinished(f.Add("system", "middle"));
    f.Add("system", "last");
    MarkFlush(f.m());
    f.Send(NoticeMsg{"after"});
    EXPECT_EQ(f.m().scroll.printed_count, 1u);
    // Once it is finished, it and everything after it go out in one print.
    views::TranscriptEntry& mid = f.m().scroll.entries[1];
    // The three cases mark the entry unfinished through different fields, so all of them are set
    // back: the kind, the streaming flag and the card status.
    mid.kind = "system";
    mid.streaming = false;
    mid.status = views::CardStatus::kDone;
    MarkFlush(f.m());
    f.Send(GitBranchMsg{"main"});
    EXPECT_EQ(f.m().scroll.printed_count, f.m().scroll.entries.size());
    // Printed once: a further update prints nothing more.
    EXPECT_TRUE(PrintPendingEntries(f.m()).empty());
  }
}

TEST(ChatResize, OnlyTheNewestSettledResizeReprints) {
  ChatFixture f(ChatLaunch{}, 80, 24);
  f.Send(NoticeMsg{"one"});
  ASSERT_TRUE(f.m().scroll.printed_any);
  f.Send(tui::WindowSizeMsg{100, 24});
  f.Send(tui::WindowSizeMsg{120, 24});
  // From 80 to 100 and from 100 to 120 columns are two width changes, hence 2.
  EXPECT_EQ(f.m().resize_seq, 2);
  // A height change alone is no width change.
  f.Send(tui::WindowSizeMsg{120, 30});
  EXPECT_EQ(f.m().resize_seq, 2);

  // Number 1 belongs to the change to 100 columns, which the one to 120 has overtaken. Only number
  // 2 may set the flags, so a drag through many widths ends in one reprint.
  UpdateCore(f.m(), ResizeSettledMsg{1});
  EXPECT_FALSE(f.m().scroll.reprint_all);
  EXPECT_FALSE(f.m().scroll.wipe_scrollback);
  UpdateCore(f.m(), ResizeSettledMsg{2});
  EXPECT_TRUE(f.m().scroll.reprint_all);
  EXPECT_TRUE(f.m().scroll.wipe_scrollback);

  // The flush uses up the wipe request, so a later flush does not clear the scrollback again, and
  // it brings the printed count back to the full list.
  tui::Cmd reprint = FlushTranscript(f.m());
  EXPECT_FALSE(reprint.empty());
  EXPECT_FALSE(f.m().scroll.wipe_scrollback);
  EXPECT_EQ(f.m().scroll.printed_count, f.m().scroll.entries.size());
}

// Before the first size there is no earlier width to differ from, so nothing printed needs wiping
// and the counter stays at 0.
TEST(ChatResize, TheFirstSizeDoesNotCountAsAResize) {
  auto clock = std::make_shared<testing::ManualClock>();
  auto m = NewChatModel({}, [clock] { return clock->now; });
  views::TranscriptEntry entry;
  entry.kind = "system";
  entry.text = "x";
  m->scroll.entries.push_back(entry);
  m->Update(tui::WindowSizeMsg{90, 20});
  EXPECT_EQ(m->resize_seq, 0);
}

// A tick counts only while the loop is active and its number matches. First the number is old, 2
// against 3; then the number fits but the loop is off.
TEST(ChatLoop, AStaleLoopTickDoesNothing) {
  ChatFixture f;
  f.m().loop.active = true;
  f.m().loop.seq = 3;
  f.m().loop.prompt = "again";
  EXPECT_TRUE(UpdateCore(f.m(), LoopTickMsg{2, "again"}).empty());
  f.m().loop.active = false;
  EXPECT_TRUE(UpdateCore(f.m(), LoopTickMsg{3, "again"}).empty());
  // A busy chat keeps the tick for later.
  f.m().loop.active = true;
  f.m().busy = true;
  // The returned command is what keeps the loop going; with an empty one no later tick would come.
  EXPECT_FALSE(UpdateCore(f.m(), LoopTickMsg{3, "again"}).empty());
}

base::Status Failure(std::string text) { return base::Fail(std::move(text)); }

// Sets just the state that the end of a turn looks at, without running an agent. The turn number
// goes up on each call, so tests read turn.seq afterwards to address the current turn.
void StartFakeTurn(ChatFixture& f) {
  f.m().busy = true;
  f.m().turn.seq += 1;
  f.m().turn_started_at = f.clock->now;
}

int CountKind(const ChatModel& m, std::string_view kind) {
  int n = 0;
  for (const auto& e : m.scroll.entries) n += e.kind == kind;
  return n;
}

// Each round is a turn of its own with a new number, so the second error is dropped for its
// repeated text and not as a stale message. A different text adds an entry again.
TEST(ChatTurnEnd, TheSameErrorTwiceInARowIsShownOnce) {
  ChatFixture f;
  for (int i = 0; i < 2; ++i) {
    StartFakeTurn(f);
    f.Send(TurnDoneMsg{f.m().turn.seq, Failure("model unavailable")});
    EXPECT_FALSE(f.m().busy);
  }
  EXPECT_EQ(CountKind(f.m(), "error"), 1);
  StartFakeTurn(f);
  f.Send(TurnDoneMsg{f.m().turn.seq, Failure("another failure")});
  EXPECT_EQ(CountKind(f.m(), "error"), 2);
}

// A failure does not empty the queue: the same update that records the error also sends the next
// prompt.
TEST(ChatTurnEnd, AFailedTurnStillShowsItsErrorWhenPromptsAreQueued) {
  ChatFixture f;
  StartFakeTurn(f);
  f.m().queued = {"next one", "and later"};
  f.Send(TurnDoneMsg{f.m().turn.seq, Failure("boom")});
  ASSERT_EQ(CountKind(f.m(), "error"), 1);
  // The front of the queue went on; the rest waits.
  EXPECT_EQ(f.m().queued, std::vector<std::string>{"and later"});
}

// Queued commands run one after the other at the turn's end, then the
// prompt after them; what follows that prompt waits for its turn.
TEST(ChatTurnEnd, QueuedCommandsRunInOrderUpToThePromptAfterThem) {
  ChatFixture f;
  StartFakeTurn(f);
  f.m().queued = {"/cost", "/usage", "next one", "and later"};
  f.Send(TurnDoneMsg{f.m().turn.seq, base::Status{}});
  // User entries show what was sent and in which order, commands included.
  std::vector<std::string> sent;
  for (const auto& e : f.m().scroll.entries)
    if (e.kind == "user") sent.push_back(e.text);
  EXPECT_EQ(sent, (std::vector<std::string>{"/cost", "/usage", "next one"}));
  EXPECT_EQ(f.m().queued, std::vector<std::string>{"and later"});
}

// Starting twice makes seq - 1 the number of the first turn. Its end must leave busy set, because
// the second turn is still running, and its events are dropped both in a batch and singly.
TEST(ChatTurnEnd, AMessageOfAnOlderTurnIsDropped) {
  ChatFixture f;
  StartFakeTurn(f);
  StartFakeTurn(f);
  f.Send(TurnDoneMsg{f.m().turn.seq - 1, Failure("old turn")});
  EXPECT_TRUE(f.m().busy);
  EXPECT_EQ(CountKind(f.m(), "error"), 0);
  f.Send(AgentEventBatchMsg{f.m().turn.seq - 1, {agent::ErrorEvent("old")}});
  f.Send(AgentEventMsg{f.m().turn.seq - 1, agent::ErrorEvent("old")});
  EXPECT_EQ(CountKind(f.m(), "error"), 0);
}

TEST(ChatTurnEnd, WorkInProgressGoesAndTheStreamedAnswerIsKeptAndPrinted) {
  ChatFixture f;
  StartFakeTurn(f);
  f.Add("user", "question");
  MarkFlush(f.m());
  // Serves only to pass an update through the model so that the marked flush happens. The question
  // is then already printed when the unfinished entries are added.
  f.Send(GitBranchMsg{});
  ASSERT_EQ(f.m().scroll.printed_count, 1u);
  f.Add("running", "shell ls");
  views::TranscriptEntry& card = f.Add("card", "");
  card.status = views::CardStatus::kRunning;
  views::TranscriptEntry& answer = f.Add(std::string(views::kAssistantKind), "partial");
  answer.streaming = true;
  // Differs from the entry's "partial" on purpose: at the end the collected text replaces what the
  // entry showed so far.
  f.m().turn.answer_text = "the whole answer";
  f.m().turn.running_tool = RunningTool{"shell", "ls", 0};
  f.m().turn.tool_calls["c1"] = {"shell", "{}"};

  f.Send(TurnDoneMsg{f.m().turn.seq, base::Status{}});
  // Of the four entries the running row and the running card are removed, which leaves the
  // question and the answer. The answer is no longer streaming, so it is printed and the count
  // reaches 2.
  ASSERT_EQ(f.m().scroll.entries.size(), 2u);
  EXPECT_EQ(f.m().scroll.entries[1].text, "the whole answer");
  EXPECT_FALSE(f.m().scroll.entries[1].streaming);
  EXPECT_EQ(f.m().scroll.printed_count, 2u);
  EXPECT_FALSE(f.m().turn.running_tool);
  EXPECT_TRUE(f.m().turn.tool_calls.empty());
  EXPECT_TRUE(f.m().turn.answer_text.empty());
}

// Whoever asked may be waiting on the channel, so closing the dialog has to send a reply as well.
// The test receives only after the turn's end, on the same thread, so the channel must hold the
// empty answer until then.
TEST(ChatTurnEnd, AnOpenQuestionOfTheTurnIsAnsweredEmptyAndClosed) {
  ChatFixture f;
  StartFakeTurn(f);
  auto reply = std::make_shared<agent::TextReplyChannel>(1);
  OpenEntry(f.m(), "Password:", true, reply);
  ASSERT_EQ(f.m().focus, FocusState::kSecretEntry);
  f.Send(TurnDoneMsg{f.m().turn.seq, base::Status{}});
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_FALSE(f.m().dialogs.entry.IsOpen());
  auto got = reply->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

// Once the terminal has reported focus, only focus decides, and even a turn of one second notifies
// when unfocused. Without reports the focused field is ignored and the length decides: 29 seconds
// stay silent, 30 notify. Disabled notifications override both.
TEST(ChatTurnEnd, NotificationFollowsFocusWhenKnownElseTheTurnLength) {
  struct Case {
    std::string name;
    bool enabled, focus_known, focused;
    std::chrono::seconds length;
    bool notify;
  } cases[] = {
      {"focused terminal", true, true, true, std::chrono::seconds(100), false},
      {"unfocused terminal, short turn", true, true, false, std::chrono::seconds(1), true},
      {"no focus reports, short turn", true, false, true, std::chrono::seconds(29), false},
      {"no focus reports, long turn", true, false, true, std::chrono::seconds(30), true},
      {"notifications off", false, true, false, std::chrono::seconds(100), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatFixture f;
    f.m().notifier.enabled = c.enabled;
    f.m().notifier.focus_known = c.focus_known;
    f.m().notifier.focused = c.focused;
    f.m().turn_started_at = f.clock->now;
    EXPECT_EQ(ShouldNotifyTurnEnd(f.m(), f.clock->now + c.length), c.notify);
  }
}

// The first report also sets focus_known, which moves the notification rule from turn length to
// focus.
TEST(ChatTurnEnd, FocusReportsAreRemembered) {
  ChatFixture f;
  f.Send(tui::FocusMsg{false});
  EXPECT_TRUE(f.m().notifier.focus_known);
  EXPECT_FALSE(f.m().notifier.focused);
  f.Send(tui::FocusMsg{true});
  EXPECT_TRUE(f.m().notifier.focused);
}

// Only the cancelled code gives "stopped"; a failure without it counts as "failed".
TEST(ChatTurnEnd, OutcomeWords) {
  EXPECT_EQ(TurnOutcomeWord(base::Status{}), "done");
  EXPECT_EQ(TurnOutcomeWord(base::Fail("x", base::codes::kCancelled)), "stopped");
  EXPECT_EQ(TurnOutcomeWord(base::Fail("x")), "failed");
}

TEST(ChatTimers, InitialPromptWaitsForTheScreenAndBlanksScheduleNothing) {
  auto clock = std::make_shared<testing::ManualClock>();
  ChatLaunch blank;
  blank.initial_prompt = "   ";
  auto idle = NewChatModel(blank, [clock] { return clock->now; });
  EXPECT_TRUE(UpdateCore(*idle, InitialPromptMsg{}).empty());

  ChatLaunch launch;
  launch.initial_prompt = "explain this repo";
  auto m = NewChatModel(launch, [clock] { return clock->now; });
  // Not ready: the prompt is kept and the message re-armed.
  EXPECT_FALSE(UpdateCore(*m, InitialPromptMsg{}).empty());
  EXPECT_EQ(m->launch.initial_prompt, "explain this repo");
  m->Update(tui::WindowSizeMsg{80, 24});
  // With a size known the prompt is taken out of the launch data, so the same prompt is not left
  // there to be sent again.
  m->Update(InitialPromptMsg{});
  EXPECT_TRUE(m->launch.initial_prompt.empty());
}

TEST(ChatTimers, TheQuitHintIsRestoredOnlyAfterTwoSeconds) {
  ChatFixture f;
  f.Key(testing::Ctrl('c'));
  ASSERT_EQ(f.m().input_placeholder, kQuitHint);
  f.clock->Advance(std::chrono::milliseconds(1500));
  f.Send(PlaceholderResetMsg{});
  EXPECT_EQ(f.m().input_placeholder, kQuitHint);
  // Brings the total to exactly 2000 ms, which is already enough. The message at 1500 ms came too
  // early and left the hint alone.
  f.clock->Advance(std::chrono::milliseconds(500));
  f.Send(PlaceholderResetMsg{});
  EXPECT_EQ(f.m().input_placeholder, f.m().base_placeholder);
  EXPECT_EQ(f.m().flash_at, WallTime{});
}

// The open question has number 7. The answer for 6 must leave it pending, or a late reply would
// appear under the wrong question.
TEST(ChatMessages, SideAnswersOnlyFillTheirOwnQuestion) {
  ChatFixture f;
  f.m().aside = AsideQuestion{7, "why?", "", std::nullopt, true};
  f.Send(AsideAnswerMsg{6, "stale", std::nullopt});
  EXPECT_TRUE(f.m().aside->pending);
  f.Send(AsideAnswerMsg{7, "because", std::nullopt});
  EXPECT_FALSE(f.m().aside->pending);
  EXPECT_EQ(f.m().aside->answer, "because");
}

}  // namespace
}  // namespace pelkaris::chat

namespace pelkaris::chat {
namespace {

// The call at 1999 ms returns nothing and does not restart the wait, or the one at 2000 ms would
// be refused too. The lookup is replaced, so no real repository is needed.
TEST(ChatTimers, TheBranchProbeRunsAtMostEveryTwoSeconds) {
  commands::CommandContext env;
  env.work_dir = "/work/project";
  ChatLaunch launch;
  launch.env = &env;
  testing::ChatFixture f(launch);
  f.m().branch.lookup = [](const std::string&) { return std::string("main"); };
  EXPECT_FALSE(GitBranchProbe(f.m()).empty());
  f.clock->Advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(GitBranchProbe(f.m()).empty());
  f.clock->Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(GitBranchProbe(f.m()).empty());
  // A branch name is outside text.
  f.Send(GitBranchMsg{"feat\x1b[31m"});
  // An escape character starts terminal control sequences, so a name that kept it could recolour
  // the screen when drawn.
  EXPECT_EQ(f.m().branch.name.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace pelkaris::chat

namespace pelkaris::chat {
namespace {

// The turn number is set by hand to match the message. The plan flag is cleared as the dialog
// opens, so the offer does not return after the next turn. Key 2 stays in planning: it adds the
// notice, gives focus back to the input and starts no turn.
TEST(ChatTurnEnd, AWrittenPlanOffersToBuildItAndStayingSaysSo) {
  testing::ChatFixture f;
  f.m().busy = true;
  f.m().turn.seq = 1;
  f.m().turn.plan_written = true;
  f.Send(TurnDoneMsg{1, base::Status{}});
  ASSERT_EQ(f.m().focus, FocusState::kPlanExit);
  EXPECT_FALSE(f.m().turn.plan_written);
  EXPECT_NE(f.m().View().find("1"), std::string::npos);
  f.Key(testing::Rune("2"));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_EQ(f.m().scroll.entries.back().text, views::PlanExitNotice(views::kPlanStay));
  EXPECT_FALSE(f.m().busy);
}

}  // namespace
}  // namespace pelkaris::chat
