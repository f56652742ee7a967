#include "shell/jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/secrets.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using namespace std::chrono_literals;
using pelkaris::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<shell::ShellJob> Start(shell::ShellJobManager& m, const std::string& cmd, const std::string& folder = "/") {
  auto j = m.Start(folder, cmd, {});
  EXPECT_TRUE(j) << (j ? "" : j.error().message());
  return j ? *j : nullptr;
}

}  // namespace

TEST(ShellJobManager, RunsJobsWithNumberedIdsAndStatus) {
  TempDir logs;
  shell::ShellJobManager m(logs.path().string());
  auto a = Start(m, "echo one; echo two >&2; exit 4");
  auto b = Start(m, "sleep 30");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id(), "job-1");
  EXPECT_EQ(b->id(), "job-2");
  EXPECT_EQ(m.Get("job-2"), b);
  EXPECT_EQ(m.Get("job-3"), nullptr);

  EXPECT_FALSE(b->Wait(0ms)) << "a zero wait only looks";
  ASSERT_TRUE(a->Wait(10s));
  auto s = a->Snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.exit_code, 4);
  EXPECT_EQ(s.output, "one\ntwo\n");
  std::string status = a->FormatStatus("note here");
  EXPECT_TRUE(status.starts_with("note here\nJob job-1 (pid "));
  EXPECT_NE(status.find("ended with exit status 4"), std::string::npos);
  EXPECT_TRUE(status.ends_with("one\ntwo\n"));

  std::string running = b->FormatStatus("");
  EXPECT_NE(running.find("State: running"), std::string::npos);
  EXPECT_NE(running.find("shell_id \"job-2\""), std::string::npos);
  EXPECT_NE(running.find("(no output yet)"), std::string::npos);
  EXPECT_EQ(b->Snapshot().exit_code, 0);
}

TEST(ShellJobManager, StopEndsTheJobAndEverythingItStarted) {
  TempDir t;
  shell::ShellJobManager m(t.path().string());
  // A server-like grandchild in the background, writing a heartbeat.
  auto j = Start(m, "(while true; do echo beat >> beat.txt; sleep 0.05; done) & echo started; wait", t.path().string());
  ASSERT_TRUE(j);
  for (int i = 0; i < 200 && !fs::exists(t.path() / "beat.txt"); ++i) std::this_thread::sleep_for(10ms);
  j->Stop();
  EXPECT_TRUE(j->Ended());
  EXPECT_EQ(j->Snapshot().exit_code, -1) << "killed: no exit status";
  auto size = fs::file_size(t.path() / "beat.txt");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fs::file_size(t.path() / "beat.txt"), size);
  j->Stop();  // on an ended job: returns at once
}

TEST(ShellJobManager, JobCountsAsRunningWhileItsChildrenHoldTheOutput) {
  TempDir logs;
  shell::ShellJobManager m(logs.path().string());
  // The shell exits at once; the backgrounded child keeps writing.
  auto j = Start(m, "(sleep 0.3; echo late) &");
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Wait(10s));
  EXPECT_EQ(j->Snapshot().output, "late\n");
}

TEST(ShellJobManager, LogKeepsTheFullOutputPrivately) {
  TempDir logs;
  shell::ShellJobManager m(logs.path().string());
  auto j = Start(m, "head -c 3000000 /dev/zero | tr '\\0' y; echo");
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Wait(30s));
  ASSERT_FALSE(j->log_path().empty());
  EXPECT_TRUE(j->log_path().starts_with(logs.path().string() + "/"));
  EXPECT_TRUE(j->log_path().ends_with("-job-1.log"));
  EXPECT_EQ(fs::file_size(j->log_path()), 3000001u);
  struct stat st {};
  ::stat(j->log_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto s = j->Snapshot();
  EXPECT_LT(s.output.size(), shell::kJobHeadBytes + shell::kJobTailBytes + 100) << "memory stays bounded";
  EXPECT_EQ(j->OutputSize(), 3000001u);
}

TEST(ShellJobManager, RunsWithoutAUsableLogFolder) {
  TempDir t;
  t.Write("file", "");
  shell::ShellJobManager m((t.path() / "file/logs").string());  // cannot be created
  EXPECT_EQ(m.JobLogDir(), "");
  auto j = Start(m, "echo fine");
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Wait(10s));
  EXPECT_EQ(j->log_path(), "");
  EXPECT_NE(j->FormatStatus("").find("fine"), std::string::npos);
}

TEST(ShellJobManager, FailedStartLeavesNoJobAndNoLog) {
  TempDir logs;
  shell::ShellJobManager m(logs.path().string());
  auto j = m.Start("/no/such/folder", "echo x", {});
  EXPECT_FALSE(j);
  EXPECT_EQ(m.List().size(), 0u);
  EXPECT_TRUE(fs::is_empty(logs.path()));
}

