/*
 * Runs the shell tool with real commands and checks the result a caller sees: text, error flag,
 * and the display fields for subject, count and preview. Most calls go through Call, which passes
 * JSON arguments to the tool. A call runs in the foreground or becomes a job in the
 * ShellJobManager, where later calls reach it by shell_id. Other tests cover time limits,
 * cancellation, redaction, the sudo password prompt and confinement by bwrap.
 */
#include "shell/shell_tool.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/secrets.h"
#include "base/utf8.h"
#include "support/temp_dir.h"
#include "test_util.h"

using namespace pelkaris;
using namespace std::chrono_literals;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;
using shell::testutil::Call;
namespace fs = std::filesystem;

namespace {

// Gives each test its own project folder and job manager. dir is declared before jobs because the
// log folder lies inside it: members are built in this order and destroyed in reverse. Tests reach
// the tool's background jobs through jobs, since both hold the same manager.
struct Fixture {
  TempDir dir;
  std::shared_ptr<shell::ShellJobManager> jobs = std::make_shared<shell::ShellJobManager>((dir.path() / "logs").string());
  // A timeout of 0 leaves the tool its own default limit. The project folder is created here
  // because commands run in it; nothing else is, so a test that wants a subfolder must make it.
  shell::ShellTool Tool(std::chrono::milliseconds timeout = 0ms, shell::BackendPtr backend = nullptr) {
    shell::ShellToolOptions o;
    o.root = (dir.path() / "proj").string();
    o.timeout = timeout;
    o.jobs = jobs;
    o.backend = std::move(backend);
    fs::create_directories(o.root);
    return shell::ShellTool(o);
  }
};

}  // namespace

TEST(ShellTool, ForegroundRunShapesTheResult) {
  Fixture f;
  auto tool = f.Tool();
  auto r = Call(tool, {{"command", "echo hello; pwd"}});
  EXPECT_FALSE(r.IsError);
  // The text starts with the status line, followed by the output without its last newline. The
  // preview further down is the same output without the status line.
  EXPECT_EQ(r.Text, "Exit status 0\nhello\n" + (f.dir.path() / "proj").string());
  EXPECT_EQ(r.Display.Kind, "shell");
  EXPECT_EQ(r.Display.Subject, "echo hello; pwd");
  EXPECT_EQ(r.Display.CountA, 0);
  EXPECT_EQ(r.Display.Preview, "hello\n" + (f.dir.path() / "proj").string());

  auto sub = Call(tool, {{"command", "pwd"}, {"cwd", "sub"}});
  EXPECT_TRUE(sub.IsError) << "a missing folder cannot be entered";

  auto err = Call(tool, {{"command", "echo only-err >&2; exit 2"}});
  EXPECT_TRUE(err.IsError);
  EXPECT_EQ(err.Display.CountA, 2);
  // Without standard output the stderr label follows the status line directly; when both streams
  // have text, a blank line separates them, as the next case shows.
  EXPECT_EQ(err.Text, "Exit status 2\nstderr:\nonly-err");

  auto both = Call(tool, {{"command", "echo out; echo err >&2"}});
  EXPECT_EQ(both.Text, "Exit status 0\nout\n\nstderr:\nerr");

  auto missing = Call(tool, {{"command", "no-such-program-xyz"}});
  EXPECT_NE(missing.Text.find("Hint:"), std::string::npos);
  auto quiet = Call(tool, {{"command", "true"}});
  EXPECT_EQ(quiet.Text, "Exit status 0\n(no output)");
  EXPECT_EQ(quiet.Display.Preview, "(no output)");
}

TEST(ShellTool, RejectedCallsAreErrorResults) {
  Fixture f;
  auto tool = f.Tool();
  EXPECT_TRUE(Call(tool, {{"command", "   "}}).IsError);
  // shell_id with only blanks counts as absent.
  EXPECT_TRUE(Call(tool, {{"command", ""}, {"shell_id", "  "}}).IsError);
  // An unknown job gives an error result the caller can read, whereas arguments of the wrong type
  // make CallTool itself fail. That is why the next call bypasses Call, which would report such a
  // failure as a test error.
  auto none = Call(tool, {{"shell_id", "job-1"}});
  EXPECT_TRUE(none.IsError);
  auto bad = tools::CallTool(tool, base::Context(), R"({"command": 5})", {});
  EXPECT_FALSE(bad) << "arguments that do not decode fail the call";

  shell::ShellToolOptions o;  // no root and no cwd: nothing to run in
  shell::ShellTool rootless(o);
  EXPECT_TRUE(Call(rootless, {{"command", "true"}}).IsError);
}

