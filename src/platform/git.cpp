/*
 * Runs the host's git with a controlled environment and fixed settings, after checking that the
 * repository is still the one recorded for it. Callers pin their folders and name the excluded
 * ones, then seal; from then on a repository that turns up inside a pinned folder is refused.
 * RunGit finds the repository, checks its pin, looks up the git program and starts it, and
 * GitOutput reduces the result to text or nothing. They share one GitState, guarded by its mutex.
 */
#include "platform/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/secrets.h"
#include "base/strings.h"

namespace pelkaris::platform {

namespace fs = std::filesystem;

namespace {

// Settings no repository gets to change for our runs.
constexpr const char* kFixedConfig[] = {"core.hooksPath=/dev/null", "core.fsmonitor=false"};

// Variables that point git at another repository, index or object store,
// or that our runs set themselves.
constexpr std::string_view kDroppedVars[] = {
    "GIT_DIR",          "GIT_WORK_TREE",       "GIT_INDEX_FILE",   "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",        "GIT_COMMON_DIR",   "GIT_NAMESPACE",
    "GIT_CEILING_DIRECTORIES",                 "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_PREFIX",       "GIT_OPTIONAL_LOCKS",  "GIT_TERMINAL_PROMPT",
};

// A small file git itself reads (".git" links, "commondir"): its first line.
std::optional<std::string> FirstLine(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n;
  do {
    // One successful read of at most 4096 bytes is all that is used, so a longer first line is cut
    // there. An empty file gives an empty string, not nullopt.
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  text = text.substr(0, text.find('\n'));
  return std::string(base::TrimSpace(text));
}

std::string Resolve(const fs::path& base, const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) p = base / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Tells a folder apart from another one later put at the same path, which the path alone cannot
// show.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

FolderId IdOf(const std::string& path) {
  struct stat st {};
  // A failed stat gives the zero id, so a folder that was missing when pinned no longer matches
  // once it exists.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

struct Pin {
  GitLocation where;
  FolderId git_dir;
  FolderId common_dir;
};

// A folder pinned at start-up and the repository it had then (none: it
// was in no repository).
struct Scope {
  std::string root;  // absolute, links resolved
  std::optional<Pin> repo;
};

// mu guards all the other fields. It is not recursive, so code that holds it must not call a
// function that locks it again.
struct GitState {
  std::mutex mu;
  std::map<std::string, Pin> pins;  // by top folder: every repository met
  std::vector<Scope> scopes;
  std::set<std::string> own;        // tops of repositories the program made
  bool sealed = false;
  std::vector<std::string> excluded;  // absolute, links resolved
  std::optional<std::string> git;     // the host git, once found
};

GitState& State() {
  static GitState state;
  return state;
}

Pin PinOf(const GitLocation& loc) { return Pin{loc, IdOf(loc.git_dir), IdOf(loc.common_dir)}; }

// Absolute with links resolved as far as the path exists.
std::string RealForm(const std::string& path) {
  std::error_code ec;
  // Resolves links in the part that exists and appends the rest, so a folder not yet created can
  // still be compared. On an error the form is made from the text alone.
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) p = fs::absolute(path, ec).lexically_normal();
  std::string out = p.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// root itself or a path below it (both in the same form).
bool Within(std::string_view root, std::string_view path) {
  // With root "/a/b", "/a/b" and "/a/b/c" are within and "/a/bc" is not. An empty root contains
  // nothing.
  if (root.empty() || !path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

// Pins a repository met for the first time; an error when it was pinned
// before and is no longer the same. Inside a pinned folder, once sealed,
// only the repository the folder had (or one the program made) is used.
base::Status CheckPinned(const std::string& folder, const GitLocation& loc) {
  // The stat calls for the ids and the link resolution run before the lock is taken.
  Pin now = PinOf(loc);
  std::string real = RealForm(folder);
  GitState& st = State();
  std::lock_guard lk(st.mu);
  Scope* scope = nullptr;
  // The longest matching root wins: with "/w" and "/w/p" both pinned, "/w/p/x" is judged by
  // "/w/p".
  for (auto& s : st.scopes)
    if (Within(s.root, real) && (!scope || s.root.size() > scope->root.size())) scope = &s;
  // Say "/w" was pinned with no repository. Before sealing, one found at "/w/sub" becomes the
  // scope's repository; after sealing it is refused unless its top is in own. This runs before the
  // pin is stored, so a refused repository leaves no entry in pins.
  if (scope && !st.own.contains(loc.top) && !(scope->repo && scope->repo->where.top == loc.top)) {
    if (st.sealed)
      return base::Fail("refused to run git in " + loc.top + ": " + std::string(kRepositoryAppeared),
                        base::codes::kInvalid);
    scope->repo = now;
  }
  // try_emplace leaves an earlier pin as it was, so later runs are compared with the first
  // sighting and not with the previous run.
  auto [it, fresh] = st.pins.try_emplace(loc.top, now);
  if (fresh) return {};
  const Pin& was = it->second;
  if (was.where.git_dir == now.where.git_dir && was.where.common_dir == now.where.common_dir &&
      was.git_dir == now.git_dir && was.common_dir == now.common_dir)
    return {};
  return base::Fail("refused to run git in " + loc.top +
                        ": its repository changed since this session began (git folder " + now.where.git_dir +
                        ", common folder " + now.where.common_dir + ")",
                    base::codes::kInvalid);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because access with X_OK also succeeds on a folder that can be
  // searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first git in PATH's absolute entries outside the excluded folders,
// its real file outside them as well.
base::Result<std::string> FindHostGit(const std::vector<std::string>& excluded) {
  const char* path = std::getenv("PATH");
  auto excluded_form = [&](const std::string& p) {
    return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& x) { return Within(x, p); });
  };
  for (const auto& dir : base::Split(path ? path : "", ":")) {
    // Empty and relative entries depend on the current folder, so they are skipped.
    if (dir.empty() || dir.front() != '/') continue;
    if (excluded_form(RealForm(dir))) continue;
    std::string candidate = (fs::path(dir) / "git").string();
    if (!IsExecutableFile(candidate)) continue;
    std::error_code ec;
    // Catches a git link that sits in an accepted folder but leads into an excluded one. The real
    // path serves just this check; the path as found in PATH is returned.
    auto real = fs::canonical(candidate, ec);
    if (ec || excluded_form(real.string())) continue;
    return candidate;
  }
  return base::Fail(
      "git was not found on PATH outside the folders that commands may write (the project, the temporary folders "
      "and the package caches are skipped)",
      base::codes::kNotFound);
}

std::vector<std::string> GitEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = base::ChildEnvironment();
  std::erase_if(env, [](const std::string& e) {
    // Compares the whole name before "=", so dropping GIT_DIR does not also drop a longer name
    // that begins with it.
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    for (auto d : kDroppedVars)
      if (name == d) return true;
    return false;
  });
  env.push_back("GIT_OPTIONAL_LOCKS=0");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

std::optional<GitLocation> FindGitRepository(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::path dir = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  dir = dir.lexically_normal();
  // "/a/b/" has an empty last component and its parent is "/a/b". Without this step the first move
  // up would stay in the same folder.
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  for (int depth = 0; depth < 256; ++depth) {
    fs::path dot_git = dir / ".git";
    struct stat st {};
    // The nearest .git ends the search. If it is neither a folder nor a readable "gitdir:" file,
    // the result is nullopt and the folders above are not tried.
    if (::stat(dot_git.c_str(), &st) == 0) {
      GitLocation loc;
      loc.top = dir.string();
      if (S_ISDIR(st.st_mode)) {
        loc.git_dir = dot_git.lexically_normal().string();
      } else if (S_ISREG(st.st_mode)) {
        auto line = FirstLine(dot_git.string());
        if (!line || !line->starts_with("gitdir:")) return std::nullopt;
        loc.git_dir = Resolve(dir, std::string(base::TrimSpace(std::string_view(*line).substr(7))));
      } else {
        return std::nullopt;
      }
      // A linked work tree keeps its shared data elsewhere. With "gitdir: ../r/.git/worktrees/w"
      // in "/p/w/.git", git_dir is "/p/r/.git/worktrees/w"; a commondir of "../.." then gives
      // "/p/r/.git". Without that file, or when it is empty, both are the same folder.
      auto common = FirstLine(loc.git_dir + "/commondir");
      loc.common_dir = common && !common->empty() ? Resolve(loc.git_dir, *common) : loc.git_dir;
      return loc;
    }
    if (dir == dir.root_path() || !dir.has_parent_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

void PinGitRepository(const std::string& folder) {
  if (folder.empty()) return;
  auto loc = FindGitRepository(folder);
  std::string real = RealForm(folder);
  GitState& st = State();
  std::lock_guard lk(st.mu);
  // Pinning again changes neither an existing pin nor an existing scope.
  if (loc) st.pins.try_emplace(loc->top, PinOf(*loc));
  for (const auto& s : st.scopes)
    if (s.root == real) return;
  // The scope is stored even when there is no repository: that record is what lets CheckPinned
  // refuse one that appears after sealing.
  st.scopes.push_back(Scope{real, loc ? std::optional<Pin>(PinOf(*loc)) : std::nullopt});
}

// Call this once the repository exists, since without one it does nothing, and before the next
// RunGit there. Unlike PinGitRepository it replaces an earlier pin, so a repository made anew at
// the same top is accepted.
void PinOwnGitRepository(const std::string& folder) {
  auto loc = FindGitRepository(folder);
  if (!loc) return;
  GitState& st = State();
  std::lock_guard lk(st.mu);
  st.own.insert(loc->top);
  st.pins.insert_or_assign(loc->top, PinOf(*loc));
}

void SealGitRepositories() {
  GitState& st = State();
  std::lock_guard lk(st.mu);
  st.sealed = true;
}

void ExcludeFromHostPrograms(const std::vector<std::string>& folders) {
  GitState& st = State();
  std::vector<std::string> real;
  for (const auto& f : folders) {
    if (f.empty()) continue;
    // Excluding "/" would leave no git at all; a folder that broad is no
    // project to keep programs out of.
    if (std::string r = RealForm(f); r != "/") real.push_back(std::move(r));
  }
  std::lock_guard lk(st.mu);
  for (auto& r : real)
    if (std::find(st.excluded.begin(), st.excluded.end(), r) == st.excluded.end()) st.excluded.push_back(std::move(r));
  // The git found earlier may lie in a folder that has just been excluded, so the next HostGit
  // searches again.
  st.git.reset();
}

base::Result<std::string> HostGit() {
  GitState& st = State();
  std::lock_guard lk(st.mu);
  if (!st.git) {
    // A failed search returns here and stores nothing, so the next call tries PATH again.
    PK_ASSIGN(std::string git, FindHostGit(st.excluded));
    st.git = std::move(git);
  }
  return *st.git;
}

base::Result<ProcessResult> RunGit(const GitCommand& command, const base::Context& ctx) {
  // A folder in no repository has nothing to check and git still runs there. CheckPinned has
  // released the mutex by the time HostGit takes it.
  if (!command.folder.empty())
    if (auto loc = FindGitRepository(command.folder)) PK_TRY(CheckPinned(command.folder, *loc));
  ProcessSpec spec;
  spec.env = GitEnvironment(command.env);
  PK_ASSIGN(std::string git, HostGit());
  spec.argv = {git};
  // Settings given with -c take precedence over the repository's own config files. They and -C are
  // options of git itself, so they must stand before the subcommand in args.
  for (const char* c : kFixedConfig) spec.argv.insert(spec.argv.end(), {"-c", c});
  for (const auto& c : command.config) spec.argv.insert(spec.argv.end(), {"-c", c});
  if (!command.folder.empty()) spec.argv.insert(spec.argv.end(), {"-C", command.folder});
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  spec.timeout = command.timeout;
  spec.max_output = command.max_output;
  spec.merge_stderr = command.merge_stderr;
  spec.end_group_at_exit = true;
  spec.kill_grace = std::chrono::milliseconds(500);
  return RunProcess(spec, ctx);
}

std::optional<std::string> GitOutput(std::string_view folder, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, size_t max_output, const base::Context& ctx) {
  // RunGit accepts an empty folder and then leaves out -C; here it means there is nothing to ask.
  if (folder.empty()) return std::nullopt;
  GitCommand cmd;
  cmd.folder = std::string(folder);
  cmd.args = args;
  cmd.timeout = limit;
  cmd.max_output = max_output;
  auto res = RunGit(cmd, ctx);
  // A refused pin, a missing git, a timeout and a non-zero exit all end as nullopt. A run that
  // succeeds and prints nothing gives an empty string, so callers can tell the two apart.
  if (!res || res->timed_out || res->cancelled || res->exit_code != 0) return std::nullopt;
  return std::move(res->out);
}

}  // namespace pelkaris::platform
