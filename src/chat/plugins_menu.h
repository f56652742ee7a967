#pragma once
// The plugins menu of the chat: a full menu (menus.h) over the plugin store
// of the home, with three tabs:
//   0 Catalog       every marketplace's plugins; Enter fetches one to show
//                   what it holds and runs before anything is installed
//   1 Installed     Enter switches a plugin on or off, Delete removes it
//   2 Marketplaces  Delete removes a marketplace the user added
// Tab and shift+tab (and left and right while the filter is empty) switch
// tabs.
//
// Slow work (reading catalogues, fetching a plugin) runs as a tui::Cmd off
// the loop and comes back as PluginListMsg / PluginActionMsg; installing,
// removing and switching run inside the key handler, on the loop, since
// they only copy or edit local files.
//
// A fetched plugin owns staging folders. While it waits for Install or
// Cancel it is held in ChatModel::plugin_detail, and its clean-up runs when
// it is installed (either way), cancelled, replaced by another fetch, or
// when the menu closes (CloseMenu). A fetch result that arrives with no
// plugins menu open is cleaned up at once.
//
// Everything shown here (names, descriptions, sources, errors, a plugin's
// details) is outside text and passes through tui::SanitizeForTerminal.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/model.h"
#include "extensions/plugins/store.h"
#include "tui/keys.h"
#include "tui/menu_list.h"
#include "tui/program.h"

namespace pelkaris::chat {

inline constexpr int kPluginsCatalogTab = 0;
inline constexpr int kPluginsInstalledTab = 1;
inline constexpr int kPluginsMarketplacesTab = 2;

// Item ids the key handler acts on.
inline constexpr std::string_view kFetchPrefix = "fetch:";      // + "name@marketplace"
inline constexpr std::string_view kMarketPrefix = "market:";    // + marketplace name
inline constexpr std::string_view kInstallItemId = "plugins:install";
inline constexpr std::string_view kCancelItemId = "plugins:cancel";
// Put in front of a catalogue row whose plugin is installed.
inline constexpr std::string_view kInstalledMarker = "✓ installed";

// The store of the chat's home; nullopt when the chat has no home.
std::optional<extensions::plugins::PluginManager> ChatPluginStore(const ChatModel& m);

// Shows a tab (taken modulo 3). The catalogue tab with nothing loaded shows
// a loading row and returns the loader (none while a load is on its way).
tui::Cmd OpenPluginsMenu(ChatModel& m, int tab);
// What `/plugin install NAME@MARKETPLACE` asks for: the catalogue tab, the
// plugin fetched for the user to look at, then Install or Cancel.
tui::Cmd OpenPluginsMenuToInstall(ChatModel& m, const std::string& ref);
// The plugins menu has the keys (not some other full menu).
bool PluginsMenuOpen(const ChatModel& m);

void ShowCatalogTab(ChatModel& m);
void ShowInstalledTab(ChatModel& m);
void ShowMarketplacesTab(ChatModel& m);

// The menu's own key handler, consulted before the menu's default keys.
std::pair<bool, tui::Cmd> PluginsMenuKey(ChatModel& m, const tui::KeyMsg& key, const tui::MenuItem& item,
                                         bool has_item);

// The update loop's handling of the two messages.
void ApplyPluginList(ChatModel& m, const PluginListMsg& msg);
void ApplyPluginAction(ChatModel& m, const PluginActionMsg& msg);
// A fetch result in the open menu: Install and Cancel under the plugin's
// details, or the error on the status line.
void ShowFetchedPlugin(ChatModel& m, const PluginActionMsg& msg);
// Installs plugin_detail (nothing without one), cleans it up, reports, and
// shows the catalogue again.
void InstallFetchedPlugin(ChatModel& m);

// Off-loop work: every marketplace's catalogue, and one plugin fetched.
tui::Cmd PluginCatalogLoader(extensions::plugins::PluginManager store);
tui::Cmd PluginFetchCommand(extensions::plugins::PluginManager store, std::string ref);

// A description's first sentence: cut after ".", "!" or "?" followed by a
// blank, not within the first few characters and not after a common
// abbreviation or a single letter; the whole text when there is none.
std::string FirstSentence(std::string_view text);

}  // namespace pelkaris::chat
