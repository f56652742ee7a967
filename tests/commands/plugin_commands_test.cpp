/*
 * Drives the /plugin command against a local git marketplace and a plugin store on disk. The
 * command itself does only the quick part: adding a marketplace comes back as a job that the test
 * has to run, and installing comes back as a request for the plugins menu. The tests therefore
 * play the chat's role, running the job or doing the fetch and install, and then look at the store
 * again. The catalogue and fetch helpers behind the menu are tested on the same marketplace,
 * including how long the staged folders of a fetched plugin live.
 */
#include "commands/plugin_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "extensions/plugins/command.h"
#include "extensions/plugins/plugin_fixture.h"
#include "commands/follow_up_views.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

namespace fs = std::filesystem;
namespace plugins = extensions::plugins;
using base::Json;
using testing::TempDir;

std::vector<std::string> Words(const std::string& line) { return base::Fields(line); }

// A git marketplace with two plugins, served as a bare repository, and a
// plugin store that never reaches the network.
class PluginCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither prefix leads to anything usable: the folder is never created, and the raw address is
    // a port on the local machine. The tests reach their marketplace through source_ instead.
    ep_.ClonePrefix = "file://" + (t_.path() / "nowhere").string() + "/";
    ep_.RawPrefix = "http://127.0.0.1:1/";
    fs::path market = testing::WriteMarket(
        t_, "src/market", "market",
        Json::array({Json{{"name", "lint"}, {"source", "./plugins/lint"}, {"description", "Checks code"}},
                     Json{{"name", "empty"}, {"source", "./plugins/empty"}, {"description", "Nothing inside"}}}));
    testing::WritePlugin(t_, "src/market/plugins/lint", "lint");
    // Two skills and one command give lint the "2 skills, 1 command" that the listing is checked
    // for; the plugin named empty gets neither.
    t_.Write("src/market/plugins/lint/skills/lint-rules/SKILL.md", "---\nname: lint-rules\ndescription: r\n---\n");
    t_.Write("src/market/plugins/lint/skills/lint-style/SKILL.md", "---\nname: lint-style\ndescription: s\n---\n");
    t_.Write("src/market/plugins/lint/commands/fix.md", "Fix lint\n");
    testing::WritePlugin(t_, "src/market/plugins/empty", "empty");
    // A bare repository carries only committed content, so the commit has to follow the last file
    // written and come before MakeBare.
    testing::CommitAll(market);
    testing::MakeBare(market, t_.path() / "market.git");
    source_ = "file://" + (t_.path() / "market.git").string();
  }

  // Builds a new manager for each call over the same store folder, so one step sees the work of
  // another through what was saved there and not through a shared object.
  plugins::PluginManager Manager() const { return plugins::PluginManager((t_.path() / "store").string(), ep_); }

  // Takes the line as typed and drops its first word, so "/plugin disable lint" reaches the
  // command as {"disable", "lint"}. The line must hold at least one word, since erasing from an
  // empty list is undefined.
  CommandResult Run(const std::string& line) {
    auto w = Words(line);
    w.erase(w.begin());
    return PluginSlashCommand(&ctx_, w, Manager());
  }

  // What the chat's plugins menu does with an install request.
  void Install(const std::string& ref) {
    // The ASSERT macros return without a value, which is why this helper is void.
    auto f = Manager().Fetch(base::Context(), ref, "");
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(Manager().Install(*f));
  }

  TempDir t_;
  plugins::MarketplaceEndpoints ep_;
  std::string source_;
  CommandContext ctx_;
};

TEST_F(PluginCommandTest, MarketplaceInstallToggleAndRemove) {
  CommandResult empty = Run("/plugin list extra words");
  EXPECT_TRUE(empty.ok);
  EXPECT_NE(empty.text.find("No plugins installed"), std::string::npos) << empty.text;

  // Parsing the line succeeds at once, but the marketplace is added only when the returned job
  // runs. Before that, the manager still knows just the built-in ones.
  CommandResult add = Run("/plugin marketplace add " + source_);
  ASSERT_TRUE(add.ok) << add.text;
  ASSERT_EQ(JobsOf(add).size(), 1u);
  EXPECT_TRUE(Manager().Marketplaces().size() == ep_.Builtin.size());  // nothing yet: the job adds it
  // The job runs right here on the test's thread, so its effect can be checked on the next lines.
  auto [ok, text] = OutcomeOf(JobsOf(add)[0].run(base::Context()));
  ASSERT_TRUE(ok) << text;
  EXPECT_NE(text.find("market"), std::string::npos) << text;
  EXPECT_TRUE(Manager().LookupMarketplaceSource("market").has_value());

  CommandResult install = Run("/plugin install lint@market");
  EXPECT_TRUE(install.ok);
  EXPECT_EQ(PluginMenuOf(install), "lint@market");
  EXPECT_EQ(install.text, "");
  EXPECT_FALSE(fs::exists(t_.path() / "store" / "lint"));  // the menu installs, not the command
  Install("lint@market");
  Install("empty@market");

  // empty is listed first although lint was installed before it, and the text has no line break at
  // the end.
  EXPECT_EQ(Run("/plugin").text, "empty  on  " + plugins::FormatPluginComponentCounts({}) +
                                     "\nlint  on  2 skills, 1 command");

  CommandResult off = Run("/plugin disable lint");
  ASSERT_TRUE(off.ok) << off.text;
  EXPECT_NE(off.text.find("lint"), std::string::npos);
  EXPECT_NE(off.text.find("disabled"), std::string::npos) << off.text;
  // A disabled plugin stays in the list with its counts; only its state word changes from on to
  // off.
  EXPECT_NE(Run("/plugin list").text.find("lint  off  2 skills"), std::string::npos);
  ASSERT_TRUE(Run("/plugin enable lint").ok);
  EXPECT_NE(Run("/plugin list").text.find("lint  on  2 skills"), std::string::npos);

  CommandResult rm = Run("/plugin uninstall lint");
  ASSERT_TRUE(rm.ok) << rm.text;
  EXPECT_NE(rm.text.find("lint"), std::string::npos);
  EXPECT_EQ(Run("/plugin list").text.find("lint"), std::string::npos);
  EXPECT_FALSE(Run("/plugin rm lint").ok);  // already gone: the manager's error

  // "market" and "rm" are accepted here as short forms of the marketplace and remove words.
  CommandResult mrm = Run("/plugin market rm market");
  ASSERT_TRUE(mrm.ok) << mrm.text;
  EXPECT_TRUE(mrm.text.ends_with("."));
  EXPECT_FALSE(Manager().LookupMarketplaceSource("market").has_value());
}

