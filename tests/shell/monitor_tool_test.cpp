#include "shell/monitor_tool.h"

#include <gtest/gtest.h>

#include "shell/shell_tool.h"
#include "support/temp_dir.h"
#include "test_util.h"

using namespace pelkaris;
using namespace std::chrono_literals;
using pelkaris::testing::TempDir;
using shell::testutil::Call;

namespace {

struct Fixture {
  TempDir dir;
  std::shared_ptr<shell::ShellJobManager> jobs = std::make_shared<shell::ShellJobManager>(dir.path().string());
  shell::MonitorTool Monitor() {
    shell::MonitorToolOptions o;
    o.jobs = jobs;
    o.root = dir.path().string();
    return shell::MonitorTool(o);
  }
};

}  // namespace

TEST(MonitorTool, WaitsForThePatternInAnyCase) {
  Fixture f;
  auto mon = f.Monitor();
  auto r = Call(mon, {{"command", "echo booting; sleep 0.3; echo Server READY on :3000; sleep 30"},
                      {"pattern", "ready on :\\d+"},
                      {"description", "dev server"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_TRUE(r.Text.starts_with("Monitor \"dev server\" on job job-1\n"));
  EXPECT_NE(r.Text.find("the pattern matched"), std::string::npos);
  EXPECT_NE(r.Text.find("Server READY on :3000"), std::string::npos);
  f.jobs->Get("job-1")->Stop();
}

TEST(MonitorTool, InvalidExpressionMatchesAsLiteralText) {
  Fixture f;
  auto mon = f.Monitor();
  auto r = Call(mon, {{"command", "sleep 0.2; echo 'got ERROR[ here'; sleep 30"}, {"pattern", "error["}, {"timeout_ms", 10000}});
  EXPECT_NE(r.Text.find("the pattern matched"), std::string::npos) << r.Text;
  f.jobs->Get("job-1")->Stop();
}

TEST(MonitorTool, WithoutPatternReturnsWhenOutputSettlesOrTheJobEnds) {
  Fixture f;
  auto mon = f.Monitor();
  auto settled = Call(mon, {{"command", "echo once; sleep 30"}});
  EXPECT_NE(settled.Text.find("the output settled"), std::string::npos) << settled.Text;
  EXPECT_NE(settled.Text.find("once"), std::string::npos);
  f.jobs->Get("job-1")->Stop();

  auto ended = Call(mon, {{"command", "sleep 0.2; exit 2"}});
  EXPECT_TRUE(ended.IsError);
  EXPECT_NE(ended.Text.find("ended with exit status 2"), std::string::npos);
  EXPECT_NE(ended.Text.find("(no new output)"), std::string::npos);
  auto ok = Call(mon, {{"command", "exit 0"}});
  EXPECT_FALSE(ok.IsError);

  auto timed = Call(mon, {{"command", "sleep 30"}, {"pattern", "never"}, {"timeout_ms", 300}});
  EXPECT_FALSE(timed.IsError);
  EXPECT_NE(timed.Text.find("timed out"), std::string::npos);
}

TEST(MonitorTool, AttachesToShellJobsAndSeesOnlyNewOutput) {
  Fixture f;
  shell::ShellToolOptions so;
  so.root = f.dir.path().string();
  so.jobs = f.jobs;
  shell::ShellTool sh(so);
  Call(sh, {{"command", "echo early; sleep 0.5; echo later; sleep 30"}, {"block_until_ms", 200}});
  auto mon = f.Monitor();
  auto r = Call(mon, {{"shell_id", "job-1"}, {"pattern", "later"}});
  EXPECT_NE(r.Text.find("later"), std::string::npos);
  EXPECT_EQ(r.Text.find("early"), std::string::npos);
  EXPECT_TRUE(Call(mon, {{"shell_id", "job-9"}}).IsError);
  EXPECT_TRUE(Call(mon, {{"command", " "}}).IsError);
  f.jobs->Get("job-1")->Stop();
}

TEST(MonitorTool, PersistentMonitorsReturnEachOutputOnce) {
  Fixture f;
  auto mon = f.Monitor();
  auto reg = Call(mon, {{"command", "for i in 1 2 3 4 5 6; do echo tick$i; sleep 0.15; done; sleep 30"},
                        {"persistent", true},
                        {"pattern", "tick"}});
  EXPECT_FALSE(reg.IsError);
  EXPECT_TRUE(reg.Text.starts_with("Monitor mon-1 is watching job job-1"));
  auto second = Call(mon, {{"command", "sleep 30"}, {"persistent", true}});
  EXPECT_TRUE(second.Text.starts_with("Monitor mon-2 "));

  std::string seen;
  for (int i = 0; i < 6; ++i) {
    auto c = Call(mon, {{"monitor_id", "mon-1"}, {"timeout_ms", 2000}});
    EXPECT_NE(c.Text.find("Monitor id: mon-1"), std::string::npos);
    size_t at = c.Text.find("Output:\n");
    ASSERT_NE(at, std::string::npos);
    seen += c.Text.substr(at + 8);
  }
  for (int i = 1; i <= 6; ++i) {
    std::string tick = "tick" + std::to_string(i) + "\n";
    size_t first = seen.find(tick);
    EXPECT_NE(first, std::string::npos) << tick;
    EXPECT_EQ(seen.find(tick, first + 1), std::string::npos) << tick << " returned twice";
  }

  auto stop = Call(mon, {{"monitor_id", "mon-1"}, {"action", "Stop"}});
  EXPECT_FALSE(stop.IsError);
  EXPECT_TRUE(f.jobs->Get("job-1")->Ended());
  EXPECT_TRUE(Call(mon, {{"monitor_id", "mon-1"}}).IsError) << "a stopped monitor is gone";
  Call(mon, {{"monitor_id", "mon-2"}, {"action", "kill"}});
}
