#pragma once
// The command sandbox. A confined command may write only in the project and
// a few scratch folders, cannot see the user's credential folders or this
// program's own home, cannot change project files that later run code, and
// has no network unless that is allowed.
//
// Commands run through a back-end: the host (plain execution) or the
// confined one. On Linux the confiner is bubblewrap: the confined back-end
// starts this program again as a "sandbox child", which turns the policy
// into bwrap arguments and replaces itself with bwrap. The program entry
// must therefore call SandboxChildMain first thing when
// SandboxChildRequested(argv) holds.
#include <atomic>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/process.h"
#include "shell/restore.h"

namespace pelkaris::shell {

// What a confined command may do; also the request handed to the sandbox
// child, as a JSON object with exactly these keys.
struct SandboxPolicy {
  std::vector<std::string> writable;  // absolute, links resolved, sorted, unique
  std::vector<std::string> hidden;    // absolute, links resolved, sorted, unique
  bool network = false;
  // Folders inside writable ones that stay read-only: caches that hold
  // programs the host runs later. Absolute, sorted, unique; made when
  // missing so they can be bound.
  std::vector<std::string> readonly;
  // Git folders nested in a project (found for each command), protected as
  // a project's own .git is.
  std::vector<std::string> git_folders;
  // What the permission rules deny now (found for each command): each path
  // a Read(...) deny names is mounted over (an empty read-only folder over a
  // folder, an empty file over a file), each one a Write(...) deny names is
  // bound read-only. Absolute, links resolved.
  std::vector<std::string> deny_read;
  std::vector<std::string> deny_write;

  base::Json ToJson() const;
  static base::Result<SandboxPolicy> FromJson(std::string_view text);
  bool operator==(const SandboxPolicy&) const = default;
};

struct SandboxStatus {
  std::string confiner;  // empty: no confinement available
  std::string note;      // why, when unavailable
  bool Available() const { return !confiner.empty(); }
};

// A command ready to start and the restore point to put back after it.
struct GuardedCommand {
  platform::ProcessSpec spec;
  FileRestorePoint guard;
};

class SandboxBackend {
 public:
  virtual ~SandboxBackend() = default;
  // The child process for a command line (argv only; the caller sets the
  // folder, environment and input, and runs it under its context).
  virtual platform::ProcessSpec Command(std::string_view command_line) const = 0;
  // Restore point taken now (empty when nothing is guarded).
  virtual FileRestorePoint Guard() const = 0;
  // Both, from one look at the project; what every runner of a command uses.
  virtual GuardedCommand Start(std::string_view command_line) const { return {Command(command_line), Guard()}; }
  virtual std::string Name() const = 0;
};
using BackendPtr = std::shared_ptr<const SandboxBackend>;

inline constexpr std::string_view kHostBackendName = "host";

class HostBackend final : public SandboxBackend {
 public:
  platform::ProcessSpec Command(std::string_view command_line) const override;
  FileRestorePoint Guard() const override { return {}; }
  std::string Name() const override { return std::string(kHostBackendName); }
};
// One shared instance.
BackendPtr Host();

// The paths the permission rules deny, asked for at each command.
struct DeniedMounts {
  std::vector<std::string> read;
  std::vector<std::string> write;
};
using DeniedMountsFn = std::function<DeniedMounts()>;

class ConfinedBackend final : public SandboxBackend {
 public:
  // project_roots: folders whose program folder and git control files are
  // protected (ProtectedPaths), listed afresh for every command. denied,
  // when set, names what to mount over for each command.
  ConfinedBackend(SandboxPolicy policy, std::string confiner, std::string self_path,
                  std::vector<std::string> project_roots, DeniedMountsFn denied = nullptr);
  // self_path, the child flag, the policy JSON, then the shell argv (the
  // plain form: confined commands run without the login profile).
  platform::ProcessSpec Command(std::string_view command_line) const override;
  FileRestorePoint Guard() const override;
  GuardedCommand Start(std::string_view command_line) const override;
  std::string Name() const override { return confiner_; }
  const SandboxPolicy& policy() const { return policy_; }
  // The protected paths as they are now (submodules and worktrees come and go).
  std::vector<std::string> ProtectedNow() const;

 private:
  // One look at the projects: their git entries, and from them the
  // protected paths.
  struct Look {
    GitLooks inventories;
    std::vector<std::string> protected_paths;
    std::vector<std::string> nested_git_folders;
  };
  Look LookNow() const;
  platform::ProcessSpec CommandFor(std::string_view command_line, const Look& look) const;

  SandboxPolicy policy_;
  std::string confiner_;
  std::string self_path_;
  std::vector<std::string> roots_;
  DeniedMountsFn denied_;
  std::shared_ptr<GitLookCache> looks_ = std::make_shared<GitLookCache>();
};

// The confined back-end and what was found about it; the host and a note
// when no confinement can run.
using SandboxProbe = std::function<std::pair<BackendPtr, SandboxStatus>()>;

// Created once at start-up; every consumer asks it for the back-end to use.
// The switch is atomic. The back-end is either given, or found by a probe
// the first time someone needs it (switching on, or asking what can run),
// so a session that starts without the sandbox pays for no probe yet can
// still turn it on.
class SandboxSelector final : public SandboxBackend {
 public:
  SandboxSelector(BackendPtr backend, SandboxStatus status, bool enabled);
  explicit SandboxSelector(SandboxProbe probe);
  SandboxStatus Status() const;
  // On, holding a back-end other than the host.
  bool Enabled() const;
  // Switching on fails (and changes nothing) when only the host is held.
  base::Status SetEnabled(bool on);
  // The held back-end when Enabled, else the host.
  BackendPtr Current() const;

