#include "views/mentions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "tui/key_messages.h"

namespace pelkaris::views {
namespace {

namespace fs = std::filesystem;
using tui::testing::Named;
using tui::testing::Rune;

void Git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.argv = {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
}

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

TEST(MentionIndexBuild, GitListsTrackedAndUntrackedButNotIgnored) {
  pelkaris::testing::TempDir dir;
  Git(dir.path(), {"init", "-q", "-b", "main"});
  dir.Write("tracked.txt", "x");
  dir.Write("src/main.cpp", "x");
  dir.Write(".gitignore", "ignored/\n*.log\n");
  dir.Write("ignored/skip.txt", "x");
  dir.Write("noise.log", "x");
  Git(dir.path(), {"add", "."});
  Git(dir.path(), {"commit", "-qm", "one"});
  dir.Write("untracked.md", "x");
  auto idx = BuildMentionIndex(dir.path().string());
  EXPECT_TRUE(idx.from_git);
  std::vector<std::string> want{".gitignore", "src/", "src/main.cpp", "tracked.txt", "untracked.md"};
  auto got = idx.candidates;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(MentionIndexBuild, WalkSkipsIgnoredAndHiddenFoldersAndSymlinkLoops) {
  pelkaris::testing::TempDir dir;
  fs::path root = dir.path() / ".hidden-root";  // the root itself may be hidden
  fs::create_directories(root);
  for (auto rel :
       {"a.txt", "src/x.cpp", "node_modules/m.js", "build/out.o", ".secret/k", "vendor/v.go", "deep/er/f.h", ".env"})
    dir.Write((fs::path(".hidden-root") / rel).string(), "x");
  fs::create_symlink(root, root / "loop");
  fs::create_symlink(root / "src", root / "src" / "again");
  auto idx = BuildMentionIndex(root.string());
  EXPECT_FALSE(idx.from_git);
  EXPECT_EQ(idx.candidates, (std::vector<std::string>{".env", "a.txt", "deep/", "deep/er/", "deep/er/f.h", "loop",
                                                      "src/", "src/again", "src/x.cpp"}));
}

TEST(MentionIndexBuild, CapsAtTwentyThousandFilesFromGitAndFromTheWalk) {
  pelkaris::testing::TempDir dir;
  for (int d = 0; d < 21; ++d) {
    fs::path sub = dir.path() / ("d" + std::to_string(100 + d));
    fs::create_directories(sub);
    for (int f = 0; f < 1000; ++f) {
      FILE* fp = std::fopen((sub / ("f" + std::to_string(1000 + f))).c_str(), "w");
      ASSERT_NE(fp, nullptr);
      std::fclose(fp);
    }
  }
  auto walk = WalkMentionFiles(dir.path().string());
  ASSERT_EQ(walk.size(), kMentionMaxFiles);
  EXPECT_EQ(walk.back(), "d119/f1999");  // lexical order: d120 is never reached
  Git(dir.path(), {"init", "-q"});
  auto git = GitMentionFiles(dir.path().string(), base::Context());
  ASSERT_TRUE(git.has_value());
  EXPECT_EQ(git->size(), kMentionMaxFiles);
  auto idx = BuildMentionIndex(dir.path().string());
  EXPECT_EQ(idx.candidates.size(), kMentionMaxFiles + 20);  // twenty folders listed
}

TEST(MentionRoot, WorkspaceFirst) {
  EXPECT_EQ(MentionRoot("/w/tree", "/proj"), "/w/tree");
  EXPECT_EQ(MentionRoot("", "/proj"), "/proj");
  EXPECT_EQ(MentionRoot("", ""), "");
}

class MentionPopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto rel : {"README.md", "src/app.cpp", "src/app.h", "src/util/str.h"}) dir_.Write(rel, "x");
    root_ = dir_.path().string();
    input_.SetWidth(60);
  }
  void Type(const std::string& s) {
    for (char c : s) {
      auto k = c == ' ' ? Named(tui::Key::kSpace) : Rune(std::string(1, c));
      if (popup_.open)
        MentionKey(popup_, index_, input_, k, root_, 80);
      else {
        input_.Update(k);
        RefreshMentions(popup_, index_, input_.Value(), root_, 80);
      }
    }
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const auto& i : popup_.menu.items) out.push_back(i.label);
    return out;
  }
  pelkaris::testing::TempDir dir_;
  std::string root_;
  tui::InputBox input_;
  MentionPopup popup_;
  std::unique_ptr<MentionIndex> index_;
};

TEST_F(MentionPopupTest, AtListsTopLevelFolderAcceptListsItsContentsFileClosesWithBlank) {
  Type("see @");
  ASSERT_TRUE(popup_.open);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"@src/", "@README.md"}));
  EXPECT_TRUE(popup_.menu.labels_only);
  MentionKey(popup_, index_, input_, Named(tui::Key::kTab), root_, 80);
  EXPECT_EQ(input_.Value(), "see @src/");
  ASSERT_TRUE(popup_.open);  // the folder's contents follow at once, without the folder itself
  EXPECT_EQ(Rows(), (std::vector<std::string>{"@src/app.h", "@src/util/", "@src/app.cpp", "@src/util/str.h"}));
  Type("app.h");
  ASSERT_TRUE(popup_.open);
  EXPECT_EQ(popup_.menu.Selected().first.id, "src/app.h");
  MentionKey(popup_, index_, input_, Named(tui::Key::kEnter), root_, 80);
  EXPECT_EQ(input_.Value(), "see @src/app.h ");
  EXPECT_FALSE(popup_.open);
}

TEST_F(MentionPopupTest, EscKeepsTextBlankClosesEmailNeverOpens) {
  Type("mail a@b");
  EXPECT_FALSE(popup_.open);
  input_.SetValue("");
  Type("@sr");
  ASSERT_TRUE(popup_.open);
  MentionKey(popup_, index_, input_, Named(tui::Key::kDown), root_, 80);
  MentionKey(popup_, index_, input_, Named(tui::Key::kEscape), root_, 80);
  EXPECT_FALSE(popup_.open);
  EXPECT_EQ(input_.Value(), "@sr");
  Type(" x");
  EXPECT_FALSE(popup_.open);
  // An empty root (no session services) offers nothing.
  input_.SetValue("");
  std::string none;
  input_.Update(Rune("@"));
  RefreshMentions(popup_, index_, input_.Value(), none, 80);
  EXPECT_FALSE(popup_.open);
}

TEST_F(MentionPopupTest, NamesAreSanitisedOnTheRowsButKeptInTheIdAndIndexFollowsTheRoot) {
  dir_.Write("evil\x1b[2Jname.txt", "x");
  dir_.Write("evil2\nline.txt", "x");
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
  pelkaris::testing::TempDir other;
  other.Write("other.txt", "x");
  std::string other_root = other.path().string();
  input_.SetValue("@oth");
  RefreshMentions(popup_, index_, input_.Value(), other_root, 80);
  EXPECT_EQ(index_->root, other_root);
  ASSERT_TRUE(popup_.open);
  EXPECT_EQ(popup_.menu.items[0].id, "other.txt");
}

}  // namespace
}  // namespace pelkaris::views
