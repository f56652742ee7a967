#include "views/mentions.h"

#include <gtest/gtest.h>


#include "tui/key_messages.h"

namespace pelkaris::views {
namespace {

using tui::testing::Named;
using tui::testing::Rune;

TEST(FindMention, Table) {
  struct Case {
    std::string text;
    bool found;
    size_t pos;
    std::string token;
  };
  const Case cases[] = {
      {"@", true, 0, ""},
      {"look at @src/ma", true, 8, "src/ma"},
      {"mail me@example.com", false, 0, ""},
      {"see @a b", false, 0, ""},
      {"first\n@x", true, 6, "x"},
      {"tab\t@y", true, 4, "y"},
      {"no mention", false, 0, ""},
      {"@one @two", true, 5, "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = FindMention(c.text);
    ASSERT_EQ(m.has_value(), c.found);
    if (!m) continue;
    EXPECT_EQ(m->position, c.pos);
    EXPECT_EQ(m->token, c.token);
  }
}

TEST(MentionSearch, RanksWordStartsAndNamesThenShorterPaths) {
  MentionIndex idx;
  idx.candidates = {"docs/",          "docs/readme.md", "src/",       "src/core/",
                    "src/core/cfg.h", "src/loader.cpp", "upload.txt", "zeta.md"};
  // "lo": the top-level file merely contains the letters; the deeper file's
  // name starts with them.
  auto hits = idx.Search("lo", 3);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], "src/loader.cpp");
  EXPECT_EQ(hits[1], "upload.txt");
  // The same score twice: the shorter path first.
  MentionIndex tie;
  tie.candidates = {"abc/xyz.txt", "abd/xyz.txt", "xyz.txt"};
  EXPECT_EQ(tie.Search("xyz", 3), (std::vector<std::string>{"xyz.txt", "abc/xyz.txt", "abd/xyz.txt"}));
  // No match at all, and an empty query listing the top level, folders first.
  EXPECT_TRUE(idx.Search("qqq", 8).empty());
  EXPECT_EQ(idx.Search("", 8), (std::vector<std::string>{"docs/", "src/", "upload.txt", "zeta.md"}));
  idx.Prepare();
  EXPECT_EQ(idx.Search("lo", 1), (std::vector<std::string>{"src/loader.cpp"}));
}

TEST(MentionSearch, ScoreFollowsTheRules) {
  struct Case {
    std::string q, c;
    std::optional<int> want;
  };
  const Case cases[] = {
      // a at 0: 1 + 8 + 2; b follows: 6 + 2; len 2 / 10 = 0.
      {"ab", "ab", 19},
      // Greedy: x takes its first place; nothing after for y.
      {"yx", "xy", std::nullopt},
      // "A" matches "a" (case folded); the base name begins after "d/".
      {"A", "d/a", 1 + 8 + 2},
      // A folder's trailing "/" does not move the base name.
      {"b", "a/b/", 1 + 8 + 2},
      // Twelve characters cost 1.
      {"z", "aaaaaaaaaaaz", 1 + 2 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q + " in " + c.c);
    EXPECT_EQ(MentionScore(c.q, c.c), c.want);
  }
}

TEST(MentionIndexBuild, FoldersComeBeforeTheirFirstFileOnce) {
  EXPECT_EQ(AddMentionFolders({"a/b/c.txt", "a/b/d.txt", "a/e.txt", "f.txt"}),
            (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt", "a/b/d.txt", "a/e.txt", "f.txt"}));
}

// The index of a root holding these files, as the chat builds it.
MentionIndex IndexOf(std::vector<std::string> files) {
  MentionIndex idx;
  idx.root = "/work/tree";
  idx.candidates = AddMentionFolders(files);
  idx.Prepare();
  return idx;
}

class MentionPopupTest : public ::testing::Test {
 protected:
  void SetUp() override { input_.SetWidth(60); }
  void Type(const std::string& s) {
    for (char c : s) {
      auto k = c == ' ' ? Named(tui::Key::kSpace) : Rune(std::string(1, c));
      if (popup_.open)
        MentionKey(popup_, &index_, input_, k, 80);
      else {
        input_.Update(k);
        RefreshMentions(popup_, &index_, input_.Value(), 80);
      }
    }
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const auto& i : popup_.menu.items) out.push_back(i.label);
    return out;
  }
  tui::InputBox input_;
  MentionPopup popup_;
  MentionIndex index_ = IndexOf({"README.md", "src/app.cpp", "src/app.h", "src/util/str.h"});
};

TEST_F(MentionPopupTest, AtListsTopLevelFolderAcceptListsItsContentsFileClosesWithBlank) {
  Type("see @");
  ASSERT_TRUE(popup_.open);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"@src/", "@README.md"}));
  EXPECT_TRUE(popup_.menu.labels_only);
  MentionKey(popup_, &index_, input_, Named(tui::Key::kTab), 80);
  EXPECT_EQ(input_.Value(), "see @src/");
  ASSERT_TRUE(popup_.open);  // the folder's contents follow at once, without the folder itself
  EXPECT_EQ(Rows(), (std::vector<std::string>{"@src/app.h", "@src/util/", "@src/app.cpp", "@src/util/str.h"}));
  Type("app.h");
  ASSERT_TRUE(popup_.open);
  EXPECT_EQ(popup_.menu.Selected().first.id, "src/app.h");
  MentionKey(popup_, &index_, input_, Named(tui::Key::kEnter), 80);
  EXPECT_EQ(input_.Value(), "see @src/app.h ");
  EXPECT_FALSE(popup_.open);
}

TEST_F(MentionPopupTest, EscKeepsTextBlankClosesEmailNeverOpens) {
  Type("mail a@b");
  EXPECT_FALSE(popup_.open);
  input_.SetValue("");
  Type("@sr");
  ASSERT_TRUE(popup_.open);
  MentionKey(popup_, &index_, input_, Named(tui::Key::kDown), 80);
  MentionKey(popup_, &index_, input_, Named(tui::Key::kEscape), 80);
  EXPECT_FALSE(popup_.open);
  EXPECT_EQ(input_.Value(), "@sr");
  Type(" x");
  EXPECT_FALSE(popup_.open);
  // No index (none built yet, or none for the folder the chat is in)
  // offers nothing.
  input_.SetValue("");
  input_.Update(Rune("@"));
  RefreshMentions(popup_, nullptr, input_.Value(), 80);
  EXPECT_FALSE(popup_.open);
}

TEST_F(MentionPopupTest, NamesAreSanitisedOnTheRowsButKeptInTheId) {
  index_ = IndexOf({"README.md", "evil\x1b[2Jname.txt", "evil2\nline.txt"});
  Type("@evil");
  ASSERT_TRUE(popup_.open);
  ASSERT_EQ(popup_.menu.items.size(), 2u);
  for (const auto& item : popup_.menu.items) {
    EXPECT_EQ(item.label.find('\x1b'), std::string::npos) << item.label;
    EXPECT_EQ(item.label.find('\n'), std::string::npos) << item.label;
  }
  std::vector<std::string> ids{popup_.menu.items[0].id, popup_.menu.items[1].id};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"evil\x1b[2Jname.txt", "evil2\nline.txt"}));
}

}  // namespace
}  // namespace pelkaris::views
