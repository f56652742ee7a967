#include "config/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/strings.h"
#include "support/temp_dir.h"

namespace pelkaris::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

class BootstrapTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string home = (tmp.path() / "home").string();
  ScopedEnv override_home{"PELKARIS_HOME", home.c_str()};
};

TEST_F(BootstrapTest, FirstStartCreatesEverything) {
  std::string seen_dir;
  NetworkSettings seen_net{"unset", "", {}, "", ""};
  auto r = Bootstrap([&](const std::string& dir, const NetworkSettings& net) -> base::Status {
    seen_dir = dir;
    seen_net = net;
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const HomePaths& p = r->Paths;
  EXPECT_EQ(p.Home, home);
  EXPECT_TRUE(fs::is_directory(p.JobsDir));
  EXPECT_TRUE(fs::exists(fs::path(home) / "config.json"));
  EXPECT_EQ(r->Config.ApprovalMode, config::ApprovalMode::kAsk);
  EXPECT_EQ(seen_dir, home);
  EXPECT_EQ(seen_net, NetworkSettings{});  // no network key: all fields empty
  size_t files = 0;
  for (const auto& f : BuiltinSkillFiles()) {
    fs::path on_disk = fs::path(p.BuiltinSkillsDir) / std::string(f.Path);
    ASSERT_TRUE(fs::is_regular_file(on_disk)) << on_disk;
    EXPECT_EQ(fs::file_size(on_disk), f.Data.size());
    ++files;
  }
  EXPECT_EQ(files, 18u);  // 17 skills and the configuration reference
}

TEST_F(BootstrapTest, EmbeddedSkillsAreWellFormed) {
  std::set<std::string> folders;
  for (const auto& f : BuiltinSkillFiles()) {
    std::string path(f.Path);
    auto slash = path.find('/');
    ASSERT_NE(slash, std::string::npos) << path;
    std::string folder = path.substr(0, slash);
    if (path.substr(slash + 1) != "SKILL.md") continue;
    folders.insert(folder);
    ASSERT_EQ(f.Data.rfind("---\n", 0), 0u) << path;
    auto end = f.Data.find("\n---\n", 4);
    ASSERT_NE(end, std::string_view::npos) << path;
    std::string_view front = f.Data.substr(4, end - 4);
    EXPECT_THAT(std::string(front), HasSubstr("name: " + folder + "\n")) << path;
    EXPECT_THAT(std::string(front), HasSubstr("description: ")) << path;
  }
  EXPECT_EQ(folders.size(), 17u);
  for (const char* required : {"babysit", "canvas", "create-hook", "create-skill", "create-subagent", "find-skills",
                               "loop", "match-reference", "plan", "polished-ui", "review", "review-security", "shell",
                               "skill-creator", "split-to-prs", "update-config"})
    EXPECT_TRUE(folders.count(required)) << required;
  auto files = BuiltinSkillFiles();
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.Path < b.Path; }));
}

TEST_F(BootstrapTest, RefreshReplacesEditsAndRetiredSkills) {
  auto first = BootstrapIn(home, {});
  ASSERT_TRUE(first.has_value());
  const HomePaths& p = first->Paths;
  fs::path skill = fs::path(p.BuiltinSkillsDir) / "plan" / "SKILL.md";
  tmp.Write(fs::relative(skill, tmp.path()).string(), "edited by the user");
  tmp.Write(fs::relative(fs::path(p.BuiltinSkillsDir) / "plan" / "notes.md", tmp.path()).string(), "mine");
  tmp.Write(fs::relative(fs::path(p.BuiltinSkillsDir) / "sdk" / "SKILL.md", tmp.path()).string(), "old");
  tmp.Write(fs::relative(fs::path(p.SkillsDir) / "sdk" / "SKILL.md", tmp.path()).string(), "user skill");
  tmp.Write("home/experts/x.md", "old experts");
  tmp.Write(fs::relative(fs::path(p.CliRoot()) / "experts" / "y.md", tmp.path()).string(), "old experts");
  // A skill file that still matches is not rewritten (same inode afterwards);
  // one that only starts like the built-in text is.
  auto files = BuiltinSkillFiles();
  ASSERT_GE(files.size(), 2u);
  fs::path untouched, extended;
  for (const auto& f : files) {
    fs::path path = fs::path(p.BuiltinSkillsDir) / std::string(f.Path);
    if (path == skill) continue;
    if (untouched.empty()) {
      untouched = path;
    } else if (extended.empty()) {
      extended = path;
      tmp.Write(fs::relative(path, tmp.path()).string(), std::string(f.Data) + "appended");
    }
  }
  auto inode = [](const fs::path& f) {
    struct stat st {};
    return ::stat(f.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto before = inode(untouched);

  ASSERT_TRUE(BootstrapIn(home, {}).has_value());
  EXPECT_EQ(inode(untouched), before);
  EXPECT_EQ(tmp.Read(fs::relative(extended, tmp.path()).string()).find("appended"), std::string::npos);
  std::string text = tmp.Read(fs::relative(skill, tmp.path()).string());
  EXPECT_EQ(text.rfind("---\nname: plan\n", 0), 0u);
  EXPECT_TRUE(fs::exists(fs::path(p.BuiltinSkillsDir) / "plan" / "notes.md"));
  EXPECT_FALSE(fs::exists(fs::path(p.BuiltinSkillsDir) / "sdk"));
  EXPECT_TRUE(fs::exists(fs::path(p.SkillsDir) / "sdk" / "SKILL.md"));
  // Only the program's own folder loses its experts; the chosen home keeps a folder of that name.
  EXPECT_TRUE(fs::exists(fs::path(home) / "experts" / "x.md"));
  EXPECT_FALSE(fs::exists(fs::path(p.CliRoot()) / "experts"));
}

TEST_F(BootstrapTest, NestedConfigIsLoadedAndNothingIsCreatedBesideIt) {
  tmp.Write("home/.pelkaris/config.json", R"({"max_turns": 11, "network": {"proxy": "http://p:1"}})");
  NetworkSettings seen;
  std::string seen_dir;
  auto r = BootstrapIn(home, [&](const std::string& dir, const NetworkSettings& net) -> base::Status {
    seen = net;
    seen_dir = dir;
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Config.MaxTurns, 11);
  EXPECT_EQ(seen.Proxy, "http://p:1");
  EXPECT_EQ(seen_dir, home + "/.pelkaris");
  EXPECT_FALSE(fs::exists(fs::path(home) / "config.json"));
}

TEST_F(BootstrapTest, NetworkFailureStopsBeforeSkills) {
  auto r = BootstrapIn(home, [](const std::string&, const NetworkSettings&) -> base::Status {
    return base::Fail("invalid proxy");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("invalid proxy"));
  EXPECT_THAT(r.error().message(), HasSubstr(home + "/config.json"));
  HomePaths p = NewHomePaths(home);
  EXPECT_TRUE(fs::is_empty(p.BuiltinSkillsDir));
}

TEST_F(BootstrapTest, BadConfigStopsStartUp) {
  tmp.Write("home/config.json", "{oops");
  auto r = BootstrapIn(home, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("config.json"));
  EXPECT_EQ(tmp.Read("home/config.json"), "{oops");
}

}  // namespace
}  // namespace pelkaris::config
