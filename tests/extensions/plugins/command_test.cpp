// `pelkaris plugin` as a user runs it, on a fixture marketplace: add it,
// search, install with the confirmation rules, list, switch off, remove.
#include "extensions/plugins/command.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "plugin_fixture.h"

using namespace pelkaris;
using namespace pelkaris::extensions::plugins;
using base::Json;
using pelkaris::testing::TempDir;
using pelkaris::testing::WriteMarket;
using pelkaris::testing::WritePlugin;
namespace fs = std::filesystem;

namespace {

// The code starts at -1, a value none of the tests expects from the command.
struct Output {
  int code = -1;
  std::string out, err;
};

// gtest builds a new fixture object for each test, so the temporary folder, the marketplace and
// the plugin store start afresh. Within one test the store stays on disk from one Run to the next,
// which is how an install is seen by a later list or remove.
class PluginCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shorthand sources and the built-in catalogue are sent to a folder that is not created and to
    // port 1 of this machine, so looking them up fails without reaching the network.
    ep_.ClonePrefix = "file://" + (t_.path() / "nowhere").string() + "/";
    ep_.RawPrefix = "http://127.0.0.1:1/";
    ep_.Builtin = {{"pelkaris", "pelkaris-ai/plugins"}};
    // "format" stands before "lint" in the catalogue although its description merely mentions
    // lint. A search that kept catalogue order would therefore print them the wrong way round. The
    // 120 letters for "docs" are there to be cut.
    market_ = WriteMarket(
        t_, "fixtures/market", "market",
        Json::array({Json{{"name", "format"}, {"source", "./plugins/format"},
                          {"description", "Runs the lint formatter on save"}, {"category", "style"}},
                     Json{{"name", "lint"}, {"source", "./plugins/lint"}, {"description", "Checks code"}},
                     Json{{"name", "docs"}, {"source", "./plugins/docs"},
                          {"description", std::string(120, 'd')}}}));
    WritePlugin(t_, "fixtures/market/plugins/lint", "lint", Json{{"version", "1.2"}, {"author", {{"name", "Ann"}}},
                                                                {"description", "Checks code"}});
    t_.Write("fixtures/market/plugins/lint/skills/lint-rules/SKILL.md", "---\nname: lint-rules\ndescription: r\n---\n");
    t_.Write("fixtures/market/plugins/lint/commands/fix.md", "Fix lint\n");
    // The server entry is what makes installing this plugin need a confirmation. Together with the
    // skill and the command above it gives the counts that the list output shows.
    t_.Write("fixtures/market/plugins/lint/.mcp.json",
             R"({"linter":{"type":"stdio","command":"${PELKARIS_PLUGIN_ROOT}/bin/lint-server"}})");
    // Neither the .git folder nor the link below may end up in the store. The link points at the
    // temporary folder itself, so following it would copy the marketplace and the store along with
    // the plugin.
    t_.Write("fixtures/market/plugins/lint/.git/HEAD", "ref: refs/heads/main\n");
    fs::create_symlink(t_.path(), market_ / "plugins/lint/home");
    WritePlugin(t_, "fixtures/market/plugins/format", "format");
    WritePlugin(t_, "fixtures/market/plugins/docs", "docs");
  }

  // Runs one command with real files as its input and outputs. The manager is built anew for each
  // run, so what one command leaves for the next must have gone through the disk. By default the
  // run counts as non-interactive, like a script.
  Output Run(std::vector<std::string> args, const std::string& input = "", std::optional<bool> interactive = false) {
    fs::path in = t_.Write("stdin.txt", input), out = t_.path() / "out.txt", err = t_.path() / "err.txt";
    int in_fd = ::open(in.c_str(), O_RDONLY);
    // O_TRUNC drops the text of the previous run; without it a shorter output would leave old text
    // behind it.
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    PluginCommandEnv env;
    env.Manager.emplace((t_.path() / "home/plugins").string(), ep_);
    env.InFd = in_fd;
    env.Interactive = interactive;
    Output o;
    o.code = PluginCommand(args, out_fd, err_fd, env);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    o.out = t_.Read("out.txt");
    o.err = t_.Read("err.txt");
    return o;
  }

  // The store keeps its plugins in a "plugins" folder of its own, so lint is installed at
  // home/plugins/plugins/lint.
  fs::path Store() const { return t_.path() / "home/plugins"; }

  TempDir t_;
  MarketplaceEndpoints ep_;
  fs::path market_;
};

}  // namespace

