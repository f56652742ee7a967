/*
 * Checks the trust prompt as a model fed with key messages and, when TUI_HARNESS is defined, as a
 * program running inside tmux. The model tests build a TrustPrompt from Report(), send keys to
 * Update, then read the decision or search the drawn text for control characters. The tmux tests
 * start the harness through TrustCommand and wait until "Quit" is on the screen, then check the
 * exit status or compare the capture with a golden file.
 */
#include "tui/key_messages.h"
#include "screens/trust_prompt.h"

#include <gtest/gtest.h>

#include "tui/golden.h"
#include "tui/style.h"
#include "tui/tmux.h"

namespace pelkaris::screens {
namespace {

using pelkaris::tui::testing::K;

permissions::FolderTrustReport Report() {
  permissions::FolderTrustReport r;
  r.dir = "/srv/project";
  r.findings.push_back({permissions::TrustSourceKind::kHook, ".pelkaris/config.json",
                        "PreToolUse runs \"./scripts/check.sh --all\" before every tool call the agent makes"});
  r.findings.push_back({permissions::TrustSourceKind::kCommand, ".pelkaris/agents/helper.md", "MCP server \"db\""});
  return r;
}


// The cursor starts on trust and wraps: Up from there lands on quit. Tab moves down and ctrl+p up,
// so the pair returns to trust, while unknown keys such as x and z change nothing.
TEST(TrustPrompt, KeysDecide) {
  struct Case {
    std::vector<std::string> keys;
    TrustDecision want;
  } cases[] = {
      {{"y"}, TrustDecision::kTrust},
      {{"1"}, TrustDecision::kTrust},
      {{"n"}, TrustDecision::kDontTrust},
      {{"2"}, TrustDecision::kDontTrust},
      {{"esc"}, TrustDecision::kDontTrust},
      {{"q"}, TrustDecision::kQuit},
      {{"3"}, TrustDecision::kQuit},
      {{"ctrl+c"}, TrustDecision::kQuit},
      {{"enter"}, TrustDecision::kTrust},
      {{"down", "enter"}, TrustDecision::kDontTrust},
      {{"j", "j", "enter"}, TrustDecision::kQuit},
      {{"up", "enter"}, TrustDecision::kQuit},
      {{"tab", "ctrl+p", "enter"}, TrustDecision::kTrust},
      {{"x", "z", "enter"}, TrustDecision::kTrust},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& k : c.keys) trace += k + " ";
    SCOPED_TRACE(trace);
    TrustPrompt p(Report(), "/srv/project");
    tui::Cmd last;
    for (const auto& k : c.keys) {
      // Checked before each key, so in a sequence such as down, enter only the last key may
      // decide.
      EXPECT_FALSE(p.done());
      last = p.Update(tui::Msg(K(k)));
    }
    EXPECT_TRUE(p.done());
    EXPECT_TRUE(static_cast<bool>(last));
    EXPECT_EQ(p.decision(), c.want);
  }
}

TEST(TrustPrompt, ProjectTextCannotDriveTheTerminal) {
  // Without colours the prompt adds no escape codes of its own, so an ESC found in the view can
  // only come from the project's text.
  tui::SetRenderEnv({tui::ColorProfile::kNone, true});
  auto r = Report();
  // The bytes \xc2\x9b are U+009B in UTF-8, the single-character form of ESC [. The literal is
  // split after them because a hex escape swallows the hex digits that follow, and the 5 would
  // become part of it.
  r.findings.push_back({permissions::TrustSourceKind::kHook, "evil\x1b]2;owned\x07.json",
                        "looks fine\x1b[2J\x1b[H\r\nDo you trust? yes \xc2\x9b"
                        "5n"});
  TrustPrompt p(r, "/srv/pro\x1b[31mject");
  std::string v = p.View();
  EXPECT_EQ(v.find('\x1b'), std::string::npos);
  EXPECT_EQ(v.find('\r'), std::string::npos);
  EXPECT_EQ(v.find("\xc2\x9b"), std::string::npos);
  // The title sequence must go as a whole. Removing just ESC and BEL would leave
  // "evil]2;owned.json".
  EXPECT_NE(v.find("evil.json"), std::string::npos);
}

#ifdef TUI_HARNESS
// The outer shell prints the exit status once the prompt ends, and the sleep keeps the pane open
// so that it can be read. The command is wrapped in single quotes, so folder must not contain one.
std::string TrustCommand(const std::string& folder = "/srv/project") {
  return std::string("sh -c '") + TUI_HARNESS + " trust " + folder +
         " .pelkaris/config.json \"PreToolUse runs ./scripts/check.sh before every tool call\""
         " .pelkaris/agents/helper.md \"MCP server db\"; echo EXIT=$?; sleep 600'";
}

// The exit status carries the decision: 0 for trust, 1 for don't trust, 2 for quit.
TEST(TrustPromptTmux, ExitCodeForEachAnswer) {
  struct Case {
    std::vector<std::string> keys;
    int want;
  } cases[] = {
      {{"y"}, 0},
      {{"n"}, 1},
      {{"Escape"}, 1},
      {{"q"}, 2},
      {{"C-c"}, 2},
      {{"Enter"}, 0},
      {{"Down", "Enter"}, 1},
      {{"Down", "Down", "Enter"}, 2},
      {{"Up", "Enter"}, 2},
      {{"Tab", "Enter"}, 1},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& k : c.keys) trace += k + " ";
    SCOPED_TRACE(trace);
    tui::testing::Tmux t(80, 24, TrustCommand());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitForText("Quit")) << t.last();
    for (const auto& k : c.keys) t.Keys({k});
    EXPECT_TRUE(t.WaitForText("EXIT=" + std::to_string(c.want))) << t.last();
  }
}

TEST(TrustPromptTmux, GoldenScreensAtThreeWidths) {
  for (int width : {40, 80, 120}) {
    SCOPED_TRACE(width);
    tui::testing::Tmux t(width, 24, TrustCommand(), {"COLORFGBG=15;0", "HOME=/home/nobody"});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitForText("Quit")) << t.last();
    testing::ExpectGolden("trust_" + std::to_string(width) + ".txt", t.Capture());
  }
}

// Colours as the terminal shows them: tmux answers no background query
// here, so COLORFGBG decides, and TERM gives 256 colours.
TEST(TrustPromptTmux, GoldenColoursOnDarkAndLightTerminals) {
  for (const char* bg : {"dark", "light"}) {
    SCOPED_TRACE(bg);
    // COLORFGBG is foreground;background, so 15;0 is light text on a dark background and 0;15 the
    // reverse.
    std::string fgbg = std::string("COLORFGBG=") + (std::string(bg) == "dark" ? "15;0" : "0;15");
    tui::testing::Tmux t(80, 24, TrustCommand(), {fgbg, "HOME=/home/nobody"});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitForText("Quit")) << t.last();
    testing::ExpectGolden(std::string("trust_80_") + bg + ".ansi", tui::testing::Visible(t.Capture(true)));
  }
}
#endif

}  // namespace
}  // namespace pelkaris::screens
