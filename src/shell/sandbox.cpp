#include "shell/sandbox.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "base/strings.h"
#include "platform/git.h"
#include "shell/shell_select.h"
#include "tools/plan.h"
#if __has_include("config/home_paths.h")
#include "config/home_paths.h"
#define PELKARIS_SHELL_HAS_CONFIG 1
#endif

extern char** environ;

namespace pelkaris::shell {

namespace fs = std::filesystem;

namespace {

mode_t KindOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

bool HoldsAny(const std::string& folder, const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return IsWithin(folder, p); });
}

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string DefaultProgramHome(const std::string& home) {
#if PELKARIS_SHELL_HAS_CONFIG
  if (auto h = config::HomeDir()) return *h;
#endif
  if (const char* v = std::getenv("PELKARIS_HOME"); v && *v) return v;
  if (home.empty()) return {};
  return (fs::path(home) / ".pelkaris").string();
}

}  // namespace

// ---- policy ----------------------------------------------------------------

base::Json SandboxPolicy::ToJson() const {
  base::Json j = base::Json::object();
  j["writable"] = writable;
  j["hidden"] = hidden;
  j["readonly"] = readonly;
  j["network"] = network;
  j["git_folders"] = git_folders;
  j["deny_read"] = deny_read;
  j["deny_write"] = deny_write;
  return j;
}

