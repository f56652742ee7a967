#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace pelkaris::platform {
namespace {

// A pseudo-terminal pair: the test holds the master, the code under test
// gets the slave as its terminal.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  // Everything the slave side wrote, within a short wait.
  std::string Drain() {
    std::string out;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(RawTerminal, EntersRawModeAndRestoresTheSavedMode) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  {
    auto term = RawTerminal::Enter(pty.slave, pty.slave);
    ASSERT_TRUE(term) << term.error().message();
    termios raw{};
    ::tcgetattr(pty.slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_FALSE(RawTerminal::Enter(pty.slave, pty.slave));  // one at a time
    (*term)->SetRestoreSequence("\x1b[?25h");
  }
  termios after{};
  ::tcgetattr(pty.slave, &after);
  EXPECT_TRUE(SameMode(before, after));
  EXPECT_NE(pty.Drain().find("\x1b[?25h"), std::string::npos);
}

TEST(RawTerminal, RefusesSomethingThatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(RawTerminal::Enter(fds[0], fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
}

// A process that dies of a signal while in raw mode leaves the terminal as
// it found it.
TEST(RawTerminal, EndingAndCrashSignalsRestore) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sig);
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto term = RawTerminal::Enter(pty.slave, pty.slave);
      if (!term) ::_exit(90);
      (*term)->SetRestoreSequence("RESTORED");
      ::raise(sig);
      ::_exit(91);  // not reached: the signal's default action ends us
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    termios after{};
    ::tcgetattr(pty.slave, &after);
    EXPECT_TRUE(SameMode(before, after));
    EXPECT_NE(pty.Drain().find("RESTORED"), std::string::npos);
  }
}

TEST(RawTerminal, ExitRestores) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  termios before{};
  ::tcgetattr(pty.slave, &before);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto term = RawTerminal::Enter(pty.slave, pty.slave);
    if (!term) ::_exit(90);
    (*term)->SetRestoreSequence("BYE");
    std::exit(0);  // exit() does not unwind: the destructor never runs
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  termios after{};
  ::tcgetattr(pty.slave, &after);
  EXPECT_TRUE(SameMode(before, after));
  EXPECT_NE(pty.Drain().find("BYE"), std::string::npos);
}

// A stop from outside restores the terminal for the shell; the continue
// puts raw mode back (we are in the foreground) and asks for a redraw.
// A stop reaches only a process group with a parent in the same session,
// so a session leader owns the pty and runs the terminal user as its child
// in a foreground group of its own; the leader checks and reports by exit code.
TEST(RawTerminal, StopRestoresAndContinueReenters) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setsid();
    if (::ioctl(pty.slave, TIOCSCTTY, 0) != 0) ::_exit(80);
    termios before{};
    ::tcgetattr(pty.slave, &before);
    int go[2];
    if (::pipe(go) != 0) ::_exit(81);
    pid_t user = ::fork();
    if (user == 0) {
      ::setpgid(0, 0);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(90);
      auto term = RawTerminal::Enter(pty.slave, pty.slave);
      if (!term) ::_exit(91);
      (*term)->SetRestoreSequence("STOPPED");
      (*term)->SetResumeSequence("RESUMED");
      ::raise(SIGTSTP);
      termios now{};
      ::tcgetattr(pty.slave, &now);
      if (now.c_lflag & ICANON) ::_exit(92);
      if (!(*term)->TakeContinued()) ::_exit(93);
      ::_exit(0);
    }
    ::setpgid(user, user);
    ::signal(SIGTTOU, SIG_IGN);
    if (::tcsetpgrp(pty.slave, user) != 0) ::_exit(82);
    if (::write(go[1], "x", 1) != 1) ::_exit(83);
    int status = 0;
    if (::waitpid(user, &status, WUNTRACED) != user || !WIFSTOPPED(status)) ::_exit(84);
    termios stopped{};
    ::tcgetattr(pty.slave, &stopped);
    if (!SameMode(before, stopped)) ::_exit(85);
    if (pty.Drain().find("STOPPED") == std::string::npos) ::_exit(86);
    ::kill(user, SIGCONT);
    if (::waitpid(user, &status, 0) != user || !WIFEXITED(status)) ::_exit(87);
    if (WEXITSTATUS(status) != 0) ::_exit(WEXITSTATUS(status));
    if (pty.Drain().find("RESUMED") == std::string::npos) ::_exit(88);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RawTerminal, WindowChangeWakesTheResizePipe) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  auto term = RawTerminal::Enter(pty.slave, pty.slave);
  ASSERT_TRUE(term);
  (*term)->DrainResize();
  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  ::raise(SIGWINCH);  // the slave is not our controlling terminal
  pollfd p{(*term)->ResizeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_TRUE((*term)->DrainResize());
  EXPECT_FALSE((*term)->DrainResize());
  TerminalSize size = QueryTerminalSize(pty.slave);
  EXPECT_EQ(size.cols, 132);
  EXPECT_EQ(size.rows, 43);
}

TEST(QueryTerminalSize, ZeroOrNoTerminalIsEightyByTwentyFour) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  winsize ws{};
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  TerminalSize z = QueryTerminalSize(pty.slave);
  EXPECT_EQ(z.cols, 80);
  EXPECT_EQ(z.rows, 24);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TerminalSize p = QueryTerminalSize(fds[0]);
  EXPECT_EQ(p.cols, 80);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace pelkaris::platform
