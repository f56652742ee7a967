/*
 * Drives FolderTrustGate over a temporary project folder and a private home. The prompt passed in
 * counts its calls and returns a fixed choice, so each test can check both the gate's result and
 * whether the user was consulted at all. The trusted-folders file in the home links one call of
 * the gate to the next, and several tests check whether it was created.
 */
#include "cli/trust_gate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "cli/entry.h"
#include "support/temp_dir.h"

namespace pelkaris::cli {
namespace {

namespace fs = std::filesystem;

class TrustGate : public ::testing::Test {
 protected:
  // The home path is derived from tmp_, so tmp_ must stay declared before paths_: members are
  // initialized in declaration order.
  TrustGate() : paths_(config::NewHomePaths((tmp_.path() / "home").string())) {
    fs::create_directories(project());
  }
  std::string project() const { return (tmp_.path() / "proj").string(); }
  void WithHooks() {
    tmp_.Write("proj/.pelkaris/config.json",
               R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "./x.sh"}]}]}})");
  }
  // The returned function captures this and writes to the fixture's counters, so it must not
  // outlive the test.
  TrustPromptFn Answer(TrustChoice c) {
    return [this, c](const permissions::FolderTrustReport& r, const std::string&) -> base::Result<TrustChoice> {
      ++asked_;
      last_findings_ = r.findings.size();
      return c;
    };
  }
  base::Result<config::ProjectTrust> Gate(const TrustPromptFn& prompt, bool interactive = true, int err_fd = -1) {
    return FolderTrustGate(project(), interactive, prompt, err_fd, paths_);
  }

  testing::TempDir tmp_;
  config::HomePaths paths_;
  int asked_ = 0;
  size_t last_findings_ = 0;
};

// The prompt would answer kQuit, which the gate turns into an error, so the successful result also
// shows that the answer was never used.
TEST_F(TrustGate, NothingToRunAsksNothingAndStoresNothing) {
  tmp_.Write("proj/.pelkaris/config.json", R"({"stream": true})");
  auto r = Gate(Answer(TrustChoice::kQuit));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, config::ProjectTrust::kNotAsked);
  EXPECT_EQ(asked_, 0);
  EXPECT_FALSE(fs::exists(paths_.TrustedFoldersFile));
}

TEST_F(TrustGate, TrustIsStoredAndNotAskedAgain) {
  WithHooks();
  auto r = Gate(Answer(TrustChoice::kTrust));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, config::ProjectTrust::kTrusted);
  EXPECT_EQ(asked_, 1);
  EXPECT_TRUE(fs::exists(paths_.TrustedFoldersFile));
  // The second call gets a prompt that would quit. A kTrusted result with the count still at 1 can
  // therefore only come from the stored decision.
  auto again = Gate(Answer(TrustChoice::kQuit));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, config::ProjectTrust::kTrusted);
  EXPECT_EQ(asked_, 1);
}

TEST_F(TrustGate, ContinueIsRestrictedAndAskedNextTime) {
  WithHooks();
  auto r = Gate(Answer(TrustChoice::kContinue));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, config::ProjectTrust::kRestricted);
  EXPECT_FALSE(fs::exists(paths_.TrustedFoldersFile));
  // Nothing was stored by the first call, so the same folder prompts again and the count goes from
  // 1 to 2.
  ASSERT_TRUE(Gate(Answer(TrustChoice::kContinue)));
  EXPECT_EQ(asked_, 2);
}

TEST_F(TrustGate, QuitAndFailingPrompt) {
  WithHooks();
  auto quit = Gate(Answer(TrustChoice::kQuit));
  ASSERT_FALSE(quit);
  EXPECT_TRUE(IsQuitRequested(quit.error()));
  auto failed = Gate([](const permissions::FolderTrustReport&, const std::string&) -> base::Result<TrustChoice> {
    return base::Fail("terminal went away");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "terminal went away");
}

TEST_F(TrustGate, NotInteractiveWritesANoticeAndWaitsForNothing) {
  WithHooks();
  FILE* err = std::tmpfile();
  auto r = Gate(Answer(TrustChoice::kTrust), false, fileno(err));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, config::ProjectTrust::kRestricted);
  EXPECT_EQ(asked_, 0);
  // The gate writes through the descriptor, which shares its file offset with err; without the
  // rewind the read would start after the notice.
  std::rewind(err);
  // The buffer is zeroed and one byte is held back from fread, so the text stays terminated even
  // when the notice fills it.
  char buf[512] = {};
  ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, err), 0u);
  std::fclose(err);
  EXPECT_NE(std::string(buf).find("not a trusted folder"), std::string::npos) << buf;
  EXPECT_FALSE(fs::exists(paths_.TrustedFoldersFile));
}

TEST_F(TrustGate, AgentFilesWithHooksCount) {
  tmp_.Write("proj/.pelkaris/agents/audit.md",
             "---\nname: audit\ndescription: audits\nhooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks: "
             "[{type: command, command: ./audit.sh}]\n---\nAudit things.\n");
  ASSERT_TRUE(Gate(Answer(TrustChoice::kContinue)));
  EXPECT_EQ(asked_, 1);
  EXPECT_GE(last_findings_, 1u);
}

TEST_F(TrustGate, DamagedStoreStopsTheStart) {
  WithHooks();
  tmp_.Write("home/trusted_folders.json", "{not json");
  // Gate reads paths_ when it is called, so the store can still be pointed at the damaged file
  // here. The count of 0 below shows that the failure comes before any question, even with a
  // prompt ready to grant trust.
  paths_.TrustedFoldersFile = (tmp_.path() / "home" / "trusted_folders.json").string();
  auto r = Gate(Answer(TrustChoice::kTrust));
  EXPECT_FALSE(r);
  EXPECT_EQ(asked_, 0);
}

}  // namespace
}  // namespace pelkaris::cli
