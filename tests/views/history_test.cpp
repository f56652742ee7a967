/*
 * Exercises the prompt history, first alone, then behind an input box, and last through the search
 * menu opened over it. PromptHistory owns the entries and hands changes to a saver, while the box
 * browses them and adds what is submitted. The search takes its first query from the box's text,
 * and HistorySearchKey then changes the menu and the box together and reports what the key did.
 */
#include "views/history.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/key_messages.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

using tui::testing::Named;
using tui::testing::Rune;

TEST(PromptHistory, AddDropsBlanksAndConsecutiveRepeatsAndTrims) {
  PromptHistory h;
  // Blank and repeated prompts still return success; they just add nothing. The last "ls" is kept
  // because "pwd" stands between it and the first one.
  for (const char* p : {"ls", "ls", "  pwd  ", "   ", "ls"}) ASSERT_TRUE(h.AddPrompt(p).has_value());
  EXPECT_EQ(h.Entries(), (std::vector<std::string>{"ls", "pwd", "ls"}));
  // A position equal to the number of entries means past the newest one, where no entry is being
  // browsed.
  EXPECT_EQ(h.Position(), 3u);
}

// The saver hears every change with all entries; a failed save keeps the
// entry and is reported.
TEST(PromptHistory, EachChangeIsHandedToTheSaverAndAFailureIsKept) {
  std::vector<std::vector<std::string>> saves;
  bool fail = false;
  // The starting entries are not handed back to the saver: its first call comes with "new". The
  // lambda holds fail by reference, so setting it later makes the next save fail.
  PromptHistory h({"old"}, [&](const std::vector<std::string>& entries) -> base::Status {
    saves.push_back(entries);
    if (fail) return base::Fail("disk full");
    return {};
  });
  h.Add("new");
  h.Add("new");  // a repeat changes nothing
  fail = true;
  h.Add("third");
  // The list is recorded before the failure is returned, so the failed save of "third" appears
  // here too.
  EXPECT_EQ(saves, (std::vector<std::vector<std::string>>{{"old", "new"}, {"old", "new", "third"}}));
  EXPECT_EQ(h.Entries().back(), "third");
  EXPECT_EQ(h.LastSaveError(), "disk full");
}

