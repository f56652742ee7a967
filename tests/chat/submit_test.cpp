// Where a submitted text goes: side question, immediate command, queue,
// dispatcher or a new turn, and what the chat does with a command's result.
#include "chat/submit.h"

#include <gtest/gtest.h>

#include "chat/keys.h"
#include "chat/turn.h"
#include "chat/turn_fixture.h"
#include "commands/dispatcher.h"
#include "tui/run_cmd.h"
#include "views/chat_lists.h"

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
  // "/BTW" and a bare "/btw" are no side questions: they run now when the
  // command may run during a turn, else they wait like any prompt.
  auto waits = [](std::string text) {
    return commands::RunsDuringTurn(text) ? std::vector<std::string>{} : std::vector<std::string>{text};
  };
  std::vector<Case> cases = {
      {"a prompt", "  fix the tests  ", {"fix the tests"}},
      {"blank", "   ", {}},
      {"side question", "   /btw what is a monad?  ", {}},
      {"side question in capitals", "/BTW what?", waits("/BTW what?")},
      {"bare /btw", "/btw", waits("/btw")},
      // It would change the session the turn is writing.
      {"a model switch", "/model other", {"/model other"}},
      {"a display command", "/cost", {}},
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
    EXPECT_FALSE(m_->aside.has_value());
  }
}

// A command's background job that fails reads as an error with one
// prefix, and runs under the chat's life (Stop cancels what it waits on).
TEST_F(SubmitTest, AFailedJobIsOneErrorLine) {
  commands::CommandResult r;
  r.handled = true;
  r.ok = true;
  r.text = "Copying to the clipboard…";
  r.Then(commands::CommandJob{"copy", [](const base::Context& ctx) -> base::Result<std::string> {
                      return base::Fail(ctx.Done() ? "cancelled" : "no clipboard program found");
                    }});
  auto notice = tui::testing::RunCmdFor<NoticeMsg>(ApplyCommandResult(*m_, "/copy", r));
  ASSERT_TRUE(notice.has_value());
  m_->Update(tui::Msg(*notice));
  ASSERT_FALSE(m_->scroll.entries.empty());
  EXPECT_EQ(m_->scroll.entries.back().kind, "error");
  EXPECT_EQ(m_->scroll.entries.back().text, "copy failed: no clipboard program found");

  m_->Stop();
  notice = tui::testing::RunCmdFor<NoticeMsg>(ApplyCommandResult(*m_, "/copy", r));
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->text, "copy failed: cancelled");
}

// /help lists the keys of the chat's own binding table, each binding once.
TEST_F(SubmitTest, HelpListsTheKeysTheChatAnswers) {
  (void)SubmitPrompt(*m_, "/help all");
  ASSERT_FALSE(m_->scroll.entries.empty());
  const std::string& text = m_->scroll.entries.back().text;
  size_t keys = text.find("Keys:");
  ASSERT_NE(keys, std::string::npos) << text;
  for (const auto& b : KeyBindings()) {
    if (b.help.left.empty()) continue;
    EXPECT_NE(text.find("  " + std::string(b.help.left) + " ", keys), std::string::npos) << b.help.left;
  }
  EXPECT_NE(text.find("Alt+V", keys), std::string::npos) << text;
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
  start.Then(commands::followups::StartLoop{std::chrono::minutes(10), "check the build"});
  tui::Cmd tick = ApplyCommandResult(*m_, "/loop 10m check the build", start);
  EXPECT_TRUE(tick);
  EXPECT_TRUE(m_->loop.active);
  EXPECT_EQ(m_->loop.interval, std::chrono::minutes(10));
  EXPECT_EQ(m_->loop.prompt, "check the build");
  int64_t armed = m_->loop.seq;

  commands::CommandResult stop = commands::Ok("Stopped repeating.");
  stop.Then(commands::followups::StopLoop{});
  (void)ApplyCommandResult(*m_, "/loop stop", stop);
  EXPECT_FALSE(m_->loop.active);
  EXPECT_TRUE(m_->loop.prompt.empty());
  EXPECT_EQ(m_->loop.seq, armed + 1);  // ticks already on their way are stale now
  EXPECT_EQ(Texts("user"), (std::vector<std::string>{"/loop 10m check the build", "/loop stop"}));
  EXPECT_EQ(Texts("ok"), (std::vector<std::string>{"Repeating every 10m.", "Stopped repeating."}));
}

