/*
 * Checks two ways of reading JSON without building a document. With JsonReader the caller pulls
 * members and elements one at a time and must consume each value before asking for the next; with
 * JsonEvents the parser pushes events into a handler and can also run on a text that is still
 * incomplete. The Rebuild handler turns events back into a document so that results can be
 * compared with nlohmann's. Both readers get the same damaged strings, since they must repair them
 * alike.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelkaris::base {
namespace {

TEST(JsonReader, ReadsMembersAndSkipsTheRest) {
  // The second key is written with an escape, so it matches "key" below only if NextMember hands
  // out decoded names.
  JsonReader sc(R"( {"skip":{"a":[1,2.5e3,{"b":null}],"c":"x\"y"},"k\u0065y":"v\u00e9\ud83d\ude00\n","n":-42,"t":true} )");
  ASSERT_TRUE(sc.BeginObject());
  bool first = true;
  std::string_view key;
  std::vector<std::string> keys;
  std::string value;
  int64_t n = 0;
  while (sc.NextMember(first, &key)) {
    // The key is a view that each round sets anew, so it is copied to be kept.
    keys.emplace_back(key);
    if (key == "key") {
      ASSERT_TRUE(sc.String(&value));
    } else if (key == "n") {
      ASSERT_TRUE(sc.Int(&n));
    } else {
      ASSERT_TRUE(sc.Skip());
    }
  }
  EXPECT_FALSE(sc.Failed());
  EXPECT_TRUE(sc.AtEnd());
  EXPECT_EQ(keys, (std::vector<std::string>{"skip", "key", "n", "t"}));
  EXPECT_EQ(value, "v\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(n, -42);
}

TEST(JsonReader, RawKeepsTheValueText) {
  JsonReader sc(R"({"x": {"a": [1, "b"]} , "y": 2})");
  sc.BeginObject();
  bool first = true;
  std::string_view key;
  ASSERT_TRUE(sc.NextMember(first, &key));
  // Raw returns the exact text of the value, with its inner spaces but without the blanks before
  // and after it.
  EXPECT_EQ(sc.Raw(), R"({"a": [1, "b"]})");
}

TEST(JsonReader, BadTextFailsWithoutCrashing) {
  std::string deep(200000, '[');  // no stack is used for nesting
  for (const std::string& bad :
       {std::string(R"({"a": "unterminated)"), std::string(R"({"a": [1, 2)"), std::string(R"({"a" 1})"),
        std::string("{\"a\": \"ctl\x01\"}"), std::string(R"({"a": tru})"), std::string(R"({"a": "\x"})"),
        std::string(R"({"a": 1,})"), std::string(R"([1}])"), deep}) {
    JsonReader sc(bad);
    // Some faults show only after a complete value, so a successful Skip is not enough: the text
    // has to end there too.
    bool ok = sc.Skip() && sc.AtEnd();
    EXPECT_FALSE(ok) << bad.substr(0, 40);
  }
  JsonReader lone(R"("\ud800x")");
  std::string s;
  ASSERT_TRUE(lone.String(&s));
  // The half pair becomes one replacement character, and the "x" after it is kept.
  EXPECT_EQ(s, "\xEF\xBF\xBDx");
}

TEST(JsonReader, NestingDeeperThanTheLimitFails) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string at_limit = nested(512), too_deep = nested(513);
  {
    JsonReader sc(at_limit);
    EXPECT_EQ(sc.Raw(), at_limit);
    EXPECT_FALSE(sc.Failed());
  }
  {
    // What Raw hands on is parsed again downstream: it must not be deeper.
    JsonReader sc(too_deep);
    EXPECT_EQ(sc.Raw(), "");
    EXPECT_TRUE(sc.Failed());
  }
  {
    // The containers the caller opened count too.
    std::string text = R"({"arguments": )" + nested(512) + "}";
    JsonReader sc(text);
    ASSERT_TRUE(sc.BeginObject());
    bool first = true;
    std::string_view key;
    ASSERT_TRUE(sc.NextMember(first, &key));
    EXPECT_FALSE(sc.Skip());
    EXPECT_TRUE(sc.Failed());
  }
  {
    // Object, array and 510 inner arrays make exactly 512 levels. Reading "b" afterwards also
    // shows that closing a container gives its levels back.
    std::string text = R"({"a": [)" + nested(510) + R"(], "b": 1})";
    JsonReader sc(text);
    ASSERT_TRUE(sc.BeginObject());
    bool first = true;
    std::string_view key;
    int64_t b = 0;
    while (sc.NextMember(first, &key)) {
      if (key == "b") {
        ASSERT_TRUE(sc.Int(&b));
        continue;
      }
      ASSERT_TRUE(sc.BeginArray());
      bool el = true;
      while (sc.NextElement(el)) ASSERT_TRUE(sc.Skip());
    }
    EXPECT_FALSE(sc.Failed());
    EXPECT_EQ(b, 1);
  }
}


// Builds a document back from the events, to compare with nlohmann's reading.
struct Rebuild {
  // The open containers, innermost last. A finished one moves into the container below it, or into
  // root when none is left.
  std::vector<nlohmann::json> stack;
  // Names still waiting for their value, one for each open object on the way down. In
  // {"o":{"":{}}} both "o" and "" wait while the innermost object is open, and they are used up in
  // reverse order.
  std::vector<std::string> keys;
  nlohmann::json root;
  bool Put(nlohmann::json v) {
    if (stack.empty()) {
      root = std::move(v);
    } else if (stack.back().is_object()) {
      stack.back()[keys.back()] = std::move(v);
      keys.pop_back();
    } else {
      stack.back().push_back(std::move(v));
    }
    return true;
  }
  bool Null() { return Put(nullptr); }
  bool Bool(bool b) { return Put(b); }
  bool Int(int64_t v) { return Put(v); }
  bool Uint(uint64_t v) { return Put(v); }
  bool Double(double v) { return Put(v); }
  bool String(std::string_view v) { return Put(std::string(v)); }
  bool Key(std::string_view k) {
    keys.emplace_back(k);
    return true;
  }
  bool StartObject() {
    stack.push_back(nlohmann::json::object());
    return true;
  }
  bool StartArray() {
    stack.push_back(nlohmann::json::array());
    return true;
  }
  bool EndObject() { return End(); }
  bool EndArray() { return End(); }
  bool End() {
    // The container is taken off the stack before Put, so that it lands in its parent and not in
    // itself.
    nlohmann::json v = std::move(stack.back());
    stack.pop_back();
    return Put(std::move(v));
  }
};

using Events = JsonEvents<Rebuild>;

TEST(JsonEvents, WholeTextsReadAsNlohmannReadsThem) {
  // 18446744073709551615 does not fit a signed 64-bit integer, so it has to arrive through Uint to
  // compare equal.
  const std::string doc =
      "\xEF\xBB\xBF{\"a\":[1,-2,18446744073709551615,2.5e-3,true,false,null],\"s\":\"x\\u00e9\\ud83d\\ude00\\n\","
      "\"o\":{\"\":{}},\"e\":[]}";
  Rebuild r;
  Events ev(doc, r);
  ASSERT_EQ(ev.Run(), Events::Result::kOk) << ev.error();
  // The first three bytes are the byte-order mark, which is left out of the text given to
  // nlohmann.
  EXPECT_EQ(r.root, nlohmann::json::parse(doc.substr(3)));
}

// The session reader stops on a prefix: every cut of a valid text asks for
// more, and a fault before the cut is an error at once.
TEST(JsonEvents, PrefixesNeedMoreAndFaultsBeforeTheCutFail) {
  const std::string doc = "{\"k\":[1,23,-0.5e7,\"\xC3\xA9\\u00e9\\ud83d\\ude00\",true,false,null,{}]}";
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    Rebuild r;
    // The last argument says the text may go on. Cuts fall inside numbers, literals, escapes and
    // multi-byte characters, and even the empty text at cut 0 asks for more instead of failing.
    Events ev(std::string_view(doc).substr(0, cut), r, true);
    EXPECT_EQ(ev.Run(), Events::Result::kNeedMore) << "cut at " << cut;
  }
  Rebuild whole;
  Events full(doc, whole, true);
  EXPECT_EQ(full.Run(), Events::Result::kNeedMore);  // text may follow
  struct Case {
    std::string text;
    std::string why;
  };
  // These texts are mostly unfinished as well, but the fault comes before the end, so further
  // input could not mend it and both modes must report an error.
  for (const Case& c : std::vector<Case>{{"{\"k\":012, ", "leading zero"},
                                        {"{\"k\":tru ", "bad literal"},
                                        {"{\"k\":\"\\x", "bad escape"},
                                        {"{\"k\" 1", "missing colon"},
                                        {"{\"k\":1,}", "trailing comma"},
                                        {"{\"k\":\"a\x01", "control character"},
                                        {"{}x", "text after the value"}}) {
    for (bool partial : {true, false}) {
      Rebuild r;
      Events ev(c.text, r, partial);
      EXPECT_EQ(ev.Run(), Events::Result::kError) << c.why << (partial ? " (prefix)" : "");
      EXPECT_NE(ev.error().find("invalid JSON at byte"), std::string::npos) << c.why;
    }
  }
}

// One decoder for every string: the stream reader and the session reader
// mend the same faults the same way.
TEST(JsonReader, InvalidUtf8AndLoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::string json;
    std::string want;
  };
  // The last two rows cover pairs that do not fit: a low half before a high one gives two
  // replacements, and a high half followed by an escaped "A" must not swallow the "A".
  for (const Case& c : std::vector<Case>{{"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
                                        {"\"\xC3\"", "\xEF\xBF\xBD"},
                                        {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                                        {"\"\\udc00\\ud800\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                        {"\"\\ud83d\\u0041\"", "\xEF\xBF\xBD" "A"}}) {
    JsonReader sc(c.json);
    std::string s;
    ASSERT_TRUE(sc.String(&s)) << sc.Error();
    EXPECT_EQ(s, c.want);
    Rebuild r;
    Events ev(c.json, r);
    ASSERT_EQ(ev.Run(), Events::Result::kOk);
    EXPECT_EQ(r.root.get<std::string>(), c.want);
  }
}

}  // namespace
}  // namespace pelkaris::base
