/*
 * Builds the running record in layers: the user's file, the project's file, what the plugin
 * collector returns, and last the `env` map applied to the process. LoadMergedConfig drives this
 * sequence; MergeConfigs joins the two file records and leaves the single settings to
 * OverlayProjectSettings. The project record is not normalised before the merge, because a default
 * filled in early would look like a project choice and replace the user's value. ProjectKeys
 * carries the keys the project file spelled out, which the overlay needs to tell a written false
 * from an absent key.
 */
#include "config/merge.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "config/codec.h"
#include "config/decode_util.h"
#include "config/load.h"
#include "config/settings.h"

namespace pelkaris::config {

using base::Json;

std::string ProjectConfigPath(std::string_view root) {
  return JoinPath(JoinPath(root, ".pelkaris"), kConfigFileName);
}

bool ProjectIsTheUsersHome(const HomePaths& paths, std::string_view root) {
  if (root.empty() || paths.Home.empty()) return false;
  // Links are resolved so that two spellings of one place compare equal; weakly_canonical also
  // accepts a path whose tail does not exist.
  auto real = [](const std::string& p) {
    std::error_code ec;
    auto r = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    return ec ? std::filesystem::path(p).lexically_normal().string() : r.string();
  };
  // The second comparison catches separate folders whose config files resolve to the same file.
  return real(JoinPath(root, ".pelkaris")) == real(paths.Home) ||
         real(ProjectConfigPath(root)) == real(ConfigFilePath(paths.Home));
}

std::optional<std::set<std::string>> TopLevelKeys(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object() || j->empty()) return std::nullopt;
  std::set<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.insert(it.key());
  return keys;
}

base::Result<Config> LoadProjectConfig(std::string_view root) {
  std::string path = ProjectConfigPath(root);
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::codes::kNotFound)) return EmptyConfig();
    return std::unexpected(text.error().Wrap(fmt::format("load project config {}", path)));
  }
  auto parsed = base::ParseJson(*text);
  if (!parsed)
    return std::unexpected(detail::ParseErrorWithoutText(parsed.error()).Wrap(fmt::format("load project config {}", path)));
  Config c = EmptyConfig();
  if (!parsed->is_null()) {
    if (!parsed->is_object())
      return base::Fail(fmt::format("load project config {}: expected a JSON object", path), base::codes::kInvalid);
    if (auto st = DecodeConfig(*parsed, c); !st)
      return std::unexpected(std::move(st.error()).Wrap(fmt::format("load project config {}", path)));
  }
  c.ProjectKeys = TopLevelKeys(*text);
  c.Path = path;
  return c;
}

Config OverlayProjectSettings(Config m, const Config& p) {
  // Asks whether the file wrote the key, since the value alone cannot tell: "stream": false must
  // beat a user's true, while an absent "stream" must not. The remaining settings go by value, so
  // a project MaxTurns of 0 keeps the user's 50.
  auto set = [&](std::string_view key) { return p.ProjectKeys && p.ProjectKeys->count(std::string(key)) > 0; };
  auto text = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  text(m.DefaultModel, p.DefaultModel);
  if (set("approval_mode")) m.ApprovalMode = p.ApprovalMode;
  if (set("work_mode")) m.WorkMode = p.WorkMode;
  text(m.WebSearch, p.WebSearch);
  text(m.WebSearchURL, p.WebSearchURL);
  text(m.CrossSessionInbound, p.CrossSessionInbound);
  text(m.Auto.OptimizeFor, p.Auto.OptimizeFor);
  // ShowRouted is an optional, so this tests for presence and a project's false still replaces a
  // user's true.
  if (p.Auto.ShowRouted) m.Auto.ShowRouted = p.Auto.ShowRouted;
  if (!p.Auto.Pool.empty()) m.Auto.Pool = p.Auto.Pool;
  if (p.MaxTurns > 0) m.MaxTurns = p.MaxTurns;
  if (p.ContextLimitTokens > 0) m.ContextLimitTokens = p.ContextLimitTokens;
  if (p.AutoCompactAt > 0) m.AutoCompactAt = p.AutoCompactAt;
  if (set("stream")) m.Stream = p.Stream;
  if (set("auto_compact")) m.AutoCompact = p.AutoCompact;
  if (set("effort")) m.Effort = p.Effort;
  if (set("auto_memory_enabled") && p.AutoMemoryEnabled) m.AutoMemoryEnabled = p.AutoMemoryEnabled;
  if (set("completion_review") && p.CompletionReview) m.CompletionReview = p.CompletionReview;
  // Commit and PR are laid over separately: a project that sets only Commit leaves PR as it came
  // from m.
  if (p.Attribution) {
    AttributionSettings a = CollectAttributionLines(m.Attribution);
    if (p.Attribution->Commit) a.Commit = p.Attribution->Commit;
    if (p.Attribution->PR) a.PR = p.Attribution->PR;
    m.Attribution = std::move(a);
  }
  return m;
}

