/*
 * Turns SIGINT and SIGTERM into a context cancel, and keeps a write to a closed pipe from killing
 * the process. OnSignal writes a byte to g_pipe; the watcher thread started by SignalCancel reads
 * it and calls Cancel. The pipe and the saved handlers are process-wide, so the code relies on one
 * SignalCancel existing at a time.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace pelkaris::platform {

namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_old_int, g_old_term;

void OnSignal(int) {
  // The write may change errno under the code the signal interrupted.
  int saved = errno;
  if (g_pipe[1] >= 0) {
    char b = 1;
    (void)!::write(g_pipe[1], &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalCancel::SignalCancel(base::Context ctx) : ctx_(std::move(ctx)) {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  int rfd = g_pipe[0];
  watcher_ = std::thread([this, rfd] {
    for (;;) {
      pollfd p{rfd, POLLIN, 0};
      int rc = ::poll(&p, 1, -1);
      if (stop_.load()) return;
      if (rc > 0) {
        char b[16];
        if (::read(rfd, b, sizeof b) > 0) ctx_.Cancel();
      }
    }
  });
}

SignalCancel::~SignalCancel() {
  // The constructor got no pipe, so no handlers or thread exist to undo.
  if (g_pipe[0] < 0) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  stop_.store(true);
  char b = 0;
  (void)!::write(g_pipe[1], &b, 1);  // wakes the watcher, which sees stop_
  if (watcher_.joinable()) watcher_.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending is not from our writes, so the destructor must leave it in place.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_) {
    // Swallow the SIGPIPE our own writes raised before unblocking.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace pelkaris::platform
