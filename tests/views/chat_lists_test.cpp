/*
 * Drives the command menus and the plan-exit menu without a terminal: a menu is built from rows,
 * key messages are fed in one at a time, and the returned action is compared with a table. The
 * menu and the input box are changed in place by the key functions, so a case with several keys
 * depends on their order. CompletionKey and CommandBrowserKey run over the same three rows, which
 * makes their different treatment of equal keys visible.
 */
#include "views/chat_lists.h"

#include <gtest/gtest.h>

#include "tui/key_messages.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

using tui::testing::Named;
using tui::testing::Rune;

TEST(CommandMenu, RowsCarryDetailAndTheBusyMarker) {
  std::vector<CommandEntry> rows = {
      {"/model", "Pick a model", "Choose the model for this chat", "/model", ""},
      {"/compact", "Shrink the context", "", "/compact ", "[focus]"},
      {"/rewind", "Go back", "", "/rewind", ""},
  };
  EXPECT_EQ(CommandItem(rows[0]).detail, "Choose the model for this chat");
  // With no detail of its own, a row that has an argument hint gets one composed from its
  // description, insert text and hint. The blank before [focus] comes from the insert text
  // "/compact ". The third row has neither detail nor hint, so its detail stays empty.
  EXPECT_EQ(CommandItem(rows[1]).detail, "Shrink the context — /compact [focus]");
  EXPECT_EQ(CommandItem(rows[2]).detail, "");

  // The last argument is the id to keep selected, and ids are insert texts: "/compact " with its
  // trailing blank finds row 1.
  tui::MenuList idle = BuildCommandMenu(rows, 80, nullptr, "/compact ");
  EXPECT_EQ(idle.cursor, 1) << "the cursor stays on the same command";
  EXPECT_EQ(idle.page_size, 9);
  EXPECT_TRUE(idle.hide_footer);
  EXPECT_EQ(idle.items[1].description, "Shrink the context");

  // The predicate is asked by id and returns true for commands that must wait, so /model alone
  // keeps its plain description. "/gone" matches no row, which puts the cursor back at 0.
  auto waits = [](std::string_view id) { return id != "/model"; };
  tui::MenuList busy = BuildCommandMenu(rows, 80, waits, "/gone");
  EXPECT_EQ(busy.cursor, 0);
  EXPECT_EQ(busy.items[0].description, "Pick a model");
  EXPECT_EQ(busy.items[1].description, std::string(kWaitsMarker) + "Shrink the context");
  EXPECT_EQ(busy.items[2].detail, "") << "an empty detail stays empty";
}

// The rows cover three outcomes of accepting a completion: /model can run at once, /compact ends
// in a blank because arguments may follow, and /skills opens the browser.
std::vector<CommandEntry> SomeCommands() {
  return {{"/model", "Pick a model", "", "/model", ""},
          {"/compact", "Shrink", "", "/compact ", "[focus]"},
          {"/skills", "Skills", "", "/skills", ""}};
}

TEST(CommandLists, CompletionKeys) {
  using K = ListAction::Kind;
  struct Case {
    const char* name;
    std::string input;
    std::vector<tui::KeyMsg> keys;
    K kind;
    std::string id;
    std::string after;  // the input afterwards
  } cases[] = {
      {"digit accepts and runs", "/", {Rune("1")}, K::kSubmit, "/model", ""},
      {"an id ending in a blank is left for arguments", "/", {Rune("2")}, K::kInsert, "/compact ", "/compact "},
      {"skills opens the browser", "/", {Rune("3")}, K::kBrowse, "", "/"},
      {"a digit after a blank is typed", "/compact x", {Rune("2")}, K::kTyped, "", "/compact x2"},
      {"a digit beyond the rows is typed", "/", {Rune("7")}, K::kTyped, "", "/7"},
      {"down then enter", "/", {Named(tui::Key::kDown), Named(tui::Key::kEnter)}, K::kInsert, "/compact ", "/compact "},
      {"esc keeps the text", "/mo", {Named(tui::Key::kEscape)}, K::kClose, "", "/mo"},
      {"tab does nothing", "/mo", {Named(tui::Key::kTab)}, K::kNone, "", "/mo"},
      {"typing edits the input", "/mo", {Rune("d")}, K::kTyped, "", "/mod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tui::MenuList m = BuildCommandMenu(SomeCommands(), 80, nullptr, "");
    tui::InputBox in;
    in.SetValue(c.input);
    ListAction a;
    // The action is overwritten by each key, so the table describes the last one; the earlier keys
    // matter through what they did to the menu and the input.
    for (const auto& k : c.keys) a = CompletionKey(m, in, k);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.id, c.id);
    EXPECT_EQ(in.Value(), c.after);
  }
}