base::Result<SandboxPolicy> SandboxPolicy::FromJson(std::string_view text) {
  PK_ASSIGN(auto j, base::ParseJson(text));
  if (!j.is_object()) return base::Fail("sandbox policy is not a JSON object", base::codes::kInvalid);
  SandboxPolicy p;
  auto list = [&](const char* key, std::vector<std::string>& out) -> base::Status {
    const base::Json* v = base::Find(j, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return base::Fail(std::string("sandbox policy: \"") + key + "\" is not a list", base::codes::kInvalid);
    for (const auto& e : *v) {
      if (!e.is_string()) return base::Fail(std::string("sandbox policy: \"") + key + "\" holds a non-text entry", base::codes::kInvalid);
      out.push_back(e.get<std::string>());
    }
    return {};
  };
  PK_TRY(list("writable", p.writable));
  PK_TRY(list("hidden", p.hidden));
  PK_TRY(list("readonly", p.readonly));
  PK_TRY(list("git_folders", p.git_folders));
  PK_TRY(list("deny_read", p.deny_read));
  PK_TRY(list("deny_write", p.deny_write));
  if (const base::Json* v = base::Find(j, "network"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail("sandbox policy: \"network\" is not a flag", base::codes::kInvalid);
    p.network = v->get<bool>();
  }
  return p;
}

base::Result<std::string> ResolvePolicyPath(const std::string& path) {
  if (base::TrimSpace(path).empty()) return base::Fail("empty path", base::codes::kInvalid);
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  if (ec) return base::Fail(path + ": " + ec.message());
  auto real = fs::canonical(abs, ec);
  if (ec) return base::Fail(path + ": " + ec.message(), base::codes::kNotFound);
  return real.string();
}

SandboxPolicy BuildSandboxPolicy(const std::string& project_root, const std::string& home,
                                 const std::vector<std::string>& allow_write, bool network,
                                 const std::string& program_home, const std::vector<std::string>& extra_hidden) {
  SandboxPolicy p;
  p.network = network;
  auto add = [](std::vector<std::string>& to, const std::string& path) {
    if (auto r = ResolvePolicyPath(path)) to.push_back(std::move(*r));
  };
  add(p.writable, project_root);
  {
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    if (!ec) add(p.writable, tmp.string());
  }
  for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm"}) add(p.writable, dir);
  for (const auto& dir : allow_write) add(p.writable, dir);
  if (!home.empty()) {
    // Only the caches themselves: never a folder of programs on PATH, an
    // init script or a settings file that host builds run or read later.
    static constexpr const char* kHomeCaches[] = {
        ".cache",          "go/pkg/mod/cache",     ".npm/_cacache",      ".yarn/cache",
        ".yarn/berry/cache", ".pnpm-store",        ".cargo/registry/cache", ".cargo/registry/index",
        ".cargo/git/db",   ".gradle/caches",       ".gradle/wrapper/dists", ".m2/repository",
        ".nuget/packages", ".bun/install/cache",   ".deno/deps",
    };
    for (const char* rel : kHomeCaches) add(p.writable, (fs::path(home) / rel).string());
    // Within the cache, the folders whose programs run on the host later.
    // They are named as they will be when made, so one made after start-up
    // is covered too.
    std::string cache = (fs::path(home) / ".cache").string();
    if (auto real = ResolvePolicyPath(cache))
      for (const auto& rel : ProgramCacheFolders()) p.readonly.push_back((fs::path(*real) / rel).string());
    static constexpr const char* kHomeSecrets[] = {
        ".ssh", ".aws", ".gnupg", ".kube", ".azure", ".config/gcloud", ".docker",
        ".netrc", ".git-credentials", ".pypirc", ".npmrc", ".config/gh", ".password-store",
    };
    for (const char* rel : kHomeSecrets) add(p.hidden, (fs::path(home) / rel).string());
  }
  if (!project_root.empty()) add(p.hidden, (fs::path(project_root) / ".pelkaris" / "credentials.json").string());
  std::string own = program_home.empty() ? DefaultProgramHome(home) : program_home;
  if (!own.empty()) add(p.hidden, own);
  for (const auto& path : extra_hidden) add(p.hidden, path);
  SortUnique(p.writable);
  SortUnique(p.hidden);
  SortUnique(p.readonly);
  return p;
}

const std::vector<std::string>& ProgramCacheFolders() {
  static const std::vector<std::string> kFolders = {
      "node/corepack", "pre-commit", "ms-playwright", "puppeteer", "pypoetry/virtualenvs",
  };
  return kFolders;
}

const std::vector<std::string>& ProtectedRelativePaths() {
  static const std::vector<std::string> kPaths = {
      ".pelkaris/config.json", ".pelkaris/agents", ".pelkaris/plugins", ".pelkaris/commands",
  };
  return kPaths;
}

namespace {

// The files of one git folder through which git finds programs to run or
// the repository to use.
constexpr const char* kGitFolderControls[] = {"config", "config.worktree", "commondir", "hooks", "info"};
constexpr const char* kLinkedWorktreeControls[] = {"commondir", "gitdir", "config.worktree"};
// Submodule git folders nest (modules/a/modules/b); a bound on the walk
// keeps a planted tree of folders from making every command slow.
constexpr int kMaxModuleDepth = 6;
constexpr size_t kMaxGitControlPaths = 512;

bool IsGitFolder(const fs::path& dir) { return KindOf((dir / "HEAD").string()) == S_IFREG; }

void AddGitFolderControls(const fs::path& git_dir, int depth, std::vector<std::string>& out) {
  for (const char* rel : kGitFolderControls) out.push_back((git_dir / rel).string());
  std::error_code ec;
  std::vector<fs::path> trees;
  for (fs::directory_iterator it(git_dir / "worktrees", ec), end; !ec && it != end; it.increment(ec))
    if (KindOf(it->path().string()) == S_IFDIR) trees.push_back(it->path());
  std::sort(trees.begin(), trees.end());
  for (const auto& t : trees)
    for (const char* rel : kLinkedWorktreeControls) out.push_back((t / rel).string());
  // Submodules: a folder under modules/ that holds HEAD is a git folder; any
  // other is a level of a module name with slashes.
  std::vector<std::pair<fs::path, int>> pending = {{git_dir / "modules", depth}};
  while (!pending.empty() && out.size() < kMaxGitControlPaths) {
    auto [dir, level] = pending.back();
    pending.pop_back();
    if (level >= kMaxModuleDepth) continue;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (KindOf(it->path().string()) == S_IFDIR) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      if (IsGitFolder(e))
        AddGitFolderControls(e, level + 1, out);
      else
        pending.emplace_back(e, level + 1);
    }
  }
}

}  // namespace

std::vector<std::string> GitControlPaths(const std::string& dot_git) {
  std::vector<std::string> out;
  mode_t kind = KindOf(dot_git);
  if (kind == S_IFREG) {
    out.push_back(dot_git);
  } else if (kind == S_IFDIR) {
    AddGitFolderControls(dot_git, 0, out);
  }
  if (out.size() > kMaxGitControlPaths) out.resize(kMaxGitControlPaths);
  return out;
}

std::vector<std::string> ProtectedPaths(const std::string& project_root, const GitInventory* inventory) {
  std::vector<std::string> out;
  if (project_root.empty()) return out;
  for (const auto& rel : ProtectedRelativePaths()) out.push_back((fs::path(project_root) / rel).string());
  std::string own = (fs::path(project_root) / ".git").string();
  for (auto& p : GitControlPaths(own)) out.push_back(std::move(p));
  if (inventory)
    for (const auto& [path, id] : inventory->entries)
      if (path != own && std::string_view(path).ends_with("/.git"))
        for (auto& p : GitControlPaths(path)) out.push_back(std::move(p));
  return out;
}

// ---- back-ends -------------------------------------------------------------

platform::ProcessSpec HostBackend::Command(std::string_view command_line) const {
  return LoginShellCommand(command_line);
}

BackendPtr Host() {
  static const BackendPtr kHost = std::make_shared<HostBackend>();
  return kHost;
}

ConfinedBackend::ConfinedBackend(SandboxPolicy policy, std::string confiner, std::string self_path,
                                 std::vector<std::string> project_roots, DeniedMountsFn denied)
    : policy_(std::move(policy)),
      confiner_(std::move(confiner)),
      self_path_(std::move(self_path)),
      roots_(std::move(project_roots)),
      denied_(std::move(denied)) {}

ConfinedBackend::Look ConfinedBackend::LookNow() const {
  Look look;
  for (const auto& given : roots_) {
    // Looked at in the form the writable roots have, links resolved, so
    // the restore point finds each entry inside one.
    auto resolved = ResolvePolicyPath(given);
    const std::string root = resolved ? *resolved : given;
    auto inv = looks_->Look(root);
    for (auto& p : ProtectedPaths(root, inv.get())) look.protected_paths.push_back(std::move(p));
    std::string own = (fs::path(root) / ".git").string();
    for (auto& g : inv->GitFolders())
      if (g != own) look.nested_git_folders.push_back(std::move(g));
    look.inventories.emplace(root, std::move(inv));
  }
  return look;
}

std::vector<std::string> ConfinedBackend::ProtectedNow() const { return LookNow().protected_paths; }

namespace {

// A read-only mount needs something to mount on. The program's project
// folder and git's hooks and info folders are made when missing (all are
// normally there, and empty they change nothing), so the sandbox child can
// bind them read-only and a confined command cannot plant settings, hooks
// or attributes in them. Missing files (a commondir, say) cannot be bound;
// the restore point removes what a command creates there.
void PrepareProtectedFolders(const std::vector<std::string>& protected_paths) {
  for (const auto& p : protected_paths) {
    fs::path path(p);
    fs::path parent = path.parent_path();
    std::error_code ec;
    fs::path folder;
    if (parent.filename() == std::string(tools::kProjectProgramFolder))
      folder = parent;
    else if (parent.filename() == ".git" && (path.filename() == "hooks" || path.filename() == "info") &&
             fs::symlink_status(parent, ec).type() == fs::file_type::directory)
      folder = path;
    if (folder.empty() || KindOf(folder.parent_path().string()) != S_IFDIR) continue;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) fs::create_directory(folder, ec);
  }
}

}  // namespace

