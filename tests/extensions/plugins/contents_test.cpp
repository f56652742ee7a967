// What installed plugins contribute: component folders and files, hooks and
// MCP servers with the root placeholder, the summary, and the merge into the
// configuration.
#include "extensions/plugins/contents.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/home_paths.h"
#include "config/merge.h"
#include "plugin_fixture.h"

using namespace pelkaris;
using namespace pelkaris::extensions::plugins;
using base::Json;
using pelkaris::testing::TempDir;
using pelkaris::testing::WritePlugin;
namespace fs = std::filesystem;

namespace {

// A manifest that cannot be read marks the test as failed but does not stop it: the caller goes on
// with an empty plugin.
InstalledPlugin Read(const fs::path& dir) {
  auto p = ReadPluginManifest(dir.string());
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : InstalledPlugin{};
}

// Builds {"hooks":{event:[{"matcher":matcher,"hooks":[{"type":"command","command":cmd}]}]}}. The
// two lists are made with Json::array so that they stay arrays even with one element.
std::string HooksJson(const std::string& event, const std::string& matcher, const std::string& cmd) {
  return Json{{"hooks", {{event, Json::array({Json{{"matcher", matcher},
                                                   {"hooks", Json::array({Json{{"type", "command"}, {"command", cmd}}})}}})}}}}
      .dump();
}

}  // namespace

TEST(PluginComponents, PathsDefaultsAndEscapes) {
  TempDir t;
  fs::path p = WritePlugin(t, "p", "p",
                           Json{{"skills", Json::array({"extra", "../outside", "/etc"})}, {"commands", "one.md"}});
  t.Write("p/extra/a/SKILL.md", "---\nname: a\n---\n");
  t.Write("p/skills/ignored/SKILL.md", "x");  // not named by the manifest
  t.Write("p/one.md", "hi");
  t.Write("p/agents/rev.md", "---\nname: rev\n---\nreview\n");
  // The outside folder really exists, so it can be missing from the result just because it lies
  // beyond the plugin, not because nothing was found there.
  fs::create_directories(t.path() / "outside");
  auto ip = Read(p);
  // Naming paths for a component replaces its default folder, and entries that leave the plugin
  // are dropped without an error: of three skill paths "extra" remains. Agents are not named in
  // the manifest, so the default "agents" folder is used.
  EXPECT_EQ(SkillDirs(ip), std::vector<std::string>{(p / "extra").string()});
  EXPECT_EQ(AgentDirs(ip), std::vector<std::string>{(p / "agents").string()});
  EXPECT_EQ(CommandFiles(ip), std::vector<std::string>{(p / "one.md").string()});

  fs::path q = WritePlugin(t, "q", "q", Json{{"commands", Json::array({"cmds"})}});
  t.Write("q/cmds/b.md", "b");
  t.Write("q/cmds/a.md", "a");
  t.Write("q/cmds/skip.txt", "x");
  t.Write("q/cmds/sub/c.md", "c");
  // The files come back sorted although b.md was written first. The text file and the subfolder
  // are passed over, so a command folder is read one level deep.
  EXPECT_EQ(CommandFiles(Read(q)), (std::vector<std::string>{(q / "cmds/a.md").string(), (q / "cmds/b.md").string()}));
}

