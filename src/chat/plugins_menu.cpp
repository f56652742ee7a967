/*
 * Runs the three-tab plugin menu: browsing the catalog, switching or removing installed plugins,
 * and managing marketplaces. The Show functions build a tab's rows, Frame wraps them in a menu,
 * and PluginsMenuKey turns keys on those rows into actions by looking at the row id and the
 * current tab. Loading and fetching run as commands whose messages come back through
 * ApplyPluginList and ApplyPluginAction. Between these steps m.plugins_menu holds the tab, the
 * status, the stored catalog and the fetched plugin awaiting a decision. That fetched plugin has
 * to be closed whether it is installed, replaced or given up.
 */
#include "chat/plugins_menu.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "chat/menus.h"
#include "commands/plugin_commands.h"
#include "extensions/plugins/command.h"
#include "extensions/plugins/contents.h"
#include "tui/text.h"

namespace pelkaris::chat {

namespace {

namespace plugins = extensions::plugins;

constexpr std::string_view kTitlePrefix = "Plugins  ";
// Indexed by tab number, as are the hints below, so both must keep the order of the tab constants.
// A fourth tab would also need the literal 3s in Frame and OpenPluginsMenu changed.
constexpr std::array<std::string_view, 3> kTabNames = {"Catalog", "Installed", "Marketplaces"};
constexpr std::array<std::string_view, 3> kTabHints = {
    "enter inspect · tab or ←/→ next tab · esc close",
    "enter on/off · del remove · tab or ←/→ next tab · esc close",
    "enter add one · del remove an added marketplace · tab or ←/→ next tab · esc close",
};
constexpr std::string_view kDetailHint = "enter choose · esc back to the catalog";
constexpr std::string_view kLoadingLabel = "Loading the marketplace catalogs…";
constexpr std::string_view kNotLoadedPrefix = "Not loaded: ";
constexpr std::string_view kFetchFailedPrefix = "Fetch failed: ";
// A sentence end this close to the start is more likely an abbreviation or
// a version number than the end of a sentence.
constexpr size_t kMinSentence = 12;

// Outside text on one line, safe to draw.
std::string Clean(std::string_view text) { return base::Join(base::Fields(tui::SanitizeForTerminal(text)), " "); }

// An empty id marks a row with nothing to act on, such as a placeholder or a built-in marketplace;
// PluginsMenuKey tests for it before it removes or toggles.
tui::MenuItem Item(std::string label, std::string description, std::string id, std::string detail = {}) {
  tui::MenuItem it;
  it.label = std::move(label);
  it.description = std::move(description);
  it.id = std::move(id);
  it.detail = std::move(detail);
  return it;
}

// Gives the tabs their common look; with tab 1 the title reads "Plugins  Catalog   [Installed]
// Marketplaces". `tab` must be 0 to 2, since it indexes the arrays unchecked. The key handler set
// here is also how PluginsMenuOpen recognises the menu.
MenuSpec Frame(const ChatModel& m, int tab, std::vector<tui::MenuItem> items) {
  MenuSpec spec;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::string name(kTabNames[static_cast<size_t>(i)]);
    names.push_back(i == tab ? "[" + name + "]" : name);
  }
  spec.title = std::string(kTitlePrefix) + base::Join(names, "   ");
  spec.key_hint = std::string(kTabHints[static_cast<size_t>(tab)]);
  spec.heading = Clean(m.plugins_menu.status);
  spec.items = std::move(items);
  spec.on_key = &PluginsMenuKey;
  return spec;
}

// Opens a rebuilt view of the same menu with the typed filter and the
// selected row kept.
template <class Build>
void Rebuild(ChatModel& m, Build build) {
  // The filter and the selected row are read before `build`, which replaces the menu. The filter
  // goes back first because it decides which rows are listed, and the row is then looked up among
  // them.
  const bool was_open = PluginsMenuOpen(m);
  std::string filter = was_open ? m.input.Value() : std::string();
  auto [selected, has] = m.menu.list.Selected();
  build(m);
  if (!was_open || !PluginsMenuOpen(m)) return;
  if (!filter.empty()) {
    m.input.SetValue(filter);
    ApplyMenuFilter(m);
  }
  if (has) m.menu.list.SelectByID(selected.id);
}

void SetStatus(ChatModel& m, std::string text) {
  // The raw text is kept and cleaned when shown. A tab built later picks it up through Frame,
  // until OpenPluginsMenu clears it. An open menu gets the new heading in place, with the typed
  // filter left alone.
  m.plugins_menu.status = std::move(text);
  if (!PluginsMenuOpen(m)) return;
  m.menu.open->heading = Clean(m.plugins_menu.status);
  ApplyMenuFilter(m);
}

void ReleaseDetail(ChatModel& m) {
  if (!m.plugins_menu.detail) return;
  // Closed explicitly because the pointer is shared: a message still holding it would otherwise
  // keep the fetched plugin open after the reset. Calling this with nothing held does nothing.
  m.plugins_menu.detail->Close();
  m.plugins_menu.detail.reset();
}

void BackToCatalog(ChatModel& m) {
  // The fetched plugin is let go first, then the catalog is drawn from the stored entries without
  // another load.
  ReleaseDetail(m);
  m.plugins_menu.tab = kPluginsCatalogTab;
  ShowCatalogTab(m);
}

std::string CountsOf(const plugins::InstalledPlugin& p) {
  // When reading fails, `partial` holds what was found up to then, so the row still shows counts
  // and says that they are incomplete.
  plugins::PluginContents partial;
  auto c = plugins::Contents(p, &partial);
  std::string counts = plugins::FormatPluginComponentCounts(c ? *c : partial);
  if (!c) counts += " (partly unreadable)";
  return counts;
}

std::string StoreMissing() { return "The plugins folder of this chat's home is unknown."; }

void RemovePlugin(ChatModel& m, const std::string& name) {
  auto store = ChatPluginStore(m);
  if (!store) return AppendSystemNotice(m, StoreMissing());
  if (auto st = store->Remove(name); !st)
    AppendSystemNotice(m, tui::SanitizeForTerminal(st.error().message()));
  else
    AppendSystemNotice(m, "Removed plugin " + Clean(name) + " and its files.");
  // The tab is rebuilt after a failure too, so it shows what the store now holds and not what was
  // asked for.
  Rebuild(m, ShowInstalledTab);
}

// `name` is the raw name taken from the row id; the cleaned form is for the notice alone. If the
// store refuses, the stored catalog stays as it is.
void RemoveMarketplace(ChatModel& m, const std::string& name) {
  auto store = ChatPluginStore(m);
  if (!store) return AppendSystemNotice(m, StoreMissing());
  if (auto st = store->RemoveMarketplace(name); !st) {
    AppendSystemNotice(m, tui::SanitizeForTerminal(st.error().message()));
  } else {
    AppendSystemNotice(m, "Removed marketplace " + Clean(name) + ".");
    // Its plugins leave the catalog; the next visit reads the rest again.
    m.plugins_menu.entries.clear();
    m.plugins_menu.sources.clear();
  }
  Rebuild(m, ShowMarketplacesTab);
}

void TogglePlugin(ChatModel& m, const tui::MenuItem& item) {
  auto store = ChatPluginStore(m);
  if (!store) return AppendSystemNotice(m, StoreMissing());
  // The present state is read from the row's text, which ShowInstalledTab begins with "on" or
  // "off": "off · …" gives true, so the plugin is switched on. Changing that wording there would
  // break the toggle here.
  const bool on = item.description.starts_with("off");
  if (auto st = store->SetEnabled(item.id, on); !st)
    AppendSystemNotice(m, tui::SanitizeForTerminal(st.error().message()));
  else
    AppendSystemNotice(m, "Plugin " + Clean(item.id) + " is now " + (on ? "on" : "off") +
                              "; new sessions pick up the change.");
  Rebuild(m, ShowInstalledTab);
}

tui::Cmd StartFetch(ChatModel& m, const std::string& ref) {
  auto store = ChatPluginStore(m);
  if (!store) {
    SetStatus(m, std::string(kFetchFailedPrefix) + StoreMissing());
    return {};
  }
  // The status is shown before the command starts, so the wait is visible. The store and the raw
  // reference go to the command, and the outcome arrives as a PluginActionMsg.
  SetStatus(m, "Fetching " + Clean(ref) + "…");
  return PluginFetchCommand(std::move(*store), ref);
}

// Keeps the store's order. OpenPluginsMenu compares the whole vector, so a changed order also
// counts as a change and causes a new load.
std::vector<std::string> MarketplaceNames(const plugins::PluginManager& store) {
  std::vector<std::string> names;
  for (const auto& mk : store.Marketplaces()) names.push_back(mk.Name);
  return names;
}

// `word` comes without its final dot, so "e.g." is looked up as "e.g". Single letters count as
// well, which covers initials, and case is ignored.
bool IsAbbreviation(std::string_view word) {
  static const std::set<std::string, std::less<>> kWords = {"e.g", "i.e", "etc", "vs", "cf", "approx", "incl",
                                                            "mr",  "mrs", "ms",  "dr", "st", "no"};
  if (word.size() == 1 && std::isalpha(static_cast<unsigned char>(word[0]))) return true;
  return kWords.contains(base::ToLower(word));
}

}  // namespace

