// The prompt box in a real terminal (tmux): wide characters and the cursor,
// a line break with ctrl+j, the backslash continuation, and a large
// bracketed paste shown as one label and sent whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "tmux.h"

namespace pelkaris::tui {
namespace {

#ifdef TUI_HARNESS
TEST(InputBoxTmux, TypingBreaksAndPasteInARealTerminal) {
  auto dir = std::filesystem::temp_directory_path() / ("pk-tui-input-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cmd = std::string("sh -c '") + TUI_HARNESS + " input; echo EXIT=$?; sleep 600'";
  testing::Tmux t(40, 16, cmd);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("rows 1 pastes 0")) << t.last();

  t.Literal("日本");
  t.Keys({"Left", "BSpace"});
  t.Literal("x");
  ASSERT_TRUE(t.WaitForText("→ x本")) << t.last();
  EXPECT_TRUE(t.WaitForText("line 0 col 1 ")) << t.last();

  t.Keys({"End", "C-j"});
  t.Literal("two \\");
  t.Keys({"Enter"});  // the backslash becomes a break: nothing is sent
  ASSERT_TRUE(t.WaitForText("line 2 col 0 rows 3")) << t.last();
  EXPECT_EQ(t.last().find("sent"), std::string::npos) << t.last();

  std::string big;
  for (int i = 0; i < 12; ++i) big += "pasted row " + std::to_string(i) + "\n";
  t.Paste(big, (dir / "paste.txt").string());
  ASSERT_TRUE(t.WaitForText("paste 1 · 13 lines")) << t.last();
  EXPECT_TRUE(t.WaitForText("pastes 1")) << t.last();
  EXPECT_EQ(t.last().find("pasted row 5"), std::string::npos) << t.last();

  t.Keys({"Enter"});
  // x本, "two ", then the paste (its last line is empty).
  ASSERT_TRUE(t.WaitForText("sent 15 lines")) << t.last();
  EXPECT_TRUE(t.WaitForText("rows 1 pastes 0")) << t.last();

  t.Keys({"C-c"});
  EXPECT_TRUE(t.WaitForText("EXIT=0")) << t.last();
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace pelkaris::tui