Config MergeConfigs(const Config& user, const Config& project) {
  Config m = user;
  // A project entry replaces the user's entry of that name whole. If both define "fast" and only
  // the user's has a Tier, the merged "fast" has none.
  for (const auto& [k, v] : project.Models) m.Models[k] = v;
  for (const auto& [k, v] : project.Credentials) m.Credentials[k] = v;
  for (const auto& [k, v] : project.McpServerEntries) m.McpServerEntries[k] = v;
  for (const auto& [k, v] : project.Env) m.Env[k] = v;
  // Hooks add up instead of replacing: for one event the user's groups come first, then the
  // project's.
  for (const auto& [event, groups] : project.Hooks) {
    auto& list = m.Hooks[event];
    list.insert(list.end(), groups.begin(), groups.end());
  }
  return NormalizeConfig(OverlayProjectSettings(std::move(m), project));
}

base::Result<Config> LoadMergedConfig(const HomePaths& paths, std::string_view project_root, ProjectTrust trust,
                                      const PluginCollector& plugins) {
  PK_ASSIGN(Config user, LoadUserConfig(paths));
  Config project = EmptyConfig();
  bool use_project = !IsRestricted(trust) && !project_root.empty() && !ProjectIsTheUsersHome(paths, project_root);
  if (use_project) {
    PK_ASSIGN(project, LoadProjectConfig(project_root));
  }
  Config merged = MergeConfigs(user, project);
  if (plugins) {
    // The result replaces both maps, so the collector has to hand back the merged entries it wants
    // kept. Its errors are recorded without failing the load.
    PluginContribution extra = plugins(paths.PluginsDir, merged.Hooks, merged.McpServerEntries);
    merged.Hooks = std::move(extra.Hooks);
    merged.McpServerEntries = std::move(extra.Servers);
    merged.LoadErrors = std::move(extra.Errors);
  }
  merged.Path = user.Path;
  // With two sources Path is a text for display, "user + project", and no longer names one file to
  // open.
  if (use_project && !project.Path.empty() && !user.Path.empty()) merged.Path = user.Path + " + " + project.Path;
  merged.ProjectKeys = project.ProjectKeys;
  EnvApplyResult env = ApplyConfigEnv(merged);
  if (env.Error) return std::unexpected(std::move(*env.Error));
  return merged;
}

EnvApplyResult ApplyConfigEnv(const Config& cfg) {
  EnvApplyResult r;
  for (const auto& [key, unused] : cfg.Env) {
    std::string name(base::TrimSpace(key));
    if (name.empty()) continue;
    auto it = cfg.Env.find(name);
    std::string value = it == cfg.Env.end() ? std::string() : it->second;
    // Registered before the skip below, so the configured value is covered even when the process
    // already has its own.
    if (base::IsSecretEnvName(name)) base::RegisterSecretValues(value, "environment variable " + name);
    const char* cur = std::getenv(name.c_str());
    if (cur && *cur) {
      ++r.Skipped;
      continue;
    }
    // The overwrite flag must be 1: a variable that is set but empty gets this far, and 0 would
    // leave it empty.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      r.Error = base::ErrnoError(fmt::format("set environment variable {}", name), errno);
      return r;
    }
    ++r.Applied;
  }
  return r;
}

}  // namespace pelkaris::config
