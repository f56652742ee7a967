#pragma once
// Start-up: find the home folder, create its layout, load the user's
// configuration, put the network settings into effect and refresh the
// built-in skills. Runs once, on the main thread, before any other thread.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/home_paths.h"

namespace pelkaris::config {

struct BootstrapResult {
  HomePaths Paths;
  config::Config Config;  // the user's file, without the project overlay
};

// Puts the user's network settings into effect for the whole process (the
// HTTP transport supplies it). dir is the folder of the configuration file.
using TransportConfigurer =
    std::function<base::Status(const std::string& dir, const NetworkSettings& settings)>;

// HomeDir, then BootstrapIn. An empty configurer leaves the network alone.
base::Result<BootstrapResult> Bootstrap(const TransportConfigurer& configure_transport);
base::Result<BootstrapResult> BootstrapIn(std::string_view home,
                                          const TransportConfigurer& configure_transport);
// Writes the embedded skills into BuiltinSkillsDir (replacing edited copies),
// removes retired built-in skills and the old experts folder.
base::Status InstallBuiltinSkills(const HomePaths& paths);
base::Status RemoveObsoleteBuiltinSkills(std::string_view builtin_skills_dir);

// The embedded skill tree: paths relative to its root, "/"-separated, in
// lexical order.
struct EmbeddedFile {
  std::string_view Path;
  std::string_view Data;
};
std::span<const EmbeddedFile> BuiltinSkillFiles();
// Retired built-in skill folders removed at every start.
std::span<const std::string_view> ObsoleteBuiltinSkills();

}  // namespace pelkaris::config
