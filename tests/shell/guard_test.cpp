#include "shell/guard.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <random>

#include "base/fs.h"
#include "base/secrets.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using namespace std::chrono_literals;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;

namespace {

// Processes whose command line is exactly these arguments.
int CountProcesses(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    // A process may end while it is read: its files then read as errors,
    // which count as "not there" (streams would throw here).
    std::string dir = std::string("/proc/") + e->d_name;
    std::string got = base::ReadFile(dir + "/cmdline").value_or("");
    std::string stat = base::ReadFile(dir + "/stat").value_or("");
    bool zombie = stat.find(") Z") != std::string::npos;
    if (got == want && !zombie) ++n;
  }
  closedir(d);
  return n;
}

// A sleep nobody else runs, so tests can look for it.
std::string UniqueSleep() {
  std::random_device rd;
  return "3600." + std::to_string(rd() % 1000000 + 1);
}

class BrokenBackend : public shell::SandboxBackend {
 public:
  platform::ProcessSpec Command(std::string_view) const override {
    platform::ProcessSpec s;
    s.argv = {"/no/such/program"};
    return s;
  }
  shell::FileRestorePoint Guard() const override { return {}; }
  std::string Name() const override { return "broken"; }
};

}  // namespace

TEST(RunGuarded, SeparateStreamsInputAndExitStatus) {
  TempDir dir;
  auto r = shell::RunGuarded(base::Context(), nullptr, dir.path().string(),
                             "read line; echo \"out:$line\"; echo oops >&2; pwd; exit 3", {}, "typed\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out:typed\n" + dir.path().string() + "\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 3) << "a failing command is not an error of the run";
  EXPECT_TRUE(r->undone.empty()) << "the host guards nothing";

  auto broken = shell::RunGuarded(base::Context(), std::make_shared<BrokenBackend>(), dir.path().string(), "x", {}, "");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("/no/such/program"), std::string::npos);
}

TEST(RunGuarded, ChildEnvironmentHasNoSecretVariables) {
  ScopedEnv aws("AWS_SECRET_ACCESS_KEY", "aws-value");
  ScopedEnv npm("NPM_TOKEN", "npm-value");
  ScopedEnv plain("PELKARIS_TEST_PLAIN", "visible");
  auto r = shell::RunGuarded(base::Context(), nullptr, "/", "echo \"${AWS_SECRET_ACCESS_KEY:-gone} ${NPM_TOKEN:-gone} $PELKARIS_TEST_PLAIN\"",
                             base::ChildEnvironment(), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "gone gone visible\n");
}

TEST(RunGuarded, TimeoutEndsTheWholeProcessGroup) {
  std::string a = UniqueSleep(), b = UniqueSleep();
  base::Context ctx = base::Context().WithTimeout(600ms);
  // One grandchild in the background, one in the foreground; both hold the
  // output pipes, so a runner that only killed the shell would hang.
  auto r = shell::RunGuarded(ctx, nullptr, "/", "sleep " + a + " & sleep " + b + "; echo never", {}, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::codes::kTimeout)) << r.error().message();
  for (int i = 0; i < 100 && (CountProcesses({"sleep", a}) + CountProcesses({"sleep", b})) > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(CountProcesses({"sleep", a}), 0);
  EXPECT_EQ(CountProcesses({"sleep", b}), 0);
}

TEST(RunGuarded, FloodedOutputStaysBounded) {
  auto r = shell::RunGuarded(base::Context(), nullptr, "/", "head -c 20000000 /dev/zero | tr '\\0' x; echo; echo end",
                             {}, "");
  ASSERT_TRUE(r);
  EXPECT_LT(r->out.size(), shell::kCaptureHead + shell::kCaptureTail + 100);
  EXPECT_TRUE(r->out.ends_with("x\nend\n"));
  EXPECT_NE(r->out.find("bytes of output dropped"), std::string::npos);
}

TEST(SandboxBlockHint, NamesWhatTheSandboxBlocked) {
  EXPECT_EQ(shell::SandboxBlockHint("make: *** No rule to make target", false), "");
  std::string write = shell::SandboxBlockHint("touch: cannot touch '/usr/x': Read-only file system", false);
  EXPECT_NE(write.find("unsandboxed"), std::string::npos);
  EXPECT_NE(write.find("Network access is blocked"), std::string::npos);
  EXPECT_EQ(shell::SandboxBlockHint("curl: (6) Could not resolve host: example.com", true), "")
      << "network failures are not the sandbox's when the network is allowed";
  EXPECT_NE(shell::SandboxBlockHint("curl: (6) Could not resolve host: example.com", false), "");
  EXPECT_NE(shell::SandboxBlockHint("pelkaris sandbox: bad policy", false).find("could not start"), std::string::npos);
}

// A secret printed where the capture's head ends, with far more after it:
// the kept head holds no piece of it, as the secret is redacted before the
// store drops the middle.
TEST(RunGuarded, NoPieceOfASecretIsLeftAtTheCaptureCut) {
  base::RegisterSecretValues("sk-guard-cut-0123456789", "the test token");
  TempDir dir;
  const std::string before = std::to_string(shell::kCaptureHead - 10);
  auto r = shell::RunGuarded(base::Context(), nullptr, dir.path().string(),
                             "head -c " + before + " /dev/zero | tr '\\0' a; printf 'sk-guard-cut-0123456789'; "
                             "head -c 2000000 /dev/zero | tr '\\0' b",
                             {}, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out.find("sk-guard"), std::string::npos) << r->out.substr(shell::kCaptureHead - 20, 60);
  EXPECT_NE(r->out.find("bytes of output dropped"), std::string::npos);
}