TEST(ShellTool, SecretsNeverReachTheResult) {
  Fixture f;
  auto tool = f.Tool();
  // Two separate protections are checked. The registered value is printed by the command and must
  // come back as the redaction marker. The token variable is kept out of the command's
  // environment, so ${GITHUB_TOKEN:-unset} falls back to "unset".
  base::RegisterSecretValues("sk-shell-test-0123456789");
  ScopedEnv token("GITHUB_TOKEN", "ghp_shelltesttoken");
  auto r = Call(tool, {{"command", "echo key=sk-shell-test-0123456789; echo tok=${GITHUB_TOKEN:-unset}"}});
  EXPECT_EQ(r.Text.find("sk-shell-test-0123456789"), std::string::npos);
  EXPECT_NE(r.Text.find(std::string("key=") + std::string(base::kRedactionMarker)), std::string::npos);
  EXPECT_NE(r.Text.find("tok=unset"), std::string::npos);
  EXPECT_EQ(r.Display.Preview.find("sk-shell-test"), std::string::npos);
}

TEST(ShellTool, FloodAndBinaryOutputAreCutAndSafe) {
  Fixture f;
  auto tool = f.Tool();
  // Random bytes are almost surely not valid UTF-8, and three million of them go far beyond the
  // text limit. The last line must survive, so the cut may not simply drop the end.
  auto r = Call(tool, {{"command", "head -c 3000000 /dev/urandom; echo; echo tail-line"}});
  EXPECT_TRUE(base::utf8::IsValid(r.Text));
  // The 300 bytes on top leave room for the status line and the note about omitted output.
  EXPECT_LT(r.Text.size(), shell::kShellTextLimit + 300);
  EXPECT_TRUE(r.Text.ends_with("tail-line"));
  EXPECT_NE(r.Text.find("omitted"), std::string::npos);
}

TEST(ShellTool, TimeoutStopsTheCommand) {
  Fixture f;
  auto tool = f.Tool(500ms);
  auto r = Call(tool, {{"command", "sleep 30"}});
  EXPECT_TRUE(r.IsError);
  // A command that was stopped has no exit status of its own, so the count is -1.
  EXPECT_EQ(r.Display.CountA, -1);
  EXPECT_NE(r.Text.find("timed out"), std::string::npos);
}

TEST(ShellTool, TheTurnsLimitOrCancelIsReportedAsSuch) {
  Fixture f;
  auto tool = f.Tool();  // the call's own limit: 5 minutes
  // Two limits apply at once: the turn's 300 ms and the tool's 5 minutes. The message has to name
  // the one that ran out, or the reader would look for the wrong cause.
  base::Context turn = base::Context().WithTimeout(300ms);
  auto late = Call(tool, {{"command", "sleep 30"}}, {}, turn);
  EXPECT_TRUE(late.IsError);
  EXPECT_NE(late.Text.find("the turn's time limit ran out"), std::string::npos) << late.Text;
  EXPECT_EQ(late.Text.find("timed out after 5m"), std::string::npos) << late.Text;

  base::Context cancelled = base::Context().WithCancel();
  // Cancelled before the call starts, which must still produce an error result rather than a
  // failed call.
  cancelled.Cancel();
  auto stopped = Call(tool, {{"command", "sleep 30"}}, {}, cancelled);
  EXPECT_TRUE(stopped.IsError);
  EXPECT_NE(stopped.Text.find("the turn was cancelled after"), std::string::npos) << stopped.Text;

  base::Context why = base::Context().WithCancel();
  why.CancelWith(base::Error("the user stopped the run", std::string(base::codes::kCancelled)));
  auto named = Call(tool, {{"command", "sleep 30"}}, {}, why);
  EXPECT_NE(named.Text.find("cancelled (the user stopped the run)"), std::string::npos) << named.Text;

  // The opposite case: the context has no limit, so the tool's own 300 ms must be named.
  auto short_limit = f.Tool(300ms);
  auto own = Call(short_limit, {{"command", "sleep 30"}});
  EXPECT_NE(own.Text.find("command timed out after"), std::string::npos) << own.Text;
}

