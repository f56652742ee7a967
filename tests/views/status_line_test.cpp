/*
 * Pins how command output becomes the status line: cleaning keeps up to a given number of
 * non-blank lines and drops control bytes other than colour, then rendering picks nothing, the
 * text or the error.
 */
#include "views/status_line.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

TEST(StatusLineOutput, KeepsTwoNonBlankLinesAndOnlySgr) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A line holding just a style counts as blank, so its bold goes with it, while kept colour gains
  // a closing reset.
  const Case cases[] = {
      {"a\n\n  b\r\nc\n", "a\n  b"},
      {"\n   \n\n", ""},
      {"\x1b[31mred\x1b[0m\n", "\x1b[31mred\x1b[0m\x1b[0m"},
      {"x\x1b]0;pwned\x07y\x1b[2Jz\n", "xyz"},
      {"bin\x01\x02"
       "ary\x7f\n",
       "binary"},
      {"\x1b[1m\n"
       "after\n",
       "after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StatusLineOutput(c.in, 2), c.want);
  }
}

TEST(StatusLineRender, BlankCommandErrorAndText) {
  StatusLineState st;
  st.text = "stale output";
  EXPECT_EQ(RenderStatusLine("  ", st), "");
  EXPECT_EQ(RenderStatusLine("cmd", st), "stale output");
  st.text.clear();
  st.error = "boom";
  EXPECT_EQ(tui::StripAnsi(RenderStatusLine("cmd", st)), "status line: boom");
}

}  // namespace
}  // namespace pelkaris::views