platform::ProcessSpec ConfinedBackend::CommandFor(std::string_view command_line, const Look& look) const {
  // From the first confined command on, a repository may be planted in the
  // project: host git keeps to the ones it had.
  platform::SealGitRepositories();
  PrepareProtectedFolders(look.protected_paths);
  for (const auto& r : policy_.readonly) {
    std::error_code ec;
    if (fs::symlink_status(r, ec).type() == fs::file_type::not_found) {
      fs::create_directories(r, ec);
      if (!ec) fs::permissions(r, fs::perms::owner_all, ec);
    }
  }
  // No login profile: what it prints (version-manager notices and the like)
  // would reach every confined command's output, and the sandbox makes much
  // of what it sets up fail anyway. The environment is inherited as it is.
  platform::ProcessSpec inner = ShellCommand(command_line);
  SandboxPolicy policy = policy_;
  policy.git_folders = look.nested_git_folders;
  if (denied_) {
    DeniedMounts d = denied_();
    policy.deny_read = std::move(d.read);
    policy.deny_write = std::move(d.write);
  }
  platform::ProcessSpec spec;
  spec.argv = {self_path_, std::string(kSandboxChildFlag), base::DumpJson(policy.ToJson())};
  spec.argv.insert(spec.argv.end(), inner.argv.begin(), inner.argv.end());
  return spec;
}