TEST(ShellTool, ForegroundCallLeavesNothingRunning) {
  Fixture f;
  auto tool = f.Tool();
  // The shell exits at once, but its background child would run on for 97 seconds unless the tool
  // ends it. $! prints the child's process id.
  auto r = Call(tool, {{"command", "sleep 97 & echo $!"}});
  ASSERT_FALSE(r.IsError) << r.Text;
  // For a text such as "Exit status 0\n1234" the part after the first newline is the id, 1234.
  pid_t pid = std::atoi(r.Text.substr(r.Text.find('\n') + 1).c_str());
  ASSERT_GT(pid, 0) << r.Text;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The program name in /proc/PID/stat stands in parentheses and may itself contain blanks or
  // parentheses, so the state letter is found two characters after the last ')'. A process that is
  // gone has no such file, so getline fails and it counts as not alive.
  bool alive = std::getline(stat, line) && line.rfind(')') != std::string::npos &&
               line[line.rfind(')') + 2] != 'Z';  // an orphan's zombie may linger unreaped
  EXPECT_FALSE(alive) << "the command's background child outlived the call";
  // Keeps a failing test from leaving the sleep behind.
  if (alive) ::kill(pid, SIGKILL);
}

TEST(ShellTool, BackgroundJobsStatusStopAndAutoBackground) {
  Fixture f;
  auto tool = f.Tool();
  // With block_until_ms at 0 the call returns without waiting, so the output may still be empty at
  // this point.
  auto started = Call(tool, {{"command", "echo ready; sleep 30"}, {"block_until_ms", 0}});
  EXPECT_FALSE(started.IsError);
  EXPECT_EQ(started.Display.Subject, "echo ready; sleep 30  [bg job-1]");
  EXPECT_NE(started.Text.find("still running"), std::string::npos);

  auto job = f.jobs->Get("job-1");
  ASSERT_TRUE(job);
  // Waits up to 200 times 10 ms, two seconds in all, for the first output, so that the status call
  // has "ready" to show.
  for (int i = 0; i < 200 && job->OutputSize() == 0; ++i) std::this_thread::sleep_for(10ms);
  auto status = Call(tool, {{"shell_id", "job-1"}});
  EXPECT_FALSE(status.IsError);
  EXPECT_EQ(status.Display.Subject, "echo ready; sleep 30  [bg job-1]");
  EXPECT_NE(status.Text.find("ready"), std::string::npos);

  // Blanks around the id and the action are ignored, as is the case of the action.
  auto stopped = Call(tool, {{"shell_id", " job-1 "}, {"action", "KILL "}});
  EXPECT_FALSE(stopped.IsError) << "a killed job (-1) is not an error";
  EXPECT_EQ(stopped.Display.CountA, -1);
  EXPECT_EQ(stopped.Display.Subject, "echo ready; sleep 30  [stopped job-1]");
  EXPECT_TRUE(stopped.Text.starts_with("Job stopped.\n"));

  // The command ends within its five seconds, so the first answer already carries exit status 3.
  // It still counts as a job, job-2, and can be asked for later.
  auto done = Call(tool, {{"command", "echo quick; exit 3"}, {"block_until_ms", 5000}});
  EXPECT_TRUE(done.IsError);
  EXPECT_EQ(done.Display.CountA, 3);
  EXPECT_EQ(done.Text, "[job-2] finished with exit status 3\nquick");
  auto done_status = Call(tool, {{"shell_id", "job-2"}});
  EXPECT_EQ(done_status.Display.Subject, "echo quick; exit 3  [job-2 done]");
  EXPECT_TRUE(done_status.IsError);

  // A watcher goes to the background by itself (with a 3 s look at it).
  auto watcher = Call(tool, {{"command", "timeout 0.2 tail -f /dev/null"}});
  // timeout stops tail after 0.2 s and exits with 124. That falls inside the first look, so the
  // answer reports a finished job instead of a running one.
  EXPECT_TRUE(watcher.Text.starts_with("[job-3] finished with exit status 124")) << watcher.Text;
}