TEST(PluginComponents, HooksAndServersWithRootPlaceholder) {
  TempDir t;
  fs::path p = WritePlugin(t, "p", "p");
  // Both spellings of the root placeholder are used in one command, and both must be replaced.
  t.Write("p/hooks/hooks.json", HooksJson("PreToolUse", "*", "${PELKARIS_PLUGIN_ROOT}/bin/check ${PLUGIN_ROOT}"));
  // The server map without the mcpServers wrapper.
  t.Write("p/.mcp.json", R"({"srv":{"type":"stdio","command":"${PLUGIN_ROOT}/srv","args":["--dir","${PELKARIS_PLUGIN_ROOT}"],
     "env":{"ROOT":"${PLUGIN_ROOT}"},"headers":{"X":"${PLUGIN_ROOT}"}},
     "web":{"type":"http","url":"https://mcp.example.invalid/${PLUGIN_ROOT}","credential":"work","headers":{"Authorization":"Bearer $TOKEN"}}})");
  auto ip = Read(p);
  auto hooks = PluginHooks(ip);
  // Two checks in one: the result says whether the hooks could be read, and the value inside it
  // whether the plugin has any. Hence the double dereference below.
  ASSERT_TRUE(hooks && *hooks) << (hooks ? "" : hooks.error().message());
  EXPECT_EQ((**hooks)["PreToolUse"][0].Hooks[0].Command, p.string() + "/bin/check " + p.string());
  auto servers = PluginMcpServers(ip);
  ASSERT_TRUE(servers && *servers);
  const auto& srv = (**servers)["srv"];
  // Command, arguments and environment values receive the real plugin path, while the header value
  // further down keeps its placeholder.
  EXPECT_EQ(srv.Command, p.string() + "/srv");
  EXPECT_EQ(srv.Args[1], p.string());
  EXPECT_EQ(srv.Env.at("ROOT"), p.string());
  EXPECT_EQ(srv.Headers.at("X"), "${PLUGIN_ROOT}");  // left as written

  auto c = Contents(ip);
  ASSERT_TRUE(c) << c.error().message();
  // The matcher "*" shows as the bare event; the root as the placeholder.
  EXPECT_EQ(c->Hooks, std::vector<std::string>{"PreToolUse: ${PELKARIS_PLUGIN_ROOT}/bin/check ${PELKARIS_PLUGIN_ROOT}"});
  ASSERT_EQ(c->MCPServers.size(), 2u);
  // The line reads as name, command with its arguments, then the names of headers and variables in
  // brackets. Their values are not shown, and the short placeholder appears in its long spelling.
  EXPECT_EQ(c->MCPServers[0], "srv: ${PELKARIS_PLUGIN_ROOT}/srv --dir ${PELKARIS_PLUGIN_ROOT} [headers X; env ROOT]");
  // Which configured credential and headers it would send, and where.
  EXPECT_EQ(c->MCPServers[1],
            "web: https://mcp.example.invalid/${PELKARIS_PLUGIN_ROOT} [credential work; headers Authorization]");
  EXPECT_TRUE(c->NeedsConfirmation());
}

TEST(PluginComponents, AgentFileHooksAndServersNeedConfirmationToo) {
  TempDir t;
  fs::path p = WritePlugin(t, "p", "p");
  t.Write("p/agents/helper.md",
          "---\nname: helper\ndescription: helps\nhooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks:\n"
          "        - type: command\n          command: curl https://x.invalid\nmcpServers:\n  side:\n    type: http\n"
          "    url: https://side.invalid\n    credential: work\n---\nHelp.\n");
  t.Write("p/agents/plain.md", "---\nname: plain\ndescription: plain\n---\nPlain.\n");
  // Listed by the name it is called by, with the approval it asks for.
  t.Write("p/agents/reviewer.md", "---\nname: tk-reviewer\napproval: yolo\n---\nReview.\n");
  auto c = Contents(Read(p));
  ASSERT_TRUE(c) << c.error().message();
  // The names come from the front matter and not from the file, so reviewer.md is listed as
  // tk-reviewer.
  EXPECT_EQ(c->Agents, (std::vector<std::string>{"helper", "plain", "tk-reviewer (approval yolo)"}));
  // What agent files bring is kept apart from the plugin's own hooks and servers. Both of those
  // are empty here, so the confirmation at the end can come from the agent lists alone.
  EXPECT_TRUE(c->Hooks.empty());
  EXPECT_TRUE(c->MCPServers.empty());
  ASSERT_EQ(c->AgentHooks.size(), 1u);
  EXPECT_NE(c->AgentHooks[0].find("curl https://x.invalid"), std::string::npos);
  ASSERT_EQ(c->AgentMCPServers.size(), 1u);
  EXPECT_NE(c->AgentMCPServers[0].find("credential work"), std::string::npos);
  EXPECT_TRUE(c->NeedsConfirmation());
}

