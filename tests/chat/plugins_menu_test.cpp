/*
 * Drives the plugins menu by keyboard against a real plugin store in a temporary home. Opening the
 * menu or pressing a key can return a tui::Cmd; Deliver runs it and hands back its message, and
 * the test sends that message to the chat itself, so it decides when a load or fetch arrives. A
 * fetched plugin comes with staged temporary folders. Tests that follow those folders copy their
 * paths and drop their own message after sending it, so that no copy held by the test is left when
 * they check the clean-up.
 */
#include "chat/plugins_menu.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chat/menus.h"
#include "chat_fixture.h"
#include "base/fs.h"
#include "config/home_paths.h"
#include "extensions/plugins/plugin_fixture.h"
#include "support/temp_dir.h"
#include "tui/run_cmd.h"

namespace pelkaris::chat {
namespace {

namespace fs = std::filesystem;
namespace plugins = extensions::plugins;
using base::Json;
using testing::ChatFixture;
using testing::Named;

// Runs the command and takes the message of type M from it. If none comes, the failure is recorded
// and an empty M is returned, so the caller goes on and should check the fields it needs. M must
// have a default constructor.
template <class M>
M Deliver(tui::Cmd cmd) {
  auto got = tui::testing::RunCmdFor<M>(std::move(cmd));
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : M{};
}

std::vector<std::string> Labels(const ChatModel& m) {
  std::vector<std::string> out;
  for (const auto& it : m.menu.list.items) out.push_back(it.label);
  return out;
}

// The pointer leads into the menu's own items and is good until the list is rebuilt, so call this
// again after each key or message. It is null when no row has exactly this label.
const tui::MenuItem* Row(const ChatModel& m, std::string_view label) {
  for (const auto& it : m.menu.list.items)
    if (it.label == label) return &it;
  return nullptr;
}

// Sets the cursor directly instead of pressing arrow keys, then scrolls the row into view. If the
// label is missing, the failure is recorded and the cursor stays, so a key sent next acts on the
// row selected before.
void Select(ChatModel& m, std::string_view label) {
  for (size_t i = 0; i < m.menu.list.items.size(); ++i)
    if (m.menu.list.items[i].label == label) {
      m.menu.list.cursor = static_cast<int>(i);
      m.menu.list.EnsureVisible();
      return;
    }
  ADD_FAILURE() << "no row " << label;
}

// True as soon as one folder is left, so a false result means that all of them are gone. An empty
// list is false too, which is why callers first check that there was something to clean up.
bool AnyExists(const std::vector<std::string>& dirs) {
  for (const auto& d : dirs)
    if (fs::exists(d)) return true;
  return false;
}

std::string LastNotice(const ChatModel& m) { return m.scroll.entries.empty() ? "" : m.scroll.entries.back().text; }

// A home whose plugins folder knows two marketplaces: "market", a git
// repository reached through file://, and "tools", a local folder; plus
// one whose folder is gone. The built-in marketplace's catalog is a fresh
// empty cache, so nothing reaches the network.
class PluginsMenuTest : public ::testing::Test {
 protected:
  // The set-up sits here rather than in a constructor because it uses ASSERT macros. The sources
  // are written first, then the store's files, and the chat is built last, over a finished home.
  void SetUp() override {
    // The three plugins cover different cases: "lint" has skills, a command and a description with
    // line breaks, a tab and a terminal title sequence; "ghost" is listed but has no folder;
    // "empty" has no contents and a category in place of a description.
    fs::path market = pelkaris::testing::WriteMarket(
        t_, "src/market", "market",
        Json::array({Json{{"name", "lint"},
                          {"source", "./plugins/lint"},
                          {"description", "Checks code\nfor style. And\t much more besides.\x1b]0;owned\x07"}},
                     Json{{"name", "ghost"}, {"source", "./plugins/ghost"}, {"description", "Gone missing"}},
                     Json{{"name", "empty"}, {"source", "./plugins/empty"}, {"category", "misc"}}}));
    pelkaris::testing::WritePlugin(t_, "src/market/plugins/lint", "lint", Json{{"description", "Lints"}});
    t_.Write("src/market/plugins/lint/skills/lint-rules/SKILL.md", "---\nname: lint-rules\ndescription: r\n---\n");
    t_.Write("src/market/plugins/lint/skills/lint-style/SKILL.md", "---\nname: lint-style\ndescription: s\n---\n");
    t_.Write("src/market/plugins/lint/commands/fix.md", "Fix lint\n");
    pelkaris::testing::WritePlugin(t_, "src/market/plugins/empty", "empty");
    // Commits what has been written so far, and the bare repository is made from that. A file
    // added to the source folder after this point would not be in it.
    pelkaris::testing::CommitAll(market);
    pelkaris::testing::MakeBare(market, t_.path() / "market.git");

    fs::path tools = pelkaris::testing::WriteMarket(
        t_, "tools", "tools", Json::array({Json{{"name", "fmt"}, {"source", "./fmt"}, {"category", "style"}}}));
    pelkaris::testing::WritePlugin(t_, "tools/fmt", "fmt");

    env_.paths = config::NewHomePaths((t_.path() / "home").string());
    const std::string root = env_.paths.PluginsDir;
    ASSERT_TRUE(base::WriteFileAtomic((fs::path(root) / "cache" / "pelkaris.json").string(), "[]", 0644, 0755));
    plugins::PluginManager store(root);
    ASSERT_TRUE(store.AddMarketplace(base::Context(), "file://" + (t_.path() / "market.git").string()));
    ASSERT_TRUE(store.AddMarketplace(base::Context(), tools.string()));
    // The saved list is edited directly so that it can name a folder that does not exist.
    auto user = plugins::LoadUserMarketplaces(root);
    user["gone"] = (t_.path() / "no-such-folder").string();
    ASSERT_TRUE(plugins::SaveUserMarketplaces(root, user));

    ChatLaunch launch;
    launch.env = &env_;
    f_ = std::make_unique<ChatFixture>(std::move(launch), 100, 40);
  }

