#include "platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

namespace pelkaris::platform {
namespace {

// Everything a signal handler touches lives here, in fixed storage, and is
// only read there with async-signal-safe calls (write, tcsetattr, raise).
struct SharedState {
  std::atomic<bool> active{false};   // a RawTerminal exists
  std::atomic<bool> raw{false};      // the terminal is in raw mode now
  std::atomic<bool> continued{false};  // a SIGCONT arrived since the last look
  // A stop the kernel dropped since the last look: only the restore text
  // was written, the screen is as it was.
  std::atomic<bool> stop_dropped{false};
  std::atomic<bool> cont_arrived{false};  // SIGCONT's handler ran during a stop
  int in_fd = -1;
  int out_fd = -1;
  termios saved{};
  // Two buffers so the loop can replace a sequence while a handler may be
  // reading the other one; `current` picks the readable buffer.
  char restore[2][512]{};
  std::atomic<int> restore_len[2]{0, 0};
  std::atomic<int> restore_current{0};
  char resume[2][512]{};
  std::atomic<int> resume_len[2]{0, 0};
  std::atomic<int> resume_current{0};
  int pipe_r = -1;
  int pipe_w = -1;
  // An ending signal (TERM, HUP, INT, QUIT from outside) handed to the loop,
  // which ends the turn and its children and saves before it is re-raised.
  std::atomic<int> ending{0};
  std::atomic<bool> loop_listening{false};  // a program loop takes them now
  int grace_w = -1;  // wakes the watchdog that re-raises after the grace
  pid_t watchdog_pid = 0;  // the process whose watchdog thread reads grace_w
  bool handlers_installed = false;
  std::terminate_handler previous_terminate = nullptr;
};

SharedState g;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kMaxSequence = 480;

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) continue;  // a full pty buffer drains quickly
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: writes the restore text and puts the saved mode back;
// false when the terminal was not raw (nothing written).
bool RestoreNow() {
  if (!g.raw.exchange(false)) return false;
  int cur = g.restore_current.load();
  WriteAll(g.out_fd, g.restore[cur], static_cast<size_t>(g.restore_len[cur].load()));
  // TCSAFLUSH also drops replies to queries that never got read.
  ::tcsetattr(g.in_fd, TCSAFLUSH, &g.saved);
  return true;
}

bool MakeRaw(int fd) {
  termios t = g.saved;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
  g.raw = true;
  return true;
}

void Wake() {
  if (g.pipe_w >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t r = ::write(g.pipe_w, &c, 1);
  }
}

void DieBy(int sig) {
  RestoreNow();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered with the default action once the handler returns
}

void OnEnding(int sig) {
  int saved_errno = errno;
  int expected = 0;
  // A closing terminal hangs up more than once (the pane, then the kernel
  // when the session leader goes): no one asked twice, so the ending
  // already under way keeps its grace.
  if (sig == SIGHUP && g.ending.load() != 0) {
    errno = saved_errno;
    return;
  }
  // A second signal, or one with no loop to end things, ends at once.
  if (!g.active || !g.loop_listening || g.grace_w < 0 || g.watchdog_pid != ::getpid() ||
      !g.ending.compare_exchange_strong(expected, sig)) {
    DieBy(sig);
  } else {
    Wake();
    char c = 1;
    [[maybe_unused]] ssize_t r = ::write(g.grace_w, &c, 1);
  }
  errno = saved_errno;
}

// Waits for an ending signal, then gives the loop its grace to stop the
// turn, end the children and save; past it, the signal takes its course.
void GraceWatchdog(int fd) {
  char c;
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  timespec left{kEndingGraceMs / 1000, (kEndingGraceMs % 1000) * 1000000L};
  while (::nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
  if (int sig = g.ending.load()) DieBy(sig);
}

void OnCrash(int sig) {
  RestoreNow();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void OnWinch(int) {
  int saved_errno = errno;
  Wake();
  errno = saved_errno;
}

void InstallOne(int sig, void (*fn)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  ::sigaction(sig, &sa, nullptr);
}

void OnContinue(int);
void EnterRawAgain();

void OnStop(int) {
  int saved_errno = errno;
  const bool was_raw = RestoreNow();
  g.cont_arrived = false;
  ::signal(SIGTSTP, SIG_DFL);
  ::raise(SIGTSTP);
  // Unblocked here the stop takes effect inside this handler, so we learn
  // whether it happened: the kernel drops it when our process group is
  // orphaned (the chat as a window's own command), and the chat must not
  // then run on in cooked mode with no handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  // Stopped and continued, SIGCONT's handler has made the terminal raw
  // again and said so. Else the stop was dropped: nobody drew over the
  // screen, so the loop redraws where it stands, and the terminal is made
  // raw here.
  // A terminal that was not raw (a child had it) is left as it was.
  if (!g.cont_arrived.load()) {
    if (was_raw) {
      g.stop_dropped = true;
      EnterRawAgain();
    } else {
      InstallOne(SIGTSTP, OnStop, SA_RESTART);
    }
  }
  errno = saved_errno;
}

void OnContinue(int) {
  int saved_errno = errno;
  g.cont_arrived = true;
  g.continued = true;
  EnterRawAgain();
  errno = saved_errno;
}

void EnterRawAgain() {
  int saved_errno = errno;
  InstallOne(SIGTSTP, OnStop, SA_RESTART);
  // Only the foreground group may set the mode; a background write of it
  // would stop us again with SIGTTOU.
  if (g.active && !g.raw && ::tcgetpgrp(g.in_fd) == ::getpgrp()) {
    if (MakeRaw(g.in_fd)) {
      int cur = g.resume_current.load();
      WriteAll(g.out_fd, g.resume[cur], static_cast<size_t>(g.resume_len[cur].load()));
    }
  }
  Wake();
  errno = saved_errno;
}

void AtExit() { RestoreNow(); }

void OnTerminate() {
  RestoreNow();
  if (g.previous_terminate) g.previous_terminate();
  std::abort();
}

void InstallHandlers() {
  if (g.handlers_installed) return;
  g.handlers_installed = true;
  // Crash handlers run on their own stack so a stack overflow still restores.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  for (int sig : kEndingSignals) InstallOne(sig, OnEnding, SA_RESTART);
  for (int sig : kCrashSignals) InstallOne(sig, OnCrash, SA_RESETHAND | SA_ONSTACK);
  InstallOne(SIGWINCH, OnWinch, SA_RESTART);
  InstallOne(SIGTSTP, OnStop, SA_RESTART);
  InstallOne(SIGCONT, OnContinue, SA_RESTART);
  std::atexit(AtExit);
  g.previous_terminate = std::set_terminate(OnTerminate);
}

void StoreSequence(char (&bufs)[2][512], std::atomic<int> (&lens)[2], std::atomic<int>& current,
                   std::string_view seq) {
  if (seq.size() > kMaxSequence) seq = seq.substr(0, kMaxSequence);
  int next = 1 - current.load();
  std::memcpy(bufs[next], seq.data(), seq.size());
  lens[next] = static_cast<int>(seq.size());
  current = next;
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

TerminalSize QueryTerminalSize(int fd) {
  winsize ws{};
  TerminalSize out;
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) out.cols = ws.ws_col;
    if (ws.ws_row > 0) out.rows = ws.ws_row;
  }
  return out;
}

base::Result<std::unique_ptr<RawTerminal>> RawTerminal::Enter(int in_fd, int out_fd) {
  if (!IsTerminal(in_fd)) return base::Fail("raw mode: input is not a terminal", base::codes::kInvalid);
  bool expected = false;
  if (!g.active.compare_exchange_strong(expected, true))
    return base::Fail("raw mode: the terminal is already in use", base::codes::kInvalid);
  if (::tcgetattr(in_fd, &g.saved) != 0) {
    int e = errno;
    g.active = false;
    return base::FailErrno("raw mode: read terminal mode", e);
  }
  g.in_fd = in_fd;
  g.out_fd = out_fd;
  if (g.pipe_r < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      int e = errno;
      g.active = false;
      return base::FailErrno("raw mode: resize pipe", e);
    }
    g.pipe_r = fds[0];
    g.pipe_w = fds[1];
  }
  InstallHandlers();
  if (!MakeRaw(in_fd)) {
    int e = errno;
    g.active = false;
    return base::FailErrno("raw mode: set terminal mode", e);
  }
  return std::unique_ptr<RawTerminal>(new RawTerminal(in_fd, out_fd));
}

RawTerminal::~RawTerminal() {
  Restore();
  g.active = false;
}

void RawTerminal::SetRestoreSequence(std::string_view seq) {
  StoreSequence(g.restore, g.restore_len, g.restore_current, seq);
}

void RawTerminal::SetResumeSequence(std::string_view seq) {
  StoreSequence(g.resume, g.resume_len, g.resume_current, seq);
}

void RawTerminal::Restore() { RestoreNow(); }

base::Status RawTerminal::Reenter() {
  if (g.raw) return {};
  if (!MakeRaw(in_fd_)) return base::FailErrno("raw mode: set terminal mode", errno);
  int cur = g.resume_current.load();
  WriteAll(out_fd_, g.resume[cur], static_cast<size_t>(g.resume_len[cur].load()));
  return {};
}

int RawTerminal::ResizeFd() const { return g.pipe_r; }

bool RawTerminal::TakeContinued() { return g.continued.exchange(false); }

bool RawTerminal::TakeDroppedStop() { return g.stop_dropped.exchange(false); }

void RawTerminal::Suspend() { ::kill(0, SIGTSTP); }

bool RawTerminal::DrainResize() {
  char buf[64];
  bool any = false;
  while (::read(g.pipe_r, buf, sizeof buf) > 0) any = true;
  return any;
}

void ListenForEnding(bool on) {
  if (on && g.watchdog_pid != ::getpid()) {
    // One watchdog per process (a forked child has none of its parent's threads).
    int grace[2];
    if (::pipe2(grace, O_CLOEXEC) != 0) return;
    g.grace_w = grace[1];
    g.watchdog_pid = ::getpid();
    std::thread(GraceWatchdog, grace[0]).detach();
  }
  g.loop_listening = on;
}

int EndingSignal() { return g.ending.load(); }

void EndAsHangUp() {
  int expected = 0;
  if (!g.ending.compare_exchange_strong(expected, SIGHUP)) return;
  if (g.grace_w >= 0 && g.watchdog_pid == ::getpid()) {
    char c = 1;
    [[maybe_unused]] ssize_t r = ::write(g.grace_w, &c, 1);
  }
}

void FinishEnding() {
  if (int sig = g.ending.load()) DieBy(sig);
}

}  // namespace pelkaris::platform
