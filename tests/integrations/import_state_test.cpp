#include "integrations/import_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/strings.h"
#include "import_fixture.h"

namespace pelkaris::integrations {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fixture::ImportFixture;
using fixture::Snapshot;


std::vector<std::string> Names(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Kind + ":" + it.Name);
  return out;
}

struct ImportState : ::testing::Test {
  ImportFixture fx;
  std::string state = fx.program + "/imports/records.json";
  std::string imports_dir = fx.program + "/imports";

  ApplyResult Apply(std::string_view source, bool project) {
    return ApplyImport(source, project, ScanImports(source, project, fx.opts), state, fx.opts);
  }
  std::string Read(const std::string& p) { return base::ReadFile(p).value_or("<missing>"); }
};

TEST_F(ImportState, ApplyThenUndoLeavesTheProgramFilesByteIdentical) {
  auto before = Snapshot(fx.program, imports_dir);
  auto res = Apply("claude", false);
  ASSERT_TRUE(res.Status) << res.Status.error().message();
  EXPECT_EQ(Names(res.Rec.Items),
            (std::vector<std::string>{"skill:d", "skill:review", "agent:", "agent:planner", "mcp:github",
                                      "hooks:PostToolUse", "hooks:PreToolUse", "instructions:CLAUDE.md"}));
  EXPECT_EQ(Read(fx.opts.Skills + "/review/SKILL.md"), Read(fx.home + "/.claude/skills/nested/deep/review/SKILL.md"));
  EXPECT_EQ(Read(fx.opts.Agents + "/planner.md"), Read(fx.home + "/.claude/agents/planner.md"));
  auto cfg = base::ParseJson(Read(fx.opts.Config));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["mcpServers"]["github"]["command"], "npx");
  EXPECT_EQ((*cfg)["credentials"]["key"]["parameters"]["token"], "sk-fixture") << "other keys are carried over";
  EXPECT_EQ((*cfg)["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "echo pre");
  // Of the groups the program cannot read (an array matcher, a fractional
  // time limit) none was taken; the readable group beside one was.
  EXPECT_EQ((*cfg)["hooks"]["PostToolUse"].size(), 1u);
  EXPECT_EQ((*cfg)["hooks"]["PostToolUse"][0]["matcher"], "Write");
  EXPECT_FALSE((*cfg)["hooks"].contains("Notification"));
  EXPECT_EQ(testing::ModeOf(fx.opts.Config), 0600u);
  std::string instructions = Read(fx.opts.UserInstructions);
  EXPECT_NE(instructions.find("# My rules\nBe brief."), std::string::npos);

  auto undo = UndoImport("claude", false, state, fx.opts);
  ASSERT_TRUE(undo.Status) << undo.Status.error().message();
  EXPECT_EQ(undo.Removed.size(), 8u);
  EXPECT_TRUE(undo.Left.empty());
  EXPECT_EQ(Snapshot(fx.program, imports_dir), before);
  EXPECT_EQ(Read(state), "null\n");
  auto records = ReadImportRecords(state);
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
}

TEST_F(ImportState, ProjectImportAndUndoLeaveTheProjectAsItWas) {
  auto before = Snapshot(fx.project);
  auto res = Apply("claude", true);
  ASSERT_TRUE(res.Status) << res.Status.error().message();
  EXPECT_EQ(Names(res.Rec.Items),
            (std::vector<std::string>{"skill:proj-skill", "agent:inside", "agent:tester", "mcp:pserver", "mcp:shared",
                                      "mcp:local", "mcp:shared", "hooks:PostToolUse"}));
  // The linked agent inside the project arrives as a file; the key never does.
  EXPECT_EQ(Read(fx.project + "/.pelkaris/agents/inside.md"), Read(fx.project + "/docs/agent.md"));
  EXPECT_FALSE(fs::exists(fx.project + "/PELKARIS.md"));
  EXPECT_EQ(Read(fx.project + "/.pelkaris/skills/proj-skill/scripts/run.sh"), "#!/bin/sh\necho run\n");
  auto cfg = base::ParseJson(Read(fx.project + "/.pelkaris/config.json"));
  EXPECT_EQ((*cfg)["mcpServers"]["shared"]["command"], "from-user-file") << "the later entry replaces the earlier";
  // The replaced entry no longer means what the first item merged, so that
  // item is left; the second item's entry matches and goes.
  auto undo = UndoImport("claude", true, state, fx.opts);
  ASSERT_TRUE(undo.Status) << undo.Status.error().message();
  EXPECT_EQ(Names(undo.Left), std::vector<std::string>{"mcp:shared"});
  EXPECT_EQ(undo.Removed.size(), 7u);
  EXPECT_EQ(Snapshot(fx.project), before) << "empty .pelkaris folders and config made by the import go too";
}

TEST_F(ImportState, WhatTheUserChangedIsKeptAndListedAsLeft) {
  ASSERT_TRUE(Apply("claude", false).Status);
  fx.Write(fx.opts.Skills + "/d/SKILL.md", "edited\n");
  fx.Write(fx.opts.Agents + "/planner.md", "edited\n");
  std::string text = Read(fx.opts.UserInstructions);
  fx.Write(fx.opts.UserInstructions, base::ReplaceAll(text, "Be brief.", "Be very brief."));
  auto cfg = *base::ParseJson(Read(fx.opts.Config));
  cfg["mcpServers"]["github"]["args"] = Json::array({"-y", "other"});
  ASSERT_TRUE(WriteConfigObject(fx.opts.Config, cfg));

  auto undo = UndoImport("claude", false, state, fx.opts);
  ASSERT_TRUE(undo.Status);
  EXPECT_EQ(Names(undo.Left),
            (std::vector<std::string>{"skill:d", "agent:planner", "mcp:github", "instructions:CLAUDE.md"}));
  EXPECT_EQ(Read(fx.opts.Skills + "/d/SKILL.md"), "edited\n");
  EXPECT_FALSE(fs::exists(fx.opts.Skills + "/review"));
  EXPECT_NE(Read(fx.opts.UserInstructions).find("Be very brief."), std::string::npos);
  EXPECT_EQ((*base::ParseJson(Read(fx.opts.Config)))["mcpServers"]["github"]["args"][1], "other");
  EXPECT_EQ(Read(state), "null\n") << "the record goes even when items were left";
}

TEST_F(ImportState, EntriesThatOnlyChangedLayoutAreStillRemoved) {
  ASSERT_TRUE(Apply("gemini", false).Status);
  auto cfg = *base::ParseJson(Read(fx.opts.Config));
  Json plain = Json::object();
  plain["args"] = Json::array({"serve"});
  plain["command"] = "gem-tool";  // keys in another order
  cfg["mcpServers"]["plain"] = plain;
  ASSERT_TRUE(WriteConfigObject(fx.opts.Config, cfg));
  auto undo = UndoImport("gemini", false, state, fx.opts);
  ASSERT_TRUE(undo.Status);
  EXPECT_EQ(undo.Removed.size(), 2u);
  EXPECT_TRUE(undo.Left.empty());
}

TEST_F(ImportState, UndoOfHooksKeepsGroupsTheUserAdded) {
  ASSERT_TRUE(Apply("claude", false).Status);
  auto cfg = *base::ParseJson(Read(fx.opts.Config));
  cfg["hooks"]["PreToolUse"].push_back(Json::parse(R"({"matcher": "Edit", "hooks": []})"));
  ASSERT_TRUE(WriteConfigObject(fx.opts.Config, cfg));
  ASSERT_TRUE(UndoImport("claude", false, state, fx.opts).Status);
  auto after = *base::ParseJson(Read(fx.opts.Config));
  EXPECT_EQ(after["hooks"]["PreToolUse"], Json::parse(R"([{"matcher": "Edit", "hooks": []}])"));
  EXPECT_EQ(after["hooks"]["Stop"].size(), 1u);

  // An event whose list empties disappears, and so does an empty hooks object.
  fx.Write(fx.opts.Config, R"({"default_model": "x"})");
  ASSERT_TRUE(Apply("claude", false).Status);
  ASSERT_TRUE(UndoImport("claude", false, state, fx.opts).Status);
  EXPECT_EQ(Read(fx.opts.Config), "{\n  \"default_model\": \"x\"\n}\n");
}

TEST_F(ImportState, ConfigOrStateThatCannotBeReadStopsBeforeAnyChange) {
  struct Case {
    const char* name;
    std::string config;
    std::string state_text;  // empty: no state file
  } cases[] = {
      {"malformed config", R"({"models": {"main": )", ""},
      {"config holding a list", "[]", ""},
      {"servers not an object", R"({"mcpServers": ["x"]})", ""},
      {"hook list not a list", R"({"hooks": {"PreToolUse": {"matcher": "Bash"}}})", ""},
      {"malformed state", R"({"models": {}})", "[{\"source\": "},
      {"state not a list", R"({"models": {}})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportFixture f;
    std::string st = f.program + "/imports/records.json";
    f.Write(f.opts.Config, c.config);
    if (!c.state_text.empty()) f.Write(st, c.state_text);
    auto before = Snapshot(f.program);
    auto res = ApplyImport("claude", false, ScanImports("claude", false, f.opts), st, f.opts);
    ASSERT_FALSE(res.Status);
    const std::string& named = c.state_text.empty() ? f.opts.Config : st;
    EXPECT_NE(res.Status.error().message().find(named), std::string::npos) << res.Status.error().message();
    EXPECT_EQ(Snapshot(f.program), before);
    EXPECT_FALSE(UndoImport("claude", false, st, f.opts).Status);
    EXPECT_EQ(Snapshot(f.program), before);
  }
}

// A project can hold a FIFO where the program's files go; reading it would
// wait for ever.
TEST_F(ImportState, AFifoInPlaceOfAProjectFileStopsTheApply) {
  fs::create_directories(fx.project + "/.pelkaris");
  ASSERT_EQ(::mkfifo((fx.project + "/.pelkaris/config.json").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((fx.project + "/PELKARIS.md").c_str(), 0644), 0);
  auto res = Apply("claude", true);
  ASSERT_FALSE(res.Status);
  EXPECT_NE(res.Status.error().message().find("not a regular file"), std::string::npos) << res.Status.error().message();
  res = Apply("gemini", true);
  ASSERT_FALSE(res.Status);
  EXPECT_NE(res.Status.error().message().find("instructions GEMINI.md"), std::string::npos) << res.Status.error().message();
}

TEST_F(ImportState, AnApplyFailingMidwayRecordsWhatItWrote) {
  auto items = ScanImports("claude", false, fx.opts);
  auto before = Snapshot(fx.program, imports_dir);
  fs::remove(fx.home + "/.claude/agents/planner.md");  // gone between the plan and the apply
  auto res = ApplyImport("claude", false, items, state, fx.opts);
  ASSERT_FALSE(res.Status);
  EXPECT_NE(res.Status.error().message().find("agent planner"), std::string::npos) << res.Status.error().message();
  EXPECT_EQ(Names(res.Rec.Items), (std::vector<std::string>{"skill:d", "skill:review", "agent:"}));
  EXPECT_FALSE(fs::exists(fx.opts.Agents + "/planner.md"));
  auto records = ReadImportRecords(state);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().Items.size(), 3u);
  ASSERT_TRUE(UndoImport("claude", false, state, fx.opts).Status);
  EXPECT_EQ(Snapshot(fx.program, imports_dir), before);
}

TEST_F(ImportState, RecordsStackAndUndoTakesThemBackNewestFirst) {
  ASSERT_TRUE(Apply("gemini", false).Status);
  EXPECT_FALSE(Apply("gemini", false).Rec.Items.size()) << "all skipped: no second record";
  fx.Write(fx.home + "/.gemini/settings.json", R"({"mcpServers": {"third": {"command": "t"}}})");
  ASSERT_TRUE(Apply("gemini", false).Status);
  ASSERT_TRUE(Apply("codex", true).Status);
  EXPECT_EQ(ReadImportRecords(state)->size(), 3u);
  EXPECT_FALSE(fs::exists(fx.project + "/.pelkaris/config.json")) << "copies alone leave the config alone";

  std::string state_before = Read(state);
  auto wrong_scope = UndoImport("gemini", true, state, fx.opts);
  ASSERT_FALSE(wrong_scope.Status);
  EXPECT_TRUE(wrong_scope.Status.error().Is(base::codes::kNotFound));
  EXPECT_EQ(Read(state), state_before);

  auto undo = UndoImport("gemini", false, state, fx.opts);
  ASSERT_TRUE(undo.Status);
  EXPECT_EQ(Names(undo.Removed), (std::vector<std::string>{"mcp:third", "mcp:gem", "mcp:plain"}));
  auto left = ReadImportRecords(state);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Source, "codex");
  EXPECT_EQ(left->front().Project, fx.project);
}

TEST_F(ImportState, StateFileLayout) {
  ASSERT_TRUE(Apply("codex", true).Status);
  ASSERT_TRUE(Apply("gemini", false).Status);
  auto text = Read(state);
  ASSERT_TRUE(text.ends_with("]\n"));
  EXPECT_NE(text.find("\n  {\n    \"source\": \"codex\",\n    \"project\": "), std::string::npos) << text;
  auto arr = *base::ParseJson(text);
  std::vector<std::string> keys;
  for (auto it = arr[1].begin(); it != arr[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "at", "items"}));
  std::string at = arr[1]["at"];
  EXPECT_TRUE(at.ends_with("Z")) << at;
  EXPECT_EQ(at.find('+'), std::string::npos);
  keys.clear();
  for (auto it = arr[0]["items"][0].begin(); it != arr[0]["items"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "name", "from", "to", "sum"}));
  keys.clear();
  for (auto it = arr[1]["items"][0].begin(); it != arr[1]["items"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "name", "from", "to", "value"}));
  EXPECT_EQ(testing::ModeOf(state), 0644u);
}

