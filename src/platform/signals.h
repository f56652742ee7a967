#pragma once
// Cancels a context when the process receives SIGINT or SIGTERM. The
// handlers only write to a pipe; a watcher thread does the cancelling, so
// nothing unsafe runs inside a signal handler.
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

}  // namespace pelkaris::platform
