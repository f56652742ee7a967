#include "providers/json_scan.h"

#include <gtest/gtest.h>

namespace pelkaris::providers {
namespace {

TEST(JsonScanner, ReadsMembersAndSkipsTheRest) {
  JsonScanner sc(R"( {"skip":{"a":[1,2.5e3,{"b":null}],"c":"x\"y"},"k\u0065y":"v\u00e9\ud83d\ude00\n","n":-42,"t":true} )");
  ASSERT_TRUE(sc.BeginObject());
  bool first = true;
  std::string_view key;
  std::vector<std::string> keys;
  std::string value;
  int64_t n = 0;
  while (sc.NextMember(first, &key)) {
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

TEST(JsonScanner, RawKeepsTheValueText) {
  JsonScanner sc(R"({"x": {"a": [1, "b"]} , "y": 2})");
  sc.BeginObject();
  bool first = true;
  std::string_view key;
  ASSERT_TRUE(sc.NextMember(first, &key));
  EXPECT_EQ(sc.Raw(), R"({"a": [1, "b"]})");
}

TEST(JsonScanner, BadTextFailsWithoutCrashing) {
  std::string deep(200000, '[');  // no stack is used for nesting
  for (const std::string& bad :
       {std::string(R"({"a": "unterminated)"), std::string(R"({"a": [1, 2)"), std::string(R"({"a" 1})"),
        std::string("{\"a\": \"ctl\x01\"}"), std::string(R"({"a": tru})"), std::string(R"({"a": "\x"})"),
        std::string(R"({"a": 1,})"), std::string(R"([1}])"), deep}) {
    JsonScanner sc(bad);
    bool ok = sc.Skip() && sc.AtEnd();
    EXPECT_FALSE(ok) << bad.substr(0, 40);
  }
  JsonScanner lone(R"("\ud800x")");
  std::string s;
  ASSERT_TRUE(lone.String(&s));
  EXPECT_EQ(s, "\xEF\xBF\xBDx");
}

TEST(JsonScanner, NestingDeeperThanTheLimitFails) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string at_limit = nested(512), too_deep = nested(513);
  {
    JsonScanner sc(at_limit);
    EXPECT_EQ(sc.Raw(), at_limit);
    EXPECT_FALSE(sc.Failed());
  }
  {
    // What Raw hands on is parsed again downstream: it must not be deeper.
    JsonScanner sc(too_deep);
    EXPECT_EQ(sc.Raw(), "");
    EXPECT_TRUE(sc.Failed());
  }
  {
    // The containers the caller opened count too.
    std::string text = R"({"arguments": )" + nested(512) + "}";
    JsonScanner sc(text);
    ASSERT_TRUE(sc.BeginObject());
    bool first = true;
    std::string_view key;
    ASSERT_TRUE(sc.NextMember(first, &key));
    EXPECT_FALSE(sc.Skip());
    EXPECT_TRUE(sc.Failed());
  }
  {
    std::string text = R"({"a": [)" + nested(510) + R"(], "b": 1})";
    JsonScanner sc(text);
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

}  // namespace
}  // namespace pelkaris::providers
