// The one way host git runs, against real repositories in a temporary
// folder: where a folder's repository is, that a repository's own hooks and
// fsmonitor never run, and that a repository redirected after it was pinned
// is refused.
#include "platform/git.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "support/temp_dir.h"

namespace pelkaris::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fixture, and the path helpers only build names: nothing exists on disk
// until a test makes it. Plain prepares things with ordinary git, while Git goes through RunGit,
// the code under test.
class HostGit : public ::testing::Test {
 protected:
  fs::path repo() const { return dir_.path() / "repo"; }
  // Planted scripts create this file, so its absence at the end shows that none of them ran.
  fs::path marker() const { return dir_.path() / "ran"; }

  // git as a user would run it, outside the helper.
  void Plain(const std::vector<std::string>& args, const fs::path& in) {
    ProcessSpec spec;
    spec.argv = {"git", "-C", in.string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto r = RunProcess(spec);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().message());
  }
  // The commit is needed so that HEAD resolves for the later rev-parse calls and a new worktree
  // has a file to check out. The identity is stored in the repository, so committing works on a
  // machine with none configured.
  void MakeRepo(const fs::path& at) {
    fs::create_directories(at);
    Plain({"init", "-q"}, at);
    Plain({"config", "user.email", "dev@example.com"}, at);
    Plain({"config", "user.name", "Dev"}, at);
    std::ofstream(at / "f.txt") << "x\n";
    Plain({"add", "f.txt"}, at);
    Plain({"commit", "-qm", "init"}, at);
  }
  void Script(const fs::path& path) {
    std::ofstream(path) << "#!/bin/sh\ntouch " << marker().string() << "\n";
    // Git passes over a hook that is not executable, so without this bit the hook test would pass
    // and prove nothing.
    fs::permissions(path, fs::perms::owner_all);
  }
  base::Result<ProcessResult> Git(const fs::path& folder, std::vector<std::string> args) {
    GitCommand cmd;
    cmd.folder = folder.string();
    cmd.args = std::move(args);
    // Puts git's own complaint into out, which the tests print when an exit code is wrong. A
    // refusal is different: it comes back as a failed Result.
    cmd.merge_stderr = true;
    return RunGit(cmd);
  }

  testing::TempDir dir_;
};

TEST_F(HostGit, FindsTheRepositoryFromTheFilesThemselves) {
  MakeRepo(repo());
  fs::create_directories(repo() / "a/b");
  // In a linked worktree .git is a file leading to .git/worktrees/linked of the main repository,
  // while shared data stays in the main .git. So only the third case has a git_dir that differs
  // from its common_dir.
  Plain({"worktree", "add", "-q", (dir_.path() / "linked").string()}, repo());
  struct Case {
    fs::path folder;
    std::string top, git_dir, common_dir;
  } cases[] = {
      {repo(), repo().string(), (repo() / ".git").string(), (repo() / ".git").string()},
      {repo() / "a/b", repo().string(), (repo() / ".git").string(), (repo() / ".git").string()},
      {dir_.path() / "linked", (dir_.path() / "linked").string(), (repo() / ".git/worktrees/linked").string(),
       (repo() / ".git").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    auto loc = FindGitRepository(c.folder.string());
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->top, c.top);
    EXPECT_EQ(loc->git_dir, c.git_dir);
    EXPECT_EQ(loc->common_dir, c.common_dir);
  }
  EXPECT_FALSE(FindGitRepository((dir_.path() / "nowhere").string()));
  // A .git file that names no folder is no repository.
  fs::create_directories(dir_.path() / "broken");
  std::ofstream(dir_.path() / "broken/.git") << "not a link\n";
  EXPECT_FALSE(FindGitRepository((dir_.path() / "broken").string()));
}

TEST_F(HostGit, NoHookAndNoMonitorOfTheRepositoryRuns) {
  MakeRepo(repo());
  // Git runs post-checkout after worktree add and asks the fsmonitor during status, so the two
  // commands below each give one planted script its chance.
  Script(repo() / ".git/hooks/post-checkout");
  Script(dir_.path() / "monitor");
  // From here on the test must use Git, not Plain: a status through Plain would obey this setting
  // and create the marker itself.
  Plain({"config", "core.fsmonitor", (dir_.path() / "monitor").string()}, repo());
  auto status = Git(repo(), {"status", "--porcelain"});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->exit_code, 0) << status->out;
  auto add = Git(repo(), {"worktree", "add", "-q", "-b", "wt", "--", (dir_.path() / "wt").string()});
  ASSERT_TRUE(add) << add.error().message();
  EXPECT_EQ(add->exit_code, 0) << add->out;
  // The file shows that a checkout really took place, the moment at which the hook would have run.
  EXPECT_TRUE(fs::exists(dir_.path() / "wt/f.txt"));
  EXPECT_FALSE(fs::exists(marker())) << "a hook or the fsmonitor of the repository ran";
}

