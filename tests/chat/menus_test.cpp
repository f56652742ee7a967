/*
 * Opens menus on a chat model and works them with typed text and keys. While a menu is open the
 * chat input holds its filter, so the tests read the input, the focus and menu.list together.
 * Enter and Delete act on the id of the selected item: "insert:" puts text into the input, a
 * leading slash runs a command, and a plain id can be handed to the menu's delete command.
 */
#include "chat/menus.h"

#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace pelkaris::chat {
namespace {

using testing::ChatFixture;
using testing::Ctrl;
using testing::Named;

tui::MenuItem Item(std::string label, std::string description, std::string id) {
  tui::MenuItem it;
  it.label = std::move(label);
  it.description = std::move(description);
  it.id = std::move(id);
  return it;
}

// "git" and "hook" both occur in the label of "c" but only partly in the label of "a", which needs
// its description to match, as "d" does. "lint" matches neither word.
MenuSpec HookMenu() {
  MenuSpec spec;
  spec.title = "Hooks";
  spec.items = {
      Item("pre-commit", "runs the git hook before a commit", "a"),
      Item("lint", "style check", "b"),
      Item("git hook runner", "the runner", "c"),
      Item("format", "a git hook that formats", "d"),
  };
  return spec;
}

std::vector<std::string> Labels(const ChatModel& m) {
  std::vector<std::string> out;
  for (const auto& it : m.menu.list.items) out.push_back(it.label);
  return out;
}

TEST(ChatMenus, RowsMatchingInTheirLabelComeBeforeRowsMatchingElsewhere) {
  ChatFixture f;
  OpenMenu(f.m(), HookMenu());
  EXPECT_EQ(f.m().focus, FocusState::kMenu);
  EXPECT_EQ(f.m().menu.list.title, "Hooks (4)");
  f.Type("Hook git");
  // The filter's words match in any order and any letter case. The row with both words in its
  // label comes first, the other two keep their menu order, and "lint" drops out, hence 3 of 4.
  EXPECT_EQ(Labels(f.m()), (std::vector<std::string>{"git hook runner", "pre-commit", "format"}));
  EXPECT_EQ(f.m().menu.list.title, "Hooks (3 of 4)");
}

TEST(ChatMenus, NarrowingKeepsTheSelectedRowWhileItIsShown) {
  ChatFixture f;
  OpenMenu(f.m(), HookMenu());
  f.Key(Named(tui::Key::kDown));
  f.Key(Named(tui::Key::kDown));
  ASSERT_EQ(f.m().menu.list.Selected().first.id, "c");
  f.Type("git");
  // Filtering moves "c" from the third place to the first, so the selection has to follow the row
  // and not its index.
  EXPECT_EQ(f.m().menu.list.Selected().first.id, "c");
  // This adds to the filter, which is now "gitzzz" and matches no row.
  f.Type("zzz");
  EXPECT_TRUE(f.m().menu.list.items.empty());
}

TEST(ChatMenus, EscClearsTheFilterThenClosesAndRestoresThePlaceholder) {
  ChatFixture f;
  SetInputPlaceholder(f.m(), "Ask anything");
  OpenMenu(f.m(), HookMenu());
  EXPECT_EQ(f.m().input_placeholder, kMenuFilterHint);
  // No row contains "abc", so the four rows after Esc show that the filter was really dropped.
  f.Type("abc");
  f.Key(Named(tui::Key::kEscape));
  EXPECT_EQ(f.m().focus, FocusState::kMenu);
  EXPECT_EQ(f.m().input.Value(), "");
  EXPECT_EQ(f.m().menu.list.items.size(), 4u);
  f.Key(Ctrl('c'));  // ctrl+c acts as Esc in an overlay
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_FALSE(f.m().menu.open);
  EXPECT_EQ(f.m().input_placeholder, "Ask anything");
}

TEST(ChatMenus, DeleteRunsTheDeleteCommandOnlyForPlainIds) {
  struct Case {
    std::string delete_command;
    std::string id;
    bool runs;
  };
  // Delete needs both a delete command and a plain id. Ids such as "/cwd" and "insert:x" are
  // actions of their own and must not be passed on as arguments.
  for (const Case& c : std::vector<Case>{
           {"", "plain", false},
           {"/permissions remove", "/cwd", false},
           {"/permissions remove", "insert:x", false},
           {"/permissions remove", "Bash(ls)", true},
       }) {
    ChatFixture f;
    int reopened = 0;
    MenuSpec spec;
    spec.title = "Rules";
    spec.items = {Item("rule", "", c.id)};
    spec.delete_command = c.delete_command;
    spec.reopen = [&reopened](ChatModel& m) {
      ++reopened;
      MenuSpec again;
      again.title = "Rules";
      // Both rows contain "rule", so both pass the kept filter, and a count of 2 instead of 1
      // shows that the rebuilt menu is open.
      again.items = {Item("rule", "", "x"), Item("other rule", "", "y")};
      OpenMenu(m, std::move(again));
    };
    OpenMenu(f.m(), spec);
    f.Type("rule");
    const size_t before = f.m().scroll.entries.size();
    f.Key(Named(tui::Key::kDelete));
    EXPECT_EQ(f.m().scroll.entries.size() > before, c.runs) << c.id;
    EXPECT_EQ(reopened, c.runs ? 1 : 0) << c.id;
    EXPECT_EQ(f.m().focus, FocusState::kMenu);
    if (c.runs) {
      // No session services here: the dispatcher's refusal is the notice,
      // and the rebuilt menu keeps the typed filter.
      EXPECT_EQ(f.m().input.Value(), "rule");
      EXPECT_EQ(f.m().menu.list.items.size(), 2u);
    }
  }
}

TEST(ChatMenus, EnterFillsTheInputOrRunsTheCommand) {
  ChatFixture f;
  MenuSpec spec;
  spec.title = "Pick";
  spec.items = {Item("snippet", "", "insert:hello there"), Item("help", "", "/help"), Item("other", "", "zz")};
  OpenMenu(f.m(), spec);
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_EQ(f.m().input.Value(), "hello there");

  f.m().input.SetValue("");
  OpenMenu(f.m(), spec);
  f.Key(Named(tui::Key::kDown));
  f.Key(Named(tui::Key::kEnter));
  // The echoed command comes before its output, so it is next to last. The size check also keeps
  // the unsigned subtraction below from wrapping.
  ASSERT_GE(f.m().scroll.entries.size(), 2u);
  EXPECT_EQ(f.m().scroll.entries[f.m().scroll.entries.size() - 2].text, "/help");

  OpenMenu(f.m(), spec);
  // Up from the first row wraps to the last, whose id "zz" is neither a command nor text to
  // insert: Enter just closes the menu.
  f.Key(Named(tui::Key::kUp));
  const size_t before = f.m().scroll.entries.size();
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_EQ(f.m().scroll.entries.size(), before);
}

TEST(ChatMenus, AnEmptyMenuCountsZeroAndStillPagesThreeRows) {
  ChatFixture f({}, 80, 10);
  MenuSpec spec;
  spec.title = "Servers";
  OpenMenu(f.m(), spec);
  EXPECT_EQ(f.m().menu.list.title, "Servers (0)");
  // At a height of 10 the formula gives 10 - 15 - 4, a negative number, so the lower limit of
  // three rows applies.
  EXPECT_EQ(MenuPageSize(f.m(), {}), 3);
  f.Key(Named(tui::Key::kEnter));  // nothing selected: nothing happens
  EXPECT_EQ(f.m().focus, FocusState::kMenu);
}

TEST(ChatMenus, PageSizeFollowsTheTerminalHeight) {
  ChatFixture f({}, 80, 40);
  // Thirty rows are more than one page, so neither the page size nor the jump below is cut short
  // by the end of the list.
  std::vector<tui::MenuItem> items(30, Item("row", "", "r"));
  MenuSpec spec;
  spec.title = "Rows";
  spec.items = items;
  OpenMenu(f.m(), spec);
  // 40 rows - 15 - 4 left for one-line rows of two lines each (row + gap).
  EXPECT_EQ(f.m().menu.list.page_size, (40 - 15 - 4) / 2);
  // The page size is 21 / 2, rounded down to 10, so the cursor goes from 0 to 10.
  f.Key(Named(tui::Key::kPgDown));
  EXPECT_EQ(f.m().menu.list.cursor, f.m().menu.list.page_size);
}

TEST(ChatMenus, ACommandsChoicesOpenAsAMenuAndTheirTextIsNotShown) {
  ChatFixture f;
  commands::Choices choices{"How?", {{"Plain", "just help", "/help"}}};
  OpenChoicesMenu(f.m(), choices);
  EXPECT_EQ(f.m().menu.list.title, "How? (1)");
  // The third field of a choice becomes the item's id, so picking it runs /help like any other
  // menu row.
  EXPECT_EQ(f.m().menu.list.items.at(0).id, "/help");
  EXPECT_NE(f.m().View().find("enter select"), std::string::npos);
}

}  // namespace
}  // namespace pelkaris::chat