// Makes a new manager from the folder path on each call. Callers must handle the empty result,
// which means that the chat has no environment or no plugins folder.
std::optional<plugins::PluginManager> ChatPluginStore(const ChatModel& m) {
  const commands::CommandContext* env = m.launch.env;
  if (!env || env->paths.PluginsDir.empty()) return std::nullopt;
  return plugins::PluginManager(env->paths.PluginsDir);
}

bool PluginsMenuOpen(const ChatModel& m) {
  using Handler = std::pair<bool, tui::Cmd> (*)(ChatModel&, const tui::KeyMsg&, const tui::MenuItem&, bool);
  if (m.focus != FocusState::kMenu || !m.menu.open) return false;
  // target() yields a pointer only if the stored callable has exactly this type. If the signature
  // of PluginsMenuKey changes, Handler must change with it, or the menu would no longer be
  // recognised as open.
  const Handler* h = m.menu.open->on_key.target<Handler>();
  return h && *h == &PluginsMenuKey;
}

tui::Cmd OpenPluginsMenu(ChatModel& m, int tab) {
  // Wraps any number into 0 to 2, negative ones too: -1 % 3 is -1 in C++, then -1 + 3 = 2. Key
  // handlers can therefore add 1 or 2 without checking.
  tab = ((tab % 3) + 3) % 3;
  m.plugins_menu.tab = tab;
  m.plugins_menu.status.clear();
  if (tab == kPluginsInstalledTab) {
    ShowInstalledTab(m);
    return {};
  }
  if (tab == kPluginsMarketplacesTab) {
    ShowMarketplacesTab(m);
    return {};
  }
  auto store = ChatPluginStore(m);
  // The stored catalog is reused while the marketplaces are those it was
  // read from; one added or removed since (by /plugin or from a shell) is
  // read again.
  std::vector<std::string> markets = store ? MarketplaceNames(*store) : std::vector<std::string>();
  // During a load the stored entries are still shown. An empty catalog does not count as stored,
  // so the next visit tries again.
  if (!m.plugins_menu.entries.empty() && (m.plugins_menu.loading || markets == m.plugins_menu.loaded_from)) {
    ShowCatalogTab(m);
    return {};
  }
  OpenMenu(m, Frame(m, tab, {Item(std::string(kLoadingLabel), "", "")}));
  // The flag keeps a second visit from starting another load while one is running; ApplyPluginList
  // clears it.
  if (!store || m.plugins_menu.loading) return {};
  m.plugins_menu.loading = true;
  // Recorded when the load starts, so a marketplace added or removed during the load differs from
  // this list at the next visit.
  m.plugins_menu.loaded_from = std::move(markets);
  return PluginCatalogLoader(std::move(*store));
}

