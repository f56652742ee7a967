/*
 * Checks the text and files produced by the skill, agent and session commands. Skills are created
 * through the command, then read back by the program's own parser or by yaml-cpp, so an escaping
 * mistake can't hide behind a matching reader. Listings are compared with their exact cuts and
 * tags. Tests go through HandleSlashCommand when the typed line matters and call a command
 * directly when the word boundaries do.
 */
#include "commands/listings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>

#include "base/strings.h"
#include "commands/command_fixture.h"
#include "extensions/agents/registry.h"
#include "extensions/skills/catalog.h"
#include "extensions/skills/front_matter.h"
#include "extensions/skills/skill.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds a skill catalogue to the shared command fixture. The base SetUp runs first, and the
// catalogue is then placed in the context it prepared; creating a skill refreshes this same
// object, which is why a later listing sees it.
class ListingsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ctx.skills = std::make_shared<extensions::skills::SkillCatalog>();
  }
  CommandResult Run(const std::string& line) { return HandleSlashCommand(&ctx, line); }
};

// The example users are shown: a description with ": " and quotes, which a
// pasted-in template would turn into YAML the reader cannot parse.
TEST_F(ListingsTest, CreatedSkillReadsBackAndIsListed) {
  CommandResult r = Run(R"(/skill-creator demo Fix: odd "case" --body Step one)");
  ASSERT_TRUE(r.ok) << r.text;
  const auto file = std::filesystem::path(ctx.paths.SkillsDir) / "demo" / "SKILL.md";
  EXPECT_EQ(r.text, "Created skill demo: " + file.string());
  // The skill file is readable by others but writable by its owner alone, and its folder can be
  // entered by others.
  EXPECT_EQ(testing::ModeOf(file), 0644u);
  EXPECT_EQ(testing::ModeOf(file.parent_path()), 0755u);

  // An independent YAML reader sees the same values.
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  // Cuts the front matter from the body, so that yaml-cpp receives the YAML part alone.
  auto fm = extensions::skills::SplitFrontMatter(*text);
  ASSERT_TRUE(fm);
  YAML::Node node = YAML::Load(fm->Yaml);
  EXPECT_EQ(node["name"].as<std::string>(), "demo");
  EXPECT_EQ(node["description"].as<std::string>(), R"(Fix: odd "case")");
  EXPECT_THAT(fm->Body, HasSubstr("# demo\n\nStep one"));

  // Listed at once: the catalogue was rediscovered.
  r = Run("/skills list");
  ASSERT_TRUE(r.ok);
  EXPECT_THAT(r.text, HasSubstr(R"(demo — Fix: odd "case"  [user])"));

  // Running it again replaces the file and says so.
  r = Run("/skill-creator demo Second try");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_THAT(r.text, StartsWith("Replaced skill demo"));
  // "--list" is accepted as another spelling of "list".
  EXPECT_THAT(Run("/skills --list").text, HasSubstr("demo — Second try  [user]"));
}

// Each of these would change meaning or fail if written unquoted: "yes", "null" and "123" could
// load as something other than text, "- " starts a list, and "# hash" is a comment. The
// description must come back character for character.
TEST_F(ListingsTest, DescriptionsThatAreNotPlainYamlSurvive) {
  const std::string descriptions[] = {
      "- starts like a list", "[bracket", "{brace", "# hash", "& anchor", "* alias", "! tag", "| pipe", "> fold",
      "' quote", "% percent", "@ at", "`tick", "key: value: more", "back\\slash \\n", "tab\there", "yes", "null",
      "123", "ünïcödé — ✓",
  };
  for (const auto& d : descriptions) {
    SCOPED_TRACE(d);
    // Passed as one word, since splitting a typed line at spaces would lose the tab. The name
    // stays s1, so each round replaces the last file.
    CommandResult r = CreateSkillCommand(&ctx, {"s1", d});
    ASSERT_TRUE(r.ok) << r.text;
    auto parsed = extensions::skills::ParseSkillFile(ctx.paths.SkillsDir + "/s1/SKILL.md");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Meta.Description, d);
  }
}