platform::ProcessSpec ConfinedBackend::Command(std::string_view command_line) const {
  return CommandFor(command_line, LookNow());
}

FileRestorePoint ConfinedBackend::Guard() const {
  Look look = LookNow();
  return NewRestorePoint(look.protected_paths, policy_.writable, look.inventories, looks_);
}

GuardedCommand ConfinedBackend::Start(std::string_view command_line) const {
  Look look = LookNow();
  GuardedCommand out;
  out.spec = CommandFor(command_line, look);
  out.guard = NewRestorePoint(look.protected_paths, policy_.writable, look.inventories, looks_);
  return out;
}

SandboxSelector::SandboxSelector(BackendPtr backend, SandboxStatus status, bool enabled)
    : backend_(std::move(backend)), status_(std::move(status)), enabled_(enabled) {}

SandboxSelector::SandboxSelector(SandboxProbe probe) : probe_(std::move(probe)), enabled_(false) {}

BackendPtr SandboxSelector::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (probe_) {
    auto [backend, status] = probe_();
    probe_ = nullptr;
    backend_ = std::move(backend);
    status_ = std::move(status);
  }
  return backend_;
}

SandboxStatus SandboxSelector::Status() const {
  (void)Held();
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool SandboxSelector::Enabled() const {
  if (!enabled_.load()) return false;
  BackendPtr b = Held();
  return b && b->Name() != kHostBackendName;
}

base::Status SandboxSelector::SetEnabled(bool on) {
  if (on) {
    BackendPtr b = Held();
    if (!b || b->Name() == kHostBackendName) {
      std::string note = Status().note;
      return base::Fail("sandbox unavailable: " + (note.empty() ? std::string("no confiner was found") : note));
    }
  }
  enabled_.store(on);
  return {};
}

BackendPtr SandboxSelector::Current() const {
  if (!enabled_.load()) return Host();
  BackendPtr b = Held();
  return b && b->Name() != kHostBackendName ? b : Host();
}

BackendPtr ResolveBackend(const BackendPtr& backend) {
  if (!backend) return Host();
  if (auto sel = std::dynamic_pointer_cast<const SandboxSelector>(backend)) return sel->Current();
  return backend;
}

SandboxStatus ProbeConfiner() {
  auto bwrap = platform::LookPath("bwrap");
  if (!bwrap) return {"", "bubblewrap (bwrap) is not installed"};
  auto truth = platform::LookPath("true");
  platform::ProcessSpec spec;
  spec.argv = {*bwrap, "--die-with-parent", "--unshare-pid", "--unshare-net", "--ro-bind", "/", "/",
               "--dev", "/dev", "--proc", "/proc", "--", truth ? *truth : "/bin/true"};
  spec.timeout = std::chrono::seconds(10);
  auto r = platform::RunProcess(spec);
  if (!r) return {"", "bwrap cannot start: " + r.error().message()};
  if (r->exit_code != 0 || r->timed_out) {
    std::string why(base::TrimSpace(r->err));
    if (why.empty()) why = r->timed_out ? "timed out" : "exit status " + std::to_string(r->exit_code);
    return {"", "bwrap cannot start a confined command: " + why};
  }
  return {"bwrap", ""};
}

std::pair<BackendPtr, SandboxStatus> SelectSandboxBackend(const SandboxPolicy& policy,
                                                          const std::vector<std::string>& project_roots,
                                                          const std::string& self_path, DeniedMountsFn denied) {
  SandboxStatus status = ProbeConfiner();
  if (!status.Available()) return {Host(), status};
  std::string self = self_path;
  if (self.empty()) {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {Host(), SandboxStatus{"", "cannot find this program's executable: " + ec.message()}};
    self = p.string();
  }
  return {std::make_shared<ConfinedBackend>(policy, status.confiner, self, project_roots, std::move(denied)), status};
}

namespace {

SandboxProbe ProbeFor(const SandboxOptions& opts) {
  return [opts] {
    SandboxPolicy policy =
        BuildSandboxPolicy(opts.project_root, opts.home, opts.allow_write, opts.network, opts.program_home, opts.hidden);
    std::vector<std::string> roots;
    if (!opts.project_root.empty()) roots.push_back(opts.project_root);
    return SelectSandboxBackend(policy, roots, opts.self_path, opts.denied);
  };
}

}  // namespace

std::shared_ptr<SandboxSelector> NewSandboxSelector(const SandboxOptions& opts) {
  // Probing for a confiner starts a program: a session that starts without
  // the sandbox probes only once it is asked for.
  if (!opts.enabled) return std::make_shared<SandboxSelector>(ProbeFor(opts));
  auto [backend, status] = ProbeFor(opts)();
  return std::make_shared<SandboxSelector>(std::move(backend), std::move(status), true);
}

bool HostOnlyPattern(std::string_view command) {
  static const RE2 kPattern(
      R"((?:^|[;&|(`]|\$\()\s*(?:sudo|su|doas|pkexec|docker|podman|ssh|scp|sftp|git\s+(?:push|pull|fetch|clone))(?:\s|$|[;&|)]))");
  return RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), kPattern);
}