tui::Cmd OpenPluginsMenuToInstall(ChatModel& m, const std::string& ref) {
  // The menu opens first: opening clears the status that StartFetch sets, and ApplyPluginAction
  // closes a fetched plugin when it finds no plugin menu open.
  tui::Cmd load = OpenPluginsMenu(m, kPluginsCatalogTab);
  tui::Cmd fetch = StartFetch(m, ref);
  if (load && fetch) return tui::Batch({std::move(load), std::move(fetch)});
  return load ? std::move(load) : std::move(fetch);
}

void ShowCatalogTab(ChatModel& m) {
  std::set<std::string> installed;
  if (auto store = ChatPluginStore(m))
    if (auto list = store->List())
      for (const auto& e : *list) installed.insert(e.Plugin.Name());
  // Counts the distinct marketplaces, since a row names its marketplace only when there is more
  // than one to tell apart.
  std::set<std::string> markets;
  for (const auto& p : m.plugins_menu.entries) markets.insert(p.Marketplace);

  std::vector<tui::MenuItem> items;
  for (const auto& p : m.plugins_menu.entries) {
    std::vector<std::string> parts;
    if (markets.size() > 1) parts.push_back(Clean(p.Marketplace));
    if (!p.Entry.Category.empty()) parts.push_back(Clean(p.Entry.Category));
    std::string prefix = base::Join(parts, " · ");
    if (installed.contains(p.Entry.Name))
      prefix = prefix.empty() ? std::string(kInstalledMarker) : std::string(kInstalledMarker) + " · " + prefix;
    std::string description = Clean(p.Entry.Description);
    // The separator is added only between two non-empty parts. Category "Tools" with "Formats
    // source code. Works offline." gives the row text "Tools · Formats source code.", while the
    // detail keeps the whole description.
    if (!prefix.empty() && !description.empty()) prefix += " · ";
    items.push_back(Item(Clean(p.Entry.Name), prefix + FirstSentence(description), std::string(kFetchPrefix) + p.ID(),
                         prefix + description));
  }
  if (items.empty()) items.push_back(Item("No plugins found", "no marketplace lists any plugin", ""));
  MenuSpec spec = Frame(m, kPluginsCatalogTab, std::move(items));
  // `sources` holds the loader's failure texts, so marketplaces that failed are named beside the
  // plugins of those that loaded.
  if (!m.plugins_menu.sources.empty())
    spec.note = tui::SanitizeForTerminal(std::string(kNotLoadedPrefix) + base::Join(m.plugins_menu.sources, "; "));
  OpenMenu(m, std::move(spec));
}

