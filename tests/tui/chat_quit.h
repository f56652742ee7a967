#pragma once
// Leaving the chat in a tmux test: ctrl+c twice while idle. A turn may
// still be finishing (saving, hooks) right after its answer shows; the
// first ctrl+c then only stops it, so the pair is tried up to three times.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tui/tmux.h"

namespace pelkaris::tui::testing {

// `exit_marker` is what the test's shell prints once the program ended.
inline void QuitChat(Tmux& t, const std::string& exit_marker) {
  for (int i = 0; i < 3; ++i) {
    t.Keys({"C-c"});
    if (!t.WaitForText("again to quit", std::chrono::seconds(3))) continue;
    t.Keys({"C-c"});
    ASSERT_TRUE(t.WaitForText(exit_marker)) << t.last();
    return;
  }
  FAIL() << "the chat did not offer to quit\n" << t.Capture();
}

}  // namespace pelkaris::tui::testing