  // Opens a new manager over the same folder on each call. It therefore sees what the menu has
  // written to disk, and a change made through it happens without the menu knowing.
  plugins::PluginManager Store() const { return plugins::PluginManager(env_.paths.PluginsDir); }
  ChatModel& m() { return f_->m(); }

  // Types a line into the input and presses Enter.
  tui::Cmd Submit(std::string_view line) {
    // The returned command has not run yet. It does so when the caller passes it to Deliver.
    f_->Type(line);
    return f_->Key(Named(tui::Key::kEnter));
  }

  // The catalog tab with every catalog loaded.
  void OpenLoaded() {
    // An ASSERT that fails in here ends this helper, not the test that called it.
    tui::Cmd load = Submit("/plugin");
    ASSERT_TRUE(PluginsMenuOpen(m()));
    f_->Send(Deliver<PluginListMsg>(std::move(load)));
    ASSERT_NE(Row(m(), "lint"), nullptr) << ::testing::PrintToString(Labels(m()));
  }

  // Enter on a catalog row; returns the fetch result, not yet delivered.
  PluginActionMsg Fetch(std::string_view label) {
    // The fetch has finished when this returns, but the chat does not know it yet. Tests use that
    // gap to check the waiting state or to close the menu first.
    Select(m(), label);
    tui::Cmd fetch = f_->Key(Named(tui::Key::kEnter));
    return Deliver<PluginActionMsg>(std::move(fetch));
  }