// A missing store, an unreadable list and an empty list each give one explanatory row with an
// empty id, so enter and delete change nothing there.
void ShowInstalledTab(ChatModel& m) {
  std::vector<tui::MenuItem> items;
  auto store = ChatPluginStore(m);
  if (!store) {
    items.push_back(Item("No plugins folder", StoreMissing(), ""));
  } else if (auto list = store->List(); !list) {
    items.push_back(Item("The installed plugins cannot be read", Clean(list.error().message()), ""));
  } else {
    for (const auto& e : *list) {
      // The leading "on" or "off" is read back by TogglePlugin and has to stay first.
      std::string description = std::string(e.Record.Enabled ? "on" : "off") + " · " + CountsOf(e.Plugin) + " · " +
                                e.Record.Source;
      // The label is cleaned for drawing, but the id keeps the exact name, which the store needs
      // to find the plugin.
      items.push_back(Item(Clean(e.Plugin.Name()), Clean(description), e.Plugin.Name()));
    }
    if (items.empty()) items.push_back(Item("No plugins installed", "install one from the Catalog tab", ""));
  }
  OpenMenu(m, Frame(m, kPluginsInstalledTab, std::move(items)));
}

void ShowMarketplacesTab(ChatModel& m) {
  std::vector<tui::MenuItem> items;
  // PluginsMenuKey does not handle the "insert:" id; it reports enter on this row as unhandled and
  // leaves it to the general menu code.
  items.push_back(Item("Add a marketplace", "a folder, a git URL or owner/repository: /plugin marketplace add SOURCE",
                       "insert:/plugin marketplace add "));
  if (auto store = ChatPluginStore(m))
    for (const auto& mk : store->Marketplaces())
      items.push_back(Item(Clean(mk.Name), Clean((mk.UserAdded ? "added " : "built in ") + mk.Source),
                           mk.UserAdded ? std::string(kMarketPrefix) + mk.Name : std::string()));
  OpenMenu(m, Frame(m, kPluginsMarketplacesTab, std::move(items)));
}

