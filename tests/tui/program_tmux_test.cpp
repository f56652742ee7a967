// The program loop under a real terminal (tmux): printing above a live
// area, resizing, pasting and quitting with the terminal restored.
#include <gtest/gtest.h>

#include <filesystem>

#include "tmux.h"

namespace pelkaris::tui {
namespace {

#ifdef TUI_HARNESS
// Matches may overlap, because the search resumes one character after the last hit: "aa" in "aaa"
// counts 2.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(ProgramTmux, DemoPrintsAboveTheLiveAreaSurvivesResizeTakesPasteAndRestoresTheTerminal) {
  auto dir = std::filesystem::temp_directory_path() / ("pk-tui-demo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  // The terminal settings are saved before and after the demo and compared, so STTY_SAME means the
  // demo put them back. EXIT=$? must directly follow the demo, or it would report another
  // command's status. The final sleep keeps the pane open for the waits below.
  const std::string cmd = "sh -c 'stty -g > " + d + "/before; " + TUI_HARNESS + " demo; echo EXIT=$?; stty -g > " +
                          d + "/after; cmp -s " + d + "/before " + d + "/after && echo STTY_SAME || echo STTY_DIFF; sleep 600'";
  testing::Tmux t(80, 24, cmd);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("working")) << t.last();
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("printed line 3") != std::string::npos; },
                        std::chrono::seconds(20), true))
      << t.last();
  std::string screen = t.Capture(false, true);
  EXPECT_EQ(Count(screen, "printed line 1\n"), 1u) << screen;
  EXPECT_EQ(Count(screen, "working"), 1u) << screen;

  t.Resize(50, 16);
  ASSERT_TRUE(t.WaitForText("size 50x16")) << t.last();
  t.Resize(100, 30);
  ASSERT_TRUE(t.WaitForText("size 100x30")) << t.last();
  // One live area after the re-wrap, no ghost copies left behind.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("printed line 5") != std::string::npos; },
                        std::chrono::seconds(20), true));
  screen = t.Capture();
  EXPECT_EQ(Count(screen, "working"), 1u) << screen;
  EXPECT_EQ(Count(screen, "resizes"), 1u) << screen;

  // The text is 11 + 17 + 5 = 33 bytes, and the expected 32 is one less, which fits the escape
  // byte being dropped while "[31m" stays. Paste passes -r, so tmux keeps the line feeds and three
  // lines arrive.
  t.Paste("first line\nsecond \x1b[31mline\nthird", d + "/paste.txt");
  EXPECT_TRUE(t.WaitForText("pastes 1 bytes 32 lines 3")) << t.last();
  t.Keys({"x"});
  EXPECT_TRUE(t.WaitForText("key x")) << t.last();

  t.Keys({"C-c"});
  EXPECT_TRUE(t.WaitForText("EXIT=0")) << t.last();
  EXPECT_TRUE(t.WaitForText("STTY_SAME")) << t.last();
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace pelkaris::tui
