/*
 * Runs the import command as the chat would, against a fixture home and project, and compares the
 * program folder before and after. The central check is a round trip: a dry run changes nothing,
 * an import adds files, and an undo restores the earlier state.
 */
#include "commands/import_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/fs.h"
#include "config/home_paths.h"
#include "integrations/import_fixture.h"

namespace pelkaris::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The program folder but the import records.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // The records folder is left out, so what an import or undo notes there doesn't count as a
  // difference.
  return integrations::fixture::Snapshot(root, root + "/imports");
}


// The chat's context over a fixture home and project: the working folder
// is the project.
struct ImportSlashTest : ::testing::Test {
  // Declared first because home and SetUp take their paths from it.
  integrations::fixture::ImportFixture fx;
  testing::ScopedEnv home{"HOME", fx.home.c_str()};
  CommandContext ctx;
  void SetUp() override {
    ctx.paths = config::NewHomePaths(fx.program);
    ctx.work_dir = fx.project;
  }
};

TEST_F(ImportSlashTest, PreviewApplyListAndUndoFromTheChat) {
  auto overview = ImportSlashCommand(&ctx, {});
  ASSERT_TRUE(overview.ok) << overview.text;
  EXPECT_THAT(overview.text, HasSubstr("claude"));
  EXPECT_FALSE(overview.text.ends_with("\n"));

  // Taken once and used twice: after the dry run and again after the undo.
  const auto before = Snapshot(fx.program);
  auto dry = ImportSlashCommand(&ctx, {"claude", "--dry-run"});
  ASSERT_TRUE(dry.ok) << dry.text;
  EXPECT_EQ(Snapshot(fx.program), before);

  auto applied = ImportSlashCommand(&ctx, {"claude"});
  ASSERT_TRUE(applied.ok) << applied.text;
  EXPECT_THAT(applied.text, HasSubstr("Imported"));
  EXPECT_TRUE(fs::exists(fx.program + "/skills/review/SKILL.md"));
  EXPECT_THAT(ImportSlashCommand(&ctx, {"list"}).text, HasSubstr("Claude Code"));

  auto undo = ImportSlashCommand(&ctx, {"claude", "--undo"});
  ASSERT_TRUE(undo.ok) << undo.text;
  EXPECT_EQ(Snapshot(fx.program), before);
}

TEST_F(ImportSlashTest, BadWordsAreAnErrorNotice) {
  auto r = ImportSlashCommand(&ctx, {"nosuchtool"});
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("nosuchtool"));
  // A null context is answered with a failed result, not dereferenced.
  EXPECT_FALSE(ImportSlashCommand(nullptr, {}).ok);
}

}  // namespace
}  // namespace pelkaris::commands
