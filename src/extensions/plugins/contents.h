#pragma once
// What an installed plugin hands to the rest of the program: skill and
// agent folders, Markdown command files, hooks and MCP server entries, and
// the summary shown to users before installing.
//
// Hook commands and MCP entries may name the plugin's own folder with
// ${PELKARIS_PLUGIN_ROOT} (or ${PLUGIN_ROOT}); it is replaced when they are
// read, and shown as the first form again in summaries.
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/merge.h"
#include "extensions/plugins/store.h"
#include "extensions/skills/commands.h"
#include "extensions/skills/skill.h"

namespace pelkaris::extensions::plugins {

inline constexpr std::string_view kRootPlaceholder = "${PELKARIS_PLUGIN_ROOT}";
inline constexpr std::string_view kAltRootPlaceholder = "${PLUGIN_ROOT}";
inline constexpr std::string_view kDefaultCommandsDir = "commands";
inline constexpr std::string_view kDefaultHooksFile = "hooks/hooks.json";
inline constexpr std::string_view kDefaultMcpFile = ".mcp.json";

std::string ReplaceRootPlaceholders(std::string_view text, std::string_view root);

// Component folders and files, each inside the plugin; missing ones left out.
std::vector<std::string> SkillDirs(const InstalledPlugin& p);
std::vector<std::string> AgentDirs(const InstalledPlugin& p);
std::vector<std::string> CommandFiles(const InstalledPlugin& p);
// None (nullopt) when the plugin has no such file.
base::Result<std::optional<config::HookMap>> PluginHooks(const InstalledPlugin& p);
base::Result<std::optional<config::McpServerMap>> PluginMcpServers(const InstalledPlugin& p);

struct PluginContents {
  std::vector<std::string> Skills;
  // By the names they are called by ("--agent NAME", the task tool), with
  // the approval mode an agent asks for: "reviewer (approval yolo)".
  std::vector<std::string> Agents;
  std::vector<std::string> Hooks;       // "event (matcher): command"
  std::vector<std::string> MCPServers;  // "name: command or url", credential and header names
  std::vector<std::string> Commands;
  // Hooks and MCP servers of the plugin's agent files, which run when such an
  // agent runs; listed so that installing asks about them too.
  std::vector<std::string> AgentHooks;
  std::vector<std::string> AgentMCPServers;

  // Something that runs programs or reaches a server when the plugin is on.
  bool NeedsConfirmation() const {
    return !Hooks.empty() || !MCPServers.empty() || !AgentHooks.empty() || !AgentMCPServers.empty();
  }
};
// On error, what could be read before it.
base::Result<PluginContents> Contents(const InstalledPlugin& p, PluginContents* partial = nullptr);

std::vector<skills::SkillRoot> PluginSkillRoots(const std::vector<InstalledPlugin>& plugins);
struct AgentRoot {
  std::string Folder;
  std::string Label;  // "plugin:<name>"
};
std::vector<AgentRoot> PluginAgentRoots(const std::vector<InstalledPlugin>& plugins);

std::vector<skills::CommandSource> PluginCommandSources(const std::vector<InstalledPlugin>& plugins,
                                                        const std::string& user_dir, const std::string& project_dir);
// The project's own commands count unless trust is restricted.
skills::CommandRegistry LoadPluginCommands(const std::vector<InstalledPlugin>& plugins, const std::string& user_dir,
                                           const std::string& project_root, config::ProjectTrust trust);

// Plugin hooks after the configuration's; plugin servers under the
// configuration's (which win a name). A plugin that cannot be read adds
// nothing and one error.
config::PluginContribution CollectPluginHooksAndServers(const std::vector<InstalledPlugin>& plugins,
                                                        const config::HookMap& hooks,
                                                        const config::McpServerMap& servers);
// What LoadMergedConfig takes: the enabled plugins of the store it is given.
config::PluginCollector ConfigPluginCollector();

}  // namespace pelkaris::extensions::plugins