TEST_F(SubmitTest, ACommandThatExpandsIntoAPromptSendsItAfterItsOwnEntries) {
  server_.Push(ModelReply::Text("Reviewed."));
  commands::CommandResult r = commands::Ok("");
  r.Then(commands::followups::Prompt{"Review the staged changes."});
  (void)ApplyCommandResult(*m_, "/review", r);
  ASSERT_TRUE(m_->busy);
  Drive();
  EXPECT_EQ(Texts("user"), (std::vector<std::string>{"/review", "Review the staged changes."}));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// Every follow-up is carried out, two of one kind included, in the order
// the command added them.
TEST_F(SubmitTest, TwoFollowUpsOfOneKindAreBothCarriedOutInOrder) {
  server_.Push(ModelReply::Text("One."));
  server_.Push(ModelReply::Text("Two."));
  commands::CommandResult r = commands::Ok("");
  r.Then(commands::followups::Prompt{"first step"});
  r.Then(commands::followups::Prompt{"second step"});
  (void)ApplyCommandResult(*m_, "/steps", r);
  Drive();
  Drive();
  EXPECT_EQ(Texts("user"), (std::vector<std::string>{"/steps", "first step", "second step"}));
  EXPECT_EQ(server_.RequestCount(), 2u);
}

// "/plan" with a plan already written offers to act on it.
TEST_F(SubmitTest, APlanReviewOffersToBuildTheExistingPlan) {
  commands::CommandResult r = commands::Ok("Work mode: plan\nExisting plan: plans/p.md");
  r.Then(commands::followups::ReviewPlan{});
  (void)ApplyCommandResult(*m_, "/plan", r);
  EXPECT_EQ(m_->focus, FocusState::kPlanExit);
  EXPECT_EQ(Texts("ok"), std::vector<std::string>{"Work mode: plan\nExisting plan: plans/p.md"});
}

TEST_F(SubmitTest, AFailedCommandIsAnErrorEntryAndChangesNothingElse) {
  (void)ApplyCommandResult(*m_, "/model nosuch", commands::Err("no model named nosuch"));
  EXPECT_EQ(Texts("error"), std::vector<std::string>{"no model named nosuch"});
  EXPECT_FALSE(m_->busy);
  EXPECT_FALSE(m_->loop.active);
}

TEST_F(SubmitTest, AKeyForAWebBackEndGoesOnlyToTheSettingsSide) {
  std::vector<std::pair<std::string, std::string>> stored;
  env_.answer_backend_key = [&](std::string_view prompt, std::string_view key) {
    stored.emplace_back(prompt, key);
    return commands::Ok("Brave search is set up with credential \"brave\".");
  };
  commands::CommandResult ask = commands::Ok("");
  ask.Then(commands::followups::AskBackendKey{"use:brave"});
  (void)ApplyCommandResult(*m_, "/search key brave", ask);
  ASSERT_EQ(m_->focus, FocusState::kSecretEntry);
  for (std::string ch : {"s", "k", "-", "9", "9"}) (void)m_->Update(testing::Rune(ch));
  (void)m_->Update(testing::Named(tui::Key::kEnter));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (std::pair<std::string, std::string>{"use:brave", "sk-99"}));
  EXPECT_EQ(m_->focus, FocusState::kInput);
  EXPECT_EQ(Texts("ok"), std::vector<std::string>{"Brave search is set up with credential \"brave\"."});
  for (const auto& e : m_->scroll.entries) EXPECT_EQ(e.text.find("sk-99"), std::string::npos) << e.kind;

  // Esc stores nothing.
  (void)ApplyCommandResult(*m_, "/search key brave", ask);
  (void)m_->Update(testing::Rune("x"));
  (void)m_->Update(testing::Named(tui::Key::kEscape));
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(m_->focus, FocusState::kInput);
}

}  // namespace
}  // namespace pelkaris::chat
