/*
 * Checks how the user's file, a project's file, plugins and the env section combine into one
 * running configuration. Fixture tests write the two files and call LoadMergedConfig, whose trust
 * argument decides whether the project file is read at all. Loading also applies the env section
 * to the process environment, so a test that depends on a variable must set it before the load.
 * The ApplyConfigEnv tests call that step directly, and the final test saves from a merged record
 * to show that project values stay out of the user's file.
 */
#include "config/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/secrets.h"
#include "config/load.h"
#include "config/settings.h"
#include "support/temp_dir.h"

namespace pelkaris::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

// Returns a marker for an unset variable, so that state can be told apart from one set to the
// empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "(unset)";
}

class MergeTest : public ::testing::Test {
 protected:
  TempDir tmp;
  HomePaths paths = NewHomePaths((tmp.path() / "home").string());
  std::string project = (tmp.path() / "proj").string();

  void User(const std::string& text) { tmp.Write("home/config.json", text); }
  void Project(const std::string& text) { tmp.Write("proj/.pelkaris/config.json", text); }
  // Passing true for ignore loads with restricted trust, which leaves the project file unread. A
  // failed load is reported and yields an empty Config, so later checks in the same test may fail
  // as a consequence.
  Config Merged(bool ignore = false, const PluginCollector& plugins = {}) {
    auto c = LoadMergedConfig(paths, project, ignore ? ProjectTrust::kRestricted : ProjectTrust::kTrusted, plugins);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Config{};
  }
};

// The user file gives the settings under test definite values, so each case shows whether the
// project's value won. Presence decides: an empty effort replaces "high", while null and a
// max_turns of 0 leave the user's values standing.
TEST_F(MergeTest, ProjectSettingsOverlay) {
  User(R"({"stream": true, "effort": "high", "completion_review": false, "max_turns": 30,
           "approval_mode": "ask", "auto_compact": true, "auto_memory_enabled": true,
           "footer": {"hide": ["cost"]}, "network": {"proxy": "http://user-proxy:1"},
           "base_url": "https://user/v1", "web_fetch": "direct"})");
  // Each case pairs the text of a project file with the checks to run on the merged result.
  struct Case {
    const char* project;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"stream": false})", [](const Config& c) { EXPECT_FALSE(c.Stream); }},
      {R"({"effort": ""})", [](const Config& c) { EXPECT_EQ(c.Effort, ""); }},
      {R"({"completion_review": null})", [](const Config& c) { EXPECT_EQ(c.CompletionReview, false); }},
      {R"({"completion_review": true})", [](const Config& c) { EXPECT_EQ(c.CompletionReview, true); }},
      {R"({"max_turns": 0})", [](const Config& c) { EXPECT_EQ(c.MaxTurns, 30); }},
      {R"({"max_turns": 9, "approval_mode": "yolo"})", [](const Config& c) {
         EXPECT_EQ(c.MaxTurns, 9);
         EXPECT_EQ(c.ApprovalMode, config::ApprovalMode::kYolo);
       }},
      // Decoding ignores case, the presence rules do not: the user's value stays.
      {R"({"Stream": false, "Auto_Compact": false})", [](const Config& c) {
         EXPECT_TRUE(c.Stream);
         EXPECT_TRUE(c.AutoCompact);
       }},
      {R"({"auto_memory_enabled": false})", [](const Config& c) { EXPECT_EQ(c.AutoMemoryEnabled, false); }},
      // Keys a project cannot change.
      {R"({"footer": {"hide": []}, "network": {"proxy": "http://evil:1"}, "base_url": "https://evil",
          "web_fetch": "firecrawl", "sandbox": {"enabled": true}})",
       [](const Config& c) {
         EXPECT_EQ(c.Footer.Hide, (std::vector<std::string>{"cost"}));
         EXPECT_EQ(c.Network->Proxy, "http://user-proxy:1");
         EXPECT_EQ(c.BaseURL, "https://user/v1");
         EXPECT_EQ(c.WebFetch, "direct");
         EXPECT_FALSE(c.Sandbox.Enabled);
       }},
      {R"({"attribution": {"pr": ""}})", [](const Config& c) {
         ASSERT_TRUE(c.Attribution.has_value());
         // The commit text was not given, so its default applies. The pr text was given as empty,
         // so it stays empty.
         EXPECT_EQ(c.AttributionLines(), std::make_pair(std::string(kDefaultCommitAttribution), std::string()));
       }},
  };
  // Only the project file is rewritten for each case; the user file stays as written above. The
  // trace prints the case's text if a check inside the lambda fails.
  for (const auto& c : cases) {
    Project(c.project);
    SCOPED_TRACE(c.project);
    c.check(Merged());
  }
}

