/*
 * Runs real child processes, mostly short sh scripts, and checks what is reported about their
 * output, exit, signals and leftovers. Most tests fill a ProcessSpec and call RunProcess, which
 * blocks until the child is done; others start a Process and drive its pipes step by step. Where a
 * script leaves a process behind, its pid comes back through a file or the captured output, and
 * /proc then tells whether it still runs. The timing tests depend on real delays, so their margins
 * matter.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

using namespace pelkaris;
using namespace std::chrono_literals;

namespace {
// Running and not a zombie (an orphan's zombie may linger where pid 1 does not reap).
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // Once a process is gone and reaped its stat file cannot be opened, so the read fails and it
  // counts as dead.
  if (!std::getline(f, stat)) return false;
  // The name in parentheses may itself contain a parenthesis, so the last one is taken; the state
  // letter stands two places after it. In "42 (a) b) Z 1" that is index 8, and index 10 holds Z,
  // so the answer is false.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Tries 200 times, 10 ms apart, so about two seconds, then gives 0. The shell creates the file
// before echo fills it, so an empty file means try again.
pid_t ReadPid(const std::filesystem::path& p) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream f(p);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}
}  // namespace

TEST(RunProcess, CapturesOutputStdinAndExitCode) {
  platform::ProcessSpec spec;
  spec.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
  // cat reads until end of input, so stdin must be closed after these five bytes or the rest of
  // the script would never run.
  spec.stdin_data = "hello";
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(RunProcess, ChildThatIgnoresStdinDoesNotKillUs) {
  platform::ProcessSpec spec;
  spec.argv = {"sh", "-c", "exit 0"};
  // The write cannot finish, and writing to a pipe without a reader raises SIGPIPE, which by
  // default would end the test program.
  spec.stdin_data = std::string(1 << 20, 'x');  // far more than a pipe holds
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunProcess, EnvironmentCwdAndMergedStderr) {
  pelkaris::testing::TempDir dir;
  platform::ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo $FOO; pwd; echo e >&2"};
  spec.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  spec.cwd = dir.path().string();
  // With one shared stream the order of writing is kept, so the e line comes after the output of
  // pwd.
  spec.merge_stderr = true;
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "bar\n" + dir.path().string() + "\ne\n");
}

TEST(RunProcess, OutputCapKeepsCountingAndStreams) {
  platform::ProcessSpec spec;
  spec.argv = {"sh", "-c", "head -c 100000 /dev/zero"};
  // Limits what is kept, not what is read: of 100000 bytes, 1000 stay in out, while the callback
  // and out_total see them all.
  spec.max_output = 1000;
  size_t streamed = 0;
  spec.on_stdout = [&](std::string_view d) { streamed += d.size(); };
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->out_total, 100000u);
  EXPECT_EQ(streamed, 100000u);
}

TEST(RunProcess, TimeoutEndsTheWholeGroup) {
  pelkaris::testing::TempDir dir;
  auto pidfile = dir.path() / "child.pid";
  platform::ProcessSpec spec;
  // The grandchild ignores nothing but would outlive a plain kill of sh.
  spec.argv = {"sh", "-c", "sleep 60 & echo $! > " + pidfile.string() + "; wait"};
  spec.timeout = 1s;  // room for a loaded machine to start sh and write the pid
  spec.kill_grace = 200ms;
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  pid_t grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 0);
  // A signalled process takes a moment to disappear, so this allows it up to a second.
  for (int i = 0; i < 100 && Alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(grandchild));
}

TEST(RunProcess, CancellationStopsAProcessThatIgnoresTerm) {
  platform::ProcessSpec spec;
  spec.argv = {"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"};
  spec.kill_grace = 100ms;
  auto ctx = base::Context().WithCancel();
  std::thread t([&] {
    // Gives sh time to set its trap; a TERM arriving earlier would end it, and term_signal would
    // not be SIGKILL.
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto r = platform::RunProcess(spec, ctx);
  t.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->term_signal, SIGKILL);
}

TEST(RunProcess, BackgroundChildHoldingPipeDoesNotHang) {
  platform::ProcessSpec spec;
  // The sleep inherits stdout and keeps the pipe open for 30 seconds, so waiting for end of output
  // would break the 10 second limit below.
  spec.argv = {"sh", "-c", "echo started; sleep 30 & exit 0"};
  auto start = std::chrono::steady_clock::now();
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProcess, LeftoversOfTheGroupEndOnlyWhenAsked) {
  platform::ProcessSpec spec;
  spec.argv = {"sh", "-c", "sleep 97 & echo $!"};
  for (bool end : {false, true}) {
    spec.end_group_at_exit = end;
    auto r = platform::RunProcess(spec);
    ASSERT_TRUE(r);
    pid_t pid = std::atoi(r->out.c_str());
    ASSERT_GT(pid, 0);
    // Checked without any waiting, so the leftover must already be dead when RunProcess returns.
    EXPECT_EQ(Alive(pid), !end) << "end_group_at_exit=" << end;
    if (!end) ::kill(pid, SIGKILL);
  }
}

TEST(RunProcess, ChildrenGetNoDescriptorBeyondTheStandardThree) {
  // Descriptors without close-on-exec, as a library might leave them.
  int null_fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(::dup2(null_fd, 57), 57);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Redirecting to a closed descriptor fails, so only an open one is printed. The final word shows
  // that the loop reached its end.
  std::string probe = "for fd in 57 " + std::to_string(sv[0]) + " " + std::to_string(sv[1]) +
                      "; do if (true >&$fd) 2>/dev/null; then echo open $fd; fi; done; echo checked";
  platform::ProcessSpec spec;
  spec.argv = {"sh", "-c", probe};
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "checked\n");

  // The same probe goes through Process::Start, so both ways of launching are covered.
  auto p = platform::Process::Start(spec);
  ASSERT_TRUE(p);
  std::string out;
  for (;;) {
    auto chunk = (*p)->ReadSome((*p)->stdout_fd(), base::Context().WithTimeout(10s));
    if (!chunk || chunk->empty()) break;
    out += *chunk;
  }
  EXPECT_TRUE((*p)->Wait());
  EXPECT_EQ(out, "checked\n");
  for (int fd : {null_fd, 57, sv[0], sv[1]}) ::close(fd);
}

TEST(RunProcess, MissingProgramIsAnError) {
  platform::ProcessSpec spec;
  spec.argv = {"pelkaris-no-such-program"};
  auto r = platform::RunProcess(spec);
  ASSERT_FALSE(r);
  // A program that cannot be started gives a failed Result, not an exit code such as the shell's
  // 127.
  EXPECT_NE(r.error().message().find("start pelkaris-no-such-program"), std::string::npos);
  EXPECT_TRUE(r.error().Is(base::codes::kNotFound));
}

TEST(LookPath, SkipsEmptyEntriesAndFindsExecutables) {
  pelkaris::testing::TempDir dir;
  auto tool = dir.Write("bin/mytool", "#!/bin/sh\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  dir.Write("bin/notexec", "x");
  // The leading colon makes an empty entry, which by Unix custom means the current folder.
  std::string path = ":" + (dir.path() / "bin").string();
  EXPECT_EQ(*platform::LookPath("mytool", path.c_str()), tool.string());
  EXPECT_FALSE(platform::LookPath("notexec", path.c_str()));
  EXPECT_TRUE(platform::LookPath("sh"));
}

TEST(Process, PipesAndTerminate) {
  platform::ProcessSpec spec;
  spec.argv = {"cat"};
  auto p = platform::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->WriteStdin("ping\n"));
  // One five second deadline covers both the read and the later Wait.
  auto ctx = base::Context().WithTimeout(5s);
  auto got = (*p)->ReadSome((*p)->stdout_fd(), ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "ping\n");
  EXPECT_TRUE((*p)->Running());
  (*p)->CloseStdin();
  // cat ends only at end of input, so stdin has to be closed before this wait.
  auto code = (*p)->Wait(ctx);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);

  spec.argv = {"sleep", "30"};
  auto s = platform::Process::Start(spec);
  ASSERT_TRUE(s);
  (*s)->Terminate(100ms);
  // A death by signal shows as the negated signal number. sleep does not handle TERM, so it ends
  // within the grace time.
  EXPECT_EQ((*s)->exit_status(), -SIGTERM);
}