TEST_F(ImportState, DryRunUndoChangesNothing) {
  ASSERT_TRUE(Apply("claude", false).Status);
  fx.Write(fx.opts.Agents + "/planner.md", "edited\n");
  auto before = Snapshot(fx.program);
  auto dry = UndoImport("claude", false, state, fx.opts, true);
  ASSERT_TRUE(dry.Status);
  EXPECT_EQ(Names(dry.Left), std::vector<std::string>{"agent:planner"});
  EXPECT_EQ(dry.Removed.size(), 7u);
  EXPECT_EQ(Snapshot(fx.program), before);
}

// The state file names what to delete; a path outside the import folders
// is never removed, whatever the record says.
TEST_F(ImportState, UndoNeverDeletesOutsideTheSkillAndAgentFolders) {
  std::string victim = fx.home + "/.ssh";
  Record r;
  r.Source = "claude";
  for (auto [kind, to] : {std::pair{kinds::kSkill, victim}, {kinds::kAgent, fx.opts.Agents},
                          {kinds::kSkill, fx.opts.Skills + "/../../.ssh"}}) {
    Item it;
    it.Kind = std::string(kind);
    it.Name = "x";
    it.To = to;
    it.Sum = TreeDigest(to);
    r.Items.push_back(it);
  }
  ASSERT_TRUE(WriteImportRecords(state, {r}));
  auto undo = UndoImport("claude", false, state, fx.opts);
  ASSERT_TRUE(undo.Status);
  EXPECT_EQ(undo.Left.size(), 3u);
  EXPECT_TRUE(fs::exists(victim + "/id_ed25519"));
  EXPECT_TRUE(fs::exists(fx.opts.Agents));
}

}  // namespace
}  // namespace pelkaris::integrations