// The first "--body" with something after it divides description from body, and a later one is
// ordinary text: "Does --body a --body b" gives "Does" and "a --body b". A trailing "--body" has
// nothing to introduce, so it stays in the description.
TEST_F(ListingsTest, BodySplit) {
  struct Case {
    std::vector<std::string> words;
    std::string description;
    std::string body;  // "" means the default body
  };
  const Case cases[] = {
      {{"demo", "Does", "things", "--body", "Step", "one"}, "Does things", "Step one"},
      {{"demo", "Does", "things", "--body"}, "Does things --body", ""},
      {{"demo", "Does", "--body", "a", "--body", "b"}, "Does", "a --body b"},
      {{"demo", "Does", "things"}, "Does things", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.words, " "));
    CommandResult r = CreateSkillCommand(&ctx, c.words);
    ASSERT_TRUE(r.ok) << r.text;
    auto parsed = extensions::skills::ParseSkillFile(ctx.paths.SkillsDir + "/demo/SKILL.md");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Meta.Description, c.description);
    // The default body is recognised by a phrase from it, whereas a given body must match in full,
    // including the "# demo" heading put before it.
    if (c.body.empty())
      EXPECT_THAT(parsed->Body, HasSubstr("step by step"));
    else
      EXPECT_EQ(parsed->Body, "# demo\n\n" + c.body);
  }
}

// Names are used as a folder name, so separators of either kind, "..", a leading dot, control
// characters and more than 255 bytes are refused; the last case has 256. "--body" right after the
// name leaves the description empty and gets the usage text.
TEST_F(ListingsTest, RefusedNamesWriteNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case cases[] = {
      {{"demo"}, "usage: /skill-creator"},
      {{}, "usage: /skill-creator"},
      {{"demo", "--body", "x"}, "usage: /skill-creator"},  // no description
      {{"a/b", "desc"}, "one folder name"},
      {{"../x", "desc"}, "one folder name"},
      {{"..", "desc"}, "must name a folder"},
      {{".hidden", "desc"}, "must not start with"},
      {{"a\\b", "desc"}, "one folder name"},
      {{"bell\x07", "desc"}, "control character"},
      {{std::string(256, 'n'), "desc"}, "longer than 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
    CommandResult r = CreateSkillCommand(&ctx, c.words);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.text, HasSubstr(c.message));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "home" / "x"));
  // Not even the parent folder may appear, so the checks have to come before any directory is
  // created.
  EXPECT_FALSE(std::filesystem::exists(ctx.paths.SkillsDir));
}

// A link planted where the skill's folder goes must not carry the write
// out of the skills folder.
TEST_F(ListingsTest, LinkedSkillFolderIsNotWrittenThrough) {
  std::filesystem::create_directories(ctx.paths.SkillsDir);
  auto outside = tmp.path() / "outside";
  std::filesystem::create_directories(outside);
  // The link's target exists and is writable, so a plain write to demo/SKILL.md would succeed and
  // land in outside.
  std::filesystem::create_directory_symlink(outside, std::filesystem::path(ctx.paths.SkillsDir) / "demo");
  CommandResult r = CreateSkillCommand(&ctx, {"demo", "desc"});
  EXPECT_FALSE(r.ok) << r.text;
  EXPECT_FALSE(std::filesystem::exists(outside / "SKILL.md"));
}

// The limit counts bytes and the ellipsis comes on top of it: 81 a's at limit 80 give 80 a's plus
// "…". With 79 a's and two "é", byte 80 is the first half of a character, so the cut moves back to
// 79. Newlines become spaces and terminal colour codes are dropped, which keeps an entry on one
// line.
TEST(CutListText, BytesAndCharacterBoundaries) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {std::string(80, 'a'), 80, std::string(80, 'a')},
      {std::string(81, 'a'), 80, std::string(80, 'a') + "…"},
      // "é" is two bytes; a cut at 80 would split the last one.
      {std::string(79, 'a') + "éé", 80, std::string(79, 'a') + "…"},
      {"line one\nline two", 40, "line one line two"},
      {"red \x1b[31mtext\x1b[0m", 40, "red text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CutListText(c.text, c.limit), c.want);
  }
}