// The first value tells whether the key was used up here; false leaves it to the general menu
// handling.
std::pair<bool, tui::Cmd> PluginsMenuKey(ChatModel& m, const tui::KeyMsg& key, const tui::MenuItem& item,
                                         bool has_item) {
  const std::string name = key.Name();
  const bool pending = m.plugins_menu.detail != nullptr;
  if (name == "right" || name == "left") {
    // With text in the filter the arrows belong to the input, and on the page of a fetched plugin
    // they must not switch tabs.
    if (!m.input.Value().empty() || pending) return {false, {}};
    // Adding 2 is one step back modulo 3: from tab 0 it gives 2, the last one.
    return {true, OpenPluginsMenu(m, m.plugins_menu.tab + (name == "right" ? 1 : 2))};
  }
  if (name == "tab") return {true, OpenPluginsMenu(m, m.plugins_menu.tab + 1)};
  if (name == "shift+tab") return {true, OpenPluginsMenu(m, m.plugins_menu.tab + 2)};

  if (name == "delete" || name == "ctrl+d") {
    // The key is used up even when there is nothing to remove.
    if (!has_item || pending) return {true, {}};
    if (m.plugins_menu.tab == kPluginsInstalledTab && !item.id.empty())
      RemovePlugin(m, item.id);
    else if (m.plugins_menu.tab == kPluginsMarketplacesTab && item.id.starts_with(kMarketPrefix))
      RemoveMarketplace(m, item.id.substr(kMarketPrefix.size()));
    return {true, {}};
  }

  if (name == "enter") {
    if (!has_item) return {true, {}};
    // Fetch, install and cancel ids are tested before the Installed tab's branch, which takes any
    // non-empty id for a plugin name.
    if (item.id.starts_with(kFetchPrefix)) return {true, StartFetch(m, item.id.substr(kFetchPrefix.size()))};
    if (item.id == kInstallItemId) {
      InstallFetchedPlugin(m);
      return {true, {}};
    }
    if (item.id == kCancelItemId) {
      BackToCatalog(m);
      return {true, {}};
    }
    if (m.plugins_menu.tab == kPluginsInstalledTab && !item.id.empty()) {
      TogglePlugin(m, item);
      return {true, {}};
    }
    return {false, {}};
  }

  // On a fetched plugin's page esc goes back one step. With a typed filter it is left to the
  // general handling.
  if (name == "esc" && pending && m.input.Value().empty()) {
    BackToCatalog(m);
    return {true, {}};
  }
  return {false, {}};
}

void ApplyPluginList(ChatModel& m, const PluginListMsg& msg) {
  m.plugins_menu.loading = false;
  m.plugins_menu.entries = msg.entries;
  m.plugins_menu.sources = msg.failures;
  // The result is stored in any case but drawn only over the plain catalog, so a late load does
  // not replace another tab or the page of a fetched plugin.
  if (PluginsMenuOpen(m) && m.plugins_menu.tab == kPluginsCatalogTab && !m.plugins_menu.detail) Rebuild(m, ShowCatalogTab);
}

void ApplyPluginAction(ChatModel& m, const PluginActionMsg& msg) {
  if (PluginsMenuOpen(m)) return ShowFetchedPlugin(m, msg);
  // Nobody is left to install it.
  if (msg.plugin) msg.plugin->Close();
}

