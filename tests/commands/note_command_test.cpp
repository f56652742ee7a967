/*
 * Checks that notes append to an instructions file in the expected layout, first through
 * AppendNote and then through the /note command built on it. The fixture pins the time zone and
 * hands out a path in a temporary folder, and the tests pass fixed time points in, so the headings
 * can be compared as exact text. Results are read back from disk, because both the returned line
 * count and the file's bytes matter. Refused notes are checked for what they leave behind as well
 * as for the error.
 */
#include "commands/note_command.h"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// 2026-03-29 01:30:00 UTC.
const auto kFirst = std::chrono::system_clock::time_point(std::chrono::seconds(1774747800));
// 01:30 plus 75 minutes gives the 02:45 expected in the second heading.
const auto kSecond = kFirst + std::chrono::minutes(75);

class NoteTest : public ::testing::Test {
 protected:
  // Members are constructed before SetUp runs, so tzset() already sees the TZ value that tz_ has
  // set.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  ScopedEnv tz_{"TZ", "UTC"};
  TempDir dir_;
  // The fixture does not create the "home" folder, so the first append has to cope with a missing
  // parent. dir_ must be declared above, since this initializer uses it.
  std::string path_ = (dir_.path() / "home" / "instructions.md").string();
};

TEST_F(NoteTest, TwoNotesInARowGiveTheExactLayout) {
  auto n1 = AppendNote(path_, "  use tabs  ", kFirst);
  ASSERT_TRUE(n1.has_value()) << n1.error().message();
  EXPECT_EQ(*n1, 1);
  auto n2 = AppendNote(path_, "line one\nline two\nline three", kSecond);
  ASSERT_TRUE(n2.has_value()) << n2.error().message();
  // The count is the lines of this note, 3, and not the lines of the whole file.
  EXPECT_EQ(*n2, 3);
  EXPECT_EQ(dir_.Read("home/instructions.md"),
            "## Note (2026-03-29 01:30)\nuse tabs\n\n"
            "## Note (2026-03-29 02:45)\nline one\nline two\nline three\n");
}

TEST_F(NoteTest, TrailingLineBreaksOfTheOldContentBecomeOneBlankLine) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  const std::string entry = "## Note (2026-03-29 01:30)\nx\n";
  const Case cases[] = {
      {"missing file", std::nullopt, entry},
      {"empty file", "", entry},
      {"only line breaks", "\n\n\n", entry},
      {"several trailing breaks", "# Rules\nbe brief\n\n\n\n", "# Rules\nbe brief\n\n" + entry},
      {"no trailing break", "# Rules", "# Rules\n\n" + entry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start without the previous one's file; remove() just returns false if there
    // is nothing at the path.
    std::filesystem::remove(path_);
    if (c.before) dir_.Write("home/instructions.md", *c.before);
    ASSERT_TRUE(AppendNote(path_, "x", kFirst).has_value());
    EXPECT_EQ(dir_.Read("home/instructions.md"), c.after);
  }
}

TEST_F(NoteTest, AFileThatCannotBeReadIsNeverRewritten) {
  std::filesystem::create_directories(path_);  // a folder where the file should be
  auto r = AppendNote(path_, "x", kFirst);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(path_), std::string::npos) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(path_));

  // Text of nothing but whitespace is refused before a file is created.
  EXPECT_FALSE(AppendNote((dir_.path() / "other.md").string(), " \n\t ", kFirst).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "other.md"));
}

TEST_F(NoteTest, TheFileKeepsItsMode) {
  auto p = dir_.Write("home/instructions.md", "old\n");
  std::filesystem::permissions(p, std::filesystem::perms(0600));
  ASSERT_TRUE(AppendNote(path_, "x", kFirst).has_value());
  EXPECT_EQ(testing::ModeOf(p), 0600u);
}

TEST_F(NoteTest, CommandShowsUsageForBlankTextAndReportsTheLineCount) {
  ScopedEnv home("HOME", dir_.path().c_str());
  CommandContext ctx;
  ctx.paths.UserInstructionsFile = path_;

  for (const char* blank : {"", "   \t "}) {
    auto r = HandleNoteCommand(&ctx, blank);
    EXPECT_TRUE(r.ok && r.handled);
    EXPECT_NE(r.text.find("~/home/instructions.md"), std::string::npos) << r.text;
  }
  EXPECT_FALSE(std::filesystem::exists(path_));

  auto r = HandleNoteCommand(&ctx, "a\nb\nc");
  EXPECT_TRUE(r.ok && r.handled);
  EXPECT_NE(r.text.find("3 lines"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("~/home/instructions.md"), std::string::npos) << r.text;

  // A failing append still counts as handled: the command was recognised, only its work failed.
  ctx.paths.UserInstructionsFile = (dir_.path() / "home").string();  // a folder
  auto bad = HandleNoteCommand(&ctx, "x");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.handled);
}

}  // namespace
}  // namespace pelkaris::commands
