/*
 * Checks the goal, loop and work-mode commands by what they leave in three places: the session in
 * memory, the files on disk, and the follow-ups in the result. A goal must be found in both the
 * session and its stored copy. Loop commands start or stop nothing here; they return follow-ups,
 * which the tests read through the helpers in follow_up_views.h.
 */
#include "commands/modes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/strings.h"
#include "commands/command_fixture.h"
#include "conversation/store.h"
#include "tools/plan.h"
#include "commands/follow_up_views.h"

namespace pelkaris::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Adds two helpers to the shared command fixture: one runs a typed line, the other loads the
// session file afresh, so a goal changed in memory but never saved is noticed.
class ModesTest : public CommandTest {
 protected:
  CommandResult Run(const std::string& line) { return HandleSlashCommand(&ctx, line); }
  // The goal as the stored session file has it.
  std::optional<conversation::SessionGoal> StoredGoal() {
    auto s = ctx.store.Load(ctx.session->ID);
    EXPECT_TRUE(s) << s.error().message();
    // Gives no goal if the load failed; the expectation above has already recorded that error.
    return s ? s->Goal : std::nullopt;
  }
};

TEST_F(ModesTest, GoalSetShowClear) {
  CommandResult r = Run("/goal all tests pass");
  ASSERT_TRUE(r.ok);
  EXPECT_THAT(PromptOf(r), ::testing::EndsWith(": all tests pass"));
  ASSERT_TRUE(ctx.session->Goal);
  EXPECT_EQ(ctx.session->Goal->Condition, "all tests pass");
  auto stored = StoredGoal();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Condition, "all tests pass");

  // Set directly in the session and not saved, so the status text below must come from memory.
  ctx.session->Goal->Turns = 3;
  ctx.session->Goal->LastReason = "two tests still fail";
  r = Run("/goal");
  ASSERT_TRUE(r.ok);
  auto lines = base::Split(r.text, "\n");
  ASSERT_EQ(lines.size(), 3u) << r.text;
  EXPECT_EQ(lines[0], "Goal: all tests pass · 3 turns");
  EXPECT_EQ(lines[1], "Last check: two tests still fail");
  EXPECT_THAT(lines[2], ::testing::StartsWith("Started 20"));

  // The clear words, in any case, alone; with more words they are a goal.
  for (std::string word : {"CLEAR", "off", "None", "stop", "reset", "cancel", "  clear  "}) {
    SCOPED_TRACE(word);
    // Puts a goal back before each word, as the previous round cleared it. The word is handed to
    // GoalCommand whole, which keeps the spaces around "  clear  ".
    ctx.session->SetGoal("something");
    r = GoalCommand(&ctx, {word});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(PromptOf(r), "");
    EXPECT_FALSE(ctx.session->Goal);
    EXPECT_FALSE(StoredGoal());
  }
  r = Run("/goal clear the cache");
  EXPECT_EQ(ctx.session->Goal->Condition, "clear the cache");
  EXPECT_THAT(PromptOf(r), HasSubstr("clear the cache"));
}

TEST_F(ModesTest, GoalNotSet) {
  EXPECT_THAT(Run("/goal").text, HasSubstr("No goal is set"));
  ctx.session->Goal = conversation::SessionGoal{};
  // A goal made of blanks counts as none, so /goal reports that nothing is set.
  ctx.session->Goal->Condition = "   ";
  CommandResult r = Run("/goal");
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("No goal is set"));
  ctx.session = nullptr;
  r = Run("/goal x");
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
}

// The limit is 4000 characters, not bytes. 4500 g's are cut to 4000, while 4000 "é" take 8000
// bytes and stay whole; one more "é" is cut off again.
TEST_F(ModesTest, GoalLimitCountsCharacters) {
  GoalCommand(&ctx, {std::string(4500, 'g')});
  EXPECT_EQ(ctx.session->Goal->Condition, std::string(4000, 'g'));
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "é";
  GoalCommand(&ctx, {wide});
  EXPECT_EQ(ctx.session->Goal->Condition, wide);
  GoalCommand(&ctx, {wide + "é"});
  EXPECT_EQ(ctx.session->Goal->Condition, wide);
}

