// The plugins menu in a real terminal (tmux), started by the test-only chat
// launcher over a home whose plugin store knows a git marketplace reached
// through file://.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "config/home_paths.h"
#include "extensions/plugins/plugin_fixture.h"
#include "extensions/plugins/store.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"
#include "tui/chat_quit.h"
#include "tui/tmux.h"

namespace pelkaris::chat {
namespace {

#ifdef CHAT_HARNESS
namespace fs = std::filesystem;
namespace plugins = extensions::plugins;
using base::Json;

// Home, workspace and temp folder all sit under dir_, so the checks on disk see only what this
// chat wrote. The chat itself is a separate process: the test learns of its progress from the
// screen alone and then looks at the files.
class PluginsTmux : public ::testing::Test {
 protected:
  PluginsTmux() {
    fs::create_directories(ws());
    fs::create_directories(tmp());
    // server_ is a member, so it is already built here and its URL can go into the config.
    pelkaris::testing::WriteTestModelConfig(home(), server_.URL("/v1"));

    pelkaris::testing::WriteLintMarketplace(
        dir_, store_root(), "Checks code. Quickly.",
        {{"skills/lint-rules/SKILL.md", "---\nname: lint-rules\ndescription: r\n---\n"}});
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path ws() const { return dir_.path() / "ws"; }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  std::string store_root() const { return config::NewHomePaths(home().string()).PluginsDir; }
  // The shell prints the chat's exit code as EXIT=n, and the sleep keeps the terminal open so that
  // line can still be read.
  std::string Command() const {
    return std::string("sh -c '") + CHAT_HARNESS + " --cwd " + ws().string() + "; echo EXIT=$?; sleep 600'";
  }
  // TMPDIR sends the chat's staging folders to the place that Staged() counts.
  std::vector<std::string> Env() const {
    return {"PELKARIS_HOME=" + home().string(), "PELKARIS_DISABLE_CROSS_SESSION=1", "HOME=" + dir_.path().string(),
            "TERM=xterm-256color", "TMPDIR=" + tmp().string()};
  }
  // Staging folders a fetch left behind.
  size_t Staged() const { return pelkaris::testing::StagedPluginFolders(tmp()); }

  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ModelServer server_;
};

TEST_F(PluginsTmux, BarePluginLoadsTheMarketplaceAndInstallsTogglesAndRemoves) {
  tui::testing::Tmux t(100, 40, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  t.Literal("/plugin");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("[Catalog]") != std::string::npos && s.find("Checks code.") != std::string::npos;
  })) << t.last();
  EXPECT_EQ(t.Capture().find("Not loaded"), std::string::npos) << t.Capture();

  t.Keys({"Enter"});  // fetch the selected plugin and show what it holds
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("Contains: 1 skill") != std::string::npos && s.find("Cancel") != std::string::npos;
  })) << t.last();
  // While the question is open, the fetched plugin waits in one staging folder under tmp().
  // Installing must clear it, hence the zero below.
  EXPECT_EQ(Staged(), 1u);
  t.Keys({"Enter"});  // Install
  ASSERT_TRUE(t.WaitForText("Installed plugin lint (1 skill)")) << t.last();
  EXPECT_TRUE(fs::exists(fs::path(store_root()) / "plugins" / "lint"));
  EXPECT_EQ(Staged(), 0u);
  ASSERT_TRUE(t.WaitForText("✓ installed · Checks code.")) << t.last();

  t.Keys({"Tab"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("[Installed]") != std::string::npos && s.find("on · 1 skill") != std::string::npos;
  })) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("off · 1 skill")) << t.last();
  // A new PluginManager reads the store from disk, so this proves the toggle was saved and not
  // just drawn.
  EXPECT_TRUE(plugins::PluginManager(store_root()).Enabled().empty());
  // DC is tmux's name for the Delete key.
  t.Keys({"DC"});
  ASSERT_TRUE(t.WaitForText("Removed plugin lint and its files.")) << t.last();
  EXPECT_FALSE(fs::exists(fs::path(store_root()) / "plugins" / "lint"));

  t.Keys({"Escape"});
  // The menu must be gone before quitting, or the quit keys would go to it.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("[Installed]") == std::string::npos; })) << t.last();
  tui::testing::QuitChat(t, "EXIT=0");
}
#endif

}  // namespace
}  // namespace pelkaris::chat
