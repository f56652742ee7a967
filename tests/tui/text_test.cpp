/*
 * Checks how text is measured, cut, padded, wrapped and cleaned before it reaches the terminal.
 * Widths are counted in terminal cells per grapheme cluster, so neither bytes nor code points give
 * the right answer. Tables pin the known edge cases, and a randomized test then checks that
 * wrapping, padding and Markdown rendering agree with StringWidth, which serves as the common
 * measure. The remaining tests cover removing control sequences, shortening home paths and
 * flattening lines.
 */
#include "tui/text.h"

#include <gtest/gtest.h>

#include <random>

#include "tui/markdown.h"

namespace pelkaris::tui {
namespace {

// A joiner, selector or skin tone changes the width only where it forms an emoji with what stands
// before it. After a blank, a skin tone counts by itself: 1 + 2 = 3 cells. Text with several lines
// measures as its widest line, so "ab\ncdef\ng" is 4.
TEST(StringWidth, CountsCellsPerCluster) {
  struct Case {
    const char* name;
    std::string text;
    int width;
  } cases[] = {
      {"ascii", "abc", 3},
      {"cjk", "日本語", 6},
      {"combining acute", "e\u0301", 1},
      {"precomposed", "\u00e9", 1},
      {"thumbs up", "\U0001F44D", 2},
      {"skin tone", "\U0001F44D\U0001F3FD", 2},
      {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},
      {"flag", "\U0001F1EB\U0001F1F7", 2},
      {"heart with vs16", "\u2764\uFE0F", 2},
      {"keycap", "1\uFE0F\u20E3", 2},
      {"smiley with vs16", "\u263A\uFE0F", 2},
      {"blank with joiner", " \u200D", 1},
      {"letter with joiner", "a\u200Db", 2},
      {"letter with vs16", "x\uFE0F", 1},
      {"blank with skin tone", " \U0001F3FD", 3},
      {"devanagari conjunct is two clusters", "\u0915\u094D\u0937\u093F", 2},
      {"escapes count nothing", "\x1b[31mred\x1b[0m", 3},
      {"osc counts nothing", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"widest line", "ab\ncdef\ng", 4},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StringWidth(c.text), c.width);
  }
}

// The ellipsis takes one cell of the width. At width 4, "日本語" keeps one character, 2 + 1 = 3
// cells, because a second would make 5.
TEST(TruncateToWidth, CutsWholeClustersAndMarksTheCut) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"abcdef", 4, "abc…"},
      {"abcdef", 1, "…"},
      {"abcdef", 0, ""},
      {"abcdef", -3, ""},
      {"abcdef", 6, "abcdef"},
      {"日本語", 5, "日本…"},
      {"日本語", 4, "日…"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…"},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467xyz", 3, "\U0001F468\u200D\U0001F469\u200D\U0001F467…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.width));
    EXPECT_EQ(TruncateToWidth(c.text, c.width), c.want);
    // A negative width gives an empty string, so the bound is clamped to 0.
    EXPECT_LE(StringWidth(TruncateToWidth(c.text, c.width)), std::max(0, c.width));
  }
}

TEST(PadToWidth, FillsOrCuts) {
  EXPECT_EQ(PadToWidth("ab", 4), "ab  ");
  EXPECT_EQ(PadToWidth("日本", 5), "日本 ");
  EXPECT_EQ(PadToWidth("abcdef", 4), "abc…");
  EXPECT_EQ(PadToWidth("abcd", 4), "abcd");
  // Width 0 means no limit here, while TruncateToWidth returns an empty string for it.
  EXPECT_EQ(FitToWidth("abcdef", 0), "abcdef");
}

TEST(WrapToWidth, GreedyWordsAndHardSplits) {
  using V = std::vector<std::string>;
  // Text that fits as a whole comes back as one entry with its newline kept: 2 + 1 + 2 = 5 cells.
  // When wrapping is needed, as in "one\ntwo three" at 8, the newline acts as a blank between
  // words.
  EXPECT_EQ(WrapToWidth("ab\ncd", 5), (V{"ab\ncd"}));
  EXPECT_EQ(WrapToWidth("ab\n\n", 5), (V{"ab"}));
  EXPECT_EQ(WrapToWidth("hello world foo", 11), (V{"hello world", "foo"}));
  EXPECT_EQ(WrapToWidth("one\ntwo three", 8), (V{"one two", "three"}));
  EXPECT_EQ(WrapToWidth(std::string(30, 'x'), 12), (V{std::string(12, 'x'), std::string(12, 'x'), std::string(6, 'x')}));
  EXPECT_EQ(WrapToWidth("ab " + std::string(7, 'y'), 4), (V{"ab", "yyyy", "yyy"}));
  // Text made of blanks has no word to wrap and comes back whole, even though it is wider than the
  // limit.
  EXPECT_EQ(WrapToWidth("      ", 3), (V{"      "}));
  EXPECT_EQ(WrapToWidth("anything", 0), (V{"anything"}));
}

