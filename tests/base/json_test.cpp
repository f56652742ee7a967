/*
 * Pins down what ParseJson refuses, what it repairs and how it words its errors. ErrorOf turns a
 * parse into its message, so whole messages can be compared, and Nested builds texts of an exact
 * depth for the limit tests. Messages give line, column and reason but must not quote the input,
 * because it may hold a secret. A change of wording or of column counting therefore fails here
 * first.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "base/json.h"

using namespace pelkaris::base;

namespace {

// A text that parses gives a fixed marker instead of a message, so a wrongly accepted case fails
// the comparison with a readable result.
std::string ErrorOf(std::string_view text) {
  auto r = ParseJson(text);
  return r ? std::string("(parsed)") : r.error().message();
}

// Nested(2) gives "[[]]": all openings come first, then as many closings, with an innermost
// container that is empty.
std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

TEST(JsonParse, ErrorsTellThePlaceAndTheReasonButNeverTheText) {
  // Columns count from 1 and name the last byte read. In {"n": 1e400} six bytes come before the
  // number, whose last digit is the eleventh, hence column 11. The offending token is described by
  // kind only.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"unquoted value", R"({"approval_mode": yolo})",
       "line 1, column 19: syntax error while parsing value - invalid literal"},
      {"single quotes", "{'approval_mode': 'yolo'}",
       "line 1, column 2: syntax error while parsing object key - invalid literal; expected string literal"},
      {"line comment", "{\"a\": 1 // why\n}",
       "line 1, column 9: syntax error while parsing object - invalid literal; expected '}'"},
      {"block comment", "/* settings */ {}", "line 1, column 1: syntax error while parsing value - invalid literal"},
      {"trailing comma in an object", "{\n  \"a\": 1,\n}",
       "line 3, column 1: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"trailing comma in an array", "[1, 2,]",
       "line 1, column 7: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"byte-order mark inside", "{\xEF\xBB\xBF\"a\": 1}",
       "line 1, column 2: syntax error while parsing object key - invalid literal; expected string literal"},
      {"cut byte-order mark", "\xEF\xBB{}",
       "line 1, column 3: syntax error while parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if given"},
      {"number overflow", "{\"n\": 1e400}", "line 1, column 11: number overflow"},
      {"missing value", "{\n  \"a\": 1,\n  \"b\": }",
       "line 3, column 8: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"text after the value", "{} x",
       "line 1, column 4: syntax error while parsing value - invalid literal; expected end of input"},
      {"empty", "", "line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.want) << c.name;

  // The text the parser stopped at may be a secret someone pasted unquoted.
  std::string msg = ErrorOf(R"({"token": sk-live-0123456789abcdef})");
  EXPECT_EQ(msg.find("sk-"), std::string::npos) << msg;
  // An overflowing number takes another error path than a syntax error, so it is checked
  // separately that its digits stay out of the message.
  msg = ErrorOf(R"({"n": 98765432109876543210e999999})");
  EXPECT_EQ(msg.find("98765"), std::string::npos) << msg;
}

TEST(JsonParse, LeadingByteOrderMarkIsSkipped) {
  auto r = ParseJson("\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(GetInt(*r, "a"), 1);
}

TEST(JsonParse, HalfASurrogatePairIsReadAsTheReplacementCharacter) {
  struct Case {
    // These are raw strings, so the backslashes reach the parser as written. In the last row the
    // first backslash escapes the second, and the repair must leave the "udcff" after them alone.
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"t": "report-\udcff.txt"})", "report-\xEF\xBF\xBD.txt"},  // Python's escape of a byte of a file name
      {R"({"t": "cut \ud83d"})", "cut \xEF\xBF\xBD"},                 // an emoji cut in two by a JavaScript editor
      {R"({"t": "\ud83d\ude00 whole"})", "\xF0\x9F\x98\x80 whole"},   // a whole pair stays as it is
      {R"({"t": "\\udcff"})", "\\udcff"},                             // an escaped backslash, no escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseJson(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(GetString(*r, "t"), c.want);
  }
  // The repair of the half pair must not hide the stray word after the string.
  EXPECT_FALSE(ParseJson(R"({"t": "\udcff" oops})"));  // still refused for what is wrong besides
}

TEST(JsonParse, NestingDeeperThanTheLimitIsRefused) {
  auto at_limit = ParseJson(Nested(kMaxJsonDepth));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(DumpJson(*at_limit), Nested(kMaxJsonDepth));

  // Level 513 is opened by the 513th bracket, which is also the column reported.
  EXPECT_EQ(ErrorOf(Nested(kMaxJsonDepth + 1)), "line 1, column 513: nested deeper than 512 levels");
  // Objects count as arrays do; brackets inside strings do not count.
  auto objects = [](int inner) {
    std::string s = "{\"s\": \"[[[[\", \"v\": ";
    for (int i = 0; i < inner; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < inner; ++i) s += "}";
    return s + "}";
  };
  EXPECT_TRUE(ParseJson(objects(kMaxJsonDepth - 1)));
  // The text before the inner objects is 19 bytes, and each {"a": adds 5. The 512th inner brace is
  // the one too deep; 511 whole openings precede it, so it stands at column 19 + 5 * 511 + 1 =
  // 2575.
  EXPECT_EQ(ErrorOf(objects(kMaxJsonDepth)), fmt::format("line 1, column {}: nested deeper than 512 levels",
                                                         19 + 5 * (kMaxJsonDepth - 1) + 1));
  // What crashed the process: a long run of brackets, never closed.
  EXPECT_EQ(ErrorOf(std::string(400000, '[')), "line 1, column 513: nested deeper than 512 levels");
}
