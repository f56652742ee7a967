#pragma once
// /plugin (also /plugins): the installed plugins with their state and
// contents, switching them on and off, removing them, adding and removing
// marketplaces, and asking the chat to install one (pluginMenu: the chat
// opens its plugins menu and installs there, where the user sees what the
// plugin would run before it is installed). Sub-command words are compared
// exactly and each form takes an exact number of words.
//
// Adding a marketplace may clone a repository, so it runs as a background
// job (CommandResult::jobs) rather than on the chat's loop.
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"
#include "extensions/plugins/store.h"

namespace pelkaris::commands {

// The two spellings of the marketplace sub-command and the third word for
// removing a plugin.
inline constexpr std::string_view kMarketplaceWord = "marketplace";
inline constexpr std::string_view kMarketplaceShortWord = "market";
inline constexpr std::string_view kUninstallWord = "uninstall";

// On the plugins folder of the context's home.
CommandResult PluginSlashCommand(CommandContext* ctx, const std::vector<std::string>& words);
CommandResult PluginSlashCommand(CommandContext* ctx, const std::vector<std::string>& words,
                                 const extensions::plugins::PluginManager& manager);

// One line per installed plugin: name, on or off, and its contents.
std::string PluginListing(const extensions::plugins::PluginManager& manager);

}  // namespace pelkaris::commands
