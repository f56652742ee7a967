/*
 * Covers the way from a file name or fence label to a lexer, from token types to colour numbers,
 * and from there to lines carrying terminal escapes. The lookup cases need no rendering set-up,
 * while those on the Highlight fixture run in a fixed 256-colour environment because the escapes
 * they look for depend on it. LineLexer is held against LexLines, so that stepping through a text
 * cannot drift from lexing it whole.
 */
#include "tui/highlight.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "tui/text.h"

namespace pelkaris::tui {
namespace {

// SetRenderEnv is a free function whose setting outlasts the test object, so TearDown puts the
// default value back; otherwise later tests in the same process would inherit 256 colours.
class Highlight : public ::testing::Test {
 protected:
  void SetUp() override { SetRenderEnv({ColorProfile::kAnsi256, true}); }
  void TearDown() override { SetRenderEnv({}); }
};

// The key is the lower-cased part from the last dot of the base name: "a/b.tar.GZ" gives ".gz".
// The dot in "dir.d/README" belongs to the folder, so the whole name is the key there and keeps
// its case. Backslashes separate folders as slashes do.
TEST(LexerKeyTest, ExtensionLowerCasedOrBaseName) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"src/Main.GO", ".go"},       {"other/util.go", ".go"},   {"Makefile", "Makefile"},
      {"dir/Makefile", "Makefile"}, {"dir.d/README", "README"}, {"win\\dir\\x.CPP", ".cpp"},
      {".bashrc", ".bashrc"},       {"a/b.tar.GZ", ".gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(LexerKey(c.path), c.key) << c.path;
}

TEST(LexerForTest, FindsLanguagesAndCachesMisses) {
  EXPECT_EQ(LexerFor(""), nullptr);
  LexerPtr go1 = LexerFor("src/Main.GO");
  LexerPtr go2 = LexerFor("other/util.go");
  ASSERT_NE(go1, nullptr);
  EXPECT_EQ(go1, go2);  // one cache entry for ".go"
  EXPECT_EQ(LexerName(LexerFor("a/b.cpp")), "cpp.lang");
  EXPECT_EQ(LexerName(LexerFor("x.py")), "python.lang");
  EXPECT_NE(LexerFor("Makefile"), nullptr);
  EXPECT_EQ(LexerFor("Makefile"), LexerFor("dir/Makefile"));
  EXPECT_EQ(LexerFor("notes.zzqq"), nullptr);
  // Lower-casing makes the key ".zzqq" again, so a miss remembered from the line above must still
  // read as a miss.
  EXPECT_EQ(LexerFor("other/notes.ZZQQ"), nullptr);
}

// The first word of the info string decides, in either case, and what follows it is ignored: "py
// title=x.py" is Python. Some languages borrow a relative's lexer, such as TypeScript that of
// JavaScript, and a blank string finds none.
TEST(LexerForFenceTest, UsualFenceNames) {
  struct Case {
    const char* info;
    const char* lang;  // "" for no lexer
  } cases[] = {
      {"rust", "rust.lang"},      {"typescript", "javascript.lang"}, {"TS", "javascript.lang"},
      {"c++", "cpp.lang"},        {"cpp", "cpp.lang"},               {"py title=x.py", "python.lang"},
      {"yaml", "conf.lang"},      {"go {.numberLines}", "go.lang"},  {"golang", "go.lang"},
      {"", ""},                   {"   ", ""},                          {"zzqq", ""},
  };
  for (const auto& c : cases) {
    LexerPtr lexer = LexerForFence(c.info);
    EXPECT_EQ(lexer ? LexerName(lexer) : std::string(), c.lang) << c.info;
  }
}

// Types without a row of their own take the colour of the range they lie in: 3199 is coloured as a
// string and 3299 as a number. 2000 and 7000, one past 1999 and 6999, get no colour.
TEST(TokenColorTest, Table) {
  struct Case {
    int type;
    const char* color;  // "" for none
  } cases[] = {
      {kTokenKeywordType, "116"}, {kTokenKeyword, "176"}, {1999, "176"}, {kTokenNameBuiltin, "116"},
      {kTokenNameClass, "116"},   {kTokenNameFunction, "111"}, {kTokenComment, "242"}, {6999, "242"},
      {kTokenString, "150"},      {3199, "150"},          {kTokenNumber, "180"}, {3299, "180"},
      {kTokenText, ""},           {2000, ""},             {7000, ""},
  };
  for (const auto& c : cases) {
    auto got = TokenColor(c.type);
    EXPECT_EQ(got ? std::string(*got) : std::string(), c.color) << c.type;
  }
  EXPECT_EQ(TokenTypeForElement("type"), kTokenKeywordType);  // a keyword type, not a keyword
  EXPECT_EQ(TokenTypeForElement("keyword"), kTokenKeyword);
  EXPECT_EQ(TokenTypeForElement("no-such-element"), kTokenText);
}

TEST_F(Highlight, ColoursCppTokensOneLinePerLine) {
  const std::string code = "int main() { // hi\n  return 0x1f;\n  auto s = \"str\";\n}";
  auto lines = HighlightCode(LexerFor("x.cpp"), code, Style());
  ASSERT_EQ(lines.size(), 4u);
  auto plain = base::Split(code, "\n");
  // Colouring may add escapes but not touch the text: with them stripped, each line equals its
  // source, indentation included.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(StripAnsi(lines[i]), plain[i]);
  EXPECT_NE(lines[0].find("\x1b[38;5;116mint"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\x1b[38;5;242m// hi"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\x1b[38;5;176mreturn"), std::string::npos) << lines[1];
  // The escape stands right before the whole literal, so "0x1f" is one number and not a "0"
  // followed by a name.
  EXPECT_NE(lines[1].find("\x1b[38;5;180m0x1f"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\x1b[38;5;150m\"str\""), std::string::npos) << lines[2];
}

TEST_F(Highlight, BlockCommentSpansLines) {
  auto lines = HighlightCode(LexerFor("x.c"), "/* one\n two */ int x;", Style());
  ASSERT_EQ(lines.size(), 2u);
  // The second line has to open the comment colour itself; a sequence left running over the line
  // break would leave it without one.
  EXPECT_NE(lines[1].find("\x1b[38;5;242m two */"), std::string::npos) << lines[1];
}

TEST_F(Highlight, NoLexerKeepsBaseStyleAndLineCount) {
  // The three values serve different colour depths; under the fixture's 256 colours "196" is the
  // one that appears.
  Style base = Style().Fg(Color::Complete("#ff0000", "196", "9"));
  auto lines = HighlightCode(nullptr, "a\n\nb\n", base);
  // Three line breaks make four lines, the empty one after the last break included.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "\x1b[38;5;196ma\x1b[0m");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(StripAnsi(lines[2]), "b");
}

TEST_F(Highlight, HugeLinesAndBinaryStayBounded) {
  std::string big(1 << 20, 'x');
  big += "\n\xff\xfe int";
  auto lines = HighlightCode(LexerFor("x.cpp"), big, Style());
  ASSERT_EQ(lines.size(), 2u);
  // The line of 1048576 bytes must come back uncut, and the bytes 0xff 0xfe, which are not valid
  // UTF-8, must not change the number of lines.
  EXPECT_EQ(StripAnsi(lines[0]).size(), 1u << 20);
}

// Line by line gives what the whole text gives, and a peek at a line still
// being written leaves the state alone.
TEST_F(Highlight, LineLexerCarriesStateAndPeeksWithoutMoving) {
  const std::string code = "int a; /* open\nstill comment\n*/ return \"s\";";
  auto whole = LexLines(LexerFor("x.c"), code);
  ASSERT_NE(whole, nullptr);
  LineLexer lexer(LexerFor("x.c"));
  std::vector<std::vector<Token>> stepped;
  for (const auto& line : base::Split(code, "\n")) {
    auto peeked = lexer.Peek(line);
    auto next = lexer.Next(line);
    ASSERT_EQ(peeked.size(), next.size()) << line;
    for (size_t i = 0; i < next.size(); ++i) EXPECT_EQ(peeked[i].type, next[i].type) << line;
    stepped.push_back(std::move(next));
  }
  ASSERT_EQ(stepped.size(), whole->size());
  for (size_t i = 0; i < stepped.size(); ++i) {
    ASSERT_EQ(stepped[i].size(), (*whole)[i].size()) << i;
    for (size_t j = 0; j < stepped[i].size(); ++j) {
      EXPECT_EQ(stepped[i][j].type, (*whole)[i][j].type) << i << ":" << j;
      EXPECT_EQ(stepped[i][j].text, (*whole)[i][j].text) << i << ":" << j;
    }
  }
  EXPECT_EQ(stepped[1].front().type, kTokenComment);
  LineLexer plain(nullptr);
  auto tokens = plain.Next("int x;");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].type, kTokenText);
}

TEST_F(Highlight, ConcurrentUseIsSafe) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the threads run. (t + i) % 4 starts
    // each thread on another language and takes it through all four, so lookups and lexing of the
    // same languages can overlap.
    threads.emplace_back([t] {
      const char* paths[] = {"a.cpp", "b.py", "c.rs", "d.java"};
      for (int i = 0; i < 50; ++i) {
        auto lines = HighlightCode(LexerFor(paths[(t + i) % 4]), "int x = 1; // c\nreturn x;", Style());
        EXPECT_EQ(lines.size(), 2u);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace pelkaris::tui
