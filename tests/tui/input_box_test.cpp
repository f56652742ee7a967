/*
 * Exercises the prompt box as its owner would: key and paste messages go in through Update, and
 * text, cursor, height and drawn rows are read back. Large pastes run through several cases: the
 * box shows a label, keeps the pasted text aside, and puts it back in Expanded and Submit. History
 * reaches the box through an InputHistory pointer, here an in-memory one, and may be absent. Row
 * wrapping depends on SetWidth, though a box without a width still works.
 */
#include "tui/key_messages.h"
#include "tui/input_box.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "key_messages.h"
#include "tui/text.h"

namespace pelkaris::tui {
namespace {

using testing::K;
using testing::Paste;


// A history held in memory, newest last.
class MemoryHistory : public InputHistory {
 public:
  // entries_ is declared before pos_, so it is already filled when pos_ takes its size; swapping
  // the two declarations would read the size of a vector not yet built. A position equal to the
  // count lies past the newest entry, which means that none is being browsed.
  explicit MemoryHistory(std::vector<std::string> entries) : entries_(std::move(entries)), pos_(entries_.size()) {}
  size_t Count() const override { return entries_.size(); }
  std::string Entry(size_t i) const override { return entries_.at(i); }
  size_t Position() const override { return pos_; }
  void SetPosition(size_t p) override { pos_ = p; }
  std::string Draft() const override { return draft_; }
  void SetDraft(std::string d) override { draft_ = std::move(d); }
  void Add(std::string_view p) override {
    entries_.emplace_back(p);
    // Back past the newest entry, so that the next step into history starts with the prompt just
    // added.
    pos_ = entries_.size();
  }
  std::vector<std::string> Search(std::string_view q, int) const override {
    std::vector<std::string> out;
    for (const auto& e : entries_)
      if (e.find(q) != std::string::npos) out.push_back(e);
    return out;
  }
  std::vector<std::string> entries_;
  size_t pos_;
  std::string draft_;
};

TEST(InputBox, KeySequencesGiveTextAndCursor) {
  struct Case {
    const char* name;
    std::string start;
    std::vector<std::string> keys;
    std::string text;
    int line;
    // For "hé 日" that is 1 + 2 + 1 + 3 = 7. Moving up counts cells instead: the end of "abcd" is
    // cell 4, which on the line above lies after 日本, 6 bytes in, and the typed X makes it 7.
    size_t column;  // bytes into the line
  } cases[] = {
      {"typing", "", {"h", "é", "space", "日"}, "hé 日", 0, 7},
      {"ctrl+j breaks the line", "ab", {"ctrl+j", "c"}, "ab\nc", 1, 1},
      {"shift+enter breaks the line", "ab", {"shift+enter"}, "ab\n", 1, 0},
      {"plain enter is left to the owner", "ab", {"enter"}, "ab", 0, 2},
      {"backspace removes a whole wide character", "a日本", {"backspace"}, "a日", 0, 4},
      {"backspace removes a combined cluster", "ae\u0301", {"backspace"}, "a", 0, 1},
      {"emoji with a modifier is one step", "x👍🏽y", {"left", "left", "backspace"}, "👍🏽y", 0, 0},
      {"left over a wide character", "日本", {"left", "X"}, "日X本", 0, 4},
      {"ctrl+a and ctrl+e", "mid", {"ctrl+a", "<", "ctrl+e", ">"}, "<mid>", 0, 5},
      {"ctrl+u kills to the line start", "one\ntwo three", {"left", "ctrl+u"}, "one\ne", 1, 0},
      {"ctrl+w removes a word", "say hello", {"ctrl+w"}, "say ", 0, 4},
      {"up keeps the column in cells", "日本語\nabcd", {"up", "X"}, "日本X語\nabcd", 0, 7},
      {"backspace at a line start joins", "ab\ncd", {"ctrl+a", "backspace"}, "abcd", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputBox box;
    box.SetWidth(40);
    // The cursor is left at the end of the text, and the key lists start from there.
    box.SetValue(c.start);
    for (const auto& k : c.keys) box.Update(K(k));
    EXPECT_EQ(box.Value(), c.text);
    EXPECT_EQ(box.Line(), c.line);
    // At width 40 none of these texts wraps, so rows and lines agree.
    EXPECT_EQ(box.Height(), box.LineCount());
    EXPECT_EQ(box.Column(), c.column);
  }
}

TEST(InputBox, SmallPastesAreTextLargeOnesBecomeNumberedLabels) {
  struct Case {
    const char* name;
    std::string paste;
    // Either limit alone makes a label. The first row stays just under both: 1199 - 6 = 1193
    // letters and 6 breaks are 1199 bytes in 7 lines.
    bool label;
  } cases[] = {
      {"7 lines, 1199 bytes", std::string(1199 - 6, 'x') + "\n\n\n\n\n\n", false},
      {"8 lines", "1\n2\n3\n4\n5\n6\n7\n8", true},
      {"1200 bytes on one line", std::string(1200, 'y'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputBox box;
    box.SetWidth(60);
    box.Update(Paste(c.paste));
    EXPECT_EQ(box.Pastes().size(), c.label ? 1u : 0u);
    if (c.label) {
      EXPECT_EQ(box.Value().find('\n'), std::string::npos) << "pasted text never enters the box";
      EXPECT_EQ(box.Value(), box.Pastes()[0].label);
    } else {
      EXPECT_EQ(box.Value(), c.paste);
    }
    EXPECT_EQ(box.Expanded(), c.paste);
  }
}

TEST(InputBox, PasteLabelsNumberFromOneExpandOnceAndRestartAfterClear) {
  const std::string big1 = base::Join(std::vector<std::string>(9, "first"), "\n");
  const std::string big2 = base::Join(std::vector<std::string>(10, "second"), "\n");
  InputBox box;
  box.SetWidth(80);
  box.Update(K("a"));
  box.Update(Paste(big1));
  box.Update(K("space"));
  box.Update(Paste(big2));
  ASSERT_EQ(box.Pastes().size(), 2u);
  // PasteLabel takes the paste's number and its line count; nine pieces joined by eight breaks are
  // nine lines.
  EXPECT_EQ(box.Pastes()[0].label, PasteLabel(1, 9));
  EXPECT_EQ(box.Pastes()[1].label, PasteLabel(2, 10));
  EXPECT_EQ(box.Expanded(), "a" + big1 + " " + big2);

  // The same label typed again: only the first one is expanded.
  box.Update(K("space"));
  // This arrives as a paste but is far below the limits, so the label goes in as ordinary text.
  box.Update(Paste(PasteLabel(1, 9)));
  EXPECT_EQ(box.Expanded(), "a" + big1 + " " + big2 + " " + PasteLabel(1, 9));

  box.SetValue("");
  EXPECT_TRUE(box.Pastes().empty());
  box.Update(Paste(big2));
  // Emptying the box dropped both pastes, so the count starts again at 1, although this same text
  // was number 2 before.
  EXPECT_EQ(box.Value(), PasteLabel(1, 10));
}

TEST(InputBox, DeletingPartOfALabelDropsItsContent) {
  InputBox box;
  box.SetWidth(80);
  box.Update(Paste(std::string(1300, 'z')));
  box.Update(K("backspace"));  // the closing bracket goes
  box.Update(K("space"));
  box.Update(K("q"));
  std::string typed = box.Value();
  // Without its bracket the label no longer stands for the paste. What is left counts as typed
  // text, and none of the 1300 letters may come back.
  EXPECT_EQ(box.Expanded(), typed);
  EXPECT_EQ(box.Expanded().find('z'), std::string::npos);
}

// A recalled prompt sends what was first sent, the paste and all: the
// label alone would come back without the paste, gone with the box's.
TEST(InputBox, SubmitSendsAndRecordsTheExpandedText) {
  MemoryHistory h({});
  InputBox box(&h);
  box.SetWidth(80);
  box.Update(K("x"));
  box.Update(K("space"));
  const std::string big = base::Join(std::vector<std::string>(3000, "pasted line"), "\n");
  box.Update(Paste(big));
  EXPECT_EQ(box.Submit(), "x " + big);
  ASSERT_EQ(h.entries_.size(), 1u);
  EXPECT_EQ(h.entries_[0], "x " + big);
  EXPECT_EQ(box.Value(), "");
  EXPECT_TRUE(box.Pastes().empty());
  // By now the box has dropped its pastes, so the second Submit can give the full text only
  // because the history holds it expanded.
  ASSERT_TRUE(box.HistoryPrev());
  EXPECT_EQ(box.Submit(), "x " + big);
}

// The literal "two \\\\" ends in two backslashes, of which just the last turns into a line break.
// Without one at the end, ContinueLine returns false and leaves the text as it was.
TEST(InputBox, BackslashContinuesTheLine) {
  struct Case {
    std::string text;
    bool acted;
    std::string after;
  } cases[] = {
      {"run this \\", true, "run this \n"},
      {"two \\\\", true, "two \\\n"},
      {"plain", false, "plain"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    InputBox box;
    box.SetValue(c.text);
    EXPECT_EQ(box.ContinueLine(), c.acted);
    EXPECT_EQ(box.Value(), c.after);
    if (c.acted) {
      EXPECT_EQ(box.Line(), box.LineCount() - 1);
      EXPECT_EQ(box.Column(), 0u);
    }
  }
}

TEST(InputBox, HeightFollowsTheTextBetweenOneAndEightRows) {
  std::vector<std::string> twenty(20, "row");
  InputBox box;
  box.SetValue(base::Join(twenty, "\n"));
  EXPECT_EQ(box.Height(), 8) << "before a width arrives the line count rules";
  box.SetValue("a\nb\nc");
  EXPECT_EQ(box.Height(), 3);

  box.SetWidth(30);
  box.SetValue(base::Join(twenty, "\n"));
  EXPECT_EQ(box.Height(), 8);
  EXPECT_EQ(base::Split(box.View(), "\n").size(), 8u);
  box.SetValue("");
  EXPECT_EQ(box.Height(), 1);

  // 30 columns leave 27 for text (the prompt and the cursor cell aside).
  box.SetValue(std::string(54, 'a'));
  // 54 letters fill two rows of 27 exactly, and the 55th opens a third.
  EXPECT_EQ(box.Height(), 2);
  box.SetValue(std::string(55, 'a'));
  EXPECT_EQ(box.Height(), 3);
  // Wide characters never straddle a row: 13 fit in 27 cells.
  std::string wide;
  for (int i = 0; i < 26; ++i) wide += "日";
  box.SetValue(wide);
  EXPECT_EQ(box.Height(), 2);
  box.SetValue(wide + "日");
  // 27 wide characters take 54 cells, as many as the 54 letters above, yet they need a third row
  // because each full row leaves one cell unused.
  EXPECT_EQ(box.Height(), 3);
  box.SetWidth(80);
  // 80 columns leave 77 cells, enough for all 54, and the height follows the new width without the
  // text being set again.
  EXPECT_EQ(box.Height(), 1);
}

TEST(InputBox, ViewShowsArrowOnTheFirstLineOnly) {
  InputBox box;
  box.SetWidth(30);
  box.SetValue("one\ntwo");
  auto rows = base::Split(StripAnsi(box.View()), "\n");
  ASSERT_EQ(rows.size(), 2u);
  // The arrow and its space take two cells, and later lines are indented by as much so that the
  // text lines up.
  EXPECT_TRUE(rows[0].starts_with("→ one")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("  two")) << rows[1];
}

TEST(InputBox, HistoryBrowsingKeepsTheDraft) {
  MemoryHistory h({"older", "newest"});
  InputBox box(&h);
  box.SetWidth(40);

  box.SetValue("draft\nsecond");
  EXPECT_FALSE(box.HistoryPrev()) << "cursor on the second line: the owner moves the cursor";
  // With the cursor on the first line, HistoryPrev leaves the text for an older entry instead of
  // refusing.
  box.Update(K("up"));
  EXPECT_EQ(box.Line(), 0);
  ASSERT_TRUE(box.HistoryPrev());
  EXPECT_EQ(box.Value(), "newest");
  EXPECT_TRUE(box.BrowsingHistory());
  ASSERT_TRUE(box.HistoryPrev());
  EXPECT_EQ(box.Value(), "older");
  // The refused step must not move the position: the HistoryNext that follows lands on "newest" at
  // once.
  EXPECT_FALSE(box.HistoryPrev()) << "already at the oldest";
  ASSERT_TRUE(box.HistoryNext());
  EXPECT_EQ(box.Value(), "newest");
  ASSERT_TRUE(box.HistoryNext());
  // One step past the newest entry brings back the unsent text with both its lines, and browsing
  // ends there.
  EXPECT_EQ(box.Value(), "draft\nsecond");
  EXPECT_FALSE(box.BrowsingHistory());
  EXPECT_FALSE(box.HistoryNext());

  InputBox none;
  // A box built without a history refuses both steps and finds nothing, so an owner can call these
  // without checking first.
  EXPECT_FALSE(none.HistoryPrev());
  EXPECT_FALSE(none.HistoryNext());
  EXPECT_TRUE(none.SearchHistory("x", 5).empty());
  EXPECT_EQ(box.SearchHistory("old", 5), std::vector<std::string>{"older"});
}

}  // namespace
}  // namespace pelkaris::tui
