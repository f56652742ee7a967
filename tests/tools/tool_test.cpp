/*
 * Covers the helpers that tools share: decoding JSON arguments into struct fields, rewriting them
 * to one canonical spelling, building parameter schemas, clipping text and deciding whether a
 * display can be expanded. Decoding and canonicalising both ignore the letter case of top-level
 * member names, and both refuse an object in which two names differ in case alone, so two readers
 * of the same text cannot settle on different values.
 */
#include "tools/tool.h"

#include <gtest/gtest.h>

namespace pelkaris::tools {
namespace {

struct Args {
  std::string name;
  // Starts at 7, not 0, so a case can tell a field left alone from one set to zero.
  int64_t count = 7;
  bool flag = false;
  // Tells an absent member from an explicit false.
  std::optional<bool> opt;
  std::vector<std::string> names;
};

// Pairs member names with pointers to the fields; a member missing from the text leaves its field
// at the default.
base::Status DecodeInto(std::string_view raw, Args* a) {
  return DecodeArgs(raw, {{"name", &a->name}, {"count", &a->count}, {"flag", &a->flag}, {"opt", &a->opt},
                          {"names", &a->names}});
}

TEST(DecodeArgsTest, LenientRules) {
  struct Case {
    std::string raw;
    std::string name;
    int64_t count;
    std::optional<bool> opt;
  };
  const Case cases[] = {
      {"", "", 7, std::nullopt},                                  // empty text is {}
      {"  ", "", 7, std::nullopt},
      {"null", "", 7, std::nullopt},
      {R"({"NAME":"x","Count":3})", "x", 3, std::nullopt},        // any letter case
      {R"({"name":"a","unknown":[1,2]})", "a", 7, std::nullopt},  // unknown ignored
      {R"({"name":null,"count":null})", "", 7, std::nullopt},     // null leaves the field
      {R"({"count":4.0,"opt":false})", "", 4, false},             // whole number with fraction part
  };
  for (const Case& c : cases) {
    Args a;
    ASSERT_TRUE(DecodeInto(c.raw, &a)) << c.raw;
    EXPECT_EQ(a.name, c.name) << c.raw;
    EXPECT_EQ(a.count, c.count) << c.raw;
    EXPECT_EQ(a.opt, c.opt) << c.raw;
  }
}

TEST(DecodeArgsTest, InvalidUtf8InStringsIsAccepted) {
  // Each of the two stray bytes becomes its own U+FFFD, which takes three bytes in UTF-8.
  Args a;
  ASSERT_TRUE(DecodeInto("{\"name\":\"a\xff\xfe b\"}", &a));
  EXPECT_EQ(a.name, "a\xEF\xBF\xBD\xEF\xBF\xBD b");
}

TEST(DecodeArgsTest, ErrorsNameTheMember) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"count":"3"})", "count"},
      {R"({"count":1.5})", "count"},
      {R"({"flag":"yes"})", "flag"},
      {R"({"names":"a"})", "names"},
      {R"({"names":[1]})", "names"},
  };
  for (const auto& [raw, member] : cases) {
    Args a;
    auto st = DecodeInto(raw, &a);
    ASSERT_FALSE(st) << raw;
    EXPECT_NE(st.error().message().find(member), std::string::npos) << st.error().message();
  }
  Args a;
  EXPECT_FALSE(DecodeInto("{\"name\":", &a));  // malformed JSON
  EXPECT_FALSE(DecodeInto("[1,2]", &a));       // not an object
}

TEST(DecodeArgsTest, TwoSpellingsOfOneKeyAreRefused) {
  // In the second pair neither spelling equals the declared name, yet the message still quotes it
  // in lower case. The field stays empty, so neither value was stored.
  for (std::string raw : {R"({"name":"a","NAME":"b"})", R"({"Name":"a","nAME":"b"})"}) {
    Args a;
    auto st = DecodeInto(raw, &a);
    ASSERT_FALSE(st) << raw;
    EXPECT_NE(st.error().message().find("\"name\""), std::string::npos) << st.error().message();
    EXPECT_EQ(a.name, "") << raw;
  }
}