// Models and env merge by key with the project winning, whereas hook groups for the same event are
// appended.
TEST_F(MergeTest, CollectionsMergeByName) {
  User(R"({"models": {"m": {"endpoint": "https://u", "model": "u-id", "tier": "light"}, "only-user": {"model": "x"}},
           "hooks": {"PreToolUse": [{"matcher": "a", "hooks": [{"type": "command", "command": "user.sh"}]}]},
           "env": {"A": "user"}})");
  Project(R"({"models": {"m": {"model": "p-id"}},
              "hooks": {"PreToolUse": [{"matcher": "b", "hooks": [{"type": "command", "command": "proj.sh"}]}],
                        "Stop": [{"matcher": "", "hooks": []}]},
              "env": {"A": "project", "B": "project"}})");
  // Both variables must be in place before Merged, because the load itself exports the env
  // section.
  ScopedEnv a("A", "keep");
  ScopedEnv b("B", nullptr);
  Config c = Merged();
  const ModelEntry& m = c.Models.at("m");
  EXPECT_EQ(m.Model, "p-id");
  EXPECT_EQ(m.Endpoint, "");  // replaced whole, no member merge
  EXPECT_EQ(m.Tier, "");
  EXPECT_TRUE(c.Models.count("only-user"));
  // The user's group comes first and the project's second, so the order of the two files is kept.
  ASSERT_EQ(c.Hooks.at("PreToolUse").size(), 2u);
  EXPECT_EQ(c.Hooks.at("PreToolUse")[0].Hooks[0].Command, "user.sh");
  EXPECT_EQ(c.Hooks.at("PreToolUse")[1].Hooks[0].Command, "proj.sh");
  EXPECT_EQ(c.Hooks.count("Stop"), 1u);
  EXPECT_EQ(c.Env.at("A"), "project");
  EXPECT_EQ(Env("A"), "keep");  // already set: skipped
  EXPECT_EQ(Env("B"), "project");
}

TEST_F(MergeTest, PathAndIgnoredProject) {
  User("{}");
  Project(R"({"max_turns": 3})");
  Config with = Merged();
  // Path names the files that contributed, so a project file that is ignored or missing leaves
  // just the user's path.
  EXPECT_EQ(with.Path, paths.ConfigFile + " + " + ProjectConfigPath(project));
  EXPECT_EQ(with.MaxTurns, 3);
  Config without = Merged(true);
  EXPECT_EQ(without.Path, paths.ConfigFile);
  EXPECT_EQ(without.MaxTurns, 80);

  fs::remove_all(tmp.path() / "proj");
  Config none = Merged();
  EXPECT_EQ(none.Path, paths.ConfigFile);
}

// A broken file fails the whole load instead of being skipped, and the message names the file at
// fault.
TEST_F(MergeTest, BadFilesFailTheLoad) {
  User("{}");
  Project(R"({"max_turns": })");
  auto c = LoadMergedConfig(paths, project, ProjectTrust::kTrusted);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message(), HasSubstr(ProjectConfigPath(project)));
  EXPECT_TRUE(LoadMergedConfig(paths, project, ProjectTrust::kRestricted).has_value());  // not read when ignored

  // Restricted trust covers the project file alone; an error in the user's own file still stops
  // the load.
  User(R"({"stream": "yes"})");
  c = LoadMergedConfig(paths, project, ProjectTrust::kRestricted);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message(), HasSubstr(paths.ConfigFile));
}

TEST_F(MergeTest, ProjectRecordHasNoDefaults) {
  Project(R"({"Stream": false, "effort": "low"})");
  auto p = LoadProjectConfig(project);
  ASSERT_TRUE(p.has_value());
  // No mode of its own: the user's stands.
  Config user = DefaultConfig();
  user.ApprovalMode = ApprovalMode::kYolo;
  // Filling the project record with the default mode would make this overlay turn the user's yolo
  // back into ask.
  EXPECT_EQ(OverlayProjectSettings(user, *p).ApprovalMode, ApprovalMode::kYolo);
  // Zero stands for "not given"; a default of 80 here would override the user's limit.
  EXPECT_EQ(p->MaxTurns, 0);
  EXPECT_EQ(p->Path, ProjectConfigPath(project));
  // Keys are recorded exactly as spelled. The overlay tests for exact names, which is why "Stream"
  // decodes but does not override the user's value.
  EXPECT_EQ(p->ProjectKeys, (std::set<std::string>{"Stream", "effort"}));
  EXPECT_FALSE(TopLevelKeys("{}").has_value());
  EXPECT_FALSE(TopLevelKeys("[1]").has_value());
  // A missing project file is not an error; the empty Path tells callers that nothing was read.
  auto missing = LoadProjectConfig((tmp.path() / "nowhere").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->Path.empty());
}

