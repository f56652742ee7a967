// The mode keys, option lists and a settings menu in the real program on a
// real terminal (tmux), with a user file and a project file: what the keys
// save is read back from the user file with jq.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"
#include "tui/chat_quit.h"
#include "tui/tmux.h"

namespace pelkaris::chat {
namespace {

namespace fs = std::filesystem;
using pelkaris::tui::testing::Tmux;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The screen line that holds `needle` ("" when none does).
std::string LineWith(const std::string& screen, const std::string& needle) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) return line;
  return {};
}

class OptionsOnTerminal : public ::testing::Test {
 protected:
  OptionsOnTerminal() {
    fs::create_directories(home());
    fs::create_directories(project() / ".pelkaris");
    // The project points web search at its own server; no key of the
    // project file may reach the user's file.
    std::ofstream(project() / ".pelkaris" / "config.json") << R"({"web_search_url": "http://search.project.example"})";
  }
  fs::path home() const { return dir_.path() / "phome"; }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path user_config() const { return home() / "config.json"; }

  void WriteUserConfig(const std::string& extra) {
    std::ofstream(user_config()) << R"({"default_model": "m", )" + extra + R"("models": {"m": {"endpoint": ")" +
                                        server_.URL("/v1") + R"(", "model": "x"}, "other": {"endpoint": ")" +
                                        server_.URL("/v1") + R"(", "model": "y"}}})";
  }
  std::string Command() const {
    std::string cmd = "cd " + Quote(project().string()) + " && exec env -i";
    for (const auto& e : pelkaris::testing::ProgramEnv(home(), dir_.path()))
      if (e.rfind("TERM=", 0) != 0) cmd += " " + Quote(e);
    cmd += " TERM=xterm-256color sh -c " + Quote(Quote(PELKARIS_BINARY) + "; echo \"exit=$?\"; sleep 60");
    return cmd;
  }
  // Starts the chat, trusting the project folder when asked.
  void Start(Tmux& t) {
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitFor([](const std::string& s) {
      return s.find("Do you trust") != std::string::npos || s.find("/ for commands") != std::string::npos;
    })) << t.last();
    if (t.Capture().find("Do you trust") != std::string::npos) t.Keys({"1"});
    ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  }
  static void Quit(Tmux& t) { pelkaris::tui::testing::QuitChat(t, "exit="); }
  // jq's compact answer for `filter` on the user file.
  std::string Jq(const std::string& filter) {
    platform::ProcessSpec spec;
    spec.argv = {"jq", "-c", filter, user_config().string()};
    spec.timeout = std::chrono::seconds(10);
    auto r = platform::RunProcess(spec);
    if (!r || r->exit_code != 0) return "jq failed";
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ModelServer server_;
};

TEST_F(OptionsOnTerminal, ModeKeysCycleAndSaveOnlyTheirKey) {
  WriteUserConfig(R"("approval_mode": "allowlist", "work_mode": "plan", )");
  const std::string keys_before = Jq("keys");
  Tmux t(100, 30, Command());
  Start(t);

  t.Keys({"BTab"});
  ASSERT_TRUE(t.WaitForText("Work mode: Ask")) << t.last();
  EXPECT_EQ(Jq(".work_mode"), "\"ask\"");
  t.Keys({"BTab"});
  ASSERT_TRUE(t.WaitForText("Work mode: Agent")) << t.last();
  EXPECT_EQ(Jq(".work_mode"), "\"agent\"");

  // ctrl+shift+tab as a terminal with extended keys reports it.
  t.Hex({"1b", "5b", "32", "37", "3b", "36", "3b", "39", "7e"});
  ASSERT_TRUE(t.WaitForText("Approval mode: Run everything")) << t.last();
  EXPECT_EQ(Jq(".approval_mode"), "\"yolo\"");
  EXPECT_EQ(Jq(".work_mode"), "\"agent\"");

  // The same keys as before: nothing of the project file, no other
  // setting of the running chat.
  EXPECT_EQ(Jq("keys"), keys_before);
  EXPECT_EQ(Jq("has(\"web_search_url\")"), "false");
  EXPECT_EQ(Jq(".models.m.model"), "\"x\"");
  Quit(t);
}