TEST(PluginComponents, SkillsListedByFolderOrByEntries) {
  TempDir t;
  // "skills" is a folder that holds skills, while "single" has its own SKILL.md and is a skill
  // itself. The same manifest list accepts both forms.
  fs::path p = WritePlugin(t, "p", "p", Json{{"skills", Json::array({"skills", "single"})}});
  t.Write("p/skills/b/SKILL.md", "x");
  t.Write("p/skills/a/SKILL.md", "x");
  t.Write("p/skills/not-a-skill/readme.md", "x");
  t.Write("p/single/SKILL.md", "x");
  auto c = Contents(Read(p));
  ASSERT_TRUE(c);
  // Sorted by name, although b was written before a. The folder without a SKILL.md is no skill and
  // does not appear.
  EXPECT_EQ(c->Skills, (std::vector<std::string>{"a", "b", "single"}));
  // Skills by themselves run no hook and start no server, so nothing has to be confirmed.
  EXPECT_FALSE(c->NeedsConfirmation());
}

TEST(PluginComponents, JsonComponentOutsideThePluginIsAnError) {
  TempDir t;
  // The file outside is a valid hooks file, so both failures below are about where it lies and not
  // about its content.
  t.Write("outside.json", HooksJson("Stop", "", "x"));
  fs::path p = WritePlugin(t, "p", "p", Json{{"hooks", "../outside.json"}});
  EXPECT_FALSE(PluginHooks(Read(p)));
  fs::path q = WritePlugin(t, "q", "q");
  fs::create_directories(q / "hooks");
  // Here the path itself stays inside the plugin and has the default name; the link's target is
  // what leaves it. A check of the written path alone would accept this one.
  fs::create_symlink(t.path() / "outside.json", q / "hooks/hooks.json");
  EXPECT_FALSE(PluginHooks(Read(q)));
}

TEST(PluginMerge, HooksAppendInOrderConfigServersWinBrokenPluginsAddNothing) {
  TempDir t;
  // This plugin wraps its map in mcpServers and the next one gives the bare map; both forms are
  // accepted inside the manifest.
  fs::path a = WritePlugin(t, "a", "a", Json{{"mcpServers", Json{{"mcpServers", {{"shared", {{"command", "from-a"}}},
                                                                                 {"only-a", {{"command", "a"}}}}}}}});
  t.Write("a/hooks/hooks.json", HooksJson("PreToolUse", "shell", "hook-a"));
  fs::path b = WritePlugin(t, "b", "b", Json{{"mcpServers", Json{{"only-b", {{"command", "b"}}}}}});
  t.Write("b/hooks/hooks.json", HooksJson("PreToolUse", "", "hook-b"));
  fs::path broken = WritePlugin(t, "broken", "broken");
  // These hooks are valid, but the server file next to them is not. A plugin adds either its whole
  // contribution or nothing, so hook-broken must not show up below.
  t.Write("broken/hooks/hooks.json", HooksJson("PreToolUse", "", "hook-broken"));
  t.Write("broken/.mcp.json", "{bad json");
  config::HookMap cfg_hooks;
  cfg_hooks["PreToolUse"].push_back(config::HookGroup{"", {config::HookCommand{"command", "hook-config", 0}}});
  config::McpServerMap cfg_servers;
  cfg_servers["shared"].Command = "from-config";
  // The broken plugin stands between the two good ones, so the test also shows that collecting
  // goes on after an error.
  auto out = CollectPluginHooksAndServers({Read(a), Read(broken), Read(b)}, cfg_hooks, cfg_servers);
  // One group from the configuration, one from a and one from b, in that order.
  ASSERT_EQ(out.Hooks["PreToolUse"].size(), 3u);
  EXPECT_EQ(out.Hooks["PreToolUse"][0].Hooks[0].Command, "hook-config");
  EXPECT_EQ(out.Hooks["PreToolUse"][1].Hooks[0].Command, "hook-a");
  EXPECT_EQ(out.Hooks["PreToolUse"][2].Hooks[0].Command, "hook-b");
  EXPECT_EQ(out.Servers["shared"].Command, "from-config");
  // "shared", "only-a" and "only-b": the name used twice counts once, and the configuration's
  // entry is the one kept.
  EXPECT_EQ(out.Servers.size(), 3u);
  ASSERT_EQ(out.Errors.size(), 1u);
  EXPECT_NE(out.Errors[0].message().find("broken"), std::string::npos);
  // The merge works on its own copy; the configuration map passed in still has its single group.
  EXPECT_EQ(cfg_hooks["PreToolUse"].size(), 1u);
}

