#include "extensions/skills/front_matter.h"

#include <gtest/gtest.h>

namespace pelkaris::extensions::skills {
namespace {

TEST(SplitFrontMatter, Cases) {
  struct Case {
    std::string name, text;
    bool ok;
    std::string yaml, body;
  } cases[] = {
      {"plain", "---\nname: x\n---\nbody\n", true, "name: x", "body\n"},
      {"bom and crlf", "\xEF\xBB\xBF---\r\nname: x\r\n---\r\nbody\r\n", true, "name: x", "body\n"},
      {"nothing after the fence", "---\nname: x\n---", true, "name: x", ""},
      {"a fourth dash stays in the body", "---\nname: x\n----\nbody", true, "name: x", "-\nbody"},
      {"empty block is unterminated", "---\n---\nbody", false, "", ""},
      {"empty block closed by a later fence", "---\n---\nbody\n---\nrest", true, "---\nbody", "rest"},
      {"leading blank line", "\n---\nname: x\n---\n", false, "", ""},
      {"never closed", "---\nname: x\nbody", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fm = SplitFrontMatter(c.text);
    ASSERT_EQ(fm.has_value(), c.ok) << (fm ? fm->Yaml : fm.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(fm->Yaml, c.yaml);
    EXPECT_EQ(fm->Body, c.body);
  }
}

struct Record {
  std::string name, description;
  bool enabled = false;
  std::vector<std::string> tools;
};

const std::set<std::string> kKnown = {"name", "description", "enabled", "tools", "metadata"};

base::Result<Record> Decode(std::string_view yaml) {
  Record r;
  PK_TRY(DecodeFrontMatter(yaml, kKnown, [&](const YAML::Node& root) -> base::Status {
    PK_TRY(ReadString(root, "name", r.name));
    PK_TRY(ReadString(root, "description", r.description));
    PK_TRY(ReadBool(root, "enabled", r.enabled));
    PK_TRY(ReadStringList(root, "tools", r.tools));
    return {};
  }));
  return r;
}

TEST(DecodeFrontMatter, RepairsHandWrittenValues) {
  struct Case {
    std::string name, yaml, description;
  } cases[] = {
      {"colon in a plain value", "name: x\ndescription: Use it: when asked", "Use it: when asked"},
      {"unindented continuation", "name: x\ndescription: first: line\nsecond: line\nthird\n\n",
       "first: line\nsecond: line\nthird"},
      // A first line the library reads without complaint: the next line
      // came back as a key of its own with no value.
      {"unindented continuation after a plain line", "name: x\ndescription: Reviews code\nfor bugs and style\n",
       "Reviews code\nfor bugs and style"},
      {"single quote inside", "description: it's here: now", "it's here: now"},
      {"valid yaml is left alone", "description: \"quoted: fine\"", "quoted: fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.yaml);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->description, c.description);
  }
}

TEST(DecodeFrontMatter, RepairText) {
  // Lines before the first known key are left out; nested YAML under an
  // empty value passes through.
  std::string yaml = "junk line\nname: a: b\nmetadata:\n  author: me\n  tags: [x]\n";
  EXPECT_EQ(RepairFrontMatter(yaml, kKnown), "name: 'a: b'\nmetadata:\n  author: me\n  tags: [x]\n\n");
}

TEST(DecodeFrontMatter, TypesAndErrors) {
  auto r = Decode("enabled: Yes\ntools: Read\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->tools, std::vector<std::string>{"Read"});
  auto list = Decode("tools:\n  - Read\n  - Grep\n");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->tools, (std::vector<std::string>{"Read", "Grep"}));
  // A mapping where a text belongs is an error naming the key, repair or not.
  auto bad = Decode("name:\n  nested: map\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("name"), std::string::npos) << bad.error().message();
  // A key given twice is refused, not read as one of them.
  auto twice = Decode("name: a\ndescription: one\nname: b\n");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("given twice"), std::string::npos) << twice.error().message();
  // When the repair does not help, the first error is the one reported.
  auto broken = Decode("name: [unclosed\n");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("line "), std::string::npos) << broken.error().message();
}

}  // namespace
}  // namespace pelkaris::extensions::skills