TEST_F(PluginCli, UsageAndUnknownWords) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h"}}) {
    auto o = Run(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("usage: pelkaris plugin"), std::string::npos);
  }
  auto bad = Run({"frobnicate"});
  // An unknown word exits with 2, while wrong operands of a known word exit with 1 in the tests
  // below. Asking for help, or giving no words, counts as success and prints to the normal output.
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("frobnicate"), std::string::npos);
}

TEST_F(PluginCli, MarketSearchInstallListDisableRemove) {
  auto add = Run({"market", "add", market_.string()});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_NE(add.out.find("Added marketplace market"), std::string::npos);
  EXPECT_NE(add.out.find("NAME@market"), std::string::npos);

  auto markets = Run({"market"});
  // Compared as a whole: added marketplaces come before the built-in one, with two spaces between
  // the columns.
  EXPECT_EQ(markets.out, "market  added  " + market_.string() + "\npelkaris  built-in  pelkaris-ai/plugins\n");

  // Offline, the built-in marketplace fails with one line and search goes on.
  auto search = Run({"search", "lint"});
  ASSERT_EQ(search.code, 0) << search.err;
  EXPECT_EQ(base::SplitLines(search.err).size(), 1u) << search.err;
  EXPECT_TRUE(search.err.starts_with("pelkaris: ")) << search.err;
  // The name match first, then the plugin whose description mentions it.
  EXPECT_EQ(search.out, "lint@market  Checks code\nformat@market  Runs the lint formatter on save\n");
  auto docs = Run({"find", "docs"});
  // The 120 letters are cut to 90 characters, of which the ellipsis is one, so 89 remain.
  EXPECT_EQ(docs.out, "docs@market  " + std::string(89, 'd') + "…\n");
  EXPECT_EQ(Run({"search", "nothing-like-this"}).out, "No plugins found.\n");

  // lint has an MCP server: a script without -y cannot install it.
  auto refused = Run({"install", "lint@market"});
  // The refusal still prints what the plugin is and which server it would run, so that a script's
  // log shows what --yes would agree to.
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("lint 1.2 by Ann"), std::string::npos);
  EXPECT_NE(refused.out.find("MCP server: linter: ${PELKARIS_PLUGIN_ROOT}/bin/lint-server"), std::string::npos);
  EXPECT_NE(refused.err.find("--yes"), std::string::npos);
  EXPECT_FALSE(fs::exists(Store() / "plugins/lint"));

  auto yes = Run({"install", "lint@market", "-y"});
  ASSERT_EQ(yes.code, 0) << yes.err;
  EXPECT_NE(yes.out.find("Installed lint."), std::string::npos);
  EXPECT_NE(yes.out.find("Skills: lint-rules"), std::string::npos);
  EXPECT_NE(yes.out.find("Commands: /fix"), std::string::npos);
  EXPECT_FALSE(fs::exists(Store() / "plugins/lint/.git"));
  // symlink_status looks at the link itself. A plain exists on the path would follow it and would
  // also answer false for a link that was copied but leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Store() / "plugins/lint/home")));

  EXPECT_EQ(Run({"list"}).out, "lint  on  1 skill, 1 MCP server, 1 command\n");
  auto off = Run({"disable", "lint"});
  EXPECT_EQ(off.out, "lint  off\n");
  // A plugin that is switched off stays installed and keeps its counts; the state column alone
  // changes.
  EXPECT_EQ(Run({"ls"}).out, "lint  off  1 skill, 1 MCP server, 1 command\n");
  EXPECT_EQ(Run({"enable", "lint", "extra"}).code, 1);
  auto rm = Run({"remove", "lint"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(Run({"list"}).out, "No plugins installed.\n");
  // The plugin went with the first removal, so removing it again is an error and not a silent
  // success.
  EXPECT_EQ(Run({"rm", "lint"}).code, 1);
  EXPECT_EQ(Run({"market", "rm"}).code, 1);
  EXPECT_EQ(Run({"market", "rm", "market"}).code, 0);
}

TEST_F(PluginCli, ConfirmationAnswersOnATerminal) {
  struct Case {
    std::string answer;
    bool installed;
  } cases[] = {{"YES \n", true}, {"y\n", true}, {"no\n", false}, {"\n", false}, {"", false}};
  std::string src = (market_ / "plugins/lint").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto o = Run({"install", src}, c.answer, true);
    // Saying no is a valid outcome and exits with 0, unlike the script that could not be asked at
    // all and got 1.
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("Install lint? [y/N] "), std::string::npos);
    EXPECT_EQ(fs::exists(Store() / "plugins/lint"), c.installed);
    if (c.installed) {
      // Without the removal the "y" case would meet the lint installed by the "YES" case, and the
      // later refusals would find a folder they did not create.
      ASSERT_EQ(Run({"remove", "lint"}).code, 0);
    }
  }
  // Without hooks or servers nothing is asked.
  auto plain = Run({"install", (market_ / "plugins/format").string()});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_TRUE(fs::exists(Store() / "plugins/format"));
}