  platform::ProcessSpec Command(std::string_view command_line) const override { return Current()->Command(command_line); }
  FileRestorePoint Guard() const override { return Current()->Guard(); }
  GuardedCommand Start(std::string_view command_line) const override { return Current()->Start(command_line); }
  std::string Name() const override { return Current()->Name(); }

 private:
  // The back-end, probed first when it was left to the probe.
  BackendPtr Held() const;

  mutable std::mutex mu_;
  mutable SandboxProbe probe_;
  mutable BackendPtr backend_;
  mutable SandboxStatus status_;
  std::atomic<bool> enabled_;
};

struct SandboxOptions {
  std::string project_root;
  std::string home;  // the user's home folder; may be empty
  std::vector<std::string> allow_write;
  bool network = false;
  bool enabled = false;
  // This program's home (credentials, sessions); hidden from confined
  // commands. Empty: $PELKARIS_HOME, else <home>/.pelkaris.
  std::string program_home;
  // More paths confined commands may not see (a run's inbox); missing ones
  // are skipped.
  std::vector<std::string> hidden;
  // The executable that serves as sandbox child; empty: this process's own.
  std::string self_path;
  // What the permission rules deny, mounted over for each command.
  DeniedMountsFn denied;
};

std::shared_ptr<SandboxSelector> NewSandboxSelector(const SandboxOptions& opts);

// A selector yields its current back-end; null yields the host; any other
// back-end is returned unchanged.
BackendPtr ResolveBackend(const BackendPtr& backend);

// Absolute form with links resolved; fails for an empty or missing path.
base::Result<std::string> ResolvePolicyPath(const std::string& path);
SandboxPolicy BuildSandboxPolicy(const std::string& project_root, const std::string& home,
                                 const std::vector<std::string>& allow_write, bool network,
                                 const std::string& program_home = {},
                                 const std::vector<std::string>& extra_hidden = {});

// The folders under the home's cache folder that hold programs a later
// command on the host runs (package-manager shims, hook environments,
// browsers); read-only in the sandbox while the rest of the cache stays
// writable.
const std::vector<std::string>& ProgramCacheFolders();

// Project files that later run code outside any confinement: the program's
// settings with hooks and server commands, agent definitions and commands,
// and the git control files of the project's .git (GitControlPaths) and,
// given the project's git entries, of every nested repository.
const std::vector<std::string>& ProtectedRelativePaths();
std::vector<std::string> ProtectedPaths(const std::string& project_root, const GitInventory* inventory = nullptr);
// For a ".git" entry: the entry itself when it is a file (a link to the git
// folder); for a folder, its config, config.worktree, commondir, hooks and
// info, the commondir, gitdir and config.worktree of each linked worktree,
// and the same for every submodule's git folder under modules/, nested
// ones included (bounded). Paths are listed whether or not they exist.
std::vector<std::string> GitControlPaths(const std::string& dot_git);

// Looks for bubblewrap and checks that it can start a confined command.
SandboxStatus ProbeConfiner();
// The confined back-end when the probe finds a confiner, else the host.
std::pair<BackendPtr, SandboxStatus> SelectSandboxBackend(const SandboxPolicy& policy,
                                                          const std::vector<std::string>& project_roots,
                                                          const std::string& self_path = {},
                                                          DeniedMountsFn denied = nullptr);

// Commands that always run on the host, even with the sandbox on (and that
// the permission rules still ask about): privilege changes, containers,
// remote shells and git's network operations, which need what the sandbox
// takes away.
bool HostOnlyPattern(std::string_view command);

// ---- sandbox child ---------------------------------------------------------

inline constexpr std::string_view kSandboxChildFlag = "--pelkaris-sandbox-child";

bool SandboxChildRequested(const std::vector<std::string>& args);
// Applies the policy and replaces the process with the command; returns only
// on failure.
base::Status RunSandboxChild(const std::vector<std::string>& args);
// RunSandboxChild, then the error on standard error and exit status 126.
int SandboxChildMain(int argc, char** argv);

// The bwrap argument vector (program first) that runs program with args
// under the policy. Under every writable root the program's project folder
// (worktrees in it aside) and the git control files (GitControlPaths) are
// bound read-only, the .git folder itself is made a mount point so it
// cannot be moved away, and the run inbox there is hidden. Without network, /run,
// /var/run, $XDG_RUNTIME_DIR and the socket folders of the temporary
// folders are hidden as well.
std::vector<std::string> BuildBwrapArgs(const std::string& bwrap, const SandboxPolicy& policy,
                                        const std::string& program, const std::vector<std::string>& args);

// In every PATH= entry, puts the command folders of installed classic snap
// packages before the snap launcher folder (<snap_root>/bin).
std::vector<std::string> ExpandSnapPath(const std::vector<std::string>& env, const std::string& snap_root = "/snap");

}  // namespace pelkaris::shell