TEST(ShellJobManager, ClosingRemovesTheLogsUnlessAskedToKeepThem) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    TempDir logs;
    if (keep) ::setenv("PELKARIS_KEEP_JOB_LOGS", "1", 1);
    std::string path;
    {
      shell::ShellJobManager m(logs.path().string());
      auto j = Start(m, "echo logged; sleep 30");
      ASSERT_TRUE(j);
      path = j->log_path();
      ASSERT_FALSE(path.empty());
      EXPECT_TRUE(fs::exists(path));
    }
    ::unsetenv("PELKARIS_KEEP_JOB_LOGS");
    EXPECT_EQ(fs::exists(path), keep);
  }
}

// Logs left by runs that ended without closing: old ones go, then the
// oldest until the folder is under its cap; a live run's logs and files
// that are not job logs stay.
TEST(SweepJobLogs, RemovesOldLogsThenTheOldestOverTheCap) {
  TempDir logs;
  const std::string dead = std::to_string(std::numeric_limits<int>::max() - 7);  // no such process
  const std::string live = std::to_string(::getppid());
  auto make = [&](const std::string& name, size_t bytes, int age_hours) {
    std::string path = (logs.path() / name).string();
    { std::ofstream(path) << std::string(bytes, 'x'); }
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(age_hours);
    fs::last_write_time(path, when);
    return path;
  };
  auto old_dead = make("20260101-100000-p" + dead + "-job-1.log", 10, 24 * 5);
  auto old_live = make("20260101-100000-p" + live + "-job-1.log", 10, 24 * 5);
  auto big_older = make("20260105-100000-p" + dead + "-job-2.log", 600, 5);
  auto big_newer = make("20260105-110000-p" + dead + "-job-3.log", 600, 1);
  auto other = make("notes.log", 10, 24 * 9);
  shell::SweepJobLogs(logs.path().string(), std::chrono::hours(72), 1000);
  EXPECT_FALSE(fs::exists(old_dead));
  EXPECT_TRUE(fs::exists(old_live));
  EXPECT_FALSE(fs::exists(big_older)) << "the oldest goes first to keep under the cap";
  EXPECT_TRUE(fs::exists(big_newer));
  EXPECT_TRUE(fs::exists(other));
}

TEST(LogCapWriter, StopsWritingAtItsBudgetButAcceptsEverything) {
  TempDir t;
  auto [p, fd] = shell::OpenJobLog(t.path().string(), "job-9");
  ASSERT_GE(fd, 0);
  shell::LogCapWriter w(fd, 10);
  EXPECT_EQ(w.Write("0123456"), 7u);
  EXPECT_EQ(w.Write("789abcdef"), 9u);
  EXPECT_EQ(w.Write("more"), 4u);
  ::close(fd);
  EXPECT_EQ(fs::file_size(p), 10u);
  // A second log for the same job id in the same second gets its own file.
  auto [p2, fd2] = shell::OpenJobLog(t.path().string(), "job-9");
  ASSERT_GE(fd2, 0);
  ::close(fd2);
  EXPECT_NE(p2, p);
  EXPECT_EQ(fs::file_size(p), 10u);
}

TEST(IsLongRunningCommand, ServersAndWatchers) {
  struct Case {
    const char* cmd;
    bool want;
  };
  const Case cases[] = {
      {"npm run dev", true},
      {"  BUN DEV  ", true},
      {"bundle exec rails s -p 3000", true},
      {"docker compose up", true},
      {"docker compose up -d", false},
      {"docker-compose up --detach", false},
      {"npx vite --port 4000", true},
      {"./node_modules/.bin/nodemon app.js", true},
      {"/usr/local/bin/uvicorn main:app", true},
      {"tail -f app.log", true},
      {"npm test", false},
      {"ls -la", false},
      {"", false},
      {"vitest run", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::IsLongRunningCommand(c.cmd), c.want) << c.cmd;
}

// A secret printed in two writes, with a pause between them, is caught
// whole: no slice of the job's output read while it ran holds a piece of
// it, and output that cannot grow into a secret is passed on at once.
TEST(ShellJobManager, ASecretPrintedInPiecesNeverShowsInAnySlice) {
  base::RegisterSecretValues("sk-test-not-a-secret-123", "the test token");
  TempDir logs;
  shell::ShellJobManager m(logs.path().string());
  auto j = Start(m, "printf 'ready\\ntoken: sk-test-no'; sleep 0.5; printf 't-a-secret-123 end\\n'");
  ASSERT_TRUE(j);
  std::string first;
  for (int i = 0; i < 200 && first.find("token: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    first = j->OutputSince(0).first;
  }
  EXPECT_EQ(first, "ready\ntoken: ") << "what may begin the secret waits for the next write";
  ASSERT_TRUE(j->Wait(10s));
  auto [rest, total] = j->OutputSince(static_cast<int64_t>(first.size()));
  EXPECT_EQ(rest, std::string(base::kRedactionMarker) + " end\n");
  EXPECT_EQ(j->Snapshot().output.find("sk-test"), std::string::npos);
}