TEST_F(ListingsTest, SkillDetails) {
  auto root = tmp.path() / "skills";
  std::filesystem::create_directories(root / "a");
  std::filesystem::create_directories(root / "b");
  // One byte over the 80 that a listed description may have, so the entry must end in an ellipsis.
  std::ofstream(root / "a" / "SKILL.md") << "---\nname: a\ndescription: " << std::string(81, 'd') << "\n---\nx\n";
  std::ofstream(root / "b" / "SKILL.md")
      << "---\nname: b\ndescription: bee\npaths: [\"*.go\", \"*.mod\"]\ndisable-model-invocation: true\n---\nx\n";
  ASSERT_TRUE(ctx.skills->Discover({{root.string(), "project"}}));
  std::string text = SkillListText(ctx);
  // The brackets hold the source label given to Discover, then "manual-only" for a skill the model
  // may not invoke, then the path patterns joined by commas. Skill a has neither extra, so its
  // brackets show the source alone.
  EXPECT_EQ(text, "Skills (2):\n  a — " + std::string(80, 'd') + "…  [project]\n  b — bee  [project manual-only paths=*.go,*.mod]");
}

TEST_F(ListingsTest, AgentListing) {
  // No definitions have been put in the context yet, and the listing answers with a sentence.
  EXPECT_EQ(AgentListText(ctx), "No subagent definitions are loaded.");
  auto agents = std::make_shared<extensions::agents::AgentDefinitions>();
  auto dir = tmp.path() / "agents";
  std::filesystem::create_directories(dir);
  // Agent descriptions are cut at 72, not 80 as for skills, so 73 is the shortest that shows it.
  // The "model:" line is what yields the "own-model" tag.
  std::ofstream(dir / "rev.md") << "---\nname: rev\ndescription: " << std::string(73, 'r')
                                << "\nmodel: strong\n---\nReview.\n";
  ASSERT_TRUE(agents->Discover({{dir.string(), "user"}}));
  ctx.agents = agents;
  std::string text = AgentListText(ctx);
  EXPECT_THAT(text, HasSubstr("  rev — " + std::string(72, 'r') + "…  [user own-model]"));
}

TEST_F(ListingsTest, SessionCommand) {
  CommandResult r = SessionCommand(&ctx, {});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, "Session " + ctx.session->ID + " · 0 messages");
  r = SessionCommand(&ctx, {"save"});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "saved " + ctx.session->ID);
  EXPECT_TRUE(std::filesystem::exists(ctx.store.Path(ctx.session->ID)));

  // With the session saved above this makes 25 stored ones, more than the 20 lines a listing
  // shows. The titles run to 52 or 53 characters, long enough to be cut.
  for (int i = 0; i < 24; ++i) {
    auto s = conversation::NewSession(work.string(), "fast");
    s.Title = "t" + std::to_string(i) + std::string(50, 'x');
    ASSERT_TRUE(ctx.store.Save(s));
  }
  r = SessionCommand(&ctx, {"list"});
  ASSERT_TRUE(r.ok);
  auto lines = base::Split(r.text, "\n");
  EXPECT_EQ(lines.size(), 20u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("…"));

  EXPECT_FALSE(SessionCommand(&ctx, {"Save"}).ok);  // words compare as typed
  ctx.store.Disabled = true;
  // A store that is switched off makes "save" fail with a reason instead of reporting a save that
  // never happened.
  r = SessionCommand(&ctx, {"save"});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("not stored"));
  ctx.store.Disabled = false;
  ctx.session = nullptr;
  // Without a session the command is still handled, but it fails, both bare and with "save".
  r = SessionCommand(&ctx, {});
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(SessionCommand(&ctx, {"save"}).ok);
}

// The hint is chosen from the error's wording. Both messages contain "is not configured", so the
// credential case has to be told apart from the missing model; an unrelated error gets an empty
// hint.
TEST(ModelErrorHint, Table) {
  EXPECT_THAT(ModelErrorHint(base::Error("model \"x\" is not configured")), HasSubstr("/model"));
  EXPECT_THAT(ModelErrorHint(base::Error("model \"x\" uses credential \"k\", which is not configured")),
              HasSubstr("credential"));
  EXPECT_EQ(ModelErrorHint(base::Error("connection refused")), "");
}

}  // namespace
}  // namespace pelkaris::commands
