#include "tui/highlight.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "tui/text.h"

namespace pelkaris::tui {
namespace {

class Highlight : public ::testing::Test {
 protected:
  void SetUp() override { SetRenderEnv({ColorProfile::kAnsi256, true}); }
  void TearDown() override { SetRenderEnv({}); }
};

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
  EXPECT_EQ(LexerFor("other/notes.ZZQQ"), nullptr);
}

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
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(StripAnsi(lines[i]), plain[i]);
  EXPECT_NE(lines[0].find("\x1b[38;5;116mint"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\x1b[38;5;242m// hi"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\x1b[38;5;176mreturn"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\x1b[38;5;180m0x1f"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\x1b[38;5;150m\"str\""), std::string::npos) << lines[2];
}

TEST_F(Highlight, BlockCommentSpansLines) {
  auto lines = HighlightCode(LexerFor("x.c"), "/* one\n two */ int x;", Style());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\x1b[38;5;242m two */"), std::string::npos) << lines[1];
}

TEST_F(Highlight, NoLexerKeepsBaseStyleAndLineCount) {
  Style base = Style().Fg(Color::Complete("#ff0000", "196", "9"));
  auto lines = HighlightCode(nullptr, "a\n\nb\n", base);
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
  EXPECT_EQ(StripAnsi(lines[0]).size(), 1u << 20);
}

TEST_F(Highlight, ConcurrentUseIsSafe) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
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
