/*
 * Tests the text area, the one-line input and the viewport by feeding them key messages and
 * comparing the value or the drawn view. The result of Update is checked too: false means the
 * widget left the key to its owner. Tests that compare drawn text first set a render environment
 * without colours. That setting is shared by the process, so such a test sets it itself and does
 * not rely on an earlier one.
 */
#include "tui/widgets.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/style.h"
#include "tui/key_messages.h"
#include "tui/text.h"

namespace pelkaris::tui {
namespace {

using testing::K;

void Type(TextArea& t, const std::vector<std::string>& keys) {
  for (const auto& k : keys) t.Update(K(k));
}

// The cursor starts at the end of the start text. In the up case it stands at column 2 after "xy",
// so Z lands at column 2 of the line above: "abZcd". In the cluster case e and its combining
// accent go with one backspace.
TEST(TextArea, EditingKeys) {
  struct Case {
    const char* name;
    std::string start;
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {"type", "", {"h", "i", "space", "y", "o"}, "hi yo"},
      {"ctrl+a then type", "world", {"ctrl+a", "h", "i", "space"}, "hi world"},
      {"ctrl+e", "ab", {"ctrl+a", "ctrl+e", "c"}, "abc"},
      {"ctrl+k kills to the end", "hello world", {"ctrl+a", "right", "right", "ctrl+k"}, "he"},
      {"ctrl+u kills to the start", "hello world", {"left", "left", "ctrl+u"}, "ld"},
      {"ctrl+w deletes a word", "one two three", {"ctrl+w"}, "one two "},
      {"alt+backspace", "one two  ", {"alt+backspace"}, "one "},
      {"word moves", "one two three", {"alt+b", "alt+b", "X"}, "one Xtwo three"},
      {"word right", "one two three", {"ctrl+a", "alt+f", "X"}, "oneX two three"},
      {"backspace a cluster", "ae\u0301", {"backspace"}, "a"},
      {"delete forward", "abc", {"ctrl+a", "delete"}, "bc"},
      {"newline and join", "ab", {"ctrl+j", "c", "ctrl+a", "backspace"}, "abc"},
      {"up and down keep the column", "abcd\nxy", {"up", "Z"}, "abZcd\nxy"},
      {"wide characters", "日本", {"left", "backspace", "x"}, "x本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextArea t;
    t.SetValue(c.start);
    Type(t, c.keys);
    EXPECT_EQ(t.Value(), c.want);
  }
}

TEST(TextArea, PasteIsOneInsertionAndEnterIsLeftToTheOwner) {
  TextArea t;
  KeyMsg paste;
  paste.paste = true;
  paste.text = "line one\nline two";
  EXPECT_TRUE(t.Update(paste));
  EXPECT_EQ(t.Value(), "line one\nline two");
  EXPECT_EQ(t.LineCount(), 2);
  EXPECT_FALSE(t.Update(K("enter")));
  EXPECT_EQ(t.Value(), "line one\nline two");
}

TEST(TextArea, SoftWrapsScrollsAndShowsPromptAndPlaceholder) {
  SetRenderEnv({ColorProfile::kNone, true});
  TextArea t;
  t.SetWidth(12);  // prompt 2 + 9 cells of text + 1 for the cursor
  t.SetPrompt([](int line, bool first) { return line == 0 && first ? "> " : "  "; });
  t.SetPlaceholder("Ask anything");
  EXPECT_EQ(t.View(), "> Ask anything");
  // With 9 text cells to a row, 26 letters wrap as 9 + 9 + 8, which makes three rows.
  t.SetValue("abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(t.TotalRows(), 3);
  t.SetMaxHeight(2);
  auto rows = base::Split(t.View(), "\n");
  ASSERT_EQ(rows.size(), 2u);  // the cursor row (the last) stays in view
  // The last 8 letters after a blank prompt, then one cell for the cursor.
  EXPECT_EQ(rows[1], "  stuvwxyz ");
  Type(t, {"ctrl+a"});
  rows = base::Split(t.View(), "\n");
  EXPECT_EQ(rows[0], "> abcdefghi");
}

TEST(TextArea, LimitCutsAtACharacter) {
  TextArea t;
  t.SetCharLimit(5);
  // Four letters leave one unit of the limit, too little for the next character, which is dropped
  // whole and not split.
  t.InsertText("abcd日本");
  EXPECT_EQ(t.Value(), "abcd");
}

TEST(TextInput, PasswordEchoLimitAndKeys) {
  SetRenderEnv({ColorProfile::kNone, true});
  TextInput in;
  in.SetPrompt("");
  in.SetEcho(TextInput::Echo::kPassword);
  in.SetCharLimit(4);
  for (const char* k : {"s", "e", "c", "r", "e", "t"}) in.Update(K(k));
  EXPECT_EQ(in.Value(), "secr");
  // One bullet for each of the four kept characters, then the cursor cell.
  EXPECT_EQ(in.View(), "•••• ");
  in.Update(K("ctrl+w"));
  EXPECT_EQ(in.Value(), "");
  KeyMsg paste;
  paste.paste = true;
  paste.text = "a\nb";
  in.SetEcho(TextInput::Echo::kNormal);
  // The limit of 4 still holds, and the three characters of "a b" fit it.
  in.Update(paste);
  EXPECT_EQ(in.Value(), "a b");  // one line
}

TEST(TextInput, ScrollsToKeepTheCursorVisible) {
  SetRenderEnv({ColorProfile::kNone, true});
  TextInput in;
  in.SetPrompt("> ");
  in.SetWidth(8);
  // Prompt and text need 12 cells but 8 are allowed, so the start of the text has to scroll away
  // to keep the end, where the cursor is, in view.
  in.SetValue("abcdefghij");
  std::string v = in.View();
  EXPECT_LE(StringWidth(v), 8);
  EXPECT_NE(v.find("j"), std::string::npos);
}

TEST(Viewport, ScrollsWithinItsContent) {
  Viewport v;
  v.SetSize(10, 3);
  v.SetContent("1\n2\n3\n4\n5\n6\n7");
  EXPECT_EQ(v.View(), "1\n2\n3");
  v.Update(K("down"));
  EXPECT_EQ(v.View(), "2\n3\n4");
  v.Update(K("pgdown"));
  v.Update(K("pgdown"));
  EXPECT_TRUE(v.AtBottom());
  EXPECT_EQ(v.View(), "5\n6\n7");
  v.Update(K("home"));
  EXPECT_EQ(v.Offset(), 0);
  v.Update(K("up"));
  EXPECT_EQ(v.Offset(), 0);
  EXPECT_FALSE(v.Update(K("x")));
}

}  // namespace
}  // namespace pelkaris::tui
