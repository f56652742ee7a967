// The plugins menu of the real program's chat, on a real terminal (tmux),
// over a home whose plugin store knows a git marketplace reached through
// file://.
#include "base/fs.h"
#include "cli_fixture.h"
#include "config/home_paths.h"
#include "extensions/plugins/plugin_fixture.h"
#include "extensions/plugins/store.h"
#include "support/model_server.h"
#include "tui/chat_quit.h"
#include "tui/tmux.h"

namespace pelkaris::cli::testing {
namespace {

namespace plugins = extensions::plugins;
using base::Json;
using pelkaris::tui::testing::Tmux;

// Puts the text in single quotes for a POSIX shell. A quote inside closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'. Command() relies on this when it
// quotes a script that already holds quotes.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class PluginsMenuOnTerminal : public ProgramTest {
 protected:
  PluginsMenuOnTerminal() {
    // The model entry has to be there before the program starts, since a start without any model
    // opens the setup screen in place of the chat.
    std::ofstream(user_config()) << R"({"default_model": "m", "models": {"m": {"endpoint": ")" + server_.URL("/v1") +
                                        R"(", "model": "x"}}})";
    pelkaris::testing::WriteLintMarketplace(dir_, store(), "Checks code.", {{"commands/fix.md", "Fix lint\n"}});
    fs::create_directories(tmp());
  }
  std::string store() const { return config::NewHomePaths(home().string()).PluginsDir; }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  std::string Command() const {
    std::string cmd = "cd " + Quote(project().string()) + " && exec env -i";
    // rfind with position 0 matches at the start only, so this drops the variables TERM and TMPDIR
    // themselves and keeps one that merely contains those letters. Both get their own values
    // below.
    for (const auto& e : Env())
      if (e.rfind("TERM=", 0) != 0 && e.rfind("TMPDIR=", 0) != 0) cmd += " " + Quote(e);
    cmd += " " + Quote("TMPDIR=" + tmp().string());
    // The inner Quote protects the program's path inside the script, the outer one makes the whole
    // script a single argument of sh -c. The sleep keeps the terminal open after the program ends,
    // so the exit code can still be read from the screen.
    cmd += " TERM=screen sh -c " + Quote(Quote(PELKARIS_BINARY) + "; echo \"exit=$?\"; sleep 60");
    return cmd;
  }
  // Counts in the folder that Command() hands over as TMPDIR, so it sees what the program under
  // test left there.
  size_t Staged() const { return pelkaris::testing::StagedPluginFolders(tmp()); }
  pelkaris::testing::ModelServer server_;
};

TEST_F(PluginsMenuOnTerminal, BarePluginInstallsFromTheMarketplaceAndCleansUp) {
  Tmux t(100, 30, Command());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  t.Literal("/plugin");
  t.Keys({"Enter"});
  // Both texts must be on one screen: the tab alone would not show that the marketplace's plugin
  // has been listed, and the next Enter acts on that entry.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("[Catalog]") != std::string::npos && s.find("Checks code.") != std::string::npos;
  })) << t.last();
  EXPECT_EQ(t.Capture().find("Not loaded"), std::string::npos) << t.Capture();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Contains: 1 command")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Installed plugin lint (1 command)")) << t.last();
  EXPECT_TRUE(fs::exists(fs::path(store()) / "plugins" / "lint" / "commands" / "fix.md"));
  EXPECT_EQ(Staged(), 0u);
  t.Keys({"Escape"});
  // The menu has to be gone before QuitChat sends its keys, otherwise they could reach the menu
  // and not the chat.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("[Catalog]") == std::string::npos; })) << t.last();
  tui::testing::QuitChat(t, "exit=0");
  EXPECT_EQ(server_.RequestCount(), 0u);  // nothing of it went to the model
}

}  // namespace
}  // namespace pelkaris::cli::testing