// Random text of the kinds that have broken the measures: mixed scripts,
// joiners and selectors between anything, skin tones, flags, prepend and
// combining marks, blanks and line breaks.
std::string RandomText(std::mt19937& rng, size_t clusters) {
  static const char* const kPieces[] = {
      "a", "Z", "7", "#", " ", " ", " ", "\n", "日", "語", "한", "é", "e\u0301", "\u200D", "\uFE0F", "\u20E3",
      "\U0001F44D", "\U0001F3FD", "\U0001F1EB", "\U0001F1F7", "\u2764", "\u263A", "\u0600", "\u0915\u094D",
      "\u0301", "\U0001F468", "-", "*", "`", "ｱ", "\u00AD", "\u200B"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::string out;
  for (size_t i = 0; i < clusters; ++i) out += kPieces[pick(rng)];
  return out;
}

TEST(TextMeasures, WrappedLinesFitAndPaddingIsExact) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(20270101);
  std::uniform_int_distribution<size_t> length(0, 120);
  for (int round = 0; round < 400; ++round) {
    const std::string text = RandomText(rng, length(rng));
    // Tries widths 1 to 12 one by one, where edge cases are dense, then steps by 17: 29, 46 and so
    // on up to 199.
    for (int width = 1; width <= 200; width += (width < 12 ? 1 : 17)) {
      SCOPED_TRACE(testing::Message() << "width " << width << " text \"" << text << "\"");
      for (const auto& line : WrapToWidth(text, width)) {
        if (line.find('\n') == std::string::npos) {
          EXPECT_LE(StringWidth(line), width) << line;
        }
      }
      // Padding is exact for a single line, so line breaks become blanks before PadToWidth and
      // RenderMarkdown are checked.
      std::string one_line = text;
      for (char& c : one_line)
        if (c == '\n') c = ' ';
      EXPECT_EQ(StringWidth(PadToWidth(one_line, width)), width);
      // Markdown lays out at 20 cells at the least.
      const int md_width = std::max(width, 20);
      std::string md = RenderMarkdown(one_line, md_width);
      size_t at = 0;
      while (at < md.size()) {
        size_t nl = md.find('\n', at);
        // A last line without a newline ends at the end of the text; the step past it then stops
        // the loop.
        if (nl == std::string::npos) nl = md.size();
        EXPECT_LE(StringWidth(std::string_view(md).substr(at, nl - at)), md_width) << md.substr(at, nl - at);
        at = nl + 1;
      }
    }
  }
}

TEST(HardSplitWord, NeverSplitsAWideCharacter) {
  using V = std::vector<std::string>;
  // Two wide characters need 4 cells, so at width 3 they stand alone and one cell stays unused.
  EXPECT_EQ(HardSplitWord("日本語", 3), (V{"日", "本", "語"}));
  EXPECT_EQ(HardSplitWord("a日b", 2), (V{"a", "日", "b"}));
  EXPECT_EQ(HardSplitWord("e\u0301e\u0301", 1), (V{"e\u0301", "e\u0301"}));
  EXPECT_EQ(HardSplitWord("abc", 0), (V{"abc"}));
}

// An introducer given as the single character U+009B is removed by itself, and its "31m" stays as
// plain text. Some literals are split in two because a hex escape would otherwise swallow the
// digits or letters that follow.
TEST(SanitizeForTerminal, RemovesEverythingThatDrivesTheTerminal) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"clipboard write", "\x1b]52;c;ZXZpbA==\x07ok", "ok"},
      {"title with ST", "\x1b]2;pwned\x1b\\ok", "ok"},
      {"clear screen", "a\x1b[2Jb", "ab"},
      {"C1 CSI", "a\xc2\x9b" "31mb", "a31mb"},
      {"bidi override", "evil\u202Eoops\u2066x\u2069", "eviloopsx"},
      {"crlf", "a\r\nb", "a\nb"},
      {"lone cr", "abc\rX", "abcX"},
      {"tab", "a\tb", "a    b"},
      {"invalid utf8", "a\xff" "b", "a\uFFFD" "b"},
      {"bel and del", "\x07" "bell\x7f", "bell"},
      {"text kept", "日本 e\u0301 👍", "日本 e\u0301 👍"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeForTerminal(c.in), c.want);
  }
}

// The home prefix must end at a path separator, so /home/alice is not taken for /home/al. A home
// of "/" or an empty one leaves the path as it is.
TEST(ShortenHome, OnlyTheHomeFolderAndBelow) {
  struct Case {
    std::string path, home, want;
  } cases[] = {
      {"/home/al", "/home/al", "~"},
      {"/home/al/x", "/home/al", "~/x"},
      {"/home/al/x", "/home/al/", "~/x"},
      {"/home/alice/x", "/home/al", "/home/alice/x"},
      {"/srv/p", "/home/al", "/srv/p"},
      {"/srv/p", "/", "/srv/p"},
      {"/srv/p", "", "/srv/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with " + c.home);
    EXPECT_EQ(ShortenHomeWith(c.path, c.home), c.want);
  }
}

// The limit counts bytes, with the ellipsis counted as one, and 0 means no limit. For "héllo" at
// 3, two bytes remain for text; the second is half of é, so the cut moves back to "h".
TEST(FlattenNewlines, JoinsLinesAndCutsAtACharacter) {
  EXPECT_EQ(FlattenNewlines("a\nb", 0), "a b");
  EXPECT_EQ(FlattenNewlines("abcdef", 4), "abc…");
  EXPECT_EQ(FlattenNewlines("h\u00e9llo", 3), "h…");  // the cut would split é
  EXPECT_EQ(FlattenNewlines("abc", 3), "abc");
}

}  // namespace
}  // namespace pelkaris::tui