TEST_F(PluginCli, InstallArgumentsAndCandidates) {
  EXPECT_EQ(Run({"install"}).code, 1);
  auto two = Run({"install", "a", "b"});
  EXPECT_EQ(two.code, 1);
  auto opt = Run({"install", "--force", "x"});
  EXPECT_EQ(opt.code, 1);
  EXPECT_NE(opt.err.find("--force"), std::string::npos);
  EXPECT_EQ(Run({"install", "x", "--plugin"}).code, 1);  // the pick without its value

  // A marketplace folder is not a plugin: without a pick the command lists what it offers,
  // installs nothing and still succeeds.
  auto cands = Run({"install", market_.string()});
  EXPECT_EQ(cands.code, 0) << cands.err;
  EXPECT_NE(cands.out.find("  lint  Checks code\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(Store() / "plugins/lint"));

  auto picked = Run({"install", market_.string(), "--plugin", "format"});
  EXPECT_EQ(picked.code, 0) << picked.err;
  EXPECT_TRUE(fs::exists(Store() / "plugins/format"));

  auto traversal = Run({"install", "../x@market", "-y"});
  EXPECT_EQ(traversal.code, 1);
  EXPECT_EQ(Run({"remove", "../x"}).code, 1);
}

TEST(PluginCliText, TruncateAndCounts) {
  EXPECT_EQ(TruncateText("  a \n\t b  ", 90), "a b");
  // The limit counts characters and not bytes. Five "é" are ten bytes in UTF-8 but five
  // characters; a limit of 4 keeps three and spends the fourth on the ellipsis. Text of exactly
  // the limit stays whole.
  EXPECT_EQ(TruncateText("ééééé", 4), "ééé…");
  EXPECT_EQ(TruncateText("abcd", 4), "abcd");
  PluginContents c;
  EXPECT_EQ(FormatPluginComponentCounts(c), "no components");
  c.Skills = {"a", "b"};
  c.Agents = {"x"};
  c.Hooks = {"h"};
  c.Commands = {"c1", "c2"};
  // Kinds without entries are left out, so no MCP servers are mentioned, and the plural depends on
  // the count.
  EXPECT_EQ(FormatPluginComponentCounts(c), "2 skills, 1 agent, 1 hook, 2 commands");
}

TEST(PluginCliHome, DefaultStoreIsThePluginsFolderOfTheHome) {
  TempDir t;
  fs::path src = WritePlugin(t, "src/plain", "plain");
  // The calls below pass no environment, so the store is derived from this variable. It must stay
  // set until both have returned.
  pelkaris::testing::ScopedEnv home("PELKARIS_HOME", (t.path() / "home").c_str());
  int out = ::open((t.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open((t.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Both commands write to the same descriptor and nothing truncates the file between them.
  // out.txt thus holds the install text followed by the list, which is why the last check searches
  // instead of comparing.
  EXPECT_EQ(PluginCommand({"install", src.string()}, out, err), 0) << t.Read("err.txt");
  EXPECT_EQ(PluginCommand({"list"}, out, err), 0);
  ::close(out);
  ::close(err);
  EXPECT_TRUE(fs::exists(t.path() / "home/.pelkaris/plugins/plugins/plain/.pelkaris-plugin/plugin.json"));
  EXPECT_NE(t.Read("out.txt").find("plain  on  no components"), std::string::npos);
}