// ---- sandbox child ---------------------------------------------------------

bool SandboxChildRequested(const std::vector<std::string>& args) {
  return args.size() > 1 && args[1] == kSandboxChildFlag;
}

namespace {

// Makes the files of one project tree that later run code outside the
// sandbox read-only. The program's project folder is read-only as a whole,
// so settings that do not exist yet cannot be created either; worktrees kept
// in it stay writable and get the same treatment.
void ProtectTree(const std::string& root, int depth, std::vector<std::string>& out) {
  fs::path program_dir = fs::path(root) / std::string(tools::kProjectProgramFolder);
  std::string pdir = program_dir.string();
  if (KindOf(pdir) == S_IFDIR) {
    out.insert(out.end(), {"--ro-bind", pdir, pdir});
    std::string worktrees = (program_dir / "worktrees").string();
    if (KindOf(worktrees) == S_IFDIR) {
      out.insert(out.end(), {"--bind", worktrees, worktrees});
      if (depth == 0) {
        std::error_code ec;
        std::vector<std::string> trees;
        for (fs::directory_iterator it(worktrees, ec), end; !ec && it != end; it.increment(ec))
          if (KindOf(it->path().string()) == S_IFDIR) trees.push_back(it->path().string());
        std::sort(trees.begin(), trees.end());
        for (const auto& t : trees) ProtectTree(t, depth + 1, out);
      }
    }
    // The follow-up inbox of a run feeds the model as if the user wrote it.
    std::string inbox = (program_dir / "inbox").string();
    if (KindOf(inbox) == S_IFDIR) out.insert(out.end(), {"--tmpfs", inbox});
  }
  // The .git folder becomes a mount point of its own, so a confined command
  // can neither move it away nor put a planted one in its place; then every
  // file through which git finds programs or another repository is bound
  // read-only. A ".git" file (a worktree link) is bound read-only itself.
  std::string git = (fs::path(root) / ".git").string();
  if (KindOf(git) == S_IFDIR) out.insert(out.end(), {"--bind", git, git});
  for (const auto& p : GitControlPaths(git)) {
    mode_t k = KindOf(p);
    if (k == S_IFDIR || k == S_IFREG) out.insert(out.end(), {"--ro-bind", p, p});
  }
}

// Folders directly in a temporary folder that hold Unix sockets (agent,
// display and multiplexer sockets), and sockets lying there themselves.
void HideTempSockets(const std::string& tmp, const std::vector<std::string>& writable, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> found;  // path, is a folder
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    std::string p = it->path().string();
    mode_t k = KindOf(p);
    if (k == S_IFSOCK) {
      found.emplace_back(p, false);
    } else if (k == S_IFDIR && !HoldsAny(p, writable)) {
      std::error_code ec2;
      for (fs::directory_iterator in(p, ec2), e2; !ec2 && in != e2; in.increment(ec2)) {
        if (KindOf(in->path().string()) == S_IFSOCK) {
          found.emplace_back(p, true);
          break;
        }
      }
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& [p, dir] : found) {
    if (dir)
      out.insert(out.end(), {"--tmpfs", p});
    else
      out.insert(out.end(), {"--ro-bind", "/dev/null", p});
  }
}

bool IsTempRoot(const std::string& path) {
  for (const char* t : {"/tmp", "/var/tmp", "/dev/shm"})
    if (path == t) return true;
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) return false;
  auto real = fs::canonical(tmp, ec);
  return !ec && real.string() == path;
}

}  // namespace

