#include "views/queued_box.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/style.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

std::vector<std::string> PlainLines(const std::string& s) { return base::SplitLines(tui::StripAnsi(s)); }

// The text of a row between the border and its padding, right blanks off.
std::string RowText(const std::string& line) {
  std::string s = line;
  const std::string bar = "│";
  if (s.starts_with(bar)) s = s.substr(bar.size());
  if (s.ends_with(bar)) s = s.substr(0, s.size() - bar.size());
  return std::string(base::TrimSpace(s));
}

TEST(QueuedMessages, EmptyQueueDrawsNothing) { EXPECT_EQ(RenderQueuedMessages({}, -1, 80), ""); }

TEST(QueuedMessages, CutsByBytesOnCharacterBoundaries) {
  struct Case {
    int width;
    std::string text;
    std::string want;  // the row after its marker
  };
  const Case cases[] = {
      {30, std::string(24, 'a'), std::string(24, 'a')},
      {30, std::string(25, 'b'), std::string(21, 'b') + "…"},
      {8, "long text here", "…"},
      // 21 bytes kept would split the third "é" (bytes 20-21): it is left out.
      {30, std::string(20, 'a') + "ééééé", std::string(20, 'a') + "…"},
      {40, "two\nlines", "two lines"},
      {40, "bell\x07 and \x1b[31mred", "bell and red"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto lines = PlainLines(RenderQueuedMessages({c.text}, -1, c.width));
    ASSERT_EQ(lines.size(), 5u);  // top border, title, the row, hint, bottom border
    EXPECT_EQ(RowText(lines[2]), "○ " + c.want);
    EXPECT_EQ(tui::StringWidth(lines[0]), std::max(20, c.width));
  }
}

TEST(QueuedMessages, SelectionMarksOneEntryInTheAccent) {
  tui::SetRenderEnv({tui::ColorProfile::kTrueColor, true});
  auto none = PlainLines(RenderQueuedMessages({"first", "second"}, -1, 40));
  EXPECT_EQ(RowText(none[2]), "○ first");
  EXPECT_EQ(RowText(none[3]), "○ second");
  std::string styled = RenderQueuedMessages({"first", "second"}, 1, 40);
  auto sel = PlainLines(styled);
  EXPECT_EQ(RowText(sel[2]), "○ first");
  EXPECT_EQ(RowText(sel[3]), "● second");
  EXPECT_NE(styled, RenderQueuedMessages({"first", "second"}, -1, 40));
}

}  // namespace
}  // namespace pelkaris::views
