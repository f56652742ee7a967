#pragma once
// Byte streams that block the calling thread but never past their limits:
// each wait ends when the caller's context does, at the exchange's deadline,
// or at the limit of the step under way (setting up the connection, or the
// idle limit while data is expected). Streams stack: TLS runs over a
// socket, over a proxy tunnel, or over the TLS session to a proxy.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pelkaris::providers::network {

using base::Clock;

class Waiter {
 public:
  // label prefixes every error ("POST https://host/path").
  Waiter(const base::Context& ctx, std::string label);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // The whole exchange ends by then (codes::kTimeout); max() for no limit.
  void SetDeadline(Clock::time_point until, std::string text);
  // The step under way ends by then, failing with code and text.
  void SetStepLimit(Clock::time_point until, std::string_view code, std::string text);
  // From now on a wait fails with codes::kIdle once nothing moved for d.
  void SetIdleLimit(std::chrono::milliseconds d, std::string text);
  void ClearStepLimit();
  struct StepLimit {
    Clock::time_point until;
    std::string code;
    std::string text;
  };
  StepLimit step_limit() const { return {step_until_, step_code_, step_text_}; }
  void RestoreStepLimit(StepLimit s);
  // Bytes moved: the idle limit starts again.
  void Touch() { last_activity_ = Clock::now(); }

  // Until fd is ready for events (POLLIN / POLLOUT); an error or hang-up on
  // fd counts as ready, the caller's next call on it tells which.
  base::Status Wait(int fd, short events);

  const std::string& label() const { return label_; }
  base::Error Failure(std::string_view text, std::string_view code) const;

 private:
  struct Wake;
  const base::Context& ctx_;
  std::string label_;
  std::shared_ptr<Wake> wake_;  // shared with the cancel callback, which may outlive a wait
  base::CancelRegistration reg_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string deadline_text_;
  Clock::time_point step_until_ = Clock::time_point::max();
  std::string step_code_;
  std::string step_text_;
  std::chrono::milliseconds idle_{0};
  std::string idle_text_;
  Clock::time_point last_activity_ = Clock::now();
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to n bytes as soon as any arrive; 0 when the peer ended the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n, Waiter& w) = 0;
  virtual base::Status Write(std::string_view data, Waiter& w) = 0;
  // Whether another exchange can start on the stream: still open and with
  // nothing unread.
  virtual bool Reusable() = 0;
};

// A TCP connection to host:port (a name or an address literal). The name is
// resolved off the calling thread so the waiter's limits hold for it too.
// Fails with codes::kDns, codes::kRefused or the waiter's error.
base::Result<std::unique_ptr<ByteStream>> Dial(std::string_view host, std::string_view port, Waiter& w);
// The first address of host in network byte order: 4 bytes for IPv4, 16
// for IPv6.
base::Result<std::string> LookupAddress(std::string_view host, Waiter& w);

}  // namespace pelkaris::providers::network
