/*
 * Checks that git entries a command adds to a project are noticed and can be undone. A test takes
 * an inventory of the tree, changes something, then scans again with the earlier inventory as a
 * base and compares the two. The last test gives an inventory to a restore point, whose report
 * must name what was undone while the history stays on disk. The inventory has to be taken before
 * the change, or the new entry would count as already there.
 */
#include "shell/git_entries.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell/restore.h"
#include "support/temp_dir.h"

using namespace pelkaris;
namespace fs = std::filesystem;
using pelkaris::testing::TempDir;

namespace {

// A project with a repository of its own and an unrelated tree beside it.
struct Project {
  TempDir dir;
  // Links in the temporary path are resolved so that paths in a report compare equal as strings.
  // canonical needs an existing path, so proj, which the constructor makes later, is appended
  // afterwards. dir must be declared first because this initializer uses it.
  fs::path root = fs::canonical(dir.path()) / "proj";
  Project() {
    dir.Write("proj/.git/HEAD", "ref: refs/heads/main\n");
    dir.Write("proj/.git/config", "[core]\n");
    dir.Write("proj/src/a/b/c/main.c", "int main;\n");
  }
  std::string Root() const { return root.string(); }
  // Scans again with the earlier inventory as a base and returns paths relative to the project, so
  // expected lists do not depend on where the temporary folder is.
  std::vector<std::string> New(const shell::GitInventory& before) const {
    auto after = shell::ScanGitEntries(Root(), &before);
    std::vector<std::string> out;
    for (const auto& p : shell::NewGitEntries(before, after)) out.push_back(fs::path(p).lexically_relative(root));
    return out;
  }
};

// Sets a folder's modification time back, as a command hiding a change would.
void SetMtimeBack(const fs::path& p) {
  // Sets both access and modification time to one second after the epoch.
  struct timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST(GitEntries, NewEntriesAnywhereAreFoundByTheNextLook) {
  struct Case {
    const char* name;
    void (*plant)(const Project&);
    std::vector<std::string> found;
  } cases[] = {
      {"nothing", [](const Project&) {}, {}},
      {"a deep nested repository", [](const Project& p) { p.dir.Write("proj/src/a/b/c/.git/HEAD", "x"); },
       {"src/a/b/c/.git"}},
      {"a link file", [](const Project& p) { p.dir.Write("proj/src/.git", "gitdir: /tmp/x\n"); }, {"src/.git"}},
      {"a symbolic link", [](const Project& p) { fs::create_directory_symlink("/tmp", p.root / "src/a/.git"); },
       {"src/a/.git"}},
      {"a module folder", [](const Project& p) { p.dir.Write("proj/.git/modules/m/HEAD", "x"); },
       {".git/modules/m"}},
      {"a new tree holding a repository",
       [](const Project& p) { p.dir.Write("proj/vendor/x/.git/modules/y/HEAD", "x"); }, {"vendor/x/.git"}},
      {"a folder's time set back",
       [](const Project& p) {
         p.dir.Write("proj/src/a/.git/HEAD", "x");
         // Must follow the write, which itself renews the folder's time. A scan that trusted
         // modification times alone would skip src/a and miss the entry.
         SetMtimeBack(p.root / "src/a");
       },
       {"src/a/.git"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    // Two looks first, so the one that finds the plant starts from a
    // previous look (the way every command but the first does).
    auto first = shell::ScanGitEntries(p.Root());
    auto before = shell::ScanGitEntries(p.Root(), &first);
    EXPECT_EQ(before.entries.size(), 1u) << "the project's own .git";
    c.plant(p);
    // For the new tree just vendor/x/.git is expected: the module inside it belongs to an entry
    // already reported as new.
    EXPECT_EQ(p.New(before), c.found);
  }
}

TEST(GitEntries, AMovedRepositoryIsNotNewButOneInItsPlaceIs) {
  Project p;
  p.dir.Write("proj/sub/.git/HEAD", "x");
  auto before = shell::ScanGitEntries(p.Root());
  // The old repository is now at away/.git and must not be listed, while the new one at sub/.git
  // must be, although that path was in the inventory. Comparing paths alone would get both wrong.
  fs::rename(p.root / "sub", p.root / "away");
  p.dir.Write("proj/sub/.git/HEAD", "planted");
  EXPECT_EQ(p.New(before), std::vector<std::string>{"sub/.git"});
}

TEST(FileRestorePoint, UndoesTheGitEntriesACommandMadeAndKeepsTheirHistory) {
  Project p;
  auto before = std::make_shared<const shell::GitInventory>(shell::ScanGitEntries(p.Root()));
  auto point = shell::NewRestorePoint({}, {p.Root()}, {{p.Root(), before}});
  // A restore with nothing to undo leaves the point usable, and the second call below still works
  // from the same inventory.
  EXPECT_TRUE(point.Restore().empty()) << "nothing was made";

  for (const char* f : {"sub/.git/HEAD", "sub/.git/objects/ab/cd", "sub/.git/config", "sub/.git/hooks/post-checkout",
                        "sub/.git/info/attributes", "sub/.git/worktrees/w/gitdir", ".git/modules/m/HEAD",
                        ".git/modules/m/config", ".git/modules/m/modules/n/HEAD", ".git/modules/m/modules/n/config"})
    p.dir.Write(std::string("proj/") + f, "x");
  p.dir.Write("proj/link/.git", "gitdir: /tmp/elsewhere\n");
  auto report = point.Restore();
  EXPECT_TRUE(report.restored.empty());
  // The paths are absolute and sorted. The nested module n has no line of its own, since it lies
  // inside m.
  EXPECT_EQ(report.git_undone, (std::vector<std::string>{(p.root / ".git/modules/m").string(),
                                                         (p.root / "link/.git").string(),
                                                         (p.root / "sub/.git").string()}));
  // Git takes commands from config and hooks, and a link file can point it at another repository,
  // so these go.
  for (const char* gone : {"sub/.git/config", "sub/.git/hooks", "sub/.git/info", "sub/.git/worktrees/w/gitdir",
                           ".git/modules/m/config", ".git/modules/m/modules/n/config", "link/.git"})
    EXPECT_FALSE(fs::exists(p.root / gone)) << gone;
  // HEAD and the objects stay, so commits made in a new repository are not lost. The project's own
  // .git/config was there before the inventory and is left alone.
  for (const char* kept : {"sub/.git/HEAD", "sub/.git/objects/ab/cd", ".git/modules/m/HEAD", ".git/config"})
    EXPECT_TRUE(fs::exists(p.root / kept)) << kept;
  EXPECT_NE(report.Note(p.Root()).find("sub/.git"), std::string::npos) << report.Note(p.Root());
}