void ShowFetchedPlugin(ChatModel& m, const PluginActionMsg& msg) {
  // A plugin whose contents could not be read in full is not offered: the
  // user would install what they were not shown.
  if (msg.err || !msg.plugin || !msg.contents) {
    if (msg.plugin) msg.plugin->Close();
    std::string why = msg.err ? msg.err->message() : msg.name + " names no single plugin";
    SetStatus(m, std::string(kFetchFailedPrefix) + why);
    return;
  }
  ReleaseDetail(m);  // a plugin shown before is replaced
  // Cleared before Frame copies it into the heading, or the page would still say "Fetching …".
  m.plugins_menu.status.clear();
  m.plugins_menu.tab = kPluginsCatalogTab;
  std::string details = plugins::FormatPluginDetails(msg.plugin->Plugin, *msg.contents);
  while (!details.empty() && details.back() == '\n') details.pop_back();
  MenuSpec spec = Frame(m, kPluginsCatalogTab,
                        {Item("Install", "copy it into the plugins folder and turn it on", std::string(kInstallItemId)),
                         Item("Cancel", "keep nothing of it", std::string(kCancelItemId))});
  spec.note = tui::SanitizeForTerminal(details);
  spec.key_hint = std::string(kDetailHint);
  OpenMenu(m, std::move(spec));
  // After OpenMenu, which releases whatever the menu it replaced held.
  m.plugins_menu.detail = msg.plugin;
}

void InstallFetchedPlugin(ChatModel& m) {
  if (!m.plugins_menu.detail) return;
  // Taken out of the menu state first, so reopening the catalog below finds nothing left to
  // release and the plugin is closed once.
  std::shared_ptr<plugins::FetchedPlugin> fetched = std::move(m.plugins_menu.detail);
  m.plugins_menu.detail.reset();
  const std::string name = fetched->Plugin.Name();
  auto store = ChatPluginStore(m);
  base::Status st = store ? store->Install(*fetched) : base::Fail(StoreMissing());
  // Closed after Install, which reads from it, and on failure as well; the name was copied
  // beforehand.
  fetched->Close();
  if (!st) {
    AppendSystemNotice(m, tui::SanitizeForTerminal(st.error().message()));
  } else {
    std::string counts;
    // A successful status implies that the store exists. The counts come from the installed copy,
    // and if it cannot be listed the notice leaves them out.
    if (auto list = store->List())
      for (const auto& e : *list)
        if (e.Plugin.Name() == name) counts = CountsOf(e.Plugin);
    AppendSystemNotice(m, "Installed plugin " + Clean(name) + (counts.empty() ? "" : " (" + Clean(counts) + ")") +
                              "; new sessions pick it up.");
  }
  m.plugins_menu.tab = kPluginsCatalogTab;
  ShowCatalogTab(m);
}

tui::Cmd PluginCatalogLoader(plugins::PluginManager store) {
  // The command owns its store and does not touch the chat model; entries and failures travel back
  // together in one message.
  return tui::Cmd([store = std::move(store)]() -> tui::Msg {
    commands::PluginCatalogs cats = commands::LoadPluginCatalogs(store, base::Context::Background());
    return PluginListMsg{std::move(cats.entries), std::move(cats.failures)};
  });
}

tui::Cmd PluginFetchCommand(plugins::PluginManager store, std::string ref) {
  return tui::Cmd([store = std::move(store), ref = std::move(ref)]() -> tui::Msg {
    commands::PluginFetch f = commands::FetchPluginForInstall(store, base::Context::Background(), ref);
    // Errors travel in the message too, so ShowFetchedPlugin can report them as the menu's status.
    return PluginActionMsg{std::move(f.name), std::move(f.plugin), std::move(f.contents), std::move(f.err)};
  });
}

// Returns the text up to the first ".", "!" or "?" that is followed by a blank, mark included, or
// the whole text if there is none. The search starts at byte 12, so "Runs tests. Fast." is
// returned whole: its first dot is at 10.
std::string FirstSentence(std::string_view text) {
  for (size_t i = kMinSentence; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if ((c != '.' && c != '!' && c != '?') || text[i + 1] != ' ') continue;
    if (c == '.') {
      // Finds the word before the dot. In "Handles formats, e.g. JSON. Fast." the dot at 20
      // follows "e.g" and is skipped, so the cut comes after "JSON."
      size_t start = text.rfind(' ', i);
      start = start == std::string_view::npos ? 0 : start + 1;
      if (IsAbbreviation(text.substr(start, i - start))) continue;
    }
    return std::string(text.substr(0, i + 1));
  }
  return std::string(text);
}

}  // namespace pelkaris::chat
