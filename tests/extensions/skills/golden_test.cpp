// The texts the model reads, compared byte for byte with the files in data/:
// the catalogue of skills and the text a loaded skill brings. Set
// PELKARIS_UPDATE_GOLDEN=1 to write the files from the current output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/utf8.h"
#include "extensions/skills/catalog.h"
#include "support/golden.h"
#include "support/temp_dir.h"

namespace pelkaris::extensions::skills {
namespace {

namespace fs = std::filesystem;

using testing::ExpectGolden;

void Write(testing::TempDir& dir, const std::string& rel, const std::string& text) { dir.Write(rel, text); }

std::string Skill(const std::string& description, const std::string& extra = "", const std::string& body = "Body.") {
  return "---\nname: any\ndescription: " + description + "\n" + extra + "---\n" + body + "\n";
}

TEST(SkillGolden, CatalogText) {
  testing::TempDir dir;
  // 100 letters, a space, then two-byte letters: the 500-character cut
  // falls among them (the space is too early to cut at) and must end on a
  // character boundary.
  std::string accents;
  for (int i = 0; i < 450; ++i) accents += "\xC3\xA9";
  Write(dir, "skills/long-words/SKILL.md", Skill("'" + std::string(100, 'a') + " " + accents + "'"));
  std::string words;
  while (words.size() < 620) words += "lorem ipsum, ";
  Write(dir, "skills/shortened/SKILL.md", Skill("'" + words + "'"));
  Write(dir, "skills/go-tools/SKILL.md", Skill("Go builds and modules.", "paths: '*.go, go.mod'\n"));
  Write(dir, "skills/spaced/SKILL.md", Skill("|\n  Several   lines\n  of\ttext", "globs:\n  - 'docs/**'\n"));
  Write(dir, "skills/needs-repair/SKILL.md", Skill("Use it: when the repair quotes the value"));
  Write(dir, "skills/user-only/SKILL.md", Skill("Loaded only by the user.", "disable-model-invocation: true\n"));
  SkillCatalog c;
  ASSERT_TRUE(c.Discover({{(dir.path() / "skills").string(), "user"}}));
  ASSERT_EQ(c.List().size(), 6u);
  std::string text = c.Catalog();
  EXPECT_TRUE(base::utf8::IsValid(text));
  ExpectGolden("catalog.golden", text + "\n");
}

TEST(SkillGolden, ActivationWithFileAndFolderLimits) {
  testing::TempDir dir;
  Write(dir, "skills/big/SKILL.md", Skill("A skill with many files.", "", "# Big\n\nFollow the scripts."));
  for (int i = 0; i < 45; ++i) Write(dir, "skills/big/scripts/step" + std::to_string(100 + i) + ".sh", "echo\n");
  Write(dir, "skills/big/reference.md", "ref\n");
  Write(dir, "skills/big/notes.txt", "top-level other file\n");
  for (int i = 0; i < 13; ++i) Write(dir, "skills/big/assets" + std::to_string(10 + i) + "/logo.png", "x");
  Write(dir, "skills/big/assets10/font.ttf", "x");
  Write(dir, "skills/big/LICENSE.txt", "skipped\n");
  Write(dir, "skills/big/.git/config", "skipped\n");
  Write(dir, "skills/big/node_modules/x/index.js", "skipped\n");
  Write(dir, "skills/big/.hidden.md", "skipped\n");
  SkillCatalog c;
  ASSERT_TRUE(c.Discover({{(dir.path() / "skills").string(), "user"}}));
  auto text = c.Activate("big");
  ASSERT_TRUE(text) << text.error().message();
  // The header names the folder, which differs from run to run.
  std::string folder = (dir.path() / "skills/big").string();
  ExpectGolden("activation.golden", base::ReplaceAll(*text, folder, "<folder>") + "\n");
}

}  // namespace
}  // namespace pelkaris::extensions::skills