TEST(CanonicalArgsTest, OneSpellingForEveryReader) {
  // The schema supplies the spelling for its own members. The path member tried at the end is not
  // among them and is still checked for doubles.
  base::Json schema = ObjectSchema({{"command", StringParam("c")}, {"shell_id", StringParam("s")}});
  struct Case {
    std::string raw;
    std::string want;  // "" : refused
  } cases[] = {
      {"", "{}"},
      {"null", "{}"},
      {R"( { "command" : "ls" } )", R"({"command":"ls"})"},
      {R"({"COMMAND":"ls","Shell_Id":"j1"})", R"({"command":"ls","shell_id":"j1"})"},
      // Members the schema does not name are put in lower case.
      {R"({"command":"ls","Unsandboxed":true})", R"({"command":"ls","unsandboxed":true})"},
      // Nested objects are left as they are.
      {R"({"command":"ls","Extra":{"A":1,"a":2}})", R"({"command":"ls","extra":{"A":1,"a":2}})"},
      {"{\"command\":\"a\xff\"}", "{\"command\":\"a\xEF\xBF\xBD\"}"},
      {R"({"command":"ls","COMMAND":"touch PWNED"})", ""},
      {R"({"command":"ls","command":"touch PWNED"})", ""},
      {R"({"command":"ls","unsandboxed":false,"UNSANDBOXED":true})", ""},
      {R"({"command":"ls")", ""},
      {"[1]", ""},
  };
  for (const auto& c : cases) {
    auto got = CanonicalArgs(c.raw, schema);
    // The refusals include a name repeated in identical spelling, text cut short and a top-level
    // array.
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.raw << " -> " << (got ? *got : "");
      continue;
    }
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
  auto refused = CanonicalArgs(R"({"path":"a","PATH":"b"})", schema);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("\"path\" and \"PATH\""), std::string::npos) << refused.error().message();
}

TEST(ObjectSchemaTest, RequiredOnlyWhenGiven) {
  base::Json props = base::Json::object();
  props["path"] = StringParam("p");
  base::Json bare = ObjectSchema(props);
  EXPECT_EQ(bare["type"], "object");
  // The key is left out altogether rather than written as an empty array.
  EXPECT_FALSE(bare.contains("required"));
  base::Json req = ObjectSchema(props, {"path"});
  EXPECT_EQ(req["required"], base::Json::array({"path"}));
  EXPECT_EQ(StringArrayParam("n")["items"]["type"], "string");
}

TEST(ClipTextTest, CutsAtCharacterBoundary) {
  EXPECT_EQ(ClipText("0123456789", 10), "0123456789");
  // The limit counts bytes of kept text; the marker comes on top, so the result can be longer than
  // the limit.
  EXPECT_EQ(ClipText("0123456789", 4), "0123" + std::string(kClipMarker));
  // "é" is two bytes at offsets 3-4; a limit of 4 falls inside it.
  EXPECT_EQ(ClipText("abcé!", 4), "abc" + std::string(kClipMarker));
  // The euro sign takes three bytes, so a limit of 2 backs up to offset 0 and just the marker
  // remains.
  EXPECT_EQ(ClipText("€€", 2), std::string(kClipMarker));
}

TEST(CallerTest, BlankNameAddsNothing) {
  Caller c;
  c.agent_name = "lead-helper";
  // A name of blanks keeps the current one; otherwise the trimmed name replaces it.
  EXPECT_EQ(c.WithName("   ").agent_name, "lead-helper");
  EXPECT_EQ(c.WithName("  reviewer ").agent_name, "reviewer");
}

TEST(ToolDisplayTest, Expandable) {
  // Builds n lines joined by n - 1 newlines, with none at the end, so n is the exact line count.
  auto lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "\n" : "") + std::string("x");
    return s;
  };
  ToolDisplay d;
  EXPECT_FALSE(Expandable(d));
  // A body becomes expandable between 14 and 15 lines, while a preview already is at 13.
  d.Body = lines(14);
  EXPECT_FALSE(Expandable(d));
  d.Body = lines(15);
  EXPECT_TRUE(Expandable(d));
  d = {};
  d.Preview = lines(13);
  EXPECT_TRUE(Expandable(d));
  d = {};
  // One hidden entry is enough, even with no text to show.
  d.HiddenCount = 1;
  EXPECT_TRUE(Expandable(d));
  EXPECT_EQ(DisplayLineCount(""), 0u);
  // A trailing newline opens one more, empty line.
  EXPECT_EQ(DisplayLineCount("a\n"), 2u);
}

}  // namespace
}  // namespace pelkaris::tools
