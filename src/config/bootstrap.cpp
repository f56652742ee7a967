#include "config/bootstrap.h"

#include <filesystem>
#include <fmt/format.h>

#include "base/fs.h"
#include "config/load.h"

namespace pelkaris::config {

namespace fs = std::filesystem;

std::span<const std::string_view> ObsoleteBuiltinSkills() {
  // Skills earlier versions shipped; their folders are removed from the
  // built-in skills folder so they stop showing up in the catalog.
  static const std::string_view names[] = {"sdk",          "commit",    "explain",   "refactor", "write-tests",
                                           "docs",         "changelog", "debug",     "onboarding", "code-review"};
  return names;
}

base::Status RemoveObsoleteBuiltinSkills(std::string_view dir) {
  for (auto name : ObsoleteBuiltinSkills()) {
    std::error_code ec;
    fs::path p = fs::path(std::string(dir)) / std::string(name);
    fs::remove_all(p, ec);
    if (ec) return base::Fail(fmt::format("remove {}: {}", p.string(), ec.message()), base::codes::kIo);
  }
  return {};
}

base::Status InstallBuiltinSkills(const HomePaths& paths) {
  const fs::path root(paths.BuiltinSkillsDir);
  PK_TRY(base::EnsureDir(root, 0755));
  for (const auto& f : BuiltinSkillFiles()) {
    fs::path target = root / std::string(f.Path);
    // Unchanged files are left alone: rewriting (and syncing) every skill on
    // every start would cost more than the rest of start-up together.
    bool truncated = false;
    auto current = base::ReadFileLimited(target, f.Data.size(), &truncated);
    if (current && !truncated && *current == f.Data) continue;
    PK_TRY(base::EnsureDir(target.parent_path(), 0755));
    PK_TRY(base::WriteFileAtomic(target, f.Data, 0644, 0755));
  }
  PK_TRY(RemoveObsoleteBuiltinSkills(paths.BuiltinSkillsDir));
  // The old experts folder lived among the program's own files; in a home
  // the user chose, a folder of that name is the user's and stays.
  std::error_code ec;
  fs::remove_all(fs::path(paths.CliRoot()) / "experts", ec);
  return {};
}

base::Result<BootstrapResult> BootstrapIn(std::string_view home, const TransportConfigurer& configure_transport) {
  BootstrapResult r;
  r.Paths = NewHomePaths(home);
  PK_TRY(EnsureHomeDirs(r.Paths));
  std::string config_path = ConfigFilePath(r.Paths.Home);
  bool create = config_path != NestedConfigCandidate(r.Paths.Home);
  PK_ASSIGN(r.Config, LoadConfigFile(config_path, create));
  if (configure_transport) {
    NetworkSettings net = r.Config.Network.value_or(NetworkSettings{});
    std::string dir = fs::path(config_path).parent_path().string();
    if (auto st = configure_transport(dir, net); !st)
      return std::unexpected(std::move(st.error()).Wrap(fmt::format("network settings of {}", config_path)));
  }
  if (auto st = InstallBuiltinSkills(r.Paths); !st)
    return std::unexpected(std::move(st.error()).Wrap("install the built-in skills"));
  return r;
}

base::Result<BootstrapResult> Bootstrap(const TransportConfigurer& configure_transport) {
  PK_ASSIGN(std::string home, HomeDir());
  return BootstrapIn(home, configure_transport);
}

}  // namespace pelkaris::config
