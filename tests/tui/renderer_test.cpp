#include "tui/renderer.h"

#include <gtest/gtest.h>

namespace pelkaris::tui {
namespace {

TEST(Renderer, ClearingWithTheScrollbackErasesItAfterTheScreen) {
  Renderer r(false, 40, 10);
  ASSERT_FALSE(r.Frame("live").empty());
  r.ClearScreen(/*scrollback=*/true);
  r.Print("again");
  std::string frame = r.Frame("live");
  size_t screen = frame.find("\x1b[2J");
  size_t scrollback = frame.find("\x1b[3J");
  ASSERT_NE(screen, std::string::npos);
  ASSERT_NE(scrollback, std::string::npos);
  // tmux copies a cleared screen into its history: the history must go
  // after that, or the old copy stays above the reprint.
  EXPECT_LT(screen, scrollback);
  EXPECT_LT(scrollback, frame.find("again"));

  r.ClearScreen();
  EXPECT_EQ(r.Frame("live").find("\x1b[3J"), std::string::npos);
}

}  // namespace
}  // namespace pelkaris::tui