TEST(ShellTool, BackgroundJobLogHoldsWhatTheResultCuts) {
  Fixture f;
  auto tool = f.Tool();
  // The numbers come to about 1.3 MB, more than the result may hold, so the text has to point to
  // the log. The log is then checked from the first line to the last.
  auto r = Call(tool, {{"command", "seq 1 200000"}, {"block_until_ms", 20000}});
  auto job = f.jobs->Get("job-1");
  ASSERT_TRUE(job);
  EXPECT_NE(r.Text.find("full output in " + job->log_path()), std::string::npos);
  std::ifstream log(job->log_path());
  std::string all((std::istreambuf_iterator<char>(log)), {});
  EXPECT_TRUE(all.starts_with("1\n2\n"));
  EXPECT_TRUE(all.ends_with("199999\n200000\n"));
  // The preview comes from the job's bounded buffer, not from the log.
  EXPECT_GT(r.Display.HiddenCount, 0);
  EXPECT_LT(r.Display.HiddenCount, 200000);
}

TEST(ShellTool, SudoAsksForThePasswordAndFeedsItOnStdin) {
  Fixture f;
  // A stand-in sudo: without -S it cannot work (so the probe fails); with -S
  // it reads the password line and runs the rest.
  f.dir.Write("bin/sudo",
              "#!/bin/sh\n"
              "[ \"$1\" = \"-S\" ] || exit 1\n"
              "shift; [ \"$1\" = \"-p\" ] && shift 2\n"
              "read pw; echo \"password was $pw\"; exec \"$@\"\n");
  // Without the execute bit the PATH search would pass over this file and find the system's sudo.
  fs::permissions(f.dir.path() / "bin/sudo", fs::perms(0755));
  std::string path = (f.dir.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv p("PATH", path.c_str());
  // A login bash would reset PATH from the system profile and miss the stand-in.
  ScopedEnv sh("PELKARIS_SHELL", "/bin/sh");
  auto tool = f.Tool();

  // No prompt_secret is set here, so nobody can be asked for the password and the call ends with
  // status 1.
  auto no_prompt = Call(tool, {{"command", "sudo whoami"}});
  EXPECT_TRUE(no_prompt.IsError);
  EXPECT_EQ(no_prompt.Display.CountA, 1);

  std::string asked;
  tools::Caller caller;
  caller.prompt_secret = [&](const base::Context&, std::string_view q, bool masked) -> std::optional<std::string> {
    EXPECT_TRUE(masked);
    asked = std::string(q);
    return std::string("pw-very-secret-42");
  };
  auto r = Call(tool, {{"command", "sudo echo as-root"}}, caller);
  EXPECT_NE(asked.find("sudo echo as-root"), std::string::npos);
  EXPECT_FALSE(r.IsError) << r.Text;
  EXPECT_NE(r.Text.find("as-root"), std::string::npos);
  EXPECT_EQ(r.Text.find("pw-very-secret-42"), std::string::npos) << "the echoed password is redacted";

  // A background request with sudo runs in the foreground to ask.
  auto bg = Call(tool, {{"command", "sudo echo bg"}, {"block_until_ms", 0}}, caller);
  // A background job would have its id in the subject and an entry in the job list; neither is
  // there.
  EXPECT_EQ(bg.Display.Subject, "sudo echo bg");
  EXPECT_EQ(f.jobs->List().size(), 0u);

  tools::Caller refusing;
  // An empty optional means the user declined, which is not the same as an empty password.
  refusing.prompt_secret = [](const base::Context&, std::string_view, bool) { return std::optional<std::string>(); };
  auto refused = Call(tool, {{"command", "sudo true"}}, refusing);
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(refused.Display.CountA, 1);
}

TEST(SudoWithPassword, BothFormsReadThePasswordFromStdin) {
  // A line that begins with sudo is changed in place: its own -S is replaced by one -S with an
  // empty prompt, and the outer blanks go.
  auto [line, input] = shell::SudoWithPassword("  sudo -S apt update ", "pw");
  EXPECT_EQ(line, "sudo -S -p '' apt update");
  EXPECT_EQ(input, "pw\n");
  auto [line2, input2] = shell::SudoWithPassword("cd /x && sudo make 'it'", "pw");
  // When sudo is not the first word, the whole line runs in sh -c under an outer sudo that takes
  // the password. Each single quote in it becomes '\'' so that the line reaches sh unchanged.
  EXPECT_EQ(line2, "sudo -S -p '' -- sh -c 'cd /x && sudo make '\\''it'\\'''");
  EXPECT_TRUE(shell::HasSudoWord("cd x && sudo ls"));
  // Matches sudo only as a whole word.
  EXPECT_FALSE(shell::HasSudoWord("sudoku --solve"));
}

TEST(ShellTool, SandboxedCallsAreConfinedAndExplained) {
  if (!shell::testutil::ConfinementAvailable()) GTEST_SKIP() << "bwrap cannot confine commands here";
  // The "outside" folder must not lie below a writable root such as /tmp, or the touch that should
  // be blocked would succeed.
  fs::path base = shell::testutil::FixtureRoot("shell-tool-sandbox");
  fs::create_directories(base / "proj");
  fs::create_directories(base / "outside");
  shell::SandboxOptions so;
  so.project_root = (base / "proj").string();
  so.enabled = true;
  auto sel = shell::NewSandboxSelector(so);
  shell::ShellToolOptions o;
  o.root = so.project_root;
  // The tool and the test share this selector, so switching it off near the end changes the tool's
  // description without building a new tool.
  o.backend = sel;
  shell::ShellTool tool(o);
  EXPECT_NE(tool.Description().find("sandbox"), std::string::npos);

  auto blocked = Call(tool, {{"command", "touch ../outside/x"}});
  EXPECT_TRUE(blocked.IsError);
  EXPECT_NE(blocked.Text.find("unsandboxed"), std::string::npos) << blocked.Text;
  // The file system is checked as well as the result, since an error alone does not prove that
  // nothing was written.
  EXPECT_FALSE(fs::exists(base / "outside/x"));

  auto allowed = Call(tool, {{"command", "touch ../outside/x"}, {"unsandboxed", true}});
  EXPECT_FALSE(allowed.IsError) << allowed.Text;
  EXPECT_TRUE(fs::exists(base / "outside/x"));

  // The project is writable, but its .pelkaris/config.json is not, so a confined command cannot
  // change the program's own settings.
  auto made = Call(tool, {{"command", "mkdir -p .pelkaris && echo '{}' > .pelkaris/config.json"}});
  EXPECT_TRUE(made.IsError);
  EXPECT_NE(made.Text.find("unsandboxed"), std::string::npos) << made.Text;
  EXPECT_FALSE(fs::exists(base / "proj/.pelkaris/config.json"));

  // Confined commands skip the login profile and the noise it prints.
  fs::path profile = fs::path(std::getenv("HOME")) / ".bash_profile";
  std::ofstream(profile) << "echo 'rehash: shims are stale' >&2\n";
  // .bash_profile is read by bash login shells only, so bash is set here for the host run to show
  // the noise.
  ScopedEnv bash("PELKARIS_SHELL", "/bin/bash");
  auto quiet = Call(tool, {{"command", "echo hi"}});
  EXPECT_EQ(quiet.Text, "Exit status 0\nhi") << quiet.Text;
  auto host = Call(tool, {{"command", "echo hi"}, {"unsandboxed", true}});
  EXPECT_NE(host.Text.find("rehash"), std::string::npos) << "the host run still reads it: " << host.Text;
  fs::remove(profile);

  ASSERT_TRUE(sel->SetEnabled(false));
  EXPECT_EQ(tool.Description().find("sandbox"), std::string::npos);
  // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
  std::error_code ec;
  fs::remove_all(base, ec);
}