TEST_F(ModesTest, GoalSaveFailureKeepsTheGoal) {
  // The sessions folder's place is taken by a file.
  std::filesystem::create_directories(std::filesystem::path(ctx.store.Dir).parent_path());
  // With a plain file where the folder should be, the store can't write. The goal still holds for
  // the running session, so the command succeeds and adds a warning.
  std::ofstream(ctx.store.Dir) << "x";
  CommandResult r = Run("/goal ship it");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(ctx.session->Goal->Condition, "ship it");
  EXPECT_THAT(r.text, HasSubstr("session was not saved"));
}

TEST_F(ModesTest, LoopStartStopStatus) {
  CommandResult r = Run("/loop 1m ping");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.Has<followups::StartLoop>());
  EXPECT_FALSE(r.Has<followups::StopLoop>());
  EXPECT_EQ(LoopIntervalOf(r), 1min);
  EXPECT_EQ(LoopPromptOf(r), "ping");
  // The same text comes back twice: as an ordinary prompt and inside StartLoop.
  EXPECT_EQ(PromptOf(r), "ping");
  EXPECT_THAT(r.text, HasSubstr("every 1m0s."));

  r = Run("/loop check deploy");
  EXPECT_EQ(LoopIntervalOf(r), 5min);
  EXPECT_THAT(r.text, HasSubstr("every 5m0s (default interval)"));
  // Intervals are shown split into units, so 90s reads 1m30s and an hour reads 1h0m0s.
  EXPECT_EQ(Run("/loop 90s x").text.find("1m30s") != std::string::npos, true);
  EXPECT_THAT(Run("/loop 1h x").text, HasSubstr("1h0m0s"));

  for (std::string line : {"/loop stop", "/loop OFF", "/LOOP Cancel"}) {
    SCOPED_TRACE(line);
    r = Run(line);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.Has<followups::StopLoop>());
    EXPECT_FALSE(r.Has<followups::StartLoop>());
    EXPECT_EQ(PromptOf(r), "");
  }
  // Asking for the status must neither start nor stop a loop.
  r = Run("/loop status");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.Has<followups::StartLoop>() || r.Has<followups::StopLoop>());

  // An argument error touches no running loop.
  r = Run("/loop 0s x");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.Has<followups::StartLoop>() || r.Has<followups::StopLoop>());
  EXPECT_EQ(LoopIntervalOf(r), 0ns);
}

TEST_F(ModesTest, PlanModeOffersTheExistingPlan) {
  ctx.plan = std::make_shared<tools::PlanState>(ctx.paths.PlansDir, work.string(), nullptr);
  // No plan path has been recorded yet, so there is nothing to review.
  CommandResult r = Run("/plan");
  EXPECT_FALSE(r.Has<followups::ReviewPlan>());
  // The test records this path without creating the file; the offer follows from the recorded
  // path.
  ctx.plan->SetLastPlanPath("/plans/p.md");

  r = Run("/plan");
  EXPECT_TRUE(r.Has<followups::ReviewPlan>());
  EXPECT_THAT(r.text, HasSubstr("/plans/p.md"));
  EXPECT_EQ(cfg.WorkMode, config::WorkMode::kPlan);
  // The mode goes into the user's settings file as well as the live configuration.
  EXPECT_EQ(UserFile()["work_mode"], "plan");

  // A recorded plan alone isn't enough: the review is offered for a bare /plan, not for other
  // modes or a /plan with text. The /plan line must stay last, because the check after the loop
  // reads its prompt from r.
  for (std::string line : {"/ask", "/agent", "/plan refine it"}) {
    SCOPED_TRACE(line);
    r = Run(line);
    EXPECT_FALSE(r.Has<followups::ReviewPlan>());
  }
  EXPECT_EQ(PromptOf(r), "refine it");
  EXPECT_EQ(PromptOf(Run("/ask")), "");
  EXPECT_EQ(cfg.WorkMode, config::WorkMode::kAsk);
}

}  // namespace
}  // namespace pelkaris::commands
