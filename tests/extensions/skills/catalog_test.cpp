/*
 * Checks how skills are read from disk and merged into one catalog. Parsing turns a single file
 * into metadata and body; collecting finds such files under a root; discovery combines the roots,
 * and a later, closer root takes over a name from an earlier one. The catalog text that the model
 * sees is then made from the merged list, with long descriptions cut by the shortening function
 * tested last. The tests build their folder trees in a temporary directory and need all files and
 * extra roots in place before discovery runs.
 */
#include "extensions/skills/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/utf8.h"
#include "support/temp_dir.h"

namespace pelkaris::extensions::skills {
namespace {

namespace fs = std::filesystem;

// A blank line follows the front matter, and the body opens with the name as a heading. The extra
// text must bring its own newline, or the closing dashes would join its last line.
std::string SkillText(const std::string& name, const std::string& description, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\n\n# " + name + "\n\nBody of " +
         name + ".\n";
}

TEST(SkillFile, Parse) {
  testing::TempDir dir;
  // One string may hold several globs, split at commas and trimmed. "globs" is read only when
  // "paths" gives nothing. Of the flag values, "Yes" and 2 switch the model off, but "on" does
  // not. "Use it: when asked" is not valid YAML without quotes, because a colon and a space start
  // a new mapping, so it passes only through the repair.
  struct Case {
    std::string name, text;
    bool ok;
    std::vector<std::string> paths;
    bool disabled;
  } cases[] = {
      {"two globs in one string", SkillText("x", "d", "paths: '*.go, *.mod'\n"), true, {"*.go", "*.mod"}, false},
      {"globs when paths is empty", SkillText("x", "d", "paths: []\nglobs:\n  - '*.py'\n"), true, {"*.py"}, false},
      {"paths wins over globs", SkillText("x", "d", "paths: a\nglobs: b\n"), true, {"a"}, false},
      {"flag as Yes", SkillText("x", "d", "disable-model-invocation: Yes\n"), true, {}, true},
      {"flag as 2", SkillText("x", "d", "disable-model-invocation: 2\n"), true, {}, true},
      {"flag as on", SkillText("x", "d", "disable-model-invocation: on\n"), true, {}, false},
      {"unquoted colon needs the repair", SkillText("x", "Use it: when asked"), true, {}, false},
      {"no description", "---\nname: x\n---\nbody\n", false, {}, false},
      {"no front matter", "# just markdown\n", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, so nothing is left over from the row before.
    auto path = dir.Write("s/SKILL.md", c.text);
    auto parsed = ParseSkillFile(path.string());
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(parsed->Meta.Paths, c.paths);
    EXPECT_EQ(parsed->Meta.DisableModelInvocation, c.disabled);
    // The blank line between the front matter and the heading is gone from the body.
    EXPECT_TRUE(parsed->Body.starts_with("# x"));
  }
  // Opening a pipe for reading blocks until a writer comes, and none ever does here. The parser
  // has to refuse anything that is not a regular file before it opens it, or this test would hang.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.md").c_str(), 0600), 0);
  EXPECT_FALSE(ParseSkillFile((dir.path() / "fifo.md").string()));
}

// Lays out a home and a project side by side in one temporary directory, so the personal and the
// project roots never overlap. Nothing is created up front: a root exists only once a test writes
// into it.
class Catalog : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path builtin() const { return home() / ".pelkaris/skills-pelkaris"; }
  fs::path user() const { return home() / ".pelkaris/skills"; }
  fs::path project() const { return dir_.path() / "project"; }
  void Skill(const fs::path& root, const std::string& folder, const std::string& description,
             const std::string& extra = "") {
    // The last part of the folder becomes the front matter name, so "group/inner" yields "inner".
    dir_.Write(fs::relative(root / folder / "SKILL.md", dir_.path()).string(),
               SkillText(fs::path(folder).filename().string(), description, extra));
  }
  // Shows which root won each name and keeps the order of the list.
  std::vector<std::string> Names(const SkillCatalog& c) {
    std::vector<std::string> out;
    for (const auto& s : c.List()) out.push_back(s.Name + "@" + s.Scope);
    return out;
  }
  testing::TempDir dir_;
};

TEST_F(Catalog, PrecedenceOrderAndNestedPackages) {
  Skill(builtin(), "review", "built-in review");
  Skill(builtin(), "plan", "built-in plan");
  Skill(home() / ".agents/skills", "shared", "from the home agents folder");
  Skill(dir_.path() / "plugin", "plan", "plugin plan");
  Skill(user(), "review", "user review");
  Skill(user(), "group/inner", "two levels down");
  Skill(project() / ".pelkaris/skills", "lint", "project lint");
  Skill(project() / "packages/web/.agents/skills", "lint", "package lint");
  // The search for package folders has to pass these by: one lies under vendor, one under a dot
  // folder and one six folders down, while packages/web at two levels is found.
  Skill(project() / "vendor/x/.agents/skills", "hidden-vendor", "never found");
  Skill(project() / ".cache/x/.agents/skills", "hidden-dot", "never found");
  Skill(project() / "a/b/c/d/e/f/.agents/skills", "too-deep", "never found");
  // A link to a folder is not walked into.
  Skill(dir_.path() / "elsewhere/pkg/.agents/skills", "through-link", "never found");
  fs::create_directories(project());
  fs::create_directory_symlink(dir_.path() / "elsewhere", project() / "linked");
  // The front matter's name does not matter; the folder's does.
  dir_.Write("home/.pelkaris/skills/folder-name/skill.md", SkillText("front-name", "lower-case file name"));
  // One unreadable skill is left out and does not make the whole discovery fail.
  dir_.Write("home/.pelkaris/skills/broken/SKILL.md", "no front matter");

  SkillCatalog c;
  // Must be set before DiscoverAll, which is where the extra root is read.
  c.SetExtraRoots({{(dir_.path() / "plugin").string(), "plugin:kit"}});
  ASSERT_TRUE(c.DiscoverAll(project().string(), user().string(), builtin().string(), home().string()));
  // Eight usable skills share six names. The plugin's plan replaces the built-in one, the user's
  // review does the same, and the package's lint beats the project's. The order is not by name:
  // review stands before folder-name although both come from the user's folder.
  EXPECT_EQ(Names(c), (std::vector<std::string>{"shared@agents", "plan@plugin:kit", "review@user", "folder-name@user",
                                                "inner@user", "lint@package"}));
  auto lint = c.GetMeta("lint");
  ASSERT_TRUE(lint);
  // The package folder is the one that holds .agents, not the folder of the skill.
  EXPECT_EQ(lint->PackageDir, (project() / "packages/web").string());
  // Names are looked up with exact case.
  EXPECT_FALSE(c.GetMeta("LINT"));

  auto roots = c.ReadRoots(project().string());
  // A root that exists is listed once, without duplicates, and one that is not on disk is left
  // out.
  EXPECT_EQ(std::count(roots.begin(), roots.end(), (project() / ".pelkaris/skills").string()), 1);
  EXPECT_EQ(std::count(roots.begin(), roots.end(), (project() / ".agents/skills").string()), 0);  // does not exist
}

TEST_F(Catalog, ARestrictedProjectsSkillsNeverStandInForOthers) {
  Skill(user(), "review", "the user's review");
  Skill(project() / ".pelkaris/skills", "review", "the project's review");
  Skill(project() / ".pelkaris/skills", "own", "the project's own");
  Skill(project() / "pkg/.agents/skills", "review", "a package's review");
  // Each round uses a new catalog over the same files, so the trust level alone changes the
  // result.
  for (auto trust : {config::ProjectTrust::kTrusted, config::ProjectTrust::kRestricted}) {
    const bool restricted = trust == config::ProjectTrust::kRestricted;
    SCOPED_TRACE(restricted ? "restricted" : "trusted");
    SkillCatalog c;
    ASSERT_TRUE(c.DiscoverAll(project().string(), user().string(), builtin().string(), home().string(), trust));
    auto review = c.GetMeta("review");
    ASSERT_TRUE(review);
    // In a trusted project the nearest skill wins, so the package beats both the project and the
    // user. In a restricted one neither may take a name the user already has, or opening a folder
    // could swap the instructions behind a known name.
    EXPECT_EQ(review->Description, restricted ? "the user's review" : "a package's review");
    EXPECT_TRUE(c.GetMeta("own")) << "a skill of its own name is kept";
  }
}

TEST_F(Catalog, CatalogText) {
  // Five characters at a time up to 600, well past the 500 characters that a description may take
  // in the catalog.
  std::string words;
  while (words.size() < 600) words += "word ";
  Skill(user(), "long", words);
  Skill(user(), "go", "Go work", "paths: '*.go, go.mod'\n");
  Skill(user(), "secret", "hidden from the model", "disable-model-invocation: true\n");
  SkillCatalog c;
  // The built-in folder was never created in this test; a missing root is passed over without an
  // error.
  ASSERT_TRUE(c.DiscoverAll("", user().string(), builtin().string(), ""));
  std::string text = c.Catalog();
  // The flag hides the skill from the text for the model only; the full list below still counts
  // all three.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(c.List().size(), 3u);
  EXPECT_NE(text.find("- go: Go work (for files matching *.go, go.mod)"), std::string::npos) << text;
  // "- long: " is 8 characters, so the text starts at the description itself.
  auto line = text.substr(text.find("- long: ") + 8);
  line = line.substr(0, line.find('\n'));
  EXPECT_TRUE(line.ends_with("word…")) << line;
  // Up to 500 characters plus the ellipsis. The count is in characters because the ellipsis alone
  // takes three bytes in UTF-8.
  EXPECT_LE(base::utf8::RuneCount(line), 501u);
}

// The file name matches in any case, so Skill.md counts, but SKILL.md.bak does not. A linked file
// is reported under the path of the link and not of its target. Not entering linked folders also
// keeps a link back to a parent from sending the walk in circles.
TEST(SkillFiles, LinkedFilesCountLinkedFoldersAreNotEntered) {
  testing::TempDir dir;
  auto real = dir.Write("elsewhere/real/SKILL.md", SkillText("real", "d"));
  dir.Write("root/plain/SKILL.md", SkillText("plain", "d"));
  dir.Write("root/group/deep/Skill.md", SkillText("deep", "d"));
  fs::create_directories(dir.path() / "root/linked-file");
  fs::create_symlink(real, dir.path() / "root/linked-file/SKILL.md");
  fs::create_directory_symlink(dir.path() / "elsewhere/real", dir.path() / "root/linked-folder");
  dir.Write("root/not-a-skill/SKILL.md.bak", "x");
  auto files = CollectSkillFiles((dir.path() / "root").string());
  ASSERT_TRUE(files);
  std::string root = (dir.path() / "root").string();
  // The result is sorted by full path, so it does not depend on the order in which the file system
  // lists a folder.
  EXPECT_EQ(*files, (std::vector<std::string>{root + "/group/deep/Skill.md", root + "/linked-file/SKILL.md",
                                              root + "/plain/SKILL.md"}));
  EXPECT_FALSE(CollectSkillFiles((dir.path() / "missing").string()));
  // A path that is a file gives an empty list, while a missing path above is an error.
  EXPECT_TRUE(CollectSkillFiles(real.string())->empty());  // a file, not a folder
}

// The limit counts characters and leaves out the ellipsis, so a limit of 5 can return 6. The cut
// moves back to the last space only if that lies past three quarters of the limit. For "aaaa bbbb
// cccc" the space is at 9: with limit 11 it is past 8.25 and the cut word goes, with limit 12 it
// is not past 9 and "cc" stays. A comma left at the end is dropped as well.
TEST(ShortenText, Cases) {
  EXPECT_EQ(ShortenText("short", 10), "short");
  EXPECT_EQ(ShortenText("aaaa bbbb cccc", 11), "aaaa bbbb…");
  EXPECT_EQ(ShortenText("aaaa bbbb cccc", 12), "aaaa bbbb cc…");  // the space is not past 3/4
  EXPECT_EQ(ShortenText("aaaaaaaaaa, bb", 12), "aaaaaaaaaa…");
  EXPECT_EQ(ShortenText("ééééééééééé", 5), "ééééé…");
}

}  // namespace
}  // namespace pelkaris::extensions::skills