  // The order matters at the end: the chat is destroyed first, while the context it points to and
  // the folder still exist.
  pelkaris::testing::TempDir t_;
  commands::CommandContext env_;
  std::unique_ptr<ChatFixture> f_;
};

TEST_F(PluginsMenuTest, BarePluginLoadsEveryCatalogOnceAndShowsWhatFailed) {
  tui::Cmd load = Submit("/plugin");
  ASSERT_TRUE(PluginsMenuOpen(m()));
  EXPECT_EQ(Labels(m()), (std::vector<std::string>{"Loading the marketplace catalogs…"}));
  EXPECT_NE(m().menu.list.title.find("[Catalog]   Installed   Marketplaces"), std::string::npos) << m().menu.list.title;
  // A second visit while the first load runs starts no other.
  EXPECT_FALSE(OpenPluginsMenu(m(), kPluginsCatalogTab));

  f_->Send(Deliver<PluginListMsg>(std::move(load)));
  // Rows are grouped by marketplace, "market" before "tools", and sorted by name inside each
  // group. The catalog file itself lists lint, ghost, empty.
  EXPECT_EQ(Labels(m()), (std::vector<std::string>{"empty", "ghost", "lint", "fmt"}));
  ASSERT_EQ(m().plugins_menu.sources.size(), 1u) << m().menu.list.body;
  EXPECT_TRUE(m().menu.list.body.starts_with("Not loaded: gone: ")) << m().menu.list.body;
  // From two marketplaces, each row names its own; the description is cut
  // after its first sentence, the whole text is the detail.
  EXPECT_EQ(Row(m(), "lint")->description, "market · Checks code for style.");
  EXPECT_EQ(Row(m(), "lint")->detail, "market · Checks code for style. And much more besides.");
  EXPECT_EQ(Row(m(), "lint")->id, "fetch:lint@market");
  // With no description, the category takes its place.
  EXPECT_EQ(Row(m(), "empty")->description, "market · misc");
  EXPECT_EQ(Row(m(), "fmt")->description, "tools · style");
  for (const auto& it : m().menu.list.items)
    EXPECT_EQ((it.label + it.description + it.detail).find('\x1b'), std::string::npos) << it.label;
  // The words inside the title sequence must go along with its escape byte; removing the byte
  // alone would leave "owned" on the screen.
  EXPECT_EQ(m().View().find("owned"), std::string::npos);

  // Closed and opened again: the stored catalog, no second load.
  f_->Key(Named(tui::Key::kEscape));
  EXPECT_EQ(m().focus, FocusState::kInput);
  tui::Cmd again = OpenPluginsMenu(m(), kPluginsCatalogTab);
  EXPECT_FALSE(again);
  EXPECT_EQ(Labels(m()).size(), 4u);
}

TEST_F(PluginsMenuTest, FetchShowsTheDetailsThenInstallToggleAndRemoveWork) {
  OpenLoaded();
  PluginActionMsg fetched = Fetch("lint");
  EXPECT_EQ(m().menu.open->heading, "Fetching lint@market…");
  ASSERT_TRUE(fetched.plugin) << (fetched.err ? fetched.err->message() : "");
  // Copied now, because the message is cleared below and the paths are still needed to check the
  // clean-up.
  const std::vector<std::string> staged = fetched.plugin->TempDirs;
  ASSERT_FALSE(staged.empty());
  f_->Send(fetched);
  // Drops the test's own copy of the plugin, so from here on the menu's copy decides how long it
  // lives.
  fetched = {};
  EXPECT_EQ(Labels(m()), (std::vector<std::string>{"Install", "Cancel"}));
  // The two SKILL.md files and the one command file written in SetUp.
  EXPECT_NE(m().menu.list.body.find("Contains: 2 skills, 1 command"), std::string::npos) << m().menu.list.body;
  EXPECT_TRUE(m().menu.open->heading.empty());
  EXPECT_TRUE(AnyExists(staged));

  f_->Key(Named(tui::Key::kEnter));  // Install
  EXPECT_FALSE(m().plugins_menu.detail);
  // Installing removes the staged folders but must leave the installed copy, which is checked
  // under the plugins folder below.
  EXPECT_FALSE(AnyExists(staged));
  EXPECT_EQ(LastNotice(m()), "Installed plugin lint (2 skills, 1 command); new sessions pick it up.");
  EXPECT_TRUE(fs::exists(fs::path(env_.paths.PluginsDir) / "plugins" / "lint"));
  ASSERT_TRUE(PluginsMenuOpen(m()));
  EXPECT_EQ(Row(m(), "lint")->description, "✓ installed · market · Checks code for style.");

  // A second plugin, installed behind the menu's back.
  PluginActionMsg other = Deliver<PluginActionMsg>(PluginFetchCommand(Store(), "empty@market"));
  ASSERT_TRUE(other.plugin);
  ASSERT_TRUE(Store().Install(*other.plugin));
  other = {};

  f_->Key(Named(tui::Key::kTab));
  EXPECT_EQ(m().plugins_menu.tab, kPluginsInstalledTab);
  ASSERT_EQ(Labels(m()), (std::vector<std::string>{"empty", "lint"}));
  EXPECT_TRUE(Row(m(), "lint")->description.starts_with("on · 2 skills, 1 command · ")) << Row(m(), "lint")->description;

  Select(m(), "lint");
  f_->Key(Named(tui::Key::kEnter));
  EXPECT_EQ(LastNotice(m()), "Plugin lint is now off; new sessions pick up the change.");
  // Two plugins are installed and one was switched off, which leaves "empty".
  ASSERT_EQ(Store().Enabled().size(), 1u);
  EXPECT_EQ(Store().Enabled()[0].Name(), "empty");
  ASSERT_TRUE(PluginsMenuOpen(m()));
  EXPECT_TRUE(Row(m(), "lint")->description.starts_with("off · "));
  // The toggle rebuilds the list. If the cursor fell back to the first row, the next Enter would
  // switch "empty" instead of turning "lint" on again.
  EXPECT_EQ(m().menu.list.Selected().first.label, "lint");  // the row stays selected
  f_->Key(Named(tui::Key::kEnter));
  EXPECT_EQ(Store().Enabled().size(), 2u);
  EXPECT_TRUE(Row(m(), "lint")->description.starts_with("on · "));

  f_->Key(Named(tui::Key::kDelete));
  EXPECT_EQ(LastNotice(m()), "Removed plugin lint and its files.");
  EXPECT_FALSE(fs::exists(fs::path(env_.paths.PluginsDir) / "plugins" / "lint"));
  EXPECT_EQ(Labels(m()), (std::vector<std::string>{"empty"}));

  // A row gone stale: the store's error is the notice and the menu stays.
  ASSERT_TRUE(Store().Remove("empty"));
  Select(m(), "empty");
  f_->Key(Named(tui::Key::kEnter));
  EXPECT_NE(LastNotice(m()).find("empty"), std::string::npos) << LastNotice(m());
  EXPECT_TRUE(PluginsMenuOpen(m()));
  // The failed toggle also made the menu read the disk again: the stale row is gone and a
  // placeholder stands in the empty list.
  EXPECT_EQ(Labels(m()), (std::vector<std::string>{"No plugins installed"}));
}

// Every way out of a shown plugin runs its clean-up, and none installs it.
TEST_F(PluginsMenuTest, EveryWayOutOfAFetchedPluginCleansItUp) {
  // One way of leaving the details, as keys or messages, and whether the menu is still open
  // afterwards.
  struct Case {
    std::string name;
    std::function<void()> leave;
    bool menu_open_after;
  };
  // Filled by the last case through its reference and checked after the loop, so it is declared
  // outside the cases.
  std::vector<std::string> replacement_staged;
  const Case cases[] = {
      {"cancel row", [this] {
         // "Install" is selected at first; one step down is "Cancel".
         f_->Key(Named(tui::Key::kDown));
         f_->Key(Named(tui::Key::kEnter));
       }, true},
      {"esc", [this] { f_->Key(Named(tui::Key::kEscape)); }, true},
      {"tab away", [this] { f_->Key(Named(tui::Key::kTab)); }, true},
      {"esc twice, closing the menu", [this] {
         f_->Key(Named(tui::Key::kEscape));
         f_->Key(Named(tui::Key::kEscape));
       }, false},
      {"replaced by the next fetch", [this, &replacement_staged] {
         // Sending a second result while the first is shown swaps the details, which must clean up
         // "lint". The Escape at the end then leaves "empty", so its folders have to go as well.
         PluginActionMsg next = Deliver<PluginActionMsg>(PluginFetchCommand(Store(), "empty@market"));
         ASSERT_TRUE(next.plugin);
         replacement_staged = next.plugin->TempDirs;
         f_->Send(next);
         next = {};
         ASSERT_TRUE(m().plugins_menu.detail);
         EXPECT_EQ(m().plugins_menu.detail->Plugin.Name(), "empty");
         f_->Key(Named(tui::Key::kEscape));
       }, true},
  };
  OpenLoaded();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on the catalog tab again, because the one before may have changed tabs or
    // closed the menu. The catalogs were loaded once above.
    OpenPluginsMenu(m(), kPluginsCatalogTab);
    PluginActionMsg fetched = Fetch("lint");
    ASSERT_TRUE(fetched.plugin);
    const std::vector<std::string> staged = fetched.plugin->TempDirs;
    f_->Send(fetched);
    fetched = {};
    ASSERT_TRUE(m().plugins_menu.detail);
    // The folders must exist before leaving, or finding them gone afterwards would prove nothing.
    ASSERT_TRUE(AnyExists(staged));
    c.leave();
    EXPECT_FALSE(AnyExists(staged));
    EXPECT_FALSE(m().plugins_menu.detail);
    EXPECT_EQ(PluginsMenuOpen(m()), c.menu_open_after);
    EXPECT_FALSE(fs::exists(fs::path(env_.paths.PluginsDir) / "plugins" / "lint"));
  }
  // Makes sure the last case stored its paths: AnyExists is false for an empty list.
  ASSERT_FALSE(replacement_staged.empty());
  EXPECT_FALSE(AnyExists(replacement_staged));
}

TEST_F(PluginsMenuTest, AResultWithNoPluginsMenuOpenIsCleanedUpAtOnce) {
  OpenLoaded();
  PluginActionMsg fetched = Fetch("lint");
  ASSERT_TRUE(fetched.plugin);
  const std::vector<std::string> staged = fetched.plugin->TempDirs;
  f_->Key(Named(tui::Key::kEscape));  // the menu closes while the fetch runs
  ASSERT_EQ(m().focus, FocusState::kInput);
  // The result arrives when there is no menu to show it. It must neither open one nor be kept as
  // details, and its folders must be gone right away.
  f_->Send(fetched);
  fetched = {};
  EXPECT_FALSE(AnyExists(staged));
  EXPECT_FALSE(m().plugins_menu.detail);
  EXPECT_EQ(m().focus, FocusState::kInput);
}

TEST_F(PluginsMenuTest, AFailedFetchLeavesTheCatalogWithTheReasonOnTheStatusLine) {
  OpenLoaded();
  // "ghost" is in the catalog, but SetUp wrote no folder for it, so the fetch ends in an error.
  PluginActionMsg failed = Fetch("ghost");
  ASSERT_TRUE(failed.err);
  f_->Send(failed);
  EXPECT_TRUE(m().menu.open->heading.starts_with("Fetch failed: ")) << m().menu.open->heading;
  // The heading is part of the title, so the reason replaces the "Fetching" text where the user
  // was looking. The four catalog rows stay for another choice.
  EXPECT_NE(m().menu.list.title.find(m().menu.open->heading), std::string::npos);
  EXPECT_EQ(Labels(m()).size(), 4u);
  EXPECT_FALSE(m().plugins_menu.detail);
}

TEST_F(PluginsMenuTest, TabsMoveBothWaysAndArrowsLeaveTypedFilterText) {
  OpenLoaded();
  struct Step {
    tui::KeyMsg key;
    int tab;
  };
  tui::KeyMsg shift_tab = Named(tui::Key::kTab);
  shift_tab.shift = true;
  // The steps are a chain, each starting on the tab where the last one ended, so their order
  // matters. Shift+tab from the catalog, the first tab, wraps to the marketplaces, the last, and
  // tab wraps back.
  const Step steps[] = {
      {shift_tab, kPluginsMarketplacesTab},            {Named(tui::Key::kTab), kPluginsCatalogTab},
      {Named(tui::Key::kRight), kPluginsInstalledTab}, {Named(tui::Key::kLeft), kPluginsCatalogTab},
      {Named(tui::Key::kLeft), kPluginsMarketplacesTab},
  };
  for (const auto& s : steps) {
    f_->Key(s.key);
    EXPECT_EQ(m().plugins_menu.tab, s.tab) << s.key.Name();
    EXPECT_TRUE(PluginsMenuOpen(m()));
  }
  f_->Type("ma");
  // With text in the input, the arrow no longer changes tabs. If it still did, Left would move
  // from the marketplaces to the installed tab.
  f_->Key(Named(tui::Key::kLeft));
  EXPECT_EQ(m().plugins_menu.tab, kPluginsMarketplacesTab);
  EXPECT_EQ(m().input.Value(), "ma");
}

TEST_F(PluginsMenuTest, MarketplacesTabRemovesOnlyAddedOnesAndTheCatalogIsReadAgain) {
  OpenLoaded();
  f_->Key(Named(tui::Key::kDelete));  // on the catalog: consumed, nothing removed
  EXPECT_TRUE(PluginsMenuOpen(m()));
  // Four: "market", "tools" and "gone" from the user's list, plus the built-in "pelkaris".
  EXPECT_EQ(Store().Marketplaces().size(), 4u);

  OpenPluginsMenu(m(), kPluginsMarketplacesTab);
  ASSERT_EQ(Labels(m()), (std::vector<std::string>{"Add a marketplace", "gone", "market", "pelkaris", "tools"}));
  EXPECT_TRUE(Row(m(), "market")->description.starts_with("added file://")) << Row(m(), "market")->description;
  EXPECT_TRUE(Row(m(), "pelkaris")->description.starts_with("built in ")) << Row(m(), "pelkaris")->description;
  Select(m(), "pelkaris");
  f_->Key(Named(tui::Key::kDelete));
  // Delete on the built-in marketplace changes nothing, so the count is still four.
  EXPECT_EQ(Store().Marketplaces().size(), 4u);
  Select(m(), "market");
  f_->Key(Named(tui::Key::kDelete));
  EXPECT_EQ(LastNotice(m()), "Removed marketplace market.");
  EXPECT_FALSE(Row(m(), "market"));
  // Removing a marketplace empties the stored catalog, which makes the next visit to the catalog
  // tab load again.
  EXPECT_TRUE(m().plugins_menu.entries.empty());

  tui::Cmd load = OpenPluginsMenu(m(), kPluginsCatalogTab);
  ASSERT_TRUE(load);
  f_->Send(Deliver<PluginListMsg>(std::move(load)));
  // "fmt" is all that is left: "market" was removed, "gone" still cannot be read and the built-in
  // catalog is empty.
  EXPECT_EQ(Labels(m()), (std::vector<std::string>{"fmt"}));
  // One marketplace left: its rows no longer name it.
  EXPECT_EQ(Row(m(), "fmt")->description, "style");

  // The first row fills the input with the command that adds one.
  OpenPluginsMenu(m(), kPluginsMarketplacesTab);
  Select(m(), "Add a marketplace");
  f_->Key(Named(tui::Key::kEnter));
  EXPECT_EQ(m().focus, FocusState::kInput);
  // The blank at the end lets the user type the source straight on.
  EXPECT_EQ(m().input.Value(), "/plugin marketplace add ");
}

TEST_F(PluginsMenuTest, AMarketplaceAddedSinceTheLoadIsReadOnTheNextVisit) {
  OpenLoaded();
  // The menu is closed first, so that the Enter in Submit sends the typed line instead of acting
  // on a menu row.
  f_->Key(Named(tui::Key::kEscape));
  fs::path extra = pelkaris::testing::WriteMarket(
      t_, "extra", "extra", Json::array({Json{{"name", "spell"}, {"source", "./spell"}, {"description", "Spells"}}}));
  pelkaris::testing::WritePlugin(t_, "extra/spell", "spell");
  NoticeMsg added = Deliver<NoticeMsg>(Submit("/plugin marketplace add " + extra.string()));
  ASSERT_NE(added.text.find("Added marketplace extra"), std::string::npos) << added.text;
  f_->Send(added);

  tui::Cmd load = OpenPluginsMenu(m(), kPluginsCatalogTab);
  // The same visit without a new marketplace gives an empty command, as the first test shows. Here
  // the stored catalog lacks "extra", so a load must start.
  ASSERT_TRUE(load);
  f_->Send(Deliver<PluginListMsg>(std::move(load)));
  // "spell" comes first because its marketplace "extra" sorts before "market".
  EXPECT_EQ(Labels(m()), (std::vector<std::string>{"spell", "empty", "ghost", "lint", "fmt"}));
}

TEST_F(PluginsMenuTest, PluginInstallCommandOpensTheMenuOnThatPlugin) {
  OpenLoaded();
  f_->Key(Named(tui::Key::kEscape));
  tui::Cmd fetch = Submit("/plugin install lint@market");
  ASSERT_TRUE(PluginsMenuOpen(m()));
  EXPECT_EQ(m().menu.open->heading, "Fetching lint@market…");
  // A catalog arriving meanwhile keeps the status line.
  f_->Send(PluginListMsg{m().plugins_menu.entries, m().plugins_menu.sources});
  EXPECT_EQ(m().menu.open->heading, "Fetching lint@market…");
  EXPECT_EQ(Labels(m()).size(), 4u);
  PluginActionMsg fetched = Deliver<PluginActionMsg>(std::move(fetch));
  ASSERT_TRUE(fetched.plugin);
  f_->Send(fetched);
  EXPECT_EQ(Labels(m()), (std::vector<std::string>{"Install", "Cancel"}));
  // Once delivered, the result turns the catalog into the details of the plugin named in the
  // command, with the same two choices as a fetch from a row.
  EXPECT_TRUE(m().menu.list.body.starts_with("lint")) << m().menu.list.body;
}

// Some stops do not end a sentence: the text goes on after "e.g." and after the initial "J.", and
// the dot in 3.12 has no blank behind it. "!" ends a sentence just as "." does. When no cut fits,
// the whole text comes back.
TEST(PluginsMenuText, FirstSentence) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Checks code for style. And more.", "Checks code for style."},
      {"Short. Then the rest of it.", "Short. Then the rest of it."},  // too near the start
      {"Formats files, e.g. Markdown. Also YAML.", "Formats files, e.g. Markdown."},
      {"Works with Python 3.12 only! Really.", "Works with Python 3.12 only!"},
      {"Written by J. Smith for teams. Free.", "Written by J. Smith for teams."},
      {"No sentence end at all", "No sentence end at all"},
      {"Ends with a stop.", "Ends with a stop."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstSentence(c.in), c.out) << c.in;
}

TEST(PluginsMenuText, NoHomeMeansTheWordGoesToTheDispatcher) {
  // Built without a launch, this chat has no home and so no plugins folder. ChatPluginStore then
  // yields no store, and "/plugin" must not open the menu.
  ChatFixture f;
  EXPECT_FALSE(ChatPluginStore(f.m()));
  f.Type("/plugin");
  f.Key(Named(tui::Key::kEnter));
  EXPECT_FALSE(PluginsMenuOpen(f.m()));
}

}  // namespace
}  // namespace pelkaris::chat
