/*
 * Checks the Markdown renderer both on exact output and on rules that hold for arbitrary input.
 * The main helper renders a text, checks the form of the result, then parses the same source a
 * second time with cmark and looks for the words of that tree in the flattened output. Flattening
 * drops escapes, blanks and frame glyphs, so a word may be wrapped or cut and still count as kept.
 * Colours depend on a render environment that outlives a single test: the fixture sets and resets
 * it, and the plain-tail tests do so by hand.
 */
#include "tui/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/utf8.h"
#include "tui/text.h"

namespace pelkaris::tui {
namespace {

namespace fs = std::filesystem;

// The expected colour codes are 24-bit ones, so the profile has to be true colour; the flag true
// selects the dark palette. TearDown puts the default back, or later tests would inherit these
// settings.
class Markdown : public ::testing::Test {
 protected:
  void SetUp() override { SetRenderEnv({ColorProfile::kTrueColor, true}); }
  void TearDown() override { SetRenderEnv({}); }
};

// What every rendering must keep: no line wider than the width, valid
// UTF-8, only SGR sequences, no trailing blanks.
void ExpectWellFormed(const std::string& out, int width, const std::string& what) {
  EXPECT_TRUE(base::utf8::IsValid(out)) << what;
  // Split at line breaks first, because the width and the trailing blank are rules of a single
  // line. StringWidth counts cells, so a wide character may take two of them.
  for (const auto& line : base::Split(out, "\n")) {
    EXPECT_LE(StringWidth(line), width) << what << "\n" << line;
    EXPECT_TRUE(line.empty() || line.back() != ' ') << what << "\n[" << line << "]";
  }
  for (size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at + 1)) {
    // A failed ASSERT leaves this helper only; the calling test runs on.
    ASSERT_LT(at + 1, out.size()) << what;
    ASSERT_EQ(out[at + 1], '[') << what;
    // Skips the parameters and looks at the first byte after them. For ESC [1;38m that byte is m
    // and passes; for ESC [2J it is J and fails, as would any cursor movement.
    size_t end = out.find_first_not_of("0123456789;", at + 2);
    ASSERT_NE(end, std::string::npos) << what;
    EXPECT_EQ(out[end], 'm') << what;
  }
}

// Words of the text content: the literals of cmark's own tree, split at
// white space, kept when they hold a letter or digit.
std::vector<std::string> ContentWords(const std::string& md) {
  // Sanitised before parsing, so text that the sanitiser removes is not expected in the output
  // later.
  std::string valid = SanitizeForTerminal(md);
  // Must come before the lookups below: cmark finds an extension by name only once it is
  // registered. Without the table extension a table would be read as a paragraph, and its pipes
  // and dashes would land in the literals.
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* ext : {"table", "strikethrough", "tasklist", "autolink"})
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(ext));
  cmark_parser_feed(parser, valid.data(), valid.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // The finished tree belongs to the caller and outlives the parser; it is freed separately at the
  // end, after the iterator that walks it.
  cmark_parser_free(parser);
  std::vector<std::string> words;
  cmark_iter* it = cmark_iter_new(doc);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    // Containers are reported on entry and on exit, so the exit events are passed over.
    if (ev != CMARK_EVENT_ENTER) continue;
    // Null for nodes that hold no text of their own, such as paragraphs and links. A link's
    // address is not a literal, so it is not among the expected words.
    const char* lit = cmark_node_get_literal(cmark_iter_get_node(it));
    if (!lit) continue;
    // Sanitised again, because parsing can create control characters that the source did not hold:
    // the entity &#27; becomes a real ESC in the literal.
    for (auto& w : base::Fields(SanitizeForTerminal(lit))) {
      bool alnum = false;
      // The cast is needed because isalnum is undefined for negative values, which the bytes of
      // multi-byte characters are where char is signed.
      for (char c : w) alnum |= std::isalnum(static_cast<unsigned char>(c)) != 0;
      if (alnum) words.push_back(w);
    }
  }
  cmark_iter_free(it);
  cmark_node_free(doc);
  return words;
}