TEST_F(PluginCommandTest, MenuWorkLoadsCataloguesAndFetchesWithOneCleanUp) {
  // at(0) throws if the command gave no job, so the test fails there instead of reading past an
  // empty list.
  auto [added, why] = OutcomeOf(JobsOf(Run("/plugin marketplace add " + source_)).at(0).run(base::Context()));
  ASSERT_TRUE(added) << why;

  PluginCatalogs cats = LoadPluginCatalogs(Manager(), base::Context());
  std::vector<std::string> ids;
  // The marketplace file names lint before empty, yet the entries are expected with empty first.
  for (const auto& e : cats.entries) ids.push_back(e.ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"empty@market", "lint@market"}));  // the catalogue's order
  // The built-in marketplace comes with the program: nothing to reach.
  EXPECT_TRUE(cats.failures.empty()) << cats.failures.front();

  PluginFetch f = FetchPluginForInstall(Manager(), base::Context(), "lint@market");
  ASSERT_FALSE(f.err) << f.err->message();
  ASSERT_TRUE(f.plugin && f.contents);
  EXPECT_EQ(f.contents->Skills.size(), 2u);
  // Copied, because the folder names are still needed after the plugin that owns the list is gone.
  const std::vector<std::string> staged = f.plugin->TempDirs;
  ASSERT_FALSE(staged.empty());
  for (const auto& d : staged) EXPECT_TRUE(fs::exists(d)) << d;
  // Installing does not clean up the staged folders; they stay until the last holder of the
  // fetched plugin lets go.
  ASSERT_TRUE(Manager().Install(*f.plugin));
  auto held = f.plugin;  // a second holder (the menu's message and its detail view)
  f.plugin.reset();
  for (const auto& d : staged) EXPECT_TRUE(fs::exists(d)) << d;
  // This drops the last reference, and with it the staged folders must disappear.
  held.reset();
  for (const auto& d : staged) EXPECT_FALSE(fs::exists(d)) << d;
  EXPECT_NE(Run("/plugin list").text.find("lint  on  2 skills"), std::string::npos);

  // A failed fetch reports through err and leaves plugin null, so a caller can tell the two
  // outcomes apart.
  PluginFetch ghost = FetchPluginForInstall(Manager(), base::Context(), "ghost@market");
  EXPECT_TRUE(ghost.err.has_value());
  EXPECT_FALSE(ghost.plugin);
}

TEST_F(PluginCommandTest, WordsAndCountsAreExact) {
  struct Case {
    std::string line;
    bool ok;
    std::string in_text;
  };
  // Two kinds of failure are mixed here. A wrong word, wrong capitals or a wrong number of
  // arguments gives the usage text, while a well-formed line about an unknown plugin or
  // marketplace gets an error that names it.
  const Case cases[] = {
      {"/plugin Enable x", false, "Usage"},
      {"/plugin add", false, "Usage"},
      {"/plugin install a b", false, "Usage"},
      {"/plugin disable", false, "Usage"},
      {"/plugin disable ghost", false, "ghost"},
      {"/plugin remove ghost", false, "ghost"},
      {"/plugin marketplace add", false, "Usage"},
      {"/plugin marketplace list x", false, "Usage"},
      {"/plugin marketplace remove ghost", false, "ghost"},
      {"/plugin LIST", false, "Usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CommandResult r = Run(c.line);
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.ok, c.ok) << r.text;
    EXPECT_NE(r.text.find(c.in_text), std::string::npos) << r.text;
    // A refused line must not also leave a menu request or a job behind, or the chat would act on
    // it.
    EXPECT_TRUE(PluginMenuOf(r).empty());
    EXPECT_TRUE(JobsOf(r).empty());
  }
}

TEST_F(PluginCommandTest, AMarketplaceThatCannotBeUsedFailsInItsJob) {
  // The command does not check the address itself: it still returns one job, and the missing
  // repository shows up as that job's failed outcome with a text to display.
  CommandResult add = Run("/plugin market add file://" + (t_.path() / "missing.git").string());
  ASSERT_EQ(JobsOf(add).size(), 1u);
  auto [ok, text] = OutcomeOf(JobsOf(add)[0].run(base::Context()));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace pelkaris::commands
