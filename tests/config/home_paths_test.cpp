#include "config/home_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace pelkaris::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ModeOf;
using testing::TempDir;

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},          {"/", "/"},         {"a/b/", "a/b"},   {"/a//b/./c/..", "/a/b"},
               {"../x/../y", "../y"}, {"/../a", "/a"}, {"./", "."},        {"a/../..", ".."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

class HomePathsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv user_home{"HOME", tmp.path().c_str()};
  ScopedEnv no_override{std::string(kHomeEnv), nullptr};
  ScopedEnv no_nested{std::string(kNestedHomeEnv), nullptr};
  std::string default_home = (tmp.path() / ".pelkaris").string();
};

TEST_F(HomePathsTest, DefaultHomeLaysEverythingOutDirectly) {
  auto home = HomeDir();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, default_home);
  HomePaths p = NewHomePaths(*home + "/");
  EXPECT_EQ(p.Home, default_home);
  EXPECT_FALSE(p.CustomHome);
  EXPECT_EQ(p.CliRoot(), default_home);
  EXPECT_EQ(fs::path(p.LogsDir).parent_path().string(), default_home);
  EXPECT_EQ(p.ConfigFile, default_home + "/config.json");
  EXPECT_EQ(p.PermissionsFile, default_home + "/permissions.json");
  EXPECT_EQ(p.BuiltinSkillsDir, default_home + "/skills-pelkaris");
}

TEST_F(HomePathsTest, OverrideIsMadeAbsoluteAndCustom) {
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  ScopedEnv over(std::string(kHomeEnv), "rel/home/");
  auto home = HomeDir();
  fs::current_path(cwd);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, (tmp.path() / "rel/home").string());

  HomePaths p = NewHomePaths(*home);
  EXPECT_TRUE(p.CustomHome);
  std::string root = *home + "/.pelkaris";
  EXPECT_EQ(p.CliRoot(), root);
  EXPECT_EQ(p.ConfigFile, *home + "/config.json");  // from the home itself
  const std::string* below_root[] = {&p.PermissionsFile, &p.TrustedFoldersFile, &p.SkillsDir, &p.BuiltinSkillsDir,
                                     &p.AgentsDir, &p.SessionsDir, &p.LogsDir, &p.ServicesDir, &p.PlansDir,
                                     &p.BriefingsDir, &p.PeersDir, &p.InboxDir, &p.MemoryDir, &p.JobsDir, &p.TasksDir,
                                     &p.PluginsDir, &p.CommandsDir, &p.UserInstructionsFile, &p.ImportDir};
  std::set<std::string> distinct;
  for (const auto* m : below_root) {
    EXPECT_EQ(fs::path(*m).parent_path().string(), root) << *m;
    distinct.insert(*m);
  }
  EXPECT_EQ(distinct.size(), std::size(below_root));
}

TEST_F(HomePathsTest, CustomnessRules) {
  ScopedEnv over(std::string(kHomeEnv), default_home.c_str());
  EXPECT_FALSE(NewHomePaths(*HomeDir()).CustomHome);  // the default location itself
  {
    ScopedEnv blank(std::string(kNestedHomeEnv), " \t");
    EXPECT_FALSE(IsCustomHome(default_home));
  }
  ScopedEnv nested(std::string(kNestedHomeEnv), "1");
  EXPECT_TRUE(IsCustomHome(default_home));
}

TEST_F(HomePathsTest, ConfigFileCandidates) {
  std::string home = (tmp.path() / "h").string();
  EXPECT_EQ(ConfigFilePath(home), home + "/config.json");
  fs::create_directories(home + "/.pelkaris/config.json");  // a folder in the way
  EXPECT_EQ(ConfigFilePath(home), home + "/config.json");
  fs::remove(home + "/.pelkaris/config.json");
  tmp.Write("h/.pelkaris/config.json", "{}");
  EXPECT_EQ(ConfigFilePath(home), NestedConfigCandidate(home));
  EXPECT_EQ(StandardConfigPath(home), home + "/config.json");
}

TEST_F(HomePathsTest, EnsureHomeDirsCreatesLayoutPrivately) {
  HomePaths p = NewHomePaths((tmp.path() / "new-home").string());
  ASSERT_TRUE(EnsureHomeDirs(p).has_value());
  for (const auto& d : {p.Home, p.SkillsDir, p.BuiltinSkillsDir, p.AgentsDir, p.SessionsDir, p.LogsDir, p.ServicesDir,
                        p.PlansDir, p.BriefingsDir, p.PeersDir, p.InboxDir, p.MemoryDir, p.JobsDir})
    EXPECT_TRUE(fs::is_directory(d)) << d;
  EXPECT_FALSE(fs::exists(p.TasksDir));
  EXPECT_FALSE(fs::exists(p.PluginsDir));
  EXPECT_EQ(ModeOf(p.Home), 0700u);
  EXPECT_EQ(ModeOf(p.CliRoot()), 0700u);
  EXPECT_EQ(ModeOf(p.LogsDir), 0755u);
  ASSERT_TRUE(EnsureHomeDirs(p).has_value());  // existing folders are fine
}

TEST_F(HomePathsTest, EnsureHomeDirsMakesAnOlderOpenPeerFolderPrivate) {
  HomePaths p = NewHomePaths((tmp.path() / "old-home").string());
  fs::create_directories(p.PeersDir);
  fs::permissions(p.PeersDir, fs::perms(0755));
  ASSERT_TRUE(EnsureHomeDirs(p).has_value());
  EXPECT_EQ(ModeOf(p.PeersDir), 0700u);
}

TEST_F(HomePathsTest, EnsureHomeDirsStopsAtFirstFailure) {
  HomePaths p = NewHomePaths((tmp.path() / "h2").string());
  ASSERT_TRUE(p.CustomHome);
  tmp.Write("h2/.pelkaris/sessions", "a file where a folder belongs");
  auto st = EnsureHomeDirs(p);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr(p.SessionsDir));
  EXPECT_TRUE(fs::is_directory(p.AgentsDir));  // created before it
  EXPECT_FALSE(fs::exists(p.LogsDir));          // never attempted
  EXPECT_FALSE(fs::exists(p.JobsDir));
}

// Logs and job output have fallbacks of their own: start-up goes on
// without their folders.
TEST_F(HomePathsTest, LogsAndJobsFoldersThatCannotBeMadeStopNothing) {
  HomePaths p = NewHomePaths((tmp.path() / "h3").string());
  tmp.Write("h3/.pelkaris/logs", "a file where a folder belongs");
  tmp.Write("h3/.pelkaris/jobs", "and another");
  ASSERT_TRUE(EnsureHomeDirs(p).has_value());
  EXPECT_TRUE(fs::is_directory(p.SessionsDir));
  EXPECT_TRUE(fs::is_directory(p.MemoryDir));
}

}  // namespace
}  // namespace pelkaris::config
