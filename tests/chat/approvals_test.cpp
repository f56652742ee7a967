// Stopping a turn and answering approvals, on a model whose turn is stood
// in for by its queues (the whole-turn paths run a real runtime in
// turn_test.cpp).
#include "chat/approvals.h"

#include <gtest/gtest.h>

#include "chat/turn.h"
#include "chat/turn_fixture.h"

namespace pelkaris::chat {
namespace {

namespace k = agent::kinds;
using testing::ChatTurnTest;
using testing::Named;
using testing::Rune;

using Answers = std::vector<agent::ApprovalAnswer>;

class ApprovalTest : public ChatTurnTest {
 protected:
  // A turn in progress as far as the model can tell: busy, its queues, a
  // cancel function that counts.
  void PretendTurn() {
    m_->busy = true;
    m_->turn.seq = 7;
    m_->turn.done = std::make_shared<base::Channel<base::Status>>(1);
    // The counter rises on each call, so a test can tell how many stops reached the turn's cancel
    // function.
    m_->turn.cancel = [this] { ++cancels_; };
  }
  // Feeds one permission event through HandleAgentEvents and keeps a share of its reply channel,
  // so a test can read the answers even after the model has let go of the channel.
  std::shared_ptr<agent::ApprovalReplyChannel> Ask(std::string summary = "rm -rf build") {
    auto reply = std::make_shared<agent::ApprovalReplyChannel>(1);
    agent::AgentEvent ev;
    ev.Kind = std::string(k::kPermission);
    ev.ApprovalReply = reply;
    // One request per event means one answer per reply: {{{"deny", "once"}}} reads as one send
    // holding one answer.
    ev.Approvals = {agent::ApprovalRequest{"c1", "Shell(rm:*)", {"Shell(rm:*)"}, "shell", summary,
                                           R"({"command":"rm -rf build"})"}};
    (void)HandleAgentEvents(*m_, {ev});
    return reply;
  }
  // Everything the channel received.
  static std::vector<Answers> Drain(agent::ApprovalReplyChannel& ch) {
    // Each element is one send, so a duplicate reply shows up as a second element. Reading empties
    // the channel, and a later Drain sees only what was sent since.
    std::vector<Answers> out;
    while (auto a = ch.TryRecv()) out.push_back(*a);
    return out;
  }
  int cancels_ = 0;
};

TEST_F(ApprovalTest, AStopWithTheCardOpenSendsExactlyOneDenyOnceAndShowsTheStop) {
  PretendTurn();
  auto reply = Ask();
  ASSERT_EQ(m_->focus, FocusState::kApproval);
  (void)StopTurn(*m_, std::string(kUserStopReason));
  (void)StopTurn(*m_, std::string(kUserStopReason));  // a second stop finds nothing to answer
  (void)m_->Update(Rune("y"));     // nor does a late key
  EXPECT_EQ(Drain(*reply), (std::vector<Answers>{{{"deny", "once"}}}));
  EXPECT_EQ(m_->focus, FocusState::kInput);
  EXPECT_FALSE(m_->busy);
  // Both stops reach the cancel function, even though the first has already cleared busy; only the
  // answer and the system line are limited to one.
  EXPECT_EQ(cancels_, 2);
  EXPECT_EQ(Texts("system"), std::vector<std::string>{std::string(kUserStopReason)});
}

TEST_F(ApprovalTest, KeysRightAfterTheCardOpensOnlyRefuse) {
  PretendTurn();
  auto reply = Ask();
  (void)m_->Update(Rune("y"));  // typed as the card appeared
  EXPECT_TRUE(Drain(*reply).empty());
  EXPECT_EQ(m_->focus, FocusState::kApproval);
  // One millisecond past the arming delay, so the result does not hang on how the exact boundary
  // is treated. The same key that was ignored above now allows the request.
  Advance(std::chrono::milliseconds(views::kApprovalArmMs + 1));
  (void)m_->Update(Rune("y"));
  EXPECT_EQ(Drain(*reply), (std::vector<Answers>{{{"allow", "once"}}}));
}

TEST_F(ApprovalTest, ARefusalWithAReasonQueuesItAndEscRefusesWithout) {
  struct Case {
    const char* name;
    std::vector<tui::KeyMsg> keys;
    std::vector<std::string> queued;
  };
  std::vector<Case> cases = {
      {"typed reason", {Rune("use "), Rune("make clean"), Named(tui::Key::kEnter)}, {"use make clean"}},
      {"esc skips the reason", {Rune("oops"), Named(tui::Key::kEscape)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one model. Without this, "use make clean" from the first case would still be
    // queued when the second expects an empty queue.
    m_->queued.clear();
    // A draft is in place before the card opens, so the last check can tell whether typing a
    // reason overwrote it.
    m_->input.SetValue("half-typed prompt");
    PretendTurn();
    auto reply = Ask();
    Advance(std::chrono::milliseconds(views::kApprovalArmMs + 1));
    (void)m_->Update(Rune("n"));
    ASSERT_EQ(m_->focus, FocusState::kDenyReason);
    EXPECT_TRUE(Drain(*reply).empty()) << "the refusal waits for the reason";
    for (const auto& key : c.keys) (void)m_->Update(key);
    // The answer is the same in both cases: the typed reason travels as a queued prompt and is not
    // part of the reply.
    EXPECT_EQ(Drain(*reply), (std::vector<Answers>{{{"deny", "once"}}}));
    // The two typed pieces, "use " and "make clean", must arrive as a single queue entry.
    EXPECT_EQ(m_->queued, c.queued);
    EXPECT_EQ(m_->focus, FocusState::kInput);
    EXPECT_EQ(m_->input.Value(), "half-typed prompt") << "the input gets back what it held";
  }
}

TEST_F(ApprovalTest, ARequestWhileACardIsOpenWaitsAndAStopRefusesBothOnce) {
  PretendTurn();
  auto first = Ask("first");
  auto second = Ask("second");
  EXPECT_TRUE(Drain(*second).empty()) << "the second request waits for the card";
  // The open card still holds the first channel; had the second request replaced it, the first
  // would lose its way to an answer.
  EXPECT_EQ(m_->approvals.reply, first);
  (void)StopTurn(*m_, "");
  (void)StopTurn(*m_, "");
  // The first stop answers the card and the waiting request alike, and the second stop adds
  // nothing to either channel.
  EXPECT_EQ(Drain(*first), (std::vector<Answers>{{{"deny", "once"}}}));
  EXPECT_EQ(Drain(*second), (std::vector<Answers>{{{"deny", "once"}}}));
}

TEST_F(ApprovalTest, StoppingRemovesWorkInProgressAndKeepsThePrintedCountTrue) {
  auto card = [](std::string text, views::CardStatus status) {
    views::TranscriptEntry e;
    e.kind = "card";
    e.text = std::move(text);
    e.status = status;
    return e;
  };
  views::TranscriptEntry running;
  running.kind = "running";
  PretendTurn();
  // Work in progress is never printed (printing stops at it), so it all
  // sits after the printed entries.
  m_->scroll.entries = {card("done", views::CardStatus::kDone), card("after", views::CardStatus::kDone),
                 card("unprinted, running", views::CardStatus::kRunning), running,
                 card("unprinted, done", views::CardStatus::kDone)};
  m_->scroll.printed_count = 2;
  (void)StopTurn(*m_, "");
  std::vector<std::string> left;
  for (const auto& e : m_->scroll.entries) left.push_back(e.text);
  // The running entry has no text, so if it were kept it would appear here as an empty string.
  EXPECT_EQ(left, (std::vector<std::string>{"done", "after", "unprinted, done"}));
  // The entries at 2 and 3 go, and "unprinted, done" moves from 4 to 2. With the count still 2 it
  // is the next to print; a higher count would skip it.
  EXPECT_EQ(m_->scroll.printed_count, 2u);
}

TEST_F(ApprovalTest, AStopWithAReasonDropsTheQueueOneWithoutKeepsItAndStaysBusy) {
  struct Case {
    const char* name;
    std::string reason;
    std::vector<std::string> queued_before, queued_after;
    bool busy;
  };
  // An empty reason with prompts queued leaves the chat busy; with nothing queued, or with a
  // reason given, the stop leaves it idle.
  std::vector<Case> cases = {
      {"user stop, queue dropped", std::string(kUserStopReason), {"a", "b"}, {}, false},
      {"go on with the queue", "", {"a", "b"}, {"a", "b"}, true},
      {"nothing queued", "", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PretendTurn();
    m_->queued = c.queued_before;
    m_->queued_cursor = c.queued_before.empty() ? -1 : 1;
    (void)StopTurn(*m_, c.reason);
    EXPECT_EQ(m_->queued, c.queued_after);
    EXPECT_EQ(m_->busy, c.busy);
    // A cursor of 1 would point past the end of a dropped queue, so it has to fall back to -1. For
    // stops without a reason the cursor is left unchecked.
    if (!c.reason.empty()) {
      EXPECT_EQ(m_->queued_cursor, -1);
    }
  }
}

}  // namespace
}  // namespace pelkaris::chat
