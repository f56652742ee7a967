#pragma once
// The one way the program runs git on the host: worktrees, the chat's
// branch and file-list look-ups, memory's project root, plugin fetches.
//
// A repository is outside input: a confined command may have rewritten
// files under .git, and git finds programs to run there (hooks, an
// fsmonitor, a redirected common folder with its own config). So every run
//   - starts git from an argument vector, never a shell: the git found
//     once, in the absolute PATH entries that lie outside every folder a
//     confined command may write (ExcludeFromHostPrograms), so neither a
//     checkout nor a command can supply the "git";
//   - passes -c core.hooksPath=/dev/null and -c core.fsmonitor=false, so no
//     hook and no monitor runs, whatever the repository says;
//   - gets the environment without secret-named variables and without the
//     variables that point git at another repository, plus
//     GIT_OPTIONAL_LOCKS=0 (a look-up never takes the user's locks) and
//     GIT_TERMINAL_PROMPT=0;
//   - runs in its own process group, ended as a group at its time limit;
//   - is refused when the repository's git folder or common folder is no
//     longer the one this process first saw (PinGitRepository): a .git
//     replaced, or a commondir file pointing elsewhere, is not followed;
//   - inside a folder pinned at start-up, once confined commands may have
//     run (SealGitRepositories), works only in the repository the folder
//     had then (or none) and in those the program made itself: a
//     repository that appears later, or a nearer .git, is refused.
//
// The pins are process-wide and thread-safe. Front ends pin the project at
// start-up; a repository met later outside every pinned folder is pinned at
// its first run.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace pelkaris::platform {

struct GitCommand {
  // Run as `git -C folder ...`; empty runs in the current folder with no
  // repository check (a clone into a fresh folder).
  std::string folder;
  std::vector<std::string> args;
  // More `-c name=value` settings, after the fixed ones.
  std::vector<std::string> config;
  // More NAME=VALUE environment entries.
  std::vector<std::string> env;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  size_t max_output = 64 * 1024;  // per stream; 0: no cap
  bool merge_stderr = false;
};

// Where git finds a folder's repository, read from the files themselves
// (no git is run): the folder holding the ".git" entry, the git folder it
// names and the common folder (its "commondir" file, else the git folder).
struct GitLocation {
  std::string top;
  std::string git_dir;
  std::string common_dir;
};
// nullopt when no ".git" is found from folder up to the root.
std::optional<GitLocation> FindGitRepository(const std::string& folder);

// Records folder as a project and the identity of its repository (its git
// and common folder), or that it has none, once; later runs in that
// repository must find the same. Until the seal, a repository that appears
// in the folder is taken as its own (only the user or a host command can
// have made it).
void PinGitRepository(const std::string& folder);

// A repository the program itself just made (a worktree it added): host git
// may work in it after the seal too.
void PinOwnGitRepository(const std::string& folder);

// From now on host git refuses, inside every pinned folder, a repository
// other than the one pinned there. The confined back-end calls it before a
// command runs: from then on a command may have planted one.
void SealGitRepositories();

inline constexpr std::string_view kRepositoryAppeared =
    "a repository appeared inside the project during this session; host git will not use it";

// Folders where host git (and the other programs the program starts for
// itself) must not come from: the project and every folder a confined
// command may write. Adds to the list; the git found before is looked up
// again.
void ExcludeFromHostPrograms(const std::vector<std::string>& folders);

// The git host runs use: the first "git" in an absolute PATH entry outside
// the excluded folders, whose real file lies outside them too. Found once
// and kept until the exclusions change.
base::Result<std::string> HostGit();

// Runs git as described above. A refused repository or a git that cannot
// start is an error; a non-zero exit is a result.
base::Result<ProcessResult> RunGit(const GitCommand& command, const base::Context& ctx = base::Context());

// git's standard output when it exited 0 within `limit`; nullopt for any
// failure (no git, not a repository, refused, time-out, non-zero exit).
std::optional<std::string> GitOutput(std::string_view folder, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, size_t max_output = 0,
                                     const base::Context& ctx = base::Context());

}  // namespace pelkaris::platform
