// Where a submitted text goes: side question, immediate command, queue,
// dispatcher or a new turn, and what the chat does with a command's result.
#include "chat/submit.h"

#include <gtest/gtest.h>

#include "chat/turn.h"
#include "chat/turn_fixture.h"

namespace pelkaris::chat {
namespace {

using pelkaris::testing::ModelReply;
using testing::ChatTurnTest;

using SubmitTest = ChatTurnTest;

TEST_F(SubmitTest, WhileBusyTextsAreQueuedTrimmedAndSideQuestionsAreNot) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> queued;
  };
  std::vector<Case> cases = {
      {"a prompt", "  fix the tests  ", {"fix the tests"}},
      {"blank", "   ", {}},
      {"side question", "   /btw what is a monad?  ", {}},
      {"side question in capitals", "/BTW what?", {"/BTW what?"}},
      {"bare /btw", "/btw", {"/btw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_->busy = true;
    m_->queued.clear();
    m_->queued_cursor = 0;
    (void)SubmitPrompt(*m_, c.text);
    EXPECT_EQ(m_->queued, c.queued);
    if (!c.queued.empty()) {
      EXPECT_EQ(m_->queued_cursor, -1);
    }
  }
}

TEST_F(SubmitTest, APromptStartsATurnWithTheMentionedFileAttached) {
  server_.Push(ModelReply::Text("It says alpha."));
  (void)SubmitPrompt(*m_, "what is in @a.txt ?");
  ASSERT_TRUE(m_->busy);
  EXPECT_TRUE(m_->hide_header);
  Drive();
  ASSERT_EQ(server_.RequestCount(), 1u);
  // The file's text went to the model with the prompt.
  EXPECT_NE(server_.Request(0).body.find("1|alpha"), std::string::npos);
}

TEST_F(SubmitTest, AMentionOutsideTheWorkspaceIsAnErrorAndNoTurn) {
  (void)SubmitPrompt(*m_, "read @/etc/passwd please");
  EXPECT_FALSE(m_->busy);
  EXPECT_EQ(Count("error"), 1u);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(SubmitTest, LoopRequestsArmAndDisarmTheRepetition) {
  commands::CommandResult start = commands::Ok("Repeating every 10m.");
  start.loopStart = true;
  start.loopInterval = std::chrono::minutes(10);
  start.loopPrompt = "check the build";
  tui::Cmd tick = ApplyCommandResult(*m_, "/loop 10m check the build", start);
  EXPECT_TRUE(tick);
  EXPECT_TRUE(m_->loop_active);
  EXPECT_EQ(m_->loop_interval, std::chrono::minutes(10));
  EXPECT_EQ(m_->loop_prompt, "check the build");
  int64_t armed = m_->loop_seq;

  commands::CommandResult stop = commands::Ok("Stopped repeating.");
  stop.loopStop = true;
  (void)ApplyCommandResult(*m_, "/loop stop", stop);
  EXPECT_FALSE(m_->loop_active);
  EXPECT_TRUE(m_->loop_prompt.empty());
  EXPECT_EQ(m_->loop_seq, armed + 1);  // ticks already on their way are stale now
  EXPECT_EQ(Texts("user"), (std::vector<std::string>{"/loop 10m check the build", "/loop stop"}));
  EXPECT_EQ(Texts("ok"), (std::vector<std::string>{"Repeating every 10m.", "Stopped repeating."}));
}

TEST_F(SubmitTest, ACommandThatExpandsIntoAPromptSendsItAfterItsOwnEntries) {
  server_.Push(ModelReply::Text("Reviewed."));
  commands::CommandResult r = commands::Ok("");
  r.prompt = "Review the staged changes.";
  (void)ApplyCommandResult(*m_, "/review", r);
  ASSERT_TRUE(m_->busy);
  Drive();
  EXPECT_EQ(Texts("user"), (std::vector<std::string>{"/review", "Review the staged changes."}));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(SubmitTest, AFailedCommandIsAnErrorEntryAndChangesNothingElse) {
  (void)ApplyCommandResult(*m_, "/model nosuch", commands::Err("no model named nosuch"));
  EXPECT_EQ(Texts("error"), std::vector<std::string>{"no model named nosuch"});
  EXPECT_FALSE(m_->busy);
  EXPECT_FALSE(m_->loop_active);
}

}  // namespace
}  // namespace pelkaris::chat