// The output without escapes, blanks and the renderer's own frame glyphs,
// so a word wrapped or cut across lines reads whole again.
std::string Flattened(const std::string& out) {
  std::string s = StripAnsi(out);
  // This has to run before the blanks are dropped, since the bullets are matched together with the
  // blank after them. A bullet glyph inside running text with no blank behind it stays.
  for (std::string_view g : {"│", "─", "┼", "• ", "◦ "}) s = base::ReplaceAll(s, g, "");
  std::string flat;
  for (char c : s)
    if (c != ' ' && c != '\n') flat += c;
  return flat;
}

// A word counts as kept when it occurs anywhere in the flattened text, so neither order nor number
// of occurrences is checked here.
void ExpectNoLostWords(const std::string& md, int width, const std::string& what) {
  std::string out = RenderMarkdown(md, width);
  ExpectWellFormed(out, width, what);
  std::string flat = Flattened(out);
  size_t missing = 0;
  for (const auto& w : ContentWords(md)) {
    if (flat.find(w) == std::string::npos) {
      // Each missing word is counted but just the first five are reported, so one bad rendering of
      // a large file does not flood the log.
      if (++missing <= 5) ADD_FAILURE() << what << ": lost word [" << w << "]";
    }
  }
}

// A closer is added where the count of a marker is odd: "**a** and **b" holds three double stars
// and gets a fourth. If a fence is open too, it is closed first on a line of its own, which is why
// the last case ends in the three ticks followed by the two stars.
TEST(RepairMarkdownTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"```go\nx := 1", "```go\nx := 1\n```"},
      {"call `foo", "call `foo`"},
      {"**bold", "**bold**"},
      {"__under", "__under__"},
      {"```\na ` b\n```", "```\na ` b\n```"},           // a tick inside a fence is not counted
      {"```\ncode\n``` then `x", "```\ncode\n``` then `x`"},
      {"**a** and **b", "**a** and **b**"},
      {"~~~\nx", "~~~\nx"},                               // tildes are no fence here
      {"*one", "*one"},                                   // single markers stay
      {"```\n**x", "```\n**x\n```**"},                    // counts include code
  };
  for (const auto& c : cases) EXPECT_EQ(RepairMarkdown(c.in), c.out) << c.in;
}

// Blanks and tabs go from the end of each line and empty lines go from the end of the text, but
// empty lines at the start stay.
TEST(TrimRenderedLinesTest, Table) {
  EXPECT_EQ(TrimRenderedLines("a  \nb\t\n\n  \n"), "a\nb");
  EXPECT_EQ(TrimRenderedLines("\n\nx"), "\n\nx");
  EXPECT_EQ(TrimRenderedLines(""), "");
}

TEST(RenderPlainTailTest, CutsAtCharacterStarts) {
  // This test does not use the fixture, so it sets the profile without colours itself, to compare
  // plain strings, and resets it at the end.
  SetRenderEnv({ColorProfile::kNone, true});
  const std::string t = "ab\xc3\xa9z";  // "abéz": é is bytes 2-3
  // Offset 3 points at the second byte of é. The cut moves back to byte 2, so the result equals
  // that of offset 2 below and no half character is written.
  EXPECT_EQ(RenderPlainTail(t, 3, "ab", 80), "\xc3\xa9z");
  EXPECT_EQ(RenderPlainTail(t, 2, "ab", 80), "\xc3\xa9z");
  // Nothing drawn yet, a negative offset and an offset at the end of the text all give an empty
  // tail.
  EXPECT_EQ(RenderPlainTail(t, 0, "", 80), "");
  EXPECT_EQ(RenderPlainTail(t, -4, "", 80), "");
  EXPECT_EQ(RenderPlainTail(t, static_cast<int>(t.size()), "abéz", 80), "");
  // The escape sequence goes with its payload and its terminator, so from "b", the sequence and
  // "z" just "bz" is left.
  EXPECT_EQ(RenderPlainTail("ab\x1b]52;c;QUJD\x07z", 1, "a", 80), "bz");
  SetRenderEnv({});
}