std::vector<std::string> BuildBwrapArgs(const std::string& bwrap, const SandboxPolicy& policy,
                                        const std::string& program, const std::vector<std::string>& args) {
  // Even as root the command gets no capabilities (so it can neither remount
  // the read-only tree nor unmount what hides a folder), and its own session
  // (so it cannot push input into the terminal it was started from).
  std::vector<std::string> out = {bwrap, "--die-with-parent", "--new-session", "--cap-drop", "ALL", "--unshare-pid"};
  if (!policy.network) out.push_back("--unshare-net");
  out.insert(out.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  // Host services listen on Unix sockets under /run (container engines, the
  // session bus, user agents); without the network they are out of reach
  // too. The links kept there (system profiles on some distributions) stay.
  std::vector<std::string> runtime_hidden;
  if (!policy.network) {
    for (const char* run : {"/run", "/var/run"}) {
      if (KindOf(run) != S_IFDIR) continue;  // /var/run is mostly a link to /run
      out.insert(out.end(), {"--tmpfs", run});
      runtime_hidden.emplace_back(run);
      std::error_code ec;
      std::vector<std::pair<std::string, std::string>> links;
      for (fs::directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec)) {
        if (KindOf(it->path().string()) != S_IFLNK) continue;
        std::error_code ec2;
        auto target = fs::read_symlink(it->path(), ec2);
        if (!ec2) links.emplace_back(it->path().string(), target.string());
      }
      std::sort(links.begin(), links.end());
      for (const auto& [link, target] : links) out.insert(out.end(), {"--symlink", target, link});
    }
  }
  for (const auto& w : policy.writable)
    if (KindOf(w) == S_IFDIR) out.insert(out.end(), {"--bind", w, w});
  for (const auto& w : policy.writable) ProtectTree(w, 0, out);
  for (const auto& r : policy.readonly) {
    if (KindOf(r) != S_IFDIR) continue;
    // Each folder between the writable root and the protected one becomes
    // a mount point too, so none can be renamed away and replaced by a
    // folder whose same-named entry leads elsewhere.
    const std::string* root = nullptr;
    for (const auto& w : policy.writable)
      if (IsWithin(w, r) && (!root || w.size() > root->size())) root = &w;
    if (!root) continue;
    fs::path between(*root);
    for (const auto& part : fs::path(r).lexically_relative(*root).parent_path()) {
      between /= part;
      if (KindOf(between.string()) != S_IFDIR) break;
      out.insert(out.end(), {"--bind", between.string(), between.string()});
    }
    out.insert(out.end(), {"--ro-bind", r, r});
  }
  for (const auto& g : policy.git_folders) {
    // Only inside a writable root: elsewhere the tree is read-only anyway.
    if (KindOf(g) != S_IFDIR ||
        std::none_of(policy.writable.begin(), policy.writable.end(), [&](const std::string& w) { return IsWithin(w, g); }))
      continue;
    out.insert(out.end(), {"--bind", g, g});
    for (const auto& p : GitControlPaths(g)) {
      mode_t k = KindOf(p);
      if (k == S_IFDIR || k == S_IFREG) out.insert(out.end(), {"--ro-bind", p, p});
    }
  }
  if (!policy.network) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
      auto real = ResolvePolicyPath(xdg);
      if (real && KindOf(*real) == S_IFDIR && !HoldsAny(*real, policy.writable) &&
          std::none_of(runtime_hidden.begin(), runtime_hidden.end(),
                       [&](const std::string& h) { return IsWithin(h, *real); }))
        out.insert(out.end(), {"--tmpfs", *real});
    }
    for (const auto& w : policy.writable)
      if (IsTempRoot(w)) HideTempSockets(w, policy.writable, out);
  }
  for (const auto& h : policy.hidden) {
    // Hiding a folder that holds a writable root would hide the root too.
    if (HoldsAny(h, policy.writable)) continue;
    mode_t k = KindOf(h);
    if (k == S_IFDIR)
      out.insert(out.end(), {"--tmpfs", h});
    else if (k != 0)
      out.insert(out.end(), {"--ro-bind", "/dev/null", h});
  }
  // Last, so that no writable bind above lays the real files over them.
  for (const auto& d : policy.deny_read) {
    if (d == "/" || HoldsAny(d, policy.writable)) continue;
    mode_t k = KindOf(d);
    if (k == S_IFDIR)
      out.insert(out.end(), {"--tmpfs", d, "--remount-ro", d});
    else if (k != 0)
      out.insert(out.end(), {"--ro-bind", "/dev/null", d});
  }
  for (const auto& d : policy.deny_write) {
    if (d == "/" || HoldsAny(d, policy.writable)) continue;
    mode_t k = KindOf(d);
    if (k == S_IFDIR || k == S_IFREG) out.insert(out.end(), {"--ro-bind", d, d});
  }
  out.push_back("--");
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

