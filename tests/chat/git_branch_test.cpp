/*
 * Runs GitBranch against throwaway folders: a repository on a named branch, the same one with a
 * detached HEAD, a folder without a repository, and an empty path.
 */
#include "chat/git_branch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace pelkaris::chat {
namespace {

using pelkaris::testing::GitOrFail;

TEST(GitBranch, NamedBranchDetachedHeadAndNoRepository) {
  pelkaris::testing::TempDir dir;
  GitOrFail(dir.path(), {"init", "-q", "-b", "feature/x"});
  dir.Write("f.txt", "one");
  GitOrFail(dir.path(), {"add", "."});
  GitOrFail(dir.path(), {"commit", "-qm", "one"});
  EXPECT_EQ(GitBranch(dir.path().string()), "feature/x");
  GitOrFail(dir.path(), {"checkout", "-q", "--detach"});
  std::string detached = GitBranch(dir.path().string());
  // With no branch to name, the result is a commit hash, so just its minimum length and lowercase
  // hex digits can be checked.
  EXPECT_GE(detached.size(), 7u);
  EXPECT_EQ(detached.find_first_not_of("0123456789abcdef"), std::string::npos) << detached;
  pelkaris::testing::TempDir plain;
  EXPECT_EQ(GitBranch(plain.path().string()), "");
  EXPECT_EQ(GitBranch(""), "");
}

}  // namespace
}  // namespace pelkaris::chat