// The tail continues the drawn text as the full rendering would: after the
// break the text has there, wrapped to the width.
TEST(RenderPlainTailTest, KeepsBreaksAndWraps) {
  SetRenderEnv({ColorProfile::kNone, true});
  // The offset counts bytes of the source, while drawn is what already stands on the screen. In
  // the third case "abc def" fills 7 cells and " ghi" would make 11, over the width of 10, so the
  // tail opens with a line break. In the fourth, "abc de" plus " fg" makes 9 and fits, so the tail
  // goes on in the same line and breaks before "hij".
  struct Case {
    const char* text;
    int offset;
    const char* drawn;
    int width;
    const char* tail;
  } cases[] = {
      {"First para.\n\nSecond", 13, "First para.", 80, "\n\nSecond"},
      {"line one\nline two", 9, "line one", 80, "\nline two"},
      {"abc def ghi jkl", 7, "abc def", 10, "\nghi jkl"},
      {"abc de fg hij", 6, "abc de", 10, " fg\nhij"},
      {"x\n\n" "aaaa bbbb cccc dddd", 3, "x", 9, "\n\naaaa bbbb\ncccc dddd"},
  };
  for (const auto& c : cases) {
    std::string got = RenderPlainTail(c.text, c.offset, c.drawn, c.width);
    EXPECT_EQ(got, c.tail) << c.text;
    // Measured over drawn text and tail together, since the first line of the tail continues the
    // last drawn one.
    for (const auto& line : base::Split(std::string(c.drawn) + got, "\n"))
      EXPECT_LE(StringWidth(line), c.width) << c.text;
  }
  SetRenderEnv({});
}

TEST_F(Markdown, BlankTextRendersEmpty) {
  for (const char* t : {"", "   ", "\n\n\n", " \t\n"}) {
    EXPECT_EQ(RenderMarkdown(t, 80), "") << t;
    EXPECT_EQ(RenderMarkdownTrimmed(t, 80), "") << t;
  }
}

TEST_F(Markdown, NarrowWidthRisesToTwenty) {
  const std::string md = "A paragraph with enough words to wrap more than once at a narrow width.";
  EXPECT_EQ(RenderMarkdown(md, 5), RenderMarkdown(md, 20));
  // Checked against 20, the width really used, because lines may be wider than the 5 asked for.
  ExpectWellFormed(RenderMarkdown(md, 5), 20, "width 5");
}

// Asking twice for one width gives the same object and another width gives a different one. The
// lower limit of 20 applies here too, so 3 yields a renderer of width 20.
TEST_F(Markdown, RendererKeptForOneWidth) {
  auto a = MarkdownRendererFor(80);
  EXPECT_EQ(MarkdownRendererFor(80), a);
  auto b = MarkdownRendererFor(100);
  EXPECT_NE(b, a);
  EXPECT_NE(MarkdownRendererFor(80), b);
  EXPECT_EQ(MarkdownRendererFor(3)->width(), 20);
}

TEST_F(Markdown, HeadingInAccentWithoutBackground) {
  std::string dark = RenderMarkdown("# Title\n\ntext", 80);
  // 38;2 followed by three numbers sets a 24-bit foreground; 48 would start a background, which a
  // heading must not have.
  EXPECT_NE(dark.find("38;2;123;201;120"), std::string::npos) << dark;
  EXPECT_EQ(dark.find("48;"), std::string::npos) << dark;
  // The width stays 80 and just the background flag changes, so this also shows that a renderer
  // kept from the dark drawing does not bring its old palette along.
  SetRenderEnv({ColorProfile::kTrueColor, false});
  std::string light = RenderMarkdown("# Title\n\ntext", 80);
  EXPECT_NE(light.find("38;2;61;143;59"), std::string::npos) << light;
}

TEST_F(Markdown, CutOffFenceBecomesCodeBlock) {
  std::string out = RenderMarkdown("Intro\n\n```cpp\nint x = 1;", 80);
  std::string plain = StripAnsi(out);
  EXPECT_EQ(plain.find("```"), std::string::npos) << plain;
  EXPECT_NE(plain.find("int x = 1;"), std::string::npos) << plain;
  // The escape and the word are searched as one string, so the colour has to begin right at "int".
  EXPECT_NE(out.find("\x1b[38;2;135;215;215mint"), std::string::npos) << out;  // keyword type colour
}