// Unlike completion, the browser submits "/compact " although the id ends in a blank, and runs
// /skills as an ordinary row. Up from the first row wraps to the last, which is how the enter case
// reaches /skills. Two backspaces on "/m" still leave "/", while esc clears the input entirely.
TEST(CommandLists, BrowserKeys) {
  using K = ListAction::Kind;
  struct Case {
    const char* name;
    std::string input;
    std::vector<tui::KeyMsg> keys;
    K kind;
    std::string id;
    std::string after;
  } cases[] = {
      {"digit runs its row", "/", {Rune("2")}, K::kSubmit, "/compact ", ""},
      {"digit beyond the rows is typed", "/", {Rune("9")}, K::kTyped, "", "/9"},
      {"deleting everything leaves a slash",
       "/m",
       {Named(tui::Key::kBackspace), Named(tui::Key::kBackspace)},
       K::kTyped,
       "",
       "/"},
      {"enter runs the selected row", "/", {Named(tui::Key::kUp), Named(tui::Key::kEnter)}, K::kSubmit, "/skills", ""},
      {"esc empties the input", "/mo", {Named(tui::Key::kEscape)}, K::kClose, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tui::MenuList m = BuildCommandMenu(SomeCommands(), 80, nullptr, "");
    tui::InputBox in;
    in.SetValue(c.input);
    ListAction a;
    for (const auto& k : c.keys) a = CommandBrowserKey(m, in, k);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.id, c.id);
    EXPECT_EQ(in.Value(), c.after);
  }
}

TEST(PlanExit, KeysChooseBuildOrStay) {
  using K = PlanExitAction::Kind;
  struct Case {
    const char* name;
    std::vector<tui::KeyMsg> keys;
    K kind;
    std::string choice;
  } cases[] = {
      {"1", {Rune("1")}, K::kChoose, "build"},
      {"B", {Rune("B")}, K::kChoose, "build"},
      {"Y", {Rune("Y")}, K::kChoose, "build"},
      {"2", {Rune("2")}, K::kChoose, "stay"},
      {"n", {Rune("n")}, K::kChoose, "stay"},
      {"P", {Rune("P")}, K::kChoose, "stay"},
      {"enter", {Named(tui::Key::kEnter)}, K::kChoose, "build"},
      {"down enter", {Named(tui::Key::kDown), Named(tui::Key::kEnter)}, K::kChoose, "stay"},
      {"esc", {Named(tui::Key::kEscape)}, K::kDismiss, ""},
      {"other", {Rune("x")}, K::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cursor starts on the build row: enter alone chooses build, and one down moves to stay.
    tui::MenuList m = BuildPlanExitMenu("/tmp/plan.md", 80);
    PlanExitAction a;
    for (const auto& k : c.keys) a = PlanExitKey(m, k);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.choice, c.choice);
    // Leaving plan mode follows from choosing build alone. Stay, a dismissal and an ignored key
    // must all leave the flag false.
    EXPECT_EQ(a.leave_plan_mode, c.choice == "build");
  }
}

TEST(PlanExit, PathIsShownSanitised) {
  tui::MenuList m = BuildPlanExitMenu("/tmp/p\x1b]0;x\a.md", 80);
  // The raw view is searched here, because StripAnsi would itself remove the sequence and hide a
  // leak. The next check strips styling first, to show that the readable part of the path
  // survives.
  EXPECT_EQ(m.View().find("\x1b]0"), std::string::npos);
  EXPECT_NE(tui::StripAnsi(m.View()).find("/tmp/p"), std::string::npos);
  EXPECT_FALSE(BuildPlanExitMenu("", 80).body.empty());
}

}  // namespace
}  // namespace pelkaris::views
