#include "integrations/import_sources.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "import_fixture.h"

namespace pelkaris::integrations {
namespace {

using fixture::ImportFixture;

std::vector<std::string> Table(const ImportFixture& fx, const std::vector<Item>& items) {
  std::vector<std::string> rows;
  for (const auto& it : items)
    rows.push_back(it.Kind + " | " + it.Name + " | " + fx.Short(it.From) + " | " + fx.Short(it.To) + " | " + it.Skip);
  return rows;
}

TEST(ImportScan, EverySourceInBothScopes) {
  ImportFixture fx;
  using Rows = std::vector<std::string>;
  struct Case {
    std::string source;
    bool project;
    Rows want;
  } cases[] = {
      {"claude", false, {
           "skill | d | $H/.claude/skills/a/b/c/d | $PH/skills/d | ",
           "skill | existing | $H/.claude/skills/existing | $PH/skills/existing | already exists",
           "skill | review | $H/.claude/skills/nested/deep/review | $PH/skills/review | ",
           "skill | review | $H/.claude/skills/review | $PH/skills/review | duplicate name",
           "skill | single | $H/.claude/skills/single | $PH/skills/single | single-file skill",
           "agent |  | $H/.claude/agents/.md | $PH/agents/.md | ",
           "agent | planner | $H/.claude/agents/planner.md | $PH/agents/planner.md | ",
           "mcp | alpha | $H/.claude.json | $PH/config.json | already configured",
           "mcp | github | $H/.claude.json | $PH/config.json | ",
           "hooks | Broken | $H/.claude/settings.json | $PH/config.json | cannot be read: not a list of hook groups",
           "hooks | Notification (group 1) | $H/.claude/settings.json | $PH/config.json | cannot be read: "
           "\"timeout\": expected a whole number",
           "hooks | PostToolUse | $H/.claude/settings.json | $PH/config.json | ",
           "hooks | PostToolUse (group 1) | $H/.claude/settings.json | $PH/config.json | cannot be read: "
           "\"matcher\": expected a string",
           "hooks | PreToolUse | $H/.claude/settings.json | $PH/config.json | ",
           "hooks | Stop | $H/.claude/settings.json | $PH/config.json | all hook groups already configured",
           "instructions | CLAUDE.md | $H/.claude/CLAUDE.md | $PH/PELKARIS.md | ",
       }},
      {"claude", true, {
           "skill | lk | $P/.claude/skills/lk | $P/.pelkaris/skills/lk | link outside project",
           "skill | proj-skill | $P/.claude/skills/proj-skill | $P/.pelkaris/skills/proj-skill | ",
           "agent | inside | $P/.claude/agents/inside.md | $P/.pelkaris/agents/inside.md | ",
           "agent | leak | $P/.claude/agents/leak.md | $P/.pelkaris/agents/leak.md | link outside project",
           "agent | tester | $P/.claude/agents/tester.md | $P/.pelkaris/agents/tester.md | ",
           "mcp | pserver | $P/.mcp.json | $P/.pelkaris/config.json | ",
           "mcp | shared | $P/.mcp.json | $P/.pelkaris/config.json | ",
           "mcp | local | $H/.claude.json | $P/.pelkaris/config.json | ",
           "mcp | shared | $H/.claude.json | $P/.pelkaris/config.json | ",
           "hooks | PostToolUse | $P/.claude/settings.json | $P/.pelkaris/config.json | ",
           "instructions | CLAUDE.md | $P/CLAUDE.md | $P/PELKARIS.md | link outside project",
       }},
      {"cursor", false, {
           "skill | cskill | $H/.cursor/skills/cskill | $PH/skills/cskill | ",
           "mcp | linear | $H/.cursor/mcp.json | $PH/config.json | ",
       }},
      {"cursor", true, {
           "instructions | UPPER.MDC | $P/.cursor/rules/UPPER.MDC | $P/PELKARIS.md | ",
           "instructions | style.mdc | $P/.cursor/rules/style.mdc | $P/PELKARIS.md | ",
       }},
      {"codex", false, {
           "mcp | docs | $H/.codex/config.toml | $PH/config.json | ",
           "instructions | AGENTS.md | $H/.codex/AGENTS.md | $PH/PELKARIS.md | already imported",
       }},
      {"codex", true, {
           "skill | cx | $P/.codex/skills/cx | $P/.pelkaris/skills/cx | ",
       }},
      {"gemini", false, {
           "mcp | gem | $H/.gemini/settings.json | $PH/config.json | ",
           "mcp | plain | $H/.gemini/settings.json | $PH/config.json | ",
       }},
      {"gemini", true, {
           "instructions | GEMINI.md | $P/GEMINI.md | $P/PELKARIS.md | ",
       }},
      {"Claude", false, {}},
      {"other", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + (c.project ? " project" : " user"));
    EXPECT_EQ(Table(fx, ScanImports(c.source, c.project, fx.opts)), c.want);
  }
}

TEST(ImportScan, ValuesCarriedByServerAndHookItems) {
  ImportFixture fx;
  auto find = [](const std::vector<Item>& items, std::string_view name) {
    for (const auto& it : items)
      if (it.Name == name) return it;
    return Item{};
  };
  auto gem = find(ScanImports("gemini", false, fx.opts), "gem");
  ASSERT_TRUE(gem.Server);
  EXPECT_EQ(gem.Server->Type, "http");
  EXPECT_EQ(gem.Server->URL, "https://gem.example.test/mcp");
  EXPECT_EQ(gem.Server->Timeout, 30) << "milliseconds become seconds";
  auto docs = find(ScanImports("codex", false, fx.opts), "docs");
  ASSERT_TRUE(docs.Server);
  EXPECT_EQ(docs.Server->Env.at("DOCS_TOKEN"), "t");

  auto claude = ScanImports("claude", false, fx.opts);
  auto pre = find(claude, "PreToolUse");
  ASSERT_TRUE(pre.Value);
  EXPECT_EQ(*pre.Value, *base::ParseJson(
                            R"([{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo pre", "timeout": 5}]}])"));
  EXPECT_FALSE(find(claude, "Stop").Value);
  EXPECT_FALSE(find(claude, "Broken").Value);
}