// A code line wider than the column is lexed before it is cut: both halves
// of a long string keep the string colour.
TEST_F(Markdown, WrappedCodeKeepsItsColours) {
  // The code line is 9 + 60 + 2 = 71 cells, so at width 40 it must be cut inside the string. Lexed
  // on its own, the second half would be a run of letters and take the colour of a name.
  const std::string md = "```rust\nlet s = \"" + std::string(60, 'a') + "\";\n```";
  std::string out = RenderMarkdown(md, 40);
  auto lines = base::Split(out, "\n");
  ASSERT_GE(lines.size(), 2u) << out;
  const std::string string_colour = "\x1b[38;2;175;215;135m";
  EXPECT_NE(lines[0].find(string_colour), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(string_colour + "aaa"), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find("\x1b[38;2;215;135;215mlet"), std::string::npos) << lines[0];  // rust keyword
  ExpectWellFormed(out, 40, "wrapped code");
}

// A word cut because it is wider than the line never leaves its closing
// punctuation alone on the next line.
TEST_F(Markdown, ClosingPunctuationStaysWithItsWord) {
  // With the full stop the address is 41 cells, one more than the line. A plain cut would put "."
  // alone on the next line; instead the last letter goes along and the line reads "o. Next."
  const std::string url40 = "https://example.com/docs/abcdefghijklmno";  // 40 cells
  // The renderer writes the address in parentheses after the link text: 1 + 38 + 1 cells fill the
  // line and the full stop is the 41st. Both closing marks move, together with the letter before
  // them.
  const std::string url38 = "https://example.com/docs/abcdefghijklm";
  struct Case {
    std::string md;
    std::string line;  // a line the rendering must hold
  } cases[] = {
      {"See " + url40 + ". Next.", "o. Next."},
      {"See [the docs](" + url38 + "). Next.", "m). Next."},
      {"Go to " + url40 + "!", "o!"},
      {std::string(84, '.'), std::string(4, '.')},  // nothing else to carry: cut as it comes
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = base::Split(StripAnsi(RenderMarkdown(c.md, 40)), "\n");
    bool found = false;
    for (const auto& l : lines) {
      EXPECT_LE(StringWidth(l), 40) << c.md;
      found = found || l == c.line;
    }
    EXPECT_TRUE(found) << c.md << "\n" << base::Join(lines, "\n");
  }
}

TEST_F(Markdown, CutOffInlineCodeAndBold) {
  std::string code = RenderMarkdown("call `foo", 80);
  EXPECT_EQ(StripAnsi(code), "call foo");
  EXPECT_NE(code.find("38;2;165;221;162mfoo"), std::string::npos) << code;
  std::string bold = RenderMarkdown("some **bold words", 80);
  EXPECT_EQ(StripAnsi(bold), "some bold words");
  // Bold is expected as the first parameter with a colour behind it, hence the semicolon. The
  // italic and strikethrough checks in the next test rely on the same order.
  EXPECT_NE(bold.find("\x1b[1;"), std::string::npos) << bold;
}

TEST_F(Markdown, ExtensionsAndStyles) {
  const std::string md =
      "Text ~~gone~~ and *it* with a [link](https://example.com/a) and https://auto.example.org.\n\n"
      "- [x] done\n- [ ] open\n\n"
      "| Name | Size |\n|:-----|-----:|\n| alpha | 1 |\n| beta | 22 |\n\n"
      "> quoted\n\n---\n\n1. one\n2. two\n";
  std::string out = RenderMarkdown(md, 60);
  std::string plain = StripAnsi(out);
  EXPECT_NE(out.find("\x1b[9;"), std::string::npos) << out;          // strikethrough
  EXPECT_NE(out.find("\x1b[3;"), std::string::npos) << out;          // italic
  EXPECT_NE(plain.find("link (https://example.com/a)"), std::string::npos) << plain;
  EXPECT_NE(plain.find("https://auto.example.org"), std::string::npos) << plain;
  EXPECT_NE(plain.find("[✓] done"), std::string::npos) << plain;
  EXPECT_NE(plain.find("[ ] open"), std::string::npos) << plain;
  // "Size" makes the column 4 cells wide, so "1" gets three blanks of padding after the one that
  // follows the bar.
  EXPECT_NE(plain.find("alpha │    1"), std::string::npos) << plain;  // right-aligned column
  EXPECT_NE(plain.find("│ quoted"), std::string::npos) << plain;
  EXPECT_NE(plain.find("1. one"), std::string::npos) << plain;
  ExpectWellFormed(out, 60, "extensions");
}

