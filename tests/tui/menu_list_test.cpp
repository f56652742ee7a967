/*
 * Checks how a menu moves its cursor and scroll window, and how the menu and the framed choice
 * prompt are drawn. The movement tests fill a MenuList, call Move or SelectByID and read the
 * cursor and offset back; the layout tests split the string from View into lines and measure them.
 * The golden tests draw one view under five render environments and compare the joined result with
 * a stored file. View follows the render environment set last, so the layout tests choose the
 * plain profile before they draw.
 */
#include "tui/menu_list.h"

#include <gtest/gtest.h>

#include "golden.h"
#include "tui/choice_prompt.h"
#include "tui/style.h"
#include "tui/text.h"

namespace pelkaris::tui {
namespace {

// Labels and ids carry the row number, so a test can tell which row was selected. The default page
// of 0 sets no window size.
MenuList Rows(int n, int page = 0) {
  MenuList m;
  for (int i = 0; i < n; ++i) m.items.push_back(MenuItem{"row " + std::to_string(i), "", "id" + std::to_string(i), "", ""});
  m.page_size = page;
  return m;
}

TEST(MenuListMove, WrapsAndKeepsTheCursorInTheWindow) {
  // A move past either end lands on the row at the opposite end, and the overshoot is not carried
  // on. Three up from row 1 of ten gives 9, where plain modulo arithmetic would give 8.
  struct Case {
    const char* name;
    int rows, page, start, delta, want_cursor;
  } cases[] = {
      {"up from first of five", 5, 0, 0, -1, 4},
      {"down from last of five", 5, 0, 4, 1, 0},
      {"three up from row one of ten", 10, 0, 1, -3, 9},
      {"page up from row two of ten lands on the last", 10, 0, 2, -5, 9},
      {"one row up", 1, 0, 0, -1, 0},
      {"one row down", 1, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuList m = Rows(c.rows, c.page);
    m.cursor = c.start;
    m.Move(c.delta);
    EXPECT_EQ(m.cursor, c.want_cursor);
  }
}

TEST(MenuListMove, WindowFollowsTheCursor) {
  MenuList m = Rows(10, 4);
  for (int i = 0; i < 6; ++i) m.Move(1);
  EXPECT_EQ(m.cursor, 6);
  // The window scrolls just far enough: with 4 rows to a page and the cursor on 6, it shows rows 3
  // to 6.
  EXPECT_EQ(m.offset, 3);
  for (int i = 0; i < 4; ++i) m.Move(-1);
  EXPECT_EQ(m.cursor, 2);
  // On the way back rows 5, 4 and 3 are still inside the window, so the offset changes only when
  // the cursor reaches row 2.
  EXPECT_EQ(m.offset, 2);
  m.Move(-3);  // wraps to the last row: the window shows the end
  EXPECT_EQ(m.cursor, 9);
  EXPECT_EQ(m.offset, 6);
}

TEST(MenuList, EmptyListAndSelection) {
  MenuList m;
  // The second member tells whether there is a selected row; it is false for an empty list, and
  // Move leaves the cursor at 0.
  EXPECT_FALSE(m.Selected().second);
  m.Move(1);
  EXPECT_EQ(m.cursor, 0);
  m.title = "Nothing";
  SetRenderEnv({ColorProfile::kNone, true});
  // The empty list still keeps its place between title and footer, which accounts for the blank
  // lines.
  EXPECT_EQ(m.View(), "Nothing\n\n\n↑/↓ move · enter select · esc close");
}

TEST(MenuList, SelectByIDTakesTheFirstMatchAndIgnoresUnknown) {
  MenuList m = Rows(10, 3);
  m.items[7].id = "dup";
  m.items[8].id = "dup";
  // An empty id matches no row here and, like an unknown one, leaves the cursor where it is.
  m.SelectByID("");
  EXPECT_EQ(m.cursor, 0);
  m.SelectByID("nope");
  EXPECT_EQ(m.cursor, 0);
  m.SelectByID("dup");
  EXPECT_EQ(m.cursor, 7);
  // Selecting by id scrolls as well: with a page of 3, the smallest scroll that shows row 7 gives
  // rows 5 to 7.
  EXPECT_EQ(m.offset, 5);
  EXPECT_EQ(m.Selected().first.label, "row 7");
}

TEST(MenuList, WidthsOfThePlainLayout) {
  SetRenderEnv({ColorProfile::kNone, true});
  MenuList m = Rows(2);
  m.show_rule = true;
  m.hide_footer = true;
  m.width = 39;  // laid out for 60: inner 56, rows as wide as the layout
  auto lines = base::Split(m.View(), "\n");
  EXPECT_EQ(StringWidth(lines[0]), 56);
  EXPECT_EQ(StringWidth(lines[1]), 60);
  m.width = 200;  // inner 196; the rule stops at 120
  lines = base::Split(m.View(), "\n");
  EXPECT_EQ(StringWidth(lines[0]), 120);
  EXPECT_EQ(StringWidth(lines[1]), 196);
}

TEST(MenuList, RichRowsCapDescriptionLines) {
  SetRenderEnv({ColorProfile::kNone, true});
  MenuList m;
  m.rich_rows = true;
  m.hide_footer = true;
  m.width = 60;
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) ten_lines += "word" + std::to_string(i) + " filler text here that wraps ";
  m.items = {MenuItem{"first", ten_lines, "a", "", ""}, MenuItem{"second", ten_lines, "b", "", ""}};
  auto lines = base::Split(m.View(), "\n");
  ASSERT_EQ(lines.size(), 9u);  // 6 on the selected row, 3 on the other
  EXPECT_TRUE(lines[5].ends_with(" …"));
  EXPECT_TRUE(lines[8].ends_with(" …"));
}

TEST(MenuList, LongRichLabelIsShownWholeWithDescriptionBelow) {
  SetRenderEnv({ColorProfile::kNone, true});
  MenuList m;
  m.rich_rows = true;
  m.hide_footer = true;
  m.width = 60;
  m.label_width = 8;
  m.items = {MenuItem{"a-very-long-label", "desc", "a", "", ""}, MenuItem{"b", "", "b", "", ""}};
  auto lines = base::Split(m.View(), "\n");
  EXPECT_EQ(lines[0], "   → a-very-long-label");
  // The label is 17 cells in a column of 8, so the description moves to the next line. It still
  // starts in its usual place: 8 for the label column, 5 for the marker in front and 1 for the
  // gap.
  EXPECT_EQ(lines[1], std::string(8 + 5 + 1, ' ') + "desc");
}

// Each mode at several render environments, in one golden file per mode.
std::string AllEnvs(const std::function<std::string()>& view) {
  struct Env {
    const char* name;
    RenderEnv env;
  } envs[] = {
      {"plain", {ColorProfile::kNone, true}},
      {"dark 256", {ColorProfile::kAnsi256, true}},
      {"light 256", {ColorProfile::kAnsi256, false}},
      {"dark 16", {ColorProfile::kAnsi16, true}},
      {"light 16", {ColorProfile::kAnsi16, false}},
  };
  std::string out;
  for (const auto& e : envs) {
    // The environment has to be set before each call of view, which is why callers pass a function
    // and not a finished string.
    SetRenderEnv(e.env);
    out += std::string("== ") + e.name + " ==\n" + testing::Visible(view()) + "\n";
  }
  // Leaves the plain profile behind whatever the last environment was.
  SetRenderEnv({ColorProfile::kNone, true});
  return out;
}

// The rows differ in what they exercise: one has a long fourth text, one a label of double-width
// characters and one no description.
std::vector<MenuItem> SampleItems() {
  return {
      MenuItem{"Read files", "Let the agent read any file", "read", "", ""},
      MenuItem{"Write files", "Edits go through the approval card", "write",
               "Every edit is shown as a diff and waits for your answer before it is written.", ""},
      MenuItem{"Run commands", "Shell commands in the sandbox", "run", "", ""},
      MenuItem{"日本語のラベル", "wide characters in the label", "cjk", "", ""},
      MenuItem{"Network", "", "net", "", ""},
  };
}

TEST(MenuListGolden, PlainMode) {
  MenuList m;
  m.title = "Tools";
  m.subtitle = "What the agent may use";
  m.body = "Choose a tool to change its setting.";
  m.show_rule = true;
  m.items = SampleItems();
  // Selects the one row that has a fourth text, so the file records how such a row looks under the
  // cursor.
  m.cursor = 1;
  m.width = 60;
  testing::ExpectGolden("menu_plain.txt", AllEnvs([&] { return m.View(); }));
}

TEST(MenuListGolden, RichModeWithScrollIndicators) {
  MenuList m;
  m.title = "Allow the agent to edit?";
  m.rich_rows = true;
  m.items = SampleItems();
  m.page_size = 3;
  m.width = 72;
  // Three steps put the cursor on row 3. With a page of 3 the window then holds rows 1 to 3 of
  // five, so rows are hidden both above and below it.
  m.Move(1);
  m.Move(1);
  m.Move(1);
  testing::ExpectGolden("menu_rich.txt", AllEnvs([&] { return m.View(); }));
}

TEST(MenuListGolden, LabelsOnlyMode) {
  MenuList m;
  m.title = "Recent prompts";
  m.rich_rows = true;
  m.labels_only = true;
  m.items = SampleItems();
  m.items[2].label = "a prompt long enough that it has to wrap onto a second row of the list";
  m.cursor = 2;
  m.width = 48;
  testing::ExpectGolden("menu_labels.txt", AllEnvs([&] { return m.View(); }));
}

TEST(MenuListGolden, ChoiceMode) {
  MenuList m;
  m.as_choices = true;
  m.title = "Which branch should the agent work on?";
  m.choice_lines = {"The working tree has changes."};
  m.items = {MenuItem{"main", "the default branch", "main", "", ""}, MenuItem{"feature/x", "", "x", "", ""},
             MenuItem{"a new branch", "", "new", "", ""}};
  // The free text row follows the three items and counts as the fourth choice, in line with the
  // hint's 1-4.
  m.free_text = true;
  m.free_text_label = "Type another name";
  m.hint = "1-4 choose · enter confirm · esc cancel";
  m.cursor = 0;
  m.width = 50;
  testing::ExpectGolden("menu_choice.txt", AllEnvs([&] { return m.View(); }));
}

TEST(ChoicePromptGolden, FreeTextSelectedAndNarrowWidth) {
  ChoicePrompt p;
  p.title = "A long question that has to wrap inside the frame because it is wider than it";
  p.items = {MenuItem{"Yes", "", "y", "", ""}, MenuItem{"No", "and say why", "n", "", ""}};
  p.free_text = true;
  p.free_text_selected = true;
  p.free_text_view = "my own answer";
  p.hint = "enter confirm";
  p.width = 10;  // below 24: still a frame of 20
  testing::ExpectGolden("choice_prompt.txt", AllEnvs([&] { return p.View(); }));
}

TEST(ChoicePrompt, NumbersOptionsAndTheFreeTextRow) {
  SetRenderEnv({ColorProfile::kNone, true});
  ChoicePrompt p;
  p.title = "Q";
  p.items = {MenuItem{"a", "", "a", "", ""}, MenuItem{"b", "", "b", "", ""}, MenuItem{"c", "", "c", "", ""}};
  p.free_text = true;
  p.free_text_label = "other";
  p.width = 30;
  std::string v = p.View();
  EXPECT_NE(v.find("❯ 1  a"), std::string::npos);
  // The free text row takes the number after the last option, here 4 after three options.
  EXPECT_NE(v.find("  4  other"), std::string::npos);
  p.items.clear();
  p.free_text_selected = true;
  v = p.View();
  EXPECT_EQ(v.find("1  "), std::string::npos);  // no number without options
  EXPECT_NE(v.find("❯ "), std::string::npos);
  // Lines are padded to the full 30 cells, or the right edge of the frame would be ragged.
  for (const auto& l : base::Split(v, "\n")) EXPECT_EQ(StringWidth(l), p.width) << l;
}

}  // namespace
}  // namespace pelkaris::tui
