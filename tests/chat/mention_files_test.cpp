/*
 * Builds the list of mentionable paths over temporary folders and checks what gets in.
 * BuildMentionIndex uses git's listing inside a repository and walks the tree elsewhere, with
 * from_git telling which. Folders appear as entries of their own, ending in a slash.
 */
#include "chat/mention_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/process.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace pelkaris::chat {
namespace {

namespace fs = std::filesystem;

using pelkaris::testing::GitOrFail;

TEST(MentionIndexBuild, GitListsTrackedAndUntrackedButNotIgnored) {
  pelkaris::testing::TempDir dir;
  GitOrFail(dir.path(), {"init", "-q", "-b", "main"});
  dir.Write("tracked.txt", "x");
  dir.Write("src/main.cpp", "x");
  dir.Write(".gitignore", "ignored/\n*.log\n");
  dir.Write("ignored/skip.txt", "x");
  dir.Write("noise.log", "x");
  GitOrFail(dir.path(), {"add", "."});
  GitOrFail(dir.path(), {"commit", "-qm", "one"});
  dir.Write("untracked.md", "x");
  auto idx = BuildMentionIndex(dir.path().string());
  EXPECT_TRUE(idx.from_git);
  std::vector<std::string> want{".gitignore", "src/", "src/main.cpp", "tracked.txt", "untracked.md"};
  // Sorted in a copy, so the test does not depend on the order of the index.
  auto got = idx.candidates;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(MentionIndexBuild, WalkSkipsIgnoredAndHiddenFoldersAndSymlinkLoops) {
  pelkaris::testing::TempDir dir;
  fs::path root = dir.path() / ".hidden-root";  // the root itself may be hidden
  fs::create_directories(root);
  for (auto rel :
       {"a.txt", "src/x.cpp", "node_modules/m.js", "build/out.o", ".secret/k", "vendor/v.go", "deep/er/f.h", ".env"})
    dir.Write((fs::path(".hidden-root") / rel).string(), "x");
  fs::create_symlink(root, root / "loop");
  fs::create_symlink(root / "src", root / "src" / "again");
  auto idx = BuildMentionIndex(root.string());
  EXPECT_FALSE(idx.from_git);
  // Hidden folders are skipped but the hidden file .env is kept. Symlinks to folders are listed
  // without a slash and not entered; following "loop" back to the root would never end.
  EXPECT_EQ(idx.candidates, (std::vector<std::string>{".env", "a.txt", "deep/", "deep/er/", "deep/er/f.h", "loop",
                                                      "src/", "src/again", "src/x.cpp"}));
}

TEST(MentionIndexBuild, CapsAtTwentyThousandFilesFromGitAndFromTheWalk) {
  pelkaris::testing::TempDir dir;
  for (int d = 0; d < 21; ++d) {
    // Starting at 100 and 1000 gives names of equal width, so lexical order is also numeric order.
    // 21 folders of 1000 files make 21,000, one folder over the cap.
    fs::path sub = dir.path() / ("d" + std::to_string(100 + d));
    fs::create_directories(sub);
    for (int f = 0; f < 1000; ++f) {
      FILE* fp = std::fopen((sub / ("f" + std::to_string(1000 + f))).c_str(), "w");
      ASSERT_NE(fp, nullptr);
      std::fclose(fp);
    }
  }
  auto walk = WalkMentionFiles(dir.path().string());
  ASSERT_EQ(walk.size(), kMentionMaxFiles);
  EXPECT_EQ(walk.back(), "d119/f1999");  // lexical order: d120 is never reached
  GitOrFail(dir.path(), {"init", "-q"});
  auto git = GitMentionFiles(dir.path().string(), base::Context());
  ASSERT_TRUE(git.has_value());
  EXPECT_EQ(git->size(), kMentionMaxFiles);
  auto idx = BuildMentionIndex(dir.path().string());
  // Folders come on top of the file cap: 20,000 files from d100 to d119 plus those twenty folders
  // make 20,020.
  EXPECT_EQ(idx.candidates.size(), kMentionMaxFiles + 20);  // twenty folders listed
}

}  // namespace
}  // namespace pelkaris::chat