namespace {

struct SnapMeta {
  std::string confinement;
  std::vector<std::string> commands;
};

SnapMeta ReadSnapMetadata(const fs::path& file) {
  SnapMeta m;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with("confinement:")) {
      m.confinement = std::string(base::TrimSpace(t.substr(12)));
    } else if (t.starts_with("command:")) {
      auto fields = base::Fields(t.substr(8));
      if (!fields.empty() && !fields[0].starts_with("$")) m.commands.push_back(fields[0]);
    }
  }
  return m;
}

std::vector<std::string> SnapCommandDirs(const std::string& snap_root) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::error_code ec;
  std::vector<fs::path> packages;
  for (fs::directory_iterator it(snap_root, ec), end; !ec && it != end; it.increment(ec)) packages.push_back(it->path());
  std::sort(packages.begin(), packages.end());
  for (const auto& pkg : packages) {
    fs::path current = pkg / "current";
    fs::path meta = current / "meta" / "snap.yaml";
    if (!fs::is_regular_file(meta, ec)) continue;
    SnapMeta m = ReadSnapMetadata(meta);
    if (m.confinement != "classic") continue;
    for (const auto& cmd : m.commands) {
      fs::path dir = (current / cmd).parent_path().lexically_normal();
      std::string d = dir.string();
      if (seen.insert(d).second) out.push_back(d);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ExpandSnapPath(const std::vector<std::string>& env, const std::string& snap_root) {
  std::vector<std::string> out;
  out.reserve(env.size());
  std::string launcher = (fs::path(snap_root) / "bin").string();
  std::optional<std::vector<std::string>> dirs;
  for (const auto& entry : env) {
    if (!entry.starts_with("PATH=")) {
      out.push_back(entry);
      continue;
    }
    std::vector<std::string> parts;
    for (auto& el : base::Split(std::string_view(entry).substr(5), ":")) {
      if (el == launcher) {
        if (!dirs) dirs = SnapCommandDirs(snap_root);
        for (const auto& d : *dirs)
          if (std::find(parts.begin(), parts.end(), d) == parts.end()) parts.push_back(d);
      }
      parts.push_back(std::move(el));
    }
    out.push_back("PATH=" + base::Join(parts, ":"));
  }
  return out;
}

base::Status RunSandboxChild(const std::vector<std::string>& args) {
  if (args.size() < 4) return base::Fail("sandbox child: expected a policy and a command", base::codes::kInvalid);
  auto policy = SandboxPolicy::FromJson(args[2]);
  if (!policy) return base::Fail("sandbox child: bad policy: " + policy.error().message(), base::codes::kInvalid);
  auto program = platform::LookPath(args[3]);
  if (!program) return base::Fail(program.error());
  auto bwrap = platform::LookPath("bwrap");
  if (!bwrap) return base::Fail(bwrap.error().Wrap("sandbox child"));

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env = ExpandSnapPath(env);

  std::vector<std::string> rest(args.begin() + 4, args.end());
  std::vector<std::string> argv = BuildBwrapArgs(*bwrap, *policy, *program, rest);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  ::execve(bwrap->c_str(), cargv.data(), cenv.data());
  return base::FailErrno("sandbox child: start " + *bwrap, errno);
}

int SandboxChildMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto st = RunSandboxChild(args);
  std::fprintf(stderr, "pelkaris sandbox: %s\n", st ? "command returned" : st.error().message().c_str());
  return 126;
}

}  // namespace pelkaris::shell
