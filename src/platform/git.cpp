#include "platform/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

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

struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

FolderId IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

struct Pin {
  GitLocation where;
  FolderId git_dir;
  FolderId common_dir;
};

std::mutex& PinsMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, Pin>& Pins() {
  static std::map<std::string, Pin> pins;
  return pins;
}

Pin PinOf(const GitLocation& loc) { return Pin{loc, IdOf(loc.git_dir), IdOf(loc.common_dir)}; }

// Pins a repository met for the first time; an error when it was pinned
// before and is no longer the same.
base::Status CheckPinned(const GitLocation& loc) {
  Pin now = PinOf(loc);
  std::lock_guard lk(PinsMutex());
  auto [it, fresh] = Pins().try_emplace(loc.top, now);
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

// PATH with its relative entries removed: a checked-out repository must not
// get to supply the "git" that runs inside it.
std::string AbsolutePathEntries(const std::vector<std::string>& env) {
  std::string path;
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  std::vector<std::string> kept;
  for (auto& dir : base::Split(path, ":"))
    if (!dir.empty() && dir.front() == '/') kept.push_back(std::move(dir));
  return base::Join(kept, ":");
}

std::vector<std::string> GitEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = base::ChildEnvironment();
  std::erase_if(env, [](const std::string& e) {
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
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  for (int depth = 0; depth < 256; ++depth) {
    fs::path dot_git = dir / ".git";
    struct stat st {};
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
  auto loc = FindGitRepository(folder);
  if (!loc) return;
  std::lock_guard lk(PinsMutex());
  Pins().try_emplace(loc->top, PinOf(*loc));
}

base::Result<ProcessResult> RunGit(const GitCommand& command, const base::Context& ctx) {
  if (!command.folder.empty())
    if (auto loc = FindGitRepository(command.folder)) PK_TRY(CheckPinned(*loc));
  ProcessSpec spec;
  spec.env = GitEnvironment(command.env);
  std::string path = AbsolutePathEntries(*spec.env);
  PK_ASSIGN(std::string git, LookPath("git", path.c_str()));
  spec.argv = {git};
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
  if (folder.empty()) return std::nullopt;
  GitCommand cmd;
  cmd.folder = std::string(folder);
  cmd.args = args;
  cmd.timeout = limit;
  cmd.max_output = max_output;
  auto res = RunGit(cmd, ctx);
  if (!res || res->timed_out || res->cancelled || res->exit_code != 0) return std::nullopt;
  return std::move(res->out);
}

}  // namespace pelkaris::platform
