#pragma once
// /plugin (also /plugins): the installed plugins with their state and
// contents, switching them on and off, removing them, adding and removing
// marketplaces, and asking the chat to install one (pluginMenu: the chat
// opens its plugins menu and installs there, where the user sees what the
// plugin would run before it is installed). Sub-command words are compared
// exactly and each form takes an exact number of words.
//
// Adding a marketplace may clone a repository, so it runs as a background
// job (a CommandJob follow-up) rather than on the chat's loop.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "commands/context.h"
#include "extensions/plugins/contents.h"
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

// The background work of the chat's plugins menu, for the chat to run off
// its loop and deliver as its own messages.
//
// Every marketplace's catalogue, in marketplace order; a marketplace that
// fails adds "<name>: <error>" to the failures and the rest still load.
struct PluginCatalogs {
  std::vector<extensions::plugins::CatalogPlugin> entries;
  std::vector<std::string> failures;
};
PluginCatalogs LoadPluginCatalogs(const extensions::plugins::PluginManager& manager, const base::Context& ctx);

// A plugin fetched for the user to inspect before installing, with what it
// contains. Its staging folders go when the last holder of the plugin
// releases it (installed, cancelled or replaced): the clean-up runs once.
struct PluginFetch {
  std::string name;
  std::shared_ptr<extensions::plugins::FetchedPlugin> plugin;          // absent on error
  std::optional<extensions::plugins::PluginContents> contents;         // read only after a fetch
  std::optional<base::Error> err;
};
PluginFetch FetchPluginForInstall(const extensions::plugins::PluginManager& manager, const base::Context& ctx,
                                  const std::string& ref);

}  // namespace pelkaris::commands
