/*
 * Runs the import command against a fixture holding a user home, a project and the program's own
 * folder, and checks both its text and its effect on disk. The first tests call the parsing,
 * overview and plan functions directly with the fixture's options. The later ones go through
 * ImportCommand, which takes its folders from the environment and the current directory and writes
 * to two file descriptors. Snapshots taken before a step and compared afterwards show that dry
 * runs and refused commands change nothing, and that an undo restores the earlier state. A
 * snapshot therefore has to be taken before the run it is meant to judge.
 */
#include "integrations/import_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/fs.h"
#include "config/load.h"
#include "base/strings.h"
#include "import_fixture.h"

namespace pelkaris::integrations {
namespace {

namespace fs = std::filesystem;
using fixture::ImportFixture;
using fixture::Snapshot;
using Words = std::vector<std::string>;


// Where the words of a run end up, in order.
std::vector<size_t> Positions(const std::string& text, const std::vector<std::string>& needles) {
  // One entry per needle, each searched from the start of the text. A missing needle gives npos,
  // the largest size_t, which would pass as coming last, so callers must rule it out before
  // comparing positions.
  std::vector<size_t> out;
  for (const auto& n : needles) out.push_back(text.find(n));
  return out;
}

// The table fixes the precedence of the words: help wins over whatever else is given, even an
// --undo without a source. Sub-commands must be in lower case while source names may be in any
// case, and of two sources the last one counts, so claude GEMINI plans Gemini.
TEST(ImportCommandWords, ParsingOrderFlagsAndErrors) {
  ImportFixture fx;
  std::string state = fx.program + "/imports/records.json";
  // The expected text is looked for in the output when ok is true and in the error message when it
  // is false.
  struct Case {
    Words words;
    bool ok;
    std::string contains;
  } cases[] = {
      {{"help", "nonsense"}, true, "Usage: pelkaris import"},
      {{"--undo", "-h"}, true, "Usage: pelkaris import"},
      {{"list", "claude"}, true, "No imports recorded."},
      {{"LIST"}, false, "\"LIST\""},
      {{"Help"}, false, "\"Help\""},
      {{"bogus"}, false, "claude, cursor, codex, gemini"},
      {{"--undo"}, false, "--undo needs a source"},
      {{"claude", "--undo", "-n"}, false, "nothing imported from Claude Code"},
      {{"CLAUDE", "--dry-run"}, true, "Import from Claude Code for your user setup:"},
      {{"claude", "GEMINI", "-n"}, true, "Import from Gemini CLI for your user setup:"},
      {{"cursor", "--project", "-n"}, true, "Import from Cursor for this project:\n  + instructions file UPPER.MDC"},
      {{"codex", "--project", "-n"}, true, "  + skill cx\nDry run: nothing was changed."},
      {{"--dry", "claude"}, false, "\"--dry\""},
  };
  // One snapshot covers the whole table, so a case that writes anything, even one that ends in an
  // error, makes the comparison after the loop fail.
  auto before = Snapshot(fx.dir.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.words, " "));
    auto r = RunImportCommand(fx.opts, state, c.words);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message());
    std::string text = r ? *r : r.error().message();
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
  }
  EXPECT_EQ(Snapshot(fx.dir.path().string()), before) << "none of these changes a file";

  ImportOptions no_project = fx.opts;
  // With no project folder, --project has to be refused wherever it stands among the words, with
  // or without a source, and for an undo as well.
  no_project.Project.clear();
  for (const Words& w : {Words{"--project"}, Words{"gemini", "--project"}, Words{"--project", "--undo", "codex"}}) {
    auto r = RunImportCommand(no_project, state, w);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("--project needs a project folder"), std::string::npos);
  }
}