TEST_F(MergeTest, PluginsReplaceHooksAndServers) {
  User(R"({"mcpServers": {"mine": {"type": "stdio", "command": "srv"}}})");
  std::string seen_dir;
  // The collector starts from the hooks and servers it is handed and adds its own, so "mine" and
  // "plugin-srv" are both expected in the result.
  Config c = Merged(false, [&](const std::string& dir, const HookMap& hooks, const McpServerMap& servers) {
    seen_dir = dir;
    PluginContribution out;
    out.Hooks = hooks;
    out.Hooks["Stop"].push_back(HookGroup{"", {HookCommand{"command", "plugin.sh", 0}}});
    out.Servers = servers;
    out.Servers["plugin-srv"] = McpServerConfig{};
    out.Errors.push_back(base::Error("plugin broken: bad manifest"));
    return out;
  });
  EXPECT_EQ(seen_dir, paths.PluginsDir);
  EXPECT_EQ(c.McpServerEntries.size(), 2u);
  EXPECT_EQ(c.Hooks.at("Stop")[0].Hooks[0].Command, "plugin.sh");
  // A broken plugin is recorded in LoadErrors and does not fail the load.
  ASSERT_EQ(c.LoadErrors.size(), 1u);
  EXPECT_THAT(c.LoadErrors[0].message(), HasSubstr("bad manifest"));
}

TEST(ApplyConfigEnvTest, FillsUnsetOrEmptyVariables) {
  ScopedEnv unset("PK_CFG_TEST_UNSET", nullptr);
  ScopedEnv empty("PK_CFG_TEST_EMPTY", "");
  ScopedEnv set("PK_CFG_TEST_SET", "mine");
  ScopedEnv secret("PK_CFG_TEST_API_KEY", "already");
  Config c = DefaultConfig();
  c.Env = {{"PK_CFG_TEST_UNSET", "u"},
           {"PK_CFG_TEST_EMPTY", "e"},
           {"PK_CFG_TEST_SET", "theirs"},
           {"   ", "ignored"},
           {"PK_CFG_TEST_API_KEY", "sk-config-secret-123"}};
  EnvApplyResult r = ApplyConfigEnv(c);
  EXPECT_FALSE(r.Error.has_value());
  // The unset and the empty variable are filled. The two that already hold a value are skipped,
  // and the entry with a blank name counts in neither total.
  EXPECT_EQ(r.Applied, 2);
  EXPECT_EQ(r.Skipped, 2);
  EXPECT_EQ(Env("PK_CFG_TEST_UNSET"), "u");
  EXPECT_EQ(Env("PK_CFG_TEST_EMPTY"), "e");
  EXPECT_EQ(Env("PK_CFG_TEST_SET"), "mine");
  // Registered for redaction even though the variable was not set.
  EXPECT_EQ(base::RedactSecrets("x sk-config-secret-123 y"), std::string("x ") + std::string(base::kRedactionMarker) + " y");
}

TEST(ApplyConfigEnvTest, KeyWithBlanksUsesTrimmedEntryAndBadNameFails) {
  ScopedEnv v("PK_CFG_TEST_TRIM", nullptr);
  Config c = DefaultConfig();
  c.Env = {{" PK_CFG_TEST_TRIM ", "spaced"}};
  EnvApplyResult r = ApplyConfigEnv(c);
  EXPECT_EQ(r.Applied, 1);
  EXPECT_EQ(Env("PK_CFG_TEST_TRIM"), "");  // no entry under the trimmed name

  // A variable name cannot contain an equals sign. The failure comes back in the result, with the
  // offending name in its message.
  c.Env = {{"A=B", "x"}};
  r = ApplyConfigEnv(c);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_THAT(r.Error->message(), HasSubstr("A=B"));
}

TEST_F(MergeTest, SavingSettingsOfMergedRecordKeepsProjectValuesOut) {
  User(R"({"approval_mode": "ask"})");
  Project(R"({"approval_mode": "yolo", "web_search_url": "http://project-search"})");
  Config running = Merged();
  // Confirms that the project's mode is really in the running record; otherwise the check on the
  // saved file would prove nothing.
  ASSERT_EQ(running.ApprovalMode, config::ApprovalMode::kYolo);
  running.Effort = "high";  // what the user changed in the session
  ASSERT_TRUE(SaveSettings(paths.ConfigFile, running, {"effort"}));
  auto user = LoadConfigFile(paths.ConfigFile, false);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Effort, "high");
  // Only effort was named in the save, so the user's file keeps its own mode and gains no search
  // address from the project.
  EXPECT_EQ(user->ApprovalMode, config::ApprovalMode::kAsk);
  EXPECT_EQ(user->WebSearchURL, kDefaultWebSearchURL);
}

}  // namespace
}  // namespace pelkaris::config