TEST_F(HostGit, ARepositoryRedirectedAfterItWasPinnedIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> redirect;
  } cases[] = {
      {"a commondir pointing at a copy",
       [](const fs::path& r) {
         fs::copy(r / ".git", r / ".copy", fs::copy_options::recursive);
         // Git follows commondir to the copy, which holds the same commit, so git alone would
         // notice nothing wrong.
         std::ofstream(r / ".git/commondir") << (r / ".copy").string() << "\n";
       }},
      {"the .git folder replaced",
       [](const fs::path& r) {
         fs::rename(r / ".git", r / ".git-away");
         // Path and contents match the pinned folder, so comparing either would not reveal the
         // swap.
         fs::copy(r / ".git-away", r / ".git", fs::copy_options::recursive);
       }},
      {"the .git folder turned into a link file",
       [](const fs::path& r) {
         fs::rename(r / ".git", r / ".elsewhere");
         std::ofstream(r / ".git") << "gitdir: " << (r / ".elsewhere").string() << "\n";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives repo0, repo1 and repo2, so no case meets a path pinned by an earlier one.
    fs::path r = dir_.path() / ("repo" + std::to_string(n++));
    MakeRepo(r);
    PinGitRepository(r.string());
    auto before = Git(r, {"status", "--porcelain"});
    // Pinning by itself must not block git; this ties the later refusal to the redirect.
    ASSERT_TRUE(before) << before.error().message();
    c.redirect(r);
    auto after = Git(r, {"status", "--porcelain"});
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().message().find("changed since this session began"), std::string::npos)
        << after.error().message();
    EXPECT_FALSE(GitOutput(r.string(), {"rev-parse", "HEAD"}, std::chrono::seconds(10)));
  }
  // A repository met for the first time is pinned then, and runs.
  fs::path fresh = dir_.path() / "fresh";
  // No PinGitRepository call follows, so the first GitOutput has to do the pinning.
  MakeRepo(fresh);
  EXPECT_TRUE(GitOutput(fresh.string(), {"rev-parse", "HEAD"}, std::chrono::seconds(10)));
}

TEST_F(HostGit, OnceSealedAPinnedFolderKeepsTheRepositoryItHad) {
  // A plain folder, and a sub-folder of a repository.
  fs::path plain = dir_.path() / "plain";
  fs::create_directories(plain);
  MakeRepo(dir_.path() / "outer");
  fs::path sub = dir_.path() / "outer/sub";
  fs::create_directories(sub);
  for (const auto& project : {plain, sub}) {
    // The two pins record different things: plain has no repository yet, while sub belongs to the
    // one in outer.
    PinGitRepository(project.string());
    // Before the seal, what appears is the folder's own (the user's doing).
    MakeRepo(project / "early");
    EXPECT_TRUE(GitOutput((project / "early").string(), {"rev-parse", "HEAD"}, std::chrono::seconds(10)));
  }
  // Takes no folder and covers both projects pinned above. A repository outside them, such as base
  // below, can still be pinned and used afterwards.
  SealGitRepositories();
  for (const auto& project : {plain, sub}) {
    SCOPED_TRACE(project.string());
    MakeRepo(project / "late");
    auto late = Git(project / "late", {"status"});
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().message().find(kRepositoryAppeared), std::string::npos) << late.error().message();
    // Puts a .git in the project folder itself. For sub it hides the one in outer, which was found
    // when the folder was pinned. MakeRepo uses Plain, so the seal does not stop it.
    MakeRepo(project);
    EXPECT_FALSE(GitOutput(project.string(), {"rev-parse", "HEAD"}, std::chrono::seconds(10)))
        << "a nearer .git than the one pinned";
  }
  // One the program made itself is taken.
  fs::path base = dir_.path() / "base";
  MakeRepo(base);
  PinGitRepository(base.string());
  auto add = Git(base, {"worktree", "add", "-q", "-b", "w", "--", (base / ".pelkaris/worktrees/w").string()});
  ASSERT_TRUE(add && add->exit_code == 0) << (add ? add->out : add.error().message());
  // Creating the worktree through RunGit is not enough to have it accepted; it stays refused until
  // PinOwnGitRepository names it.
  EXPECT_FALSE(GitOutput((base / ".pelkaris/worktrees/w").string(), {"rev-parse", "HEAD"}, std::chrono::seconds(10)));
  PinOwnGitRepository((base / ".pelkaris/worktrees/w").string());
  EXPECT_TRUE(GitOutput((base / ".pelkaris/worktrees/w").string(), {"rev-parse", "HEAD"}, std::chrono::seconds(10)));
}

TEST_F(HostGit, GitNeverComesFromAnExcludedFolder) {
  MakeRepo(repo());
  fs::path planted = dir_.path() / "proj/.venv/bin";
  fs::create_directories(planted);
  // The planted git hands over to the real one, so its output would look right; only the marker
  // gives it away.
  std::ofstream(planted / "git") << "#!/bin/sh\ntouch " << marker().string() << "\nexec /usr/bin/git \"$@\"\n";
  fs::permissions(planted / "git", fs::perms::owner_all);
  // A link into an excluded folder counts where it leads.
  fs::path linked = dir_.path() / "bin";
  fs::create_directories(linked);
  // The link's own path lies outside proj, so checking the path as written would let it through.
  fs::create_symlink(planted / "git", linked / "git");
  // Both planted entries come before the real PATH, so a plain first-match search would pick one
  // of them.
  std::string path = linked.string() + ":" + planted.string() + ":" + std::getenv("PATH");
  testing::ScopedEnv env("PATH", path.c_str());
  ExcludeFromHostPrograms({(dir_.path() / "proj").string()});
  // The qualifier is needed: inside the test, HostGit alone names the fixture class.
  auto git = platform::HostGit();
  ASSERT_TRUE(git) << git.error().message();
  EXPECT_FALSE(git->starts_with(dir_.path().string())) << *git;
  EXPECT_TRUE(GitOutput(repo().string(), {"rev-parse", "HEAD"}, std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(marker()));
  // Nothing outside the excluded folders: refused, never the planted one.
  testing::ScopedEnv only("PATH", planted.c_str());
  // An empty list does not lift the earlier exclusion: the planted git is executable and its
  // folder is all of PATH, yet it is still refused.
  ExcludeFromHostPrograms({});
  EXPECT_FALSE(platform::HostGit());
}

}  // namespace
}  // namespace pelkaris::platform