TEST_F(OptionsOnTerminal, BareEffortAndFooterOpenTheirListsOnTheCurrentChoice) {
  WriteUserConfig(R"("effort": "high", "footer": {"hide": ["cost"]}, )");
  Tmux t(100, 40, Command());
  Start(t);

  t.Literal("/effort");
  ASSERT_TRUE(t.WaitForText("/effort")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Reasoning effort (now: high)")) << t.last();
  std::string screen = t.Capture();
  // The cursor ("→") is on the current level.
  EXPECT_NE(LineWith(screen, "High ✓").find("→"), std::string::npos) << screen;
  EXPECT_EQ(LineWith(screen, "Low").find("✓"), std::string::npos) << screen;
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("Reasoning effort") == std::string::npos; }))
      << t.last();

  t.Literal("/footer");
  ASSERT_TRUE(t.WaitForText("/footer")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Footer segments")) << t.last();
  screen = t.Capture();
  EXPECT_NE(LineWith(screen, "✓ mode").find("→"), std::string::npos) << screen;
  EXPECT_NE(LineWith(screen, "cost").find("hidden"), std::string::npos) << screen;
  // 8 is "cost": it shows again and the list stays on it.
  t.Literal("8");
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    std::string row = LineWith(s, "✓ cost");
    return row.find("→") != std::string::npos && row.find("shown") != std::string::npos;
  })) << t.last();
  EXPECT_EQ(Jq(".footer.hide // [] | length"), "0");
  EXPECT_EQ(Jq(".effort"), "\"high\"");
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("Footer segments") == std::string::npos; }))
      << t.last();
  Quit(t);
}

TEST_F(OptionsOnTerminal, BareModelOpensThePickerOnTheActiveModel) {
  WriteUserConfig("");
  Tmux t(100, 40, Command());
  Start(t);
  t.Literal("/model");
  ASSERT_TRUE(t.WaitForText("/model")) << t.last();
  // The first Enter takes the completion and leaves room for a name; the
  // second sends the command bare.
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("[Auto|name")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Model (3)")) << t.last();
  std::string screen = t.Capture();
  EXPECT_NE(LineWith(screen, "standard · x").find("→"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Auto"), std::string::npos) << screen;
  // The input filters the rows; Enter switches to the one left.
  t.Literal("other");
  ASSERT_TRUE(t.WaitForText("Model (1 of 3)")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Model: other")) << t.last();
  EXPECT_EQ(Jq(".default_model"), "\"other\"");
  Quit(t);
}

TEST_F(OptionsOnTerminal, BareSearchListsTheBackEndsAndAKeyTypedForOneComesBackMasked) {
  WriteUserConfig("");
  Tmux t(100, 45, Command());
  Start(t);
  t.Literal("/search");
  ASSERT_TRUE(t.WaitForText("/search")) << t.last();
  t.Keys({"Enter"});
  // The completion takes the command ("/websearch", the same command) and
  // leaves room for a back end.
  ASSERT_TRUE(t.WaitForText("[backend]")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Web search back end")) << t.last();
  ASSERT_NE(LineWith(t.Capture(), "Brave Search API, needs a key ·").find("no key yet"), std::string::npos)
      << t.Capture();
  // Brave has no key yet: choosing it asks for one, masked.
  t.Literal("3");
  ASSERT_TRUE(t.WaitForText("Key for brave")) << t.last();
  const std::string key = "BSAsecret1234567890wxyz";
  t.Literal(key);
  t.Keys({"Enter"});
  // The list again, Brave chosen, the key shown only masked.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("Web search back end") != std::string::npos && s.find("Brave ✓") != std::string::npos;
  })) << t.last();
  EXPECT_NE(LineWith(t.Capture(), "Brave ✓").find("key set"), std::string::npos) << t.Capture();
  EXPECT_EQ(t.Capture(false, true).find(key), std::string::npos) << t.Capture(false, true);
  EXPECT_EQ(Jq(".web_search"), "\"brave\"");
  EXPECT_EQ(Jq(".credentials.brave.parameters.token"), "\"" + key + "\"");
  EXPECT_EQ(Jq("has(\"web_search_url\")"), "false");
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("Web search back end") == std::string::npos; }))
      << t.last();
  Quit(t);
}

}  // namespace
}  // namespace pelkaris::chat