TEST(ImportScan, PartlyConfiguredHooksOfferOnlyTheMissingGroups) {
  ImportFixture fx;
  fx.Write(fx.home + "/.claude/settings.json", R"({"hooks": {"Stop": [
    {"matcher": "", "hooks": [{"command": "notify-send done", "type": "command"}]},
    {"matcher": "x", "hooks": []}]}})");
  auto items = ScanImports("claude", false, fx.opts);
  ASSERT_EQ(items.back().Kind, "instructions");
  const Item& stop = items[items.size() - 2];
  ASSERT_EQ(stop.Name, "Stop");
  EXPECT_EQ(stop.Skip, "");
  EXPECT_EQ(*stop.Value, *base::ParseJson(R"([{"matcher": "x", "hooks": []}])"));
}

// A project whose program folder or instructions file leads out of it: an
// import must not write through the link.
TEST(ImportScan, TargetsLeadingOutOfTheProjectAreSkipped) {
  ImportFixture fx;
  fx.Write(fx.home + "/elsewhere/keep", "");
  fx.Link(fx.home + "/elsewhere", fx.project + "/.pelkaris");
  fx.Link(fx.home + "/notes.md", fx.project + "/PELKARIS.md");
  auto codex = ScanImports("codex", true, fx.opts);
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].Skip, skips::kTargetOutsideProject);
  auto gemini = ScanImports("gemini", true, fx.opts);
  ASSERT_EQ(gemini.size(), 1u);
  EXPECT_EQ(gemini[0].Skip, skips::kTargetOutsideProject);
}

TEST(ImportScan, RootsAndNamesAtTheEdges) {
  ImportFixture fx;
  // A SKILL.md directly in the skills root names the skill after the root.
  fx.Write(fx.project + "/.codex/skills/SKILL.md", "root skill\n");
  auto items = ScanImports("codex", true, fx.opts);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Name, "skills");
  // Missing folders and files give nothing, and so does an empty home.
  ImportOptions empty = fx.opts;
  empty.Home = fx.dir.path().string() + "/nobody";
  for (auto s : kKnownSources) EXPECT_TRUE(ScanImports(s, false, empty).empty()) << s;
  // An unknown home is no home: nothing is read relative to the current folder.
  empty.Home.clear();
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(fx.home);
  for (auto s : kKnownSources) EXPECT_TRUE(ScanImports(s, false, empty).empty()) << s;
  EXPECT_EQ(ScanImports("claude", true, empty).size(), 11u - 2u) << "no per-project servers without a home";
  std::filesystem::current_path(old);
  EXPECT_EQ(SourceTitle("cursor"), "Cursor");
  EXPECT_EQ(SourceTitle("codex"), "Codex");
  EXPECT_EQ(SourceTitle("Codex"), "");
}

}  // namespace
}  // namespace pelkaris::integrations
