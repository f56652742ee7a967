// /subtask and /tasks over a real task registry: the start callback files
// a background record the way the chat's does, so the registry's own limit
// of running background tasks decides when a start is refused.
#include "commands/task_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "teams/registry.h"

namespace pelkaris::commands {
namespace {

using namespace std::chrono_literals;

// Ties a command context to a registry of its own, so each test starts without tasks. The texts in
// started are those the registry accepted, in order, so a test can tell a refused start from an
// accepted one by their number.
struct Tasks {
  std::shared_ptr<teams::SubagentRegistry> registry = std::make_shared<teams::SubagentRegistry>();
  std::vector<std::string> started;
  CommandContext ctx;
  int next = 0;

  // The callback captures this, so the object must stay where it was built: in a copy, ctx would
  // still call back into the first object.
  Tasks() {
    ctx.subagents = registry;
    ctx.start_subtask = [this](const std::string& task) -> base::Result<teams::SubagentTask> {
      auto rec = std::make_shared<teams::SubagentRecord>();
      rec->ID = "t" + std::to_string(next++);
      rec->AgentName = std::string(teams::kSubtaskAgent);
      rec->Description = task;
      rec->Subtask = true;
      rec->Background = true;
      rec->StartedAt = std::chrono::system_clock::now();
      // Registration comes before the push, so a refusal leaves started as it was and the
      // registry's own error reaches the command. The ID is used up by then, which does no harm
      // because IDs need not be consecutive.
      if (auto st = registry->Register(rec); !st) return base::Fail(st.error());
      started.push_back(task);
      return *registry->Get(rec->ID);
    };
  }
};

TEST(SubtaskCommand, StartsTheTaskWithItsWordsJoined) {
  Tasks t;
  CommandResult r = SubtaskCommand(&t.ctx, {"fix", "the", "flaky", "test"});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(t.started, (std::vector<std::string>{"fix the flaky test"}));
  EXPECT_NE(r.text.find("fix the flaky test"), std::string::npos) << r.text;

  r = SubtaskCommand(&t.ctx, {});
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
  // Words made of nothing but blanks count as no words: the command refuses them itself, and the
  // count of 1 below shows that neither refused call reached the callback.
  r = SubtaskCommand(&t.ctx, {"  ", "\t"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(t.started.size(), 1u);
  // Blanks inside a word are collapsed as well as those around it, so these two arguments give
  // four words with one space between them.
  EXPECT_TRUE(SubtaskCommand(&t.ctx, {"  tidy   up\t", "the  notes "}).ok);
  EXPECT_EQ(t.started.back(), "tidy up the notes");
}

TEST(SubtaskCommand, TheRegistryRefusesANinthRunningTask) {
  Tasks t;
  // Fills the registry to its limit. A failure here ends the test, since the refusal of the ninth
  // would then prove nothing.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(SubtaskCommand(&t.ctx, {"task", std::to_string(i)}).ok);
  CommandResult r = SubtaskCommand(&t.ctx, {"ninth"});
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("already running"), std::string::npos) << r.text;
  EXPECT_EQ(t.started.size(), 8u);

  // A context with neither registry nor callback: the command still counts as handled, so the
  // failure is its own answer.
  CommandContext none;
  r = SubtaskCommand(&none, {"x"});
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
}

TEST(TasksCommand, RunningTasksComeFirstWithTheirFigures) {
  Tasks t;
  auto now = std::chrono::system_clock::now();
  auto old_running = std::make_shared<teams::SubagentRecord>();
  old_running->ID = "a";
  old_running->AgentName = "reviewer";
  // This task started nine minutes before the finished one, so an order by newest start would put
  // it second. It comes first because it is running; its Status keeps the default.
  old_running->StartedAt = now - 10min;
  old_running->ToolCalls = 3;
  old_running->Tokens = 2500;
  auto finished = std::make_shared<teams::SubagentRecord>();
  finished->ID = "b";
  finished->AgentName = std::string(teams::kSubtaskAgent);
  finished->Subtask = true;
  finished->Description = "write the docs";
  finished->Status = std::string(teams::status::kCompleted);
  finished->StartedAt = now - 1min;
  finished->FinishedAt = now;
  ASSERT_TRUE(t.registry->Register(old_running));
  ASSERT_TRUE(t.registry->Register(finished));

  CommandResult r = TasksCommand(&t.ctx);
  EXPECT_TRUE(r.ok);
  auto lines = base::SplitLines(r.text);
  ASSERT_EQ(lines.size(), 2u) << r.text;
  // Status, kind, label, then the statistics line, in that order.
  const std::string first_stats = t.registry->Get("a")->Stats();
  EXPECT_TRUE(lines[0].starts_with("running")) << lines[0];
  // A missing kind makes find return npos, the largest value, so the comparison fails then too.
  EXPECT_LT(lines[0].find("agent"), lines[0].find("reviewer"));
  EXPECT_TRUE(lines[0].ends_with("reviewer · " + first_stats)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("completed")) << lines[1];
  EXPECT_LT(lines[1].find("subtask"), lines[1].find("write the docs"));
  EXPECT_FALSE(r.text.ends_with("\n"));

  CommandContext none;
  EXPECT_FALSE(TasksCommand(&none).ok);
  // A registry without tasks is a success with a text of its own, unlike the missing registry
  // above.
  Tasks empty;
  r = TasksCommand(&empty.ctx);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.text.empty());
}

}  // namespace
}  // namespace pelkaris::commands