TEST(ImportCommandText, OverviewPlanAndCounts) {
  ImportFixture fx;
  std::string overview = ImportOverview(fx.opts);
  // The needle "import claude " is also the beginning of "import claude --project". If only the
  // project line were printed, both would be found at the same position, and the strict comparison
  // below would fail.
  auto pos = Positions(overview, {"import claude ", "import claude --project", "import cursor ", "import cursor --project",
                                  "import codex ", "import codex --project", "import gemini ", "import gemini --project"});
  for (size_t i = 0; i < pos.size(); ++i) {
    // Has to come before the order check, because npos in the last place would compare as greater
    // than everything before it.
    ASSERT_NE(pos[i], std::string::npos) << i << "\n" << overview;
    if (i > 0) {
      EXPECT_LT(pos[i - 1], pos[i]) << overview;
    }
  }
  EXPECT_NE(overview.find("Codex: 1 MCP server, 1 skipped"), std::string::npos) << overview;
  EXPECT_NE(overview.find("Codex (project): 1 skill\n"), std::string::npos) << overview;

  ImportOptions nobody = fx.opts;
  // Both places to look are taken away, the home and the project; with either one left the
  // overview could still have something to offer.
  nobody.Home = fx.dir.path().string() + "/nobody";
  nobody.Project.clear();
  // Position 0 means that the overview begins with this sentence.
  EXPECT_EQ(ImportOverview(nobody).find("Nothing to import"), 0u);

  // A non-empty Skip holds the reason and marks the item as skipped; the default leaves it to be
  // imported.
  auto item = [](std::string kind, std::string skip = "") {
    Item it;
    it.Kind = std::move(kind);
    it.Name = "n";
    it.Skip = std::move(skip);
    return it;
  };
  // The counts come out in a fixed order, not in that of the items: the agent is given first but
  // skills are named first. The skipped hooks item is counted only under skipped, so five items
  // give 2 + 1 + 1 + 1.
  EXPECT_EQ(SummarizeItems({item("agent"), item("skill"), item("skill"), item("mcp"), item("hooks", "x")}),
            "2 skills, 1 agent, 1 MCP server, 1 skipped");
  EXPECT_EQ(SummarizeItems({item("skill", "x")}), "nothing new, 1 skipped");
  // Zero takes the plural; a kind that is not known gives an empty noun, as checked below.
  EXPECT_EQ(KindNoun("skill", 0), "skills");
  EXPECT_EQ(KindNoun("instructions", 1), "instructions file");
  EXPECT_EQ(KindNoun("other", 1), "");

  // Names from other tools' files cannot drive the terminal.
  Item evil = item("mcp");
  // The escape sequence would set the title of a terminal window if it were printed as it is.
  evil.Name = "x\x1b]0;owned\x07y";
  EXPECT_EQ(FormatImportPlan("claude", false, {evil}).find('\x1b'), std::string::npos);
  // The plan shows what a server or hook would run.
  auto plan = FormatImportPlan("claude", false, ScanImports("claude", false, fx.opts));
  EXPECT_NE(plan.find("+ MCP server github: npx -y @modelcontextprotocol/server-github"), std::string::npos) << plan;
  EXPECT_NE(plan.find("+ hook event PreToolUse: echo pre"), std::string::npos) << plan;
  // Skipped items stay in the plan, marked with a minus and their reason, so the user sees why
  // something is not coming over.
  EXPECT_NE(plan.find("- MCP server alpha (skipped: already configured)"), std::string::npos) << plan;
}

// The sub-command as the program entry calls it: a home and a project on
// fixtures, the current folder the project.
struct ImportCommandRun : ::testing::Test {
  // Has to be declared before the environment members: members are initialised in order, and those
  // take pointers into its strings.
  ImportFixture fx;
  testing::ScopedEnv home{"HOME", fx.home.c_str()};
  testing::ScopedEnv program{"PELKARIS_HOME", fx.program.c_str()};
  testing::ScopedEnv nested{"PELKARIS_NESTED_HOME", nullptr};
  // Read while the fixture is being constructed, before SetUp changes the folder, so TearDown can
  // go back to it. The current folder belongs to the whole process and would otherwise carry over
  // into the next test.
  fs::path old_cwd = fs::current_path();

  void SetUp() override { fs::current_path(fx.project); }
  void TearDown() override { fs::current_path(old_cwd); }