TEST_F(Markdown, OutsideTextIsSanitised) {
  // Covers several ways in for a control sequence: raw in the text, inside a link address, as an
  // entity that decodes to ESC, and inside a code span. The last byte is not valid UTF-8.
  const std::string md = "a \x1b]52;c;QUJD\x07 b [x](http://e.com/\x1b[2J) &#27;[31m `\x1b[1mc` \xff";
  std::string out = RenderMarkdown(md, 80);
  ExpectWellFormed(out, 80, "escapes");
  EXPECT_EQ(out.find("]52"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << out;
  // Needs a check of its own: a colour sequence is legal in the output, so ExpectWellFormed would
  // accept one that came from the text.
  EXPECT_EQ(out.find("\x1b[31m"), std::string::npos) << out;
}

TEST_F(Markdown, WrapsWithinWidthWithoutLosingWords) {
  // The long word is 50 cells, so it has to be cut at 20, 33 and 40 and fits whole at 80 and 120.
  const std::string md =
      "# A heading that is rather long for a narrow terminal\n\n"
      "Paragraph with **bold**, `code spans`, a verylongwordthatcannotbebrokenanywhereatallbutmust and 中文字符 "
      "wide characters, emoji 😀 and more text.\n\n"
      "> A quote with a list:\n> - item one is long enough to wrap around\n> - item two\n\n"
      "```python\ndef f(x):\n    return x * 2  # a comment that runs well past the width of the view\n```\n\n"
      "| a | b | c |\n|---|---|---|\n| one two three four five six | seven eight nine | ten |\n";
  for (int w : {20, 33, 40, 80, 120}) ExpectNoLostWords(md, w, "width " + std::to_string(w));
}

TEST_F(Markdown, HostileInputStaysBounded) {
  std::string deep(5000, '>');
  deep += " bottom";
  ExpectWellFormed(RenderMarkdown(deep, 40), 40, "deep quotes");
  std::string nested;
  // Level i is indented by 2 * i blanks, so the deepest item starts 398 columns in, far beyond the
  // width of 40.
  for (int i = 0; i < 200; ++i) nested += std::string(static_cast<size_t>(i) * 2, ' ') + "- level\n";
  ExpectWellFormed(RenderMarkdown(nested, 40), 40, "deep lists");
  std::string stars;
  for (int i = 0; i < 3000; ++i) stars += "*a ";
  ExpectWellFormed(RenderMarkdown(stars, 40), 40, "emphasis");
  std::string chain = std::string(60000, '*') + "core" + std::string(60000, '*');
  std::string drawn = RenderMarkdown(chain, 40);
  ExpectWellFormed(drawn, 40, "emphasis chain");
  // Well-formed output could also be empty, so the word between the stars is looked for as well.
  EXPECT_NE(StripAnsi(drawn).find("core"), std::string::npos);
  std::string line(1 << 20, 'w');
  std::string out = RenderMarkdown(line, 100);
  ExpectWellFormed(out, 100, "1 MB line");
  // Compares lengths: the wrapped line must hold each of the 1048576 letters, with nothing dropped
  // and no ellipsis added.
  EXPECT_EQ(Flattened(out).size(), line.size());
  // Sixty columns cannot stand side by side in 40 cells, yet the header and value words must still
  // appear.
  std::string wide_table = "|";
  for (int i = 0; i < 60; ++i) wide_table += " c" + std::to_string(i) + " |";
  wide_table += "\n|";
  for (int i = 0; i < 60; ++i) wide_table += "---|";
  wide_table += "\n|";
  for (int i = 0; i < 60; ++i) wide_table += " v" + std::to_string(i) + " |";
  ExpectNoLostWords(wide_table, 40, "wide table");
}

// A long answer arriving piece by piece: every prefix draws well and keeps
// its words, and long fenced blocks with blank lines stay one block.
TEST_F(Markdown, GrowingAnswerDrawsEveryPrefix) {
  // The definition of r is the very last line, so in the prefixes below the link is still
  // unresolved.
  std::string md = "Intro with a [ref link][r] early on.\n\n";
  for (int s = 0; s < 4; ++s) {
    md += "## Part " + std::to_string(s) + "\n\n";
    for (int p = 0; p < 12; ++p)
      md += "Paragraph " + std::to_string(p) + " of part " + std::to_string(s) + " has **bold** and `code`.\n\n";
    md += "```python\n";
    // Every seventh line, starting with the first, is blank, so a text divided at blank lines
    // could be cut inside the fence. The last line is value_59, which is looked for at the end.
    for (int l = 0; l < 60; ++l) md += l % 7 == 0 ? "\n" : "value_" + std::to_string(l) + " = compute(" + std::to_string(l) + ")\n";
    md += "```\n\n";
  }
  md += "[r]: https://example.com/ref\n";
  ASSERT_GT(md.size(), 3 * 2048u);
  // The odd step makes the cuts fall inside words, markers and fences alike. The loop stops short
  // of the full text, which is drawn separately below.
  for (size_t cut = 97; cut < md.size(); cut += 397) {
    std::string prefix = md.substr(0, cut);
    ExpectNoLostWords(prefix, 70, "prefix " + std::to_string(cut));
  }
  std::string whole = StripAnsi(RenderMarkdown(md, 70));
  // Ticks in the visible text would mean that a fence mark was taken for ordinary text.
  EXPECT_EQ(whole.find("```"), std::string::npos) << "a fence was cut";
  EXPECT_NE(whole.find("ref link (https://example.com/ref)"), std::string::npos) << "a definition in a later piece";
  EXPECT_NE(whole.find("value_59 = compute(59)"), std::string::npos);
}

// A code block that grows line by line draws as a block drawn whole, at
// every step: the kept lexer state carries comments and strings across
// lines, and the still open last line neither moves it nor is lost.
TEST_F(Markdown, StreamedCodeBlockDrawsAsTheWholeBlock) {
  std::string code;
  // Builds a mix of two-line comments, blank lines and statements whose trailing comment grows
  // with l. The statement for v39 is 18 + 39 = 57 cells, so the later ones also wrap at width 50.
  for (int l = 0; l < 40; ++l)
    code += l % 9 == 4 ? "/* a comment\n   over lines */\n" : l % 5 == 0 ? "\n" : "int v" + std::to_string(l) + " = \"s\"; // " + std::string(l, 'x') + "\n";
  const std::string head = "Intro.\n\n```c\n";
  // Lives through the whole loop, so what it keeps from one step is used in the next. The fresh
  // renderer in the loop has no past and gives the reference.
  MarkdownRenderer streaming(MarkdownStyleConfig(), 50);
  // Starts with an empty block; steps of 7 bytes then end inside strings, comment marks and
  // comment bodies.
  for (size_t cut = 0; cut <= code.size(); cut += 7) {
    std::string text = RepairMarkdown(head + code.substr(0, cut));
    auto grown = streaming.Render(text);
    MarkdownRenderer fresh(MarkdownStyleConfig(), 50);
    auto whole = fresh.Render(text);
    // Render can return nothing, so both results are checked before they are dereferenced.
    ASSERT_TRUE(grown && whole);
    ASSERT_EQ(*grown, *whole) << "cut at " << cut;
  }
  // The block drawn alone matches the parser's drawing of the same block.
  MarkdownRenderer r(MarkdownStyleConfig(), 50);
  auto alone = r.Render("```c\n" + code + "```");
  auto parsed = r.Render("```c\n" + code + "```\nafter");  // one piece: the parser draws it
  ASSERT_TRUE(alone && parsed);
  EXPECT_TRUE(parsed->starts_with(*alone + "\n\n")) << *alone << "\n----\n" << *parsed;
}

// Every Markdown file the system's packages ship: nothing crashes, no word
// of the text is lost, widths hold.
TEST_F(Markdown, DocumentationFilesKeepEveryWord) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The forms taking an error code do not throw. If the directory cannot be opened, the iterator
  // starts at its end and the list stays empty.
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // On failure file_size returns the largest possible value, so such a file fails the size limit
    // and is left out.
    if (it->is_regular_file(ec) && it->path().extension() == ".md" && it->file_size(ec) <= 256 * 1024)
      files.push_back(it->path());
  }
  if (files.empty()) GTEST_SKIP() << "no Markdown files under /usr/share/doc";
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    for (int w : {40, 100}) ExpectNoLostWords(ss.str(), w, f.string() + " at " + std::to_string(w));
  }
}

}  // namespace
}  // namespace pelkaris::tui
