#pragma once
// Cancels a context when the process receives SIGINT or SIGTERM. The
// handlers only write to a pipe; a watcher thread does the cancelling, so
// nothing unsafe runs inside a signal handler.
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace pelkaris::platform {

class SignalCancel {
 public:
  explicit SignalCancel(base::Context ctx);
  // Restores the previous handlers.
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

 private:
  base::Context ctx_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Blocks SIGPIPE on this thread while writing to a peer that may have gone
// away, so a closed pipe is an EPIPE error instead of the end of the whole
// program (tests and library users need not ignore SIGPIPE themselves).
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace pelkaris::platform
