#pragma once
// What the peer hub, its client side and the registration folder share:
// the limits and names of the wire, the socket helpers and a connection
// with one deadline for everything it reads and writes. Internal to teams.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "teams/peer_hub.h"

namespace pelkaris::teams::peer_wire {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::string_view kTempDirPrefix = "pelkaris-peers-";
inline constexpr std::string_view kDefaultNamePrefix = "session-";
inline constexpr std::string_view kIdleStatus = "finished its turn and is idle";
inline constexpr auto kHeldExpiry = std::chrono::minutes(5);
inline constexpr auto kWaiterLife = std::chrono::hours(12);
inline constexpr auto kRateWindow = std::chrono::seconds(2);
inline constexpr size_t kRateMax = 8;
inline constexpr size_t kMaxRegistrationBytes = 64 * 1024;

// The registration folder under the program's root folder.
std::string PeersDirOf(std::string_view home);

// 32 hex digits from the kernel's random source.
std::string RandomToken();
std::string NowRfc3339();
// Compares in constant time over the longer length.
bool TokensEqual(std::string_view a, std::string_view b);
// Whether path names an entry directly in dir.
bool IsInside(const std::string& path, const std::string& dir);
bool IsSocketNoFollow(const std::string& path);
bool ProcessAlive(int64_t pid);
// A registration whose process runs and whose socket exists.
bool IsLive(const PeerRegistration& r);
// The first non-blank line, trimmed; "" when none.
std::string FirstLine(std::string_view text);
base::Status FillAddress(std::string_view path, sockaddr_un* addr);
// A non-blocking connect that gives up after limit or when ctx ends.
base::Status ConnectWithin(int fd, std::string_view path, std::chrono::milliseconds limit, const base::Context& ctx);
// Types whose first ok answer only says the token was accepted.
bool AwaitsOwnAck(std::string_view type);

// A connection with one deadline for everything it reads and writes.
class Conn {
 public:
  Conn(int fd, SteadyClock::time_point deadline, const base::Context* ctx = nullptr)
      : fd_(fd), deadline_(deadline), ctx_(ctx) {}

  // Waits for the event; false on the deadline, the context or a poll error.
  base::Status Wait(short events) {
    for (;;) {
      if (ctx_ && ctx_->Done()) return std::unexpected(ctx_->Err());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
      if (left <= 0) return base::Fail("peer exchange timed out", base::codes::kTimeout);
      pollfd p{fd_, events, 0};
      int slice = static_cast<int>(std::min<int64_t>(left, ctx_ ? 100 : left));
      int n = ::poll(&p, 1, slice);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("poll: {}", std::strerror(errno)));
      }
      if (n > 0) return {};
    }
  }

  base::Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      PK_TRY(Wait(POLLOUT));
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return base::Fail(fmt::format("write to peer: {}", std::strerror(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // One line without its newline. *eof is set on a clean end with nothing
  // pending; a line over max is an error.
  base::Result<std::string> ReadLine(size_t max, bool* eof) {
    *eof = false;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        if (nl > max) return base::Fail("peer line too long", base::codes::kInvalid);
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (buf_.size() > max) return base::Fail("peer line too long", base::codes::kInvalid);
      PK_TRY(Wait(POLLIN));
      char tmp[64 * 1024];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return base::Fail(fmt::format("read from peer: {}", std::strerror(errno)));
      }
      if (n == 0) {
        if (buf_.empty()) {
          *eof = true;
          return std::string();
        }
        std::string line = std::move(buf_);
        buf_.clear();
        return line;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  SteadyClock::time_point deadline_;
  const base::Context* ctx_;
  std::string buf_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace pelkaris::teams::peer_wire