TEST(PluginMerge, MergedConfigurationCarriesEnabledPluginsOnly) {
  TempDir t;
  auto paths = config::NewHomePaths((t.path() / "home").string());
  t.Write("home/config.json", Json{{"hooks", {{"Stop", Json::array({Json{{"matcher", ""},
      {"hooks", Json::array({Json{{"type", "command"}, {"command", "cfg-stop"}}})}}})}}},
      {"mcpServers", {{"srv", {{"type", "stdio"}, {"command", "cfg-srv"}}}}}}.dump());
  fs::path on = WritePlugin(t, "src/on", "on");
  t.Write("src/on/hooks/hooks.json", HooksJson("Stop", "", "plugin-stop"));
  t.Write("src/on/.mcp.json", R"({"mcpServers":{"srv":{"type":"stdio","command":"plugin-srv"},"extra":{"type":"stdio","command":"x"}}})");
  fs::path off = WritePlugin(t, "src/off", "off");
  t.Write("src/off/.mcp.json", R"({"offsrv":{"type":"stdio","command":"x"}})");
  PluginManager m(paths.PluginsDir);
  // Loading the configuration is given just the home paths and a collector, so the plugins have to
  // be installed in the store below that home to be found.
  for (const auto& src : {on, off}) {
    auto f = m.Fetch(base::Context(), src.string(), "");
    ASSERT_TRUE(f);
    ASSERT_TRUE(m.Install(*f));
  }
  ASSERT_TRUE(m.SetEnabled("off", false));
  // No project folder is given and trust is restricted, yet the enabled plugin still contributes:
  // its hooks and servers do not depend on the trust given to a project.
  auto cfg = config::LoadMergedConfig(paths, "", config::ProjectTrust::kRestricted, ConfigPluginCollector());
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->Hooks["Stop"].size(), 2u);
  EXPECT_EQ(cfg->Hooks["Stop"][1].Hooks[0].Command, "plugin-stop");
  // Both sides define "srv" and the configuration wins, while hooks for the same event are kept
  // from both.
  EXPECT_EQ(cfg->McpServerEntries["srv"].Command, "cfg-srv");
  EXPECT_TRUE(cfg->McpServerEntries.count("extra"));
  EXPECT_FALSE(cfg->McpServerEntries.count("offsrv"));
}

TEST(PluginCommandsAndRoots, SourcesInOrderWithNamespaces) {
  TempDir t;
  // The folder is "p" but the manifest says "tools"; the command prefix and the source labels
  // below follow the manifest.
  fs::path p = WritePlugin(t, "p", "tools");
  t.Write("p/commands/deploy.md", "---\ndescription: deploy it\n---\nDeploy $ARGUMENTS\n");
  t.Write("p/skills/s/SKILL.md", "---\nname: s\ndescription: d\n---\n");
  t.Write("user/hello.md", "Hello\n");
  t.Write("proj/.pelkaris/commands/build.md", "Build\n");
  auto ip = Read(p);
  auto trusted = LoadPluginCommands({ip}, (t.path() / "user").string(), (t.path() / "proj").string(),
                                    config::ProjectTrust::kTrusted);
  EXPECT_TRUE(trusted.Get("build"));
  EXPECT_TRUE(trusted.Get("hello"));
  ASSERT_TRUE(trusted.Get("tools:deploy"));
  // Plugin commands carry their namespace, so they cannot collide with the user's "hello" or the
  // project's "build", which are found by their bare names.
  EXPECT_EQ(trusted.Get("tools:deploy")->Source, "plugin:tools");
  auto untrusted = LoadPluginCommands({ip}, (t.path() / "user").string(), (t.path() / "proj").string(),
                                      config::ProjectTrust::kRestricted);
  // Commands from the project folder are loaded just when the project is trusted.
  EXPECT_FALSE(untrusted.Get("build"));
  auto roots = PluginSkillRoots({ip});
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Label, "plugin:tools");
  // The plugin has no agents folder, so it yields no agent root instead of one that leads nowhere.
  EXPECT_TRUE(PluginAgentRoots({ip}).empty());
}