TEST(PromptHistory, SearchNeedsEveryWordAnyCaseNewestFirstWithoutRepeats) {
  PromptHistory h;
  for (const char* p : {"git push origin", "only git here", "PUSH then Git", "git push origin", "unrelated"})
    ASSERT_TRUE(h.AddPrompt(p).has_value());
  struct Case {
    std::string query;
    int limit;
    std::vector<std::string> want;
  };
  // The words may stand in any order, so "PUSH then Git" matches "git PUSH" but "only git here"
  // does not. With limit 2 the repeated "git push origin" counts once, which leaves room for the
  // second match.
  const Case cases[] = {
      {"git PUSH", 50, {"git push origin", "PUSH then Git"}},
      {"git", 2, {"git push origin", "PUSH then Git"}},
      {"", 50, {"unrelated", "git push origin", "PUSH then Git", "only git here"}},
      {"nothing", 50, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(h.Search(c.query, c.limit), c.want);
  }
}

TEST(PromptHistory, InputBoxBrowsesAndRestoresTheDraft) {
  PromptHistory h;
  ASSERT_TRUE(h.AddPrompt("one").has_value());
  ASSERT_TRUE(h.AddPrompt("two\nlines").has_value());
  // The box works on h through this pointer, so h is declared first and outlives it.
  tui::InputBox box(&h);
  box.SetWidth(60);
  box.SetValue("draft");
  EXPECT_TRUE(box.HistoryPrev());
  EXPECT_EQ(box.Value(), "two\nlines");
  EXPECT_TRUE(box.HistoryNext());
  EXPECT_EQ(box.Value(), "draft");
  box.SetValue("three");
  box.Submit();
  EXPECT_EQ(h.Entries().back(), "three");
  // Submitting moves the position back past the newest entry, so the next browse starts from
  // "three".
  EXPECT_EQ(h.Position(), h.Count());
}

TEST(FirstLineCut, CutsToCellsAndMarksMoreLines) {
  struct Case {
    std::string in;
    int width;
    std::string want;
  };
  // Widths count cells, not characters: two wide characters take 4 cells and the mark takes the
  // fifth. "abcde" would fill width 5 exactly, but the hidden second line needs a mark, so the "e"
  // gives way.
  const Case cases[] = {
      {"  short  ", 20, "short"},  {"first\nsecond", 20, "first…"}, {"abcdefghij", 5, "abcd…"},
      {"abcde\nmore", 5, "abcd…"}, {"漢字漢字", 5, "漢字…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstLineCut(c.in, c.width), c.want);
  }
}

TEST(HistorySearch, KeysMoveAcceptCloseAndRefilter) {
  PromptHistory h;
  for (const char* p : {"deploy staging", "run tests", "deploy prod"}) ASSERT_TRUE(h.AddPrompt(p).has_value());
  tui::InputBox input(&h);
  input.SetWidth(60);
  input.SetValue("dep");
  auto s = OpenHistorySearch(h, input.Value(), 80);
  ASSERT_EQ(s.menu.items.size(), 2u);
  EXPECT_EQ(s.menu.items[0].id, "deploy prod");
  EXPECT_TRUE(s.menu.rich_rows);
  EXPECT_EQ(s.menu.page_size, 9);

  struct Step {
    tui::KeyMsg key;
    HistorySearchAction::Kind want;
    // Left empty when the step does not check the cursor, as after typing, which filters the list
    // again.
    std::string selected;  // id under the cursor afterwards
  };
  const Step steps[] = {
      {Rune("r", true), HistorySearchAction::Kind::kNone, "deploy staging"},
      {Named(tui::Key::kDown), HistorySearchAction::Kind::kNone, "deploy prod"},  // wraps
      {Rune("p", true), HistorySearchAction::Kind::kNone, "deploy staging"},
      {Named(tui::Key::kUp), HistorySearchAction::Kind::kNone, "deploy prod"},
      {Rune("l"), HistorySearchAction::Kind::kTyped, ""},  // "depl" still matches both
  };
  // The steps share one menu, so each starts where the last one left the cursor. From "deploy
  // prod" at index 0 the moves go 1, 0, 1, 0, wrapping at both ends.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.key.Name());
    EXPECT_EQ(HistorySearchKey(s, h, input, st.key, 80).kind, st.want);
    if (!st.selected.empty()) {
      EXPECT_EQ(s.menu.Selected().first.id, st.selected);
    }
  }
  EXPECT_EQ(input.Value(), "depl");
  EXPECT_EQ(s.menu.items.size(), 2u);

  // The query becomes "deploy s". Both words have to match, and "deploy prod" contains no "s", so
  // one row is left.
  for (const char* c : {"o", "y", " ", "s"}) HistorySearchKey(s, h, input, Rune(c), 80);
  ASSERT_EQ(s.menu.items.size(), 1u);
  EXPECT_EQ(HistorySearchKey(s, h, input, Named(tui::Key::kEnter), 80).kind, HistorySearchAction::Kind::kAccept);
  EXPECT_EQ(input.Value(), "deploy staging");
}

TEST(HistorySearch, EscKeepsTheQueryAndNoMatchTitleQuotesIt) {
  PromptHistory h;
  ASSERT_TRUE(h.AddPrompt("alpha").has_value());
  tui::InputBox input(&h);
  input.SetWidth(60);
  input.SetValue("zzz ");
  auto s = OpenHistorySearch(h, input.Value(), 80);
  EXPECT_TRUE(s.menu.items.empty());
  // The title quotes the query without its trailing blank, while the box keeps the text exactly as
  // typed.
  EXPECT_NE(s.menu.title.find("“zzz”"), std::string::npos) << s.menu.title;
  EXPECT_EQ(HistorySearchKey(s, h, input, Named(tui::Key::kEscape), 80).kind, HistorySearchAction::Kind::kClose);
  EXPECT_EQ(input.Value(), "zzz ");
  // Enter without a selection closes and leaves the text.
  EXPECT_EQ(HistorySearchKey(s, h, input, Named(tui::Key::kEnter), 80).kind, HistorySearchAction::Kind::kClose);
  EXPECT_EQ(input.Value(), "zzz ");
}

TEST(HistorySearch, RowsAreOneLineAndSanitised) {
  PromptHistory h;
  ASSERT_TRUE(h.AddPrompt("evil \x1b]0;title\x07 name\nsecond line").has_value());
  auto s = OpenHistorySearch(h, "", 40);
  ASSERT_EQ(s.menu.items.size(), 1u);
  EXPECT_EQ(s.menu.items[0].label.find('\x1b'), std::string::npos);
  EXPECT_EQ(s.menu.items[0].label.find('\n'), std::string::npos);
  EXPECT_LE(tui::StringWidth(s.menu.items[0].label), 28);
  // The id keeps the raw prompt, line break and control characters included, because accepting a
  // row puts the full prompt into the box. Only the label is flattened for display.
  EXPECT_EQ(s.menu.items[0].id, "evil \x1b]0;title\x07 name\nsecond line");
}

}  // namespace
}  // namespace pelkaris::views
