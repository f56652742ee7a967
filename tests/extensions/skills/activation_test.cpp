/*
 * Checks how a skill is chosen for a task and what the model receives once it is loaded. The
 * fixture writes five skills into a temporary folder and discovers them before each test; scoring,
 * suggestion and activation then run against that one catalog. Matching gives scored candidates,
 * and suggestion narrows them by intent and by whether the model may use the skill. The last two
 * tests need no catalog: they call the function that builds the activation text and the rule for
 * automatic use with inputs of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "extensions/skills/catalog.h"
#include "support/temp_dir.h"

namespace pelkaris::extensions::skills {
namespace {

namespace fs = std::filesystem;

// The front matter always says "x", so the names the tests look up can come only from the folders.
// The extra text goes right before the closing dashes and must end with its own newline.
void WriteSkill(testing::TempDir& dir, const std::string& folder, const std::string& description,
                const std::string& extra = "", const std::string& body = "Do the thing.") {
  dir.Write(folder + "/SKILL.md",
            "---\nname: x\ndescription: " + description + "\n" + extra + "---\n" + body + "\n");
}

// Joins name and score, so comparing two lists checks members, order and scores at once.
std::vector<std::string> Names(const std::vector<ScoredSkill>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.Meta.Name + ":" + std::to_string(s.Score));
  return out;
}

class Skills : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSkill(dir_, "skills/review-security", "Security review of changes. Use when the user asks for a security audit.");
    WriteSkill(dir_, "skills/create-hook", "Create hooks: shell commands run on agent events.");
    WriteSkill(dir_, "skills/plan", "Plan mode: questions, research, a written plan.");
    WriteSkill(dir_, "skills/postgres-tuning", "Tune PostgreSQL queries and indexes for slow databases.");
    // Shares "postgres" and "databases" with postgres-tuning, so a skill closed to the model
    // competes for the same tasks.
    WriteSkill(dir_, "skills/secret-tool", "Postgres secret handling for databases.", "disable-model-invocation: true\n");
    // Runs after the files are written, since it reads the folder. A fatal failure in SetUp keeps
    // the test body from running on an empty catalog.
    ASSERT_TRUE(catalog_.Discover({{(dir_.path() / "skills").string(), "user"}}));
  }
  testing::TempDir dir_;
  SkillCatalog catalog_;
};

TEST_F(Skills, MatchScoresAndSuggestions) {
  // Several rows come in pairs where a small change decides the result. "my hook runs shell
  // commands" suggests nothing, while "add a hook that runs shell commands" suggests create-hook,
  // because shared words alone do not show that the user wants one made.
  struct Case {
    std::string task;
    std::vector<std::string> suggested;  // names only
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"it is on at the of", {}},
      {"please run review-security on this branch", {"review-security"}},
      {"/review-security now", {"review-security"}},
      {"my hook runs shell commands on agent events", {}},  // no creation intent
      {"add a hook that runs shell commands on agent events", {"create-hook"}},
      {"think about the plan for the release", {}},  // no planning intent
      {"tune the slow postgres queries and indexes", {"postgres-tuning"}},
      {"Postgres secret handling for databases", {}},  // the disabled one scores best but never comes
  };
  // A failing row prints up to twelve matches with their scores, which shows whether the scoring
  // or the suggestion rule is at fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    std::vector<std::string> got;
    for (const auto& s : catalog_.SuggestForTask(c.task)) got.push_back(s.Meta.Name);
    EXPECT_EQ(got, c.suggested) << ::testing::PrintToString(Names(catalog_.Match(c.task, 12)));
  }
  // The full two-part name with both parts present: 14 + 2 + 5 + 6 at least,
  // and the slash form adds 12 more.
  auto named = catalog_.Match("run review-security please", 2);
  ASSERT_FALSE(named.empty());
  EXPECT_GE(named[0].Score, 27);
  auto slashed = catalog_.Match("/review-security", 2);
  ASSERT_FALSE(slashed.empty());
  // The bar moves with the other score: if the plain form scores 27, the slash form needs at least
  // 27 + 12 - 10 = 29.
  EXPECT_GE(slashed[0].Score, named[0].Score + 12 - 2 * 5);
  // A limit of 0 must not mean "no limit"; at most two results come back although the words touch
  // several skills.
  EXPECT_LE(catalog_.Match("postgres databases security review", 0).size(), 2u);
}

TEST_F(Skills, LongPromptsScoreLikeShortOnes) {
  // Long prompts are searched through an index; padding that holds no
  // words must change no score, wherever the task sits in it.
  std::string filler;
  while (filler.size() < 1500) filler += "-=- ";
  // In task + filler the first dash touches the last word, as in "branch-=-", so a trailing dash
  // must not become part of that word. With filler on both sides the task lies more than 1500
  // characters in.
  for (std::string task : {"please run review-security on this branch", "/review-security now",
                           "add a hook that runs shell commands on agent events", "make a plan for it, plan mode",
                           "tune the slow postgres queries and indexes", "it is on at the of", "x"}) {
    SCOPED_TRACE(task);
    auto want = Names(catalog_.Match(task, 12));
    EXPECT_EQ(Names(catalog_.Match(filler + task, 12)), want);
    EXPECT_EQ(Names(catalog_.Match(task + filler, 12)), want);
    EXPECT_EQ(Names(catalog_.SuggestForTask(filler + task + filler)), Names(catalog_.SuggestForTask(task)));
  }
  // Two empty lists are equal as well, so this shows that the long form really finds something.
  EXPECT_FALSE(catalog_.Match(filler + "tune the slow postgres queries and indexes", 12).empty());
}

TEST_F(Skills, ActivationTextAndRules) {
  auto first = catalog_.Activate("postgres-tuning");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(first->find("\n\nDo the thing."), std::string::npos) << *first;
  EXPECT_EQ(first->find("Files:"), std::string::npos);  // only SKILL.md in the folder
  // Edited afterwards: the stored text stays.
  WriteSkill(dir_, "skills/postgres-tuning", "Tune PostgreSQL.", "", "Changed body.");
  // A second activation returns the text of the first one, although the file now has another
  // description and body.
  EXPECT_EQ(*catalog_.Activate("postgres-tuning"), *first);
  EXPECT_FALSE(catalog_.Activate("nosuch"));

  EXPECT_TRUE(catalog_.ModelMayActivate("postgres-tuning"));
  // Has to come before the activation below. The flag closes the skill to the model until someone
  // loads it; Activate itself does not look at the flag, and from then on the model may use the
  // skill too.
  EXPECT_FALSE(catalog_.ModelMayActivate("secret-tool"));
  ASSERT_TRUE(catalog_.Activate("secret-tool"));  // the user loads it
  EXPECT_TRUE(catalog_.ModelMayActivate("secret-tool"));
  EXPECT_FALSE(catalog_.ModelMayActivate("nosuch"));
}

TEST(ActivationText, ListsFilesAndFolders) {
  testing::TempDir dir;
  // The numbers run from 100 to 144, all three digits long, so name order is number order. Forty
  // files are shown, which makes run139 the last one listed and leaves run140 to run144 as the "5
  // more files".
  for (int i = 0; i < 45; ++i) dir.Write("s/scripts/run" + std::to_string(100 + i) + ".sh", "echo\n");
  for (int i = 0; i < 13; ++i) dir.Write("s/img" + std::to_string(10 + i) + "/a.png", "x");
  // "images" sorts before "img10", so this folder is among those shown. It mixes two kinds of
  // files to test the summary: two .png files, and a README without an extension that counts as
  // other.
  dir.Write("s/images/a.png", "x");
  dir.Write("s/images/b.png", "x");
  dir.Write("s/images/README", "x");
  dir.Write("s/.git/config", "x");
  dir.Write("s/.hidden.md", "x");
  std::string text = BuildActivationText("s", (dir.path() / "s").string(), "BODY");
  EXPECT_NE(text.find("- scripts/run139.sh\n"), std::string::npos);
  EXPECT_EQ(text.find("run140.sh"), std::string::npos);
  EXPECT_NE(text.find("5 more files"), std::string::npos) << text;
  EXPECT_NE(text.find("- images/ (2 .png files, 1 other file)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("2 more folders"), std::string::npos) << text;  // 14 folders, 12 shown
  EXPECT_EQ(text.find(".git"), std::string::npos);
  EXPECT_EQ(text.find(".hidden"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nBODY"));
}

TEST(AutoInvoke, GlobsAndPackages) {
  Skill plain;
  Skill go;
  go.Paths = {"**/*.go"};
  Skill docs;
  docs.Paths = {"docs/**"};
  Skill md;
  md.Paths = {"*.md"};
  Skill pkg;
  pkg.PackageDir = "/ws/packages/web";
  Skill off;
  off.DisableModelInvocation = true;
  // The rows point at the skills above, which must stay alive as long as the table.
  struct Case {
    const Skill* skill;
    std::vector<std::string> files;
    std::string work_dir;
    bool want;
  } cases[] = {
      {&plain, {}, "", true},
      {&off, {}, "", false},
      {&go, {}, "/ws", false},
      {&go, {"/ws/a/b/c/main.go"}, "/ws", true},
      {&go, {"/ws/a/main.py"}, "/ws", false},
      {&docs, {"/ws/docs"}, "/ws", true},
      {&docs, {"/ws/docs/x/y.txt"}, "/ws", true},
      {&docs, {"/ws/docsx/y.txt"}, "/ws", false},
      {&md, {"/ws/deep/notes/README.md"}, "/ws", true},
      {&pkg, {}, "/ws/packages/web/src", true},
      {&pkg, {}, "/ws/packages/api", false},
      {&pkg, {"/ws/packages/web/index.ts"}, "/ws", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AllowsAutoInvoke(*c.skill, c.files, c.work_dir), c.want)
        << ::testing::PrintToString(c.skill->Paths) << " " << ::testing::PrintToString(c.files);
}

}  // namespace
}  // namespace pelkaris::extensions::skills
