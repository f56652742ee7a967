#include "shell/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

using namespace pelkaris;
namespace fs = std::filesystem;

namespace {

mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct Project {
  pelkaris::testing::TempDir dir;
  fs::path root = dir.path() / "proj";
  Project() {
    dir.Write("proj/.git/hooks/pre-commit", "#!/bin/sh\necho ok\n");
    dir.Write("proj/.pelkaris/config.json", "{\"a\":1}");
    fs::permissions(root / ".git/hooks/pre-commit", fs::perms(0755));
    fs::permissions(root / ".pelkaris/config.json", fs::perms(0600));
  }
  std::vector<std::string> Protected() const {
    return {(root / ".git/hooks").string(), (root / ".pelkaris/config.json").string(),
            (root / ".pelkaris/agents").string()};
  }
  shell::FileRestorePoint Guard() const { return shell::NewRestorePoint(Protected(), {root.string()}); }
};

}  // namespace

TEST(FileRestorePoint, PutsBackEditedFilesAndRemovesAddedOnes) {
  Project p;
  auto guard = p.Guard();
  EXPECT_EQ(guard.Roots().size(), 3u);
  EXPECT_TRUE(guard.Restore().restored.empty()) << "nothing changed yet";

  p.dir.Write("proj/.git/hooks/pre-commit", "evil\n");
  fs::permissions(p.root / ".git/hooks/pre-commit", fs::perms(0777));
  p.dir.Write("proj/.git/hooks/post-checkout", "evil\n");
  fs::remove(p.root / ".pelkaris/config.json");
  p.dir.Write("proj/.pelkaris/agents/new/x.md", "agent");  // a protected path that did not exist
  p.dir.Write("proj/src/main.c", "untouched by the guard");

  auto restored = guard.Restore().restored;
  EXPECT_EQ(restored, (std::vector<std::string>{(p.root / ".git/hooks").string(), (p.root / ".pelkaris/agents").string(),
                                                (p.root / ".pelkaris/config.json").string()}));
  EXPECT_EQ(p.dir.Read("proj/.git/hooks/pre-commit"), "#!/bin/sh\necho ok\n");
  EXPECT_EQ(Mode(p.root / ".git/hooks/pre-commit"), 0755u);
  EXPECT_FALSE(fs::exists(p.root / ".git/hooks/post-checkout"));
  EXPECT_EQ(p.dir.Read("proj/.pelkaris/config.json"), "{\"a\":1}");
  EXPECT_EQ(Mode(p.root / ".pelkaris/config.json"), 0600u);
  EXPECT_FALSE(fs::exists(p.root / ".pelkaris/agents/new/x.md"));
  EXPECT_TRUE(fs::is_directory(p.root / ".pelkaris/agents/new")) << "folders the command made stay";
  EXPECT_TRUE(fs::exists(p.root / "src/main.c"));
  EXPECT_TRUE(guard.Restore().restored.empty());
}

TEST(FileRestorePoint, NeverWritesThroughPlantedLinks) {
  Project p;
  auto guard = p.Guard();
  pelkaris::testing::TempDir outside;
  outside.Write("bashrc", "mine\n");

  // The hooks folder becomes a link to a folder outside, holding a file of
  // the same name; the config file becomes a link to a file outside.
  fs::rename(p.root / ".git/hooks", p.root / ".git/hooks.moved");
  outside.Write("hooks/pre-commit", "outside\n");
  fs::create_directory_symlink(outside.path() / "hooks", p.root / ".git/hooks");
  fs::remove(p.root / ".pelkaris/config.json");
  fs::create_symlink(outside.path() / "bashrc", p.root / ".pelkaris/config.json");

  auto restored = guard.Restore().restored;
  EXPECT_EQ(restored.size(), 2u);
  EXPECT_EQ(outside.Read("bashrc"), "mine\n");
  EXPECT_EQ(outside.Read("hooks/pre-commit"), "outside\n");
  EXPECT_FALSE(fs::is_symlink(p.root / ".git/hooks"));
  EXPECT_EQ(p.dir.Read("proj/.git/hooks/pre-commit"), "#!/bin/sh\necho ok\n");
  EXPECT_FALSE(fs::is_symlink(p.root / ".pelkaris/config.json"));
  EXPECT_EQ(p.dir.Read("proj/.pelkaris/config.json"), "{\"a\":1}");
}

TEST(FileRestorePoint, LinkPlantedInsideGuardedFolderIsRemoved) {
  Project p;
  auto guard = p.Guard();
  fs::create_symlink("/bin/true", p.root / ".git/hooks/post-merge");
  EXPECT_EQ(guard.Restore().restored.size(), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.root / ".git/hooks/post-merge")));
  EXPECT_TRUE(fs::exists("/bin/true"));
}

TEST(FileRestorePoint, ParentReplacedByLinkIsNotFollowed) {
  // A link above the guarded path (not part of the guarded tree) stops the
  // restore of that root instead of redirecting it.
  Project p;
  auto guard = p.Guard();
  pelkaris::testing::TempDir outside;
  fs::rename(p.root / ".git", p.root / "git-moved");
  fs::create_directory_symlink(outside.path(), p.root / ".git");
  guard.Restore();
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(NewRestorePoint, GuardsOnlyInsideWritableRootsAndWithinTheCap) {
  Project p;
  pelkaris::testing::TempDir other;
  auto outside = shell::NewRestorePoint(p.Protected(), {other.path().string()});
  EXPECT_TRUE(outside.empty());

  p.dir.Write("proj/.git/hooks/big", std::string(shell::kGuardCapBytes + 1, 'x'));
  auto guard = p.Guard();
  auto roots = guard.Roots();
  EXPECT_EQ(std::count(roots.begin(), roots.end(), (p.root / ".git/hooks").string()), 0) << "too large to guard";
  EXPECT_EQ(roots.size(), 2u);

  EXPECT_TRUE(shell::InsideWritableRoot((p.root / "a/b").string(), {p.root.string()}));
  EXPECT_FALSE(shell::InsideWritableRoot((p.dir.path() / "proj2/x").string(), {p.root.string()}));
  EXPECT_TRUE(shell::IsWithin("/a/b", "/a/b"));
  EXPECT_FALSE(shell::IsWithin("/a/b", "/a/b2"));
  EXPECT_FALSE(shell::IsWithin("/a/b", "/a/b/../c"));
}