  struct Out {
    int code;
    std::string out, err;
  };
  // The output goes to files and not to pipes, because the command runs in this same thread and
  // nobody would be reading while it writes. O_TRUNC makes each call return only its own text.
  Out Run(const Words& words) {
    std::string o = (fx.dir.path() / "out").string(), e = (fx.dir.path() / "err").string();
    int ofd = ::open(o.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int efd = ::open(e.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int code = ImportCommand(words, ofd, efd);
    ::close(ofd);
    ::close(efd);
    return {code, *base::ReadFile(o), *base::ReadFile(e)};
  }
};

TEST_F(ImportCommandRun, OverviewDryRunApplyListUndo) {
  std::string imports = fx.program + "/imports";
  auto r = Run({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("pelkaris import claude --project"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("back.\n"));

  // Taken with the records folder as second argument, as is the snapshot after the undo. The one
  // after the dry run goes without it, which is matched by the check that the folder does not
  // exist yet.
  auto before = Snapshot(fx.program, imports);
  auto project_before = Snapshot(fx.project);
  r = Run({"claude", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Snapshot(fx.program), before);
  EXPECT_FALSE(fs::exists(imports));

  r = Run({"claude"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The 8 items are those the list breaks down further on: 2 skills, 2 agents, 1 server, 2 hook
  // events and 1 instructions file.
  EXPECT_NE(r.out.find("Imported 8 items from claude."), std::string::npos) << r.out;
  // Hook groups the program cannot read are skipped with the reason, and
  // what was written loads.
  for (const char* skipped : {"hook event PostToolUse (group 1) (skipped: cannot be read: ",
                              "hook event Notification (group 1) (skipped: cannot be read: "})
    EXPECT_NE(r.out.find(skipped), std::string::npos) << skipped << "\n" << r.out;
  EXPECT_TRUE(config::LoadConfigFile(fx.opts.Config, false)) << *base::ReadFile(fx.opts.Config);
  EXPECT_TRUE(fs::exists(fx.program + "/skills/review/SKILL.md"));
  r = Run({"claude", "--project"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("from claude into the project."), std::string::npos) << r.out;
  EXPECT_TRUE(config::LoadConfigFile(fx.project + "/.pelkaris/config.json", false));

  r = Run({"list"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = base::SplitLines(r.out);
  // One line per recorded import: the user's and the project's are separate records, each undone
  // on its own.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_NE(lines[0].find("Claude Code  user  2 skills, 2 agents, 1 MCP server, 2 hook events, 1 instructions file"),
            std::string::npos)
      << lines[0];
  // A project's record is shown by its folder where the other line says user.
  EXPECT_NE(lines[1].find("Claude Code  " + fx.project), std::string::npos) << lines[1];

  r = Run({"claude", "--undo", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Would take back 8 items"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(fx.program + "/skills/review/SKILL.md")) << "a dry run takes nothing back";

  r = Run({"claude", "--undo"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Took back 8 items imported from Claude Code."), std::string::npos) << r.out;
  EXPECT_EQ(Snapshot(fx.program, imports), before);
  // The undo above took back only the user's import; the project's needs the flag again.
  r = Run({"claude", "--undo", "--project"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Snapshot(fx.project), project_before);
  r = Run({"list"});
  EXPECT_EQ(r.out, "No imports recorded.\n");
}

TEST_F(ImportCommandRun, EditedItemsStayAndABadConfigStopsTheImport) {
  ASSERT_EQ(Run({"codex"}).code, 0);
  // Changes the imported server's entry after the import, so it no longer equals what was
  // recorded. The quotes in the pattern limit the replacement to that whole JSON string.
  fx.Write(fx.program + "/config.json", base::ReplaceAll(*base::ReadFile(fx.program + "/config.json"),
                                                         "\"docs-mcp\"", "\"docs-mcp-edited\""));
  auto r = Run({"Codex", "--undo"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Keeping an edited item is not an error: the exit code is 0, and the item is named with the
  // reason.
  EXPECT_NE(r.out.find("Took back 0 items imported from Codex.\n  kept MCP server docs (changed since the import)"),
            std::string::npos)
      << r.out;

  // The text breaks off after a key, so it does not parse. The import has to stop there, because
  // writing a new file would lose the user's models.
  std::string bad = "{\n  \"models\": {\"main\": {\"endpoint\": \"https://x\"}},\n  \"credentials\": \n";
  fx.Write(fx.program + "/config.json", bad);
  auto before = Snapshot(fx.program);
  r = Run({"gemini"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("pelkaris import: "), std::string::npos);
  EXPECT_NE(r.err.find(fx.program + "/config.json"), std::string::npos) << r.err;
  EXPECT_EQ(Snapshot(fx.program), before);
  // Discovery stays lenient: the overview still works.
  EXPECT_EQ(Run({}).code, 0);
}

// The planted instructions file: a project CLAUDE.md linking to a private
// key never reaches the project's instructions.
TEST_F(ImportCommandRun, ALinkOutOfTheProjectIsNeverCopied) {
  auto r = Run({"claude", "--project"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("- instructions file CLAUDE.md (skipped: link outside project)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("- agent leak (skipped: link outside project)"), std::string::npos) << r.out;
  for (const auto& [path, content] : Snapshot(fx.project))
    EXPECT_EQ(content.find("PRIVATE KEY"), std::string::npos) << path;
  // The records must not mention the key file either, not even by its name.
  std::string state = *base::ReadFile(fx.program + "/imports/records.json");
  EXPECT_EQ(state.find("id_ed25519"), std::string::npos);
}

}  // namespace
}  // namespace pelkaris::integrations
