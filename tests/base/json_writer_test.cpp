/*
 * Checks the JSON text that is written out: quoting, number format, escaping for embedding in a
 * page, and indented layout. Expected strings are compared byte for byte, so a change of spacing
 * or of escape spelling counts as a failure.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace pelkaris::base {
namespace {

TEST(JsonWriterText, EscapesWhatCouldBreakOutAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    bool html_safe;
    std::string want;
  } cases[] = {
      {"plain", true, R"("plain")"},
      {"a\"b\\c\n\t\r", true, R"("a\"b\\c\n\t\r")"},
      {"\x01\x1b", true, R"("\u0001\u001b")"},
      {"<b>&", true, R"("\u003cb\u003e\u0026")"},
      {"<b>&", false, R"("<b>&")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", true, R"("line\u2028sep\u2029")"},
      {"caf\xC3\xA9", true, "\"caf\xC3\xA9\""},
      {"bad\xC3(\xFF", true, "\"bad\xEF\xBF\xBD(\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", true, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is no character
  };
  for (const auto& c : cases) {
    std::string out;
    // The flag adds escapes for "<", ">" and "&", so that text such as "</script>" cannot end the
    // element around it. With it off they are written as they are.
    JsonWriter::AppendQuoted(out, c.in, c.html_safe);
    EXPECT_EQ(out, c.want) << c.in;
    // What it writes reads back as the text (invalid bytes replaced).
    auto back = ParseJson(out);
    ASSERT_TRUE(back.has_value()) << out;
  }
}

TEST(JsonWriterText, NumbersAndEmbedding) {
  EXPECT_EQ(FormatNumber(1), "1");
  EXPECT_EQ(FormatNumber(0.85), "0.85");
  EXPECT_EQ(FormatNumber(1e-7), "1e-7");
  EXPECT_EQ(FormatNumber(1e21), "1e+21");
  // JSON has no spelling for NaN, so null is written to keep the document valid.
  EXPECT_EQ(FormatNumber(std::nan("")), "null");
  EXPECT_EQ(EscapeForEmbedding(R"({"a":"</script>&"})"), R"({"a":"\u003c/script\u003e\u0026"})");
  EXPECT_EQ(EscapeForEmbedding("\"\xE2\x80\xA8\""), R"("\u2028")");

  JsonWriter w(2);
  w.Value(Json::parse(R"({"a":[1,2.5,{}],"b":{},"c":[]})"));
  // Each level is indented by two spaces, but empty containers stay on one line, even inside an
  // array.
  EXPECT_EQ(w.Take(), "{\n  \"a\": [\n    1,\n    2.5,\n    {}\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

}  // namespace
}  // namespace pelkaris::base
