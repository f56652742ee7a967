#pragma once
// The record the program runs with: the user's file, the project's
// .pelkaris/config.json laid over it key by key, what enabled plugins add,
// and the `env` map applied to the process.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/trust.h"
#include "config/home_paths.h"

namespace pelkaris::config {

std::string ProjectConfigPath(std::string_view root);
// Whether root's program folder is the program's own home (the program
// started in the home folder): then there is no project scope at all, no
// settings, agents or skills of a project, and no trust question, since
// the "project" files are the user's own.
bool ProjectIsTheUsersHome(const HomePaths& paths, std::string_view root);
// The project file decoded onto an empty record (no defaults, no
// normalisation); a missing file is an empty record and no error.
base::Result<Config> LoadProjectConfig(std::string_view root);
// Top-level keys as spelled; absent when the text is no object or has none.
std::optional<std::set<std::string>> TopLevelKeys(std::string_view text);
Config MergeConfigs(const Config& user, const Config& project);
Config OverlayProjectSettings(Config merged, const Config& project);

// What the enabled plugins add: hooks and servers that replace the merged
// ones, and one error per plugin that could not be read. The plugin manager
// supplies it; without one, nothing is added.
struct PluginContribution {
  HookMap Hooks;
  McpServerMap Servers;
  std::vector<base::Error> Errors;
};
using PluginCollector =
    std::function<PluginContribution(const std::string& plugins_dir, const HookMap& hooks,
                                     const McpServerMap& servers)>;

// The project file is left out when trust is restricted.
base::Result<Config> LoadMergedConfig(const HomePaths& paths, std::string_view project_root, ProjectTrust trust,
                                      const PluginCollector& plugins = {});

struct EnvApplyResult {
  int Applied = 0;
  int Skipped = 0;
  std::optional<base::Error> Error;  // the variable that could not be set
};
// Sets the `env` variables that are unset or empty in the process; values of
// secret-named variables are registered for redaction either way.
EnvApplyResult ApplyConfigEnv(const Config& cfg);

}  // namespace pelkaris::config
