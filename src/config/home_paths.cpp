#include "config/home_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"

namespace pelkaris::config {

namespace fs = std::filesystem;

namespace {

base::Result<std::string> MakeAbsolute(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return base::Fail("make " + std::string(path) + " absolute: " + ec.message(), base::codes::kIo);
  return CleanPath(abs.string());
}

// Creates one folder with mode (parents with 0755); an existing folder is fine.
base::Status MakeFolder(const std::string& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path p(dir);
  if (p.has_parent_path() && p.parent_path() != p) PK_TRY(base::EnsureDir(p.parent_path(), 0755));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::FailErrno("create folder " + dir, errno);
  if (!fs::is_directory(dir, ec)) return base::Fail("create folder " + dir + ": not a folder", base::codes::kExists);
  return {};
}

}  // namespace

base::Result<std::string> DefaultHomeDir() {
  std::string user_home = base::HomeDir();
  if (user_home.empty()) return base::Fail("find the user's home folder: not available", base::codes::kNotFound);
  return JoinPath(user_home, kDefaultHomeName);
}

base::Result<std::string> HomeDir() {
  std::string over = base::Getenv(kHomeEnv);
  if (!over.empty()) return MakeAbsolute(over);
  return DefaultHomeDir();
}

bool IsCustomHome(std::string_view home) {
  if (!base::TrimSpace(base::Getenv(kNestedHomeEnv)).empty()) return true;
  auto def = DefaultHomeDir();
  if (!def) return false;
  auto a = MakeAbsolute(home);
  auto b = MakeAbsolute(*def);
  if (!a || !b) return CleanPath(home) != CleanPath(*def);
  return *a != *b;
}

std::string HomePaths::CliRoot() const { return CustomHome ? JoinPath(Home, kCustomHomeSubdir) : Home; }

std::string NestedConfigCandidate(std::string_view home) {
  return JoinPath(JoinPath(home, kCustomHomeSubdir), kConfigFileName);
}

std::string StandardConfigPath(std::string_view home) { return JoinPath(home, kConfigFileName); }

std::string ConfigFilePath(std::string_view home) {
  std::string nested = NestedConfigCandidate(home);
  std::error_code ec;
  auto st = fs::status(nested, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) return nested;
  return StandardConfigPath(home);
}

HomePaths NewHomePaths(std::string_view home) {
  HomePaths p;
  p.Home = CleanPath(home);
  p.CustomHome = IsCustomHome(p.Home);
  std::string base = p.CliRoot();
  p.ConfigFile = ConfigFilePath(p.Home);
  auto at = [&](std::string_view name) { return JoinPath(base, name); };
  p.PermissionsFile = at("permissions.json");
  p.TrustedFoldersFile = at("trusted_folders.json");
  p.SkillsDir = at("skills");
  p.BuiltinSkillsDir = at("skills-pelkaris");
  p.AgentsDir = at("agents");
  p.SessionsDir = at("sessions");
  p.LogsDir = at("logs");
  p.ServicesDir = at("services");
  p.PlansDir = at("plans");
  p.BriefingsDir = at("briefings");
  p.PeersDir = at("peers");
  p.InboxDir = at("inbox");
  p.MemoryDir = at("memory");
  p.JobsDir = at("jobs");
  p.TasksDir = at("tasks");
  p.PluginsDir = at("plugins");
  p.CommandsDir = at("commands");
  p.UserInstructionsFile = at("PELKARIS.md");
  p.ImportDir = at("imports");
  return p;
}

base::Status EnsureHomeDirs(const HomePaths& p) {
  // The home and the program's root hold transcripts, logs and credentials:
  // private to the user when we create them. Folders inside keep 0755, but
  // the peer folder, whose sockets answer to a token, is private too.
  const std::pair<std::string, mode_t> dirs[] = {
      {p.Home, 0700},         {p.CliRoot(), 0700},   {p.SkillsDir, 0755},  {p.BuiltinSkillsDir, 0755},
      {p.AgentsDir, 0755},    {p.SessionsDir, 0755}, {p.ServicesDir, 0755},
      {p.PlansDir, 0755},     {p.BriefingsDir, 0755}, {p.PeersDir, 0700},  {p.InboxDir, 0755},
      {p.MemoryDir, 0755},
  };
  for (const auto& [dir, mode] : dirs) {
    if (auto st = MakeFolder(dir, mode); !st) return std::unexpected(std::move(st.error()).Wrap("create home folders"));
  }
  // Logs and job output have their own fallbacks (the log warns and goes
  // on, a job says where its output could not go): a folder for them that
  // cannot be made stops nothing here.
  for (const std::string& dir : {p.LogsDir, p.JobsDir}) (void)MakeFolder(dir, 0755);
  // Earlier builds made the peer folder 0755, and the peer hub refuses to
  // start in a folder others can read. Tighten our own real folder once
  // instead of leaving peer sessions off for good; a link or someone else's
  // folder stays as it is and the hub reports it.
  struct stat st{};
  if (::lstat(p.PeersDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0)
    (void)::chmod(p.PeersDir.c_str(), 0700);
  return {};
}

}  // namespace pelkaris::config
