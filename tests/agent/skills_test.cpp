/*
 * Runs whole turns against a scripted model client and checks how skill instructions reach the
 * conversation. Skills come in three ways: queued on the runtime, offered by a source callback, or
 * suggested by a catalog from the task text. Each test then counts the named blocks in the session
 * and reads the status events, so both the injection and its announcement are checked.
 */
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "base/log.h"

namespace pelkaris::agent::testing {
namespace {

// Suggestions are canned, and each request is recorded so a test can tell whether the catalog was
// consulted. Activation fails for the exact name "broken", which lets one suggestion in a list
// fail.
class Catalog : public SkillCatalog {
 public:
  std::vector<std::string> suggest;
  std::vector<std::string> tasks;  // what suggestions were asked for
  std::vector<std::string> SuggestForTask(std::string_view task, const std::vector<std::string>&,
                                          std::string_view) override {
    tasks.emplace_back(task);
    return suggest;
  }
  base::Result<std::string> Activate(std::string_view name) override {
    if (name == "broken") return base::Fail("unreadable SKILL.md");
    return "Instructions of " + std::string(name) + ".";
  }
  base::Status ModelMayActivate(std::string_view) override { return {}; }
};

// Counts blocks, not messages: a message holding two blocks of this name adds two, so a duplicate
// injection shows either way.
int SkillMessages(Harness& h, std::string_view name) {
  int n = 0;
  for (const auto& m : h.wiring.Session->Messages) {
    for (const auto& b : conv::ScanNamedBlocks(m.Content)) n += b.Name == name;
  }
  return n;
}

std::vector<std::string> Statuses(Harness& h, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : h.log.OfKind(kinds::kStatus)) {
    if (e.Text.starts_with(prefix)) out.push_back(e.Text);
  }
  return out;
}

TEST(Skills, PendingSkillsAreInjectedOnce) {
  Harness h;
  h.rt.QueueSkill({"deploy", "Run make deploy.", ""});
  h.rt.QueueSkill({"deploy", "Run make deploy.", ""});
  // The body of "empty" is just blanks, so it must yield neither a block nor a mention in the
  // status line.
  h.wiring.PendingSkillSource = [] { return std::vector<PendingSkill>{{"lint", "Run ruff.", ""}, {"empty", "  ", ""}}; };
  h.client->Push(TextReply("ok"));
  h.client->Push(TextReply("ok"));
  ASSERT_TRUE(h.Run("ship it"));
  EXPECT_EQ(SkillMessages(h, "deploy"), 1);
  EXPECT_EQ(SkillMessages(h, "lint"), 1);
  EXPECT_EQ(SkillMessages(h, "empty"), 0);
  EXPECT_EQ(Statuses(h, "Skills loaded"), std::vector<std::string>{"Skills loaded: deploy, lint"});

  // Next turn: the source offers lint again, but its block is in the context.
  h.log.events.clear();
  // Uses the second scripted reply; the session still holds the lint block from the first turn.
  ASSERT_TRUE(h.Run("again"));
  EXPECT_EQ(SkillMessages(h, "lint"), 1);
  EXPECT_TRUE(Statuses(h, "Skills loaded").empty());
}

TEST(Skills, SuggestionsUseTheTaskTextAndSkipMarkedPrompts) {
  std::vector<std::string> lines;
  base::SetLogSink([&](base::LogLevel, std::string_view m) {
    if (m.find("auto-activated") != std::string_view::npos) lines.emplace_back(m);
  });
  Harness h;
  auto catalog = std::make_shared<Catalog>();
  // The padding matters: Activate refuses just the exact "broken", so an untrimmed name would
  // succeed and show up in the status.
  catalog->suggest = {"pdf", " broken ", "xlsx"};
  h.wiring.Skills = catalog;
  h.wiring.SkillTask = "convert the report";
  h.client->Push(TextReply("ok"));
  ASSERT_TRUE(h.Run("please do it"));
  EXPECT_EQ(catalog->tasks, std::vector<std::string>{"convert the report"});
  EXPECT_EQ(Statuses(h, "Skills activated"), std::vector<std::string>{"Skills activated for this task: pdf, xlsx"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("pdf,xlsx"), std::string::npos);
  // The sink captures a local by reference, so it is removed before that local goes away.
  base::SetLogSink(nullptr);

  Harness marked;
  auto quiet = std::make_shared<Catalog>();
  quiet->suggest = {"pdf"};
  marked.wiring.Skills = quiet;
  marked.rt.QueueSkill({"deploy", "Run make deploy.", ""});
  marked.client->Push(TextReply("ok"));
  // A prompt wrapped as a note asks for no suggestions, yet a skill queued beforehand is still
  // injected.
  ASSERT_TRUE(marked.Run(conv::WrapNote("a note from the program")));
  EXPECT_TRUE(quiet->tasks.empty());
  EXPECT_EQ(SkillMessages(marked, "deploy"), 1);
}

}  // namespace
}  // namespace pelkaris::agent::testing
