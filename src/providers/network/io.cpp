/*
 * Opens TCP connections and moves bytes over them without ever blocking in the socket calls
 * themselves. Dial resolves the host and tries its addresses in turn, then hands the connected
 * socket to a SocketStream. Reads and writes try the system call first and go to Waiter::Wait only
 * when it would block. Wait is where the context, the deadline, the step limit and the idle limit
 * are all enforced. Cancellation reaches a sleeping poll through an eventfd, and a finished name
 * lookup is announced the same way.
 */
#include "providers/network/io.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "providers/network/http.h"

namespace pelkaris::providers::network {

namespace {

// An attempt on one of several addresses ran out of its share of the time.
constexpr std::string_view kAttemptOver = "net_attempt_over";

// The counter is never read back, so after one signal the descriptor stays readable and a later
// poll sees it too.
void Signal(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;  // a full counter already wakes the reader
}

std::string ErrnoText(int err) { return std::strerror(err); }

// Owns the descriptor, which must be non-blocking: on a blocking one recv and send would sleep
// where no limit or cancellation reaches them.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }

  base::Result<size_t> Read(char* buf, size_t n, Waiter& w) override {
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) {
        // Only received bytes count as activity. A result of 0 means the peer closed its side, and
        // it is passed on as a success for the caller to judge.
        if (got > 0) w.Touch();
        return static_cast<size_t>(got);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        PK_TRY(w.Wait(fd_, POLLIN));
        continue;
      }
      return base::Fail(w.Failure("receive failed: " + ErrnoText(errno), codes::kReset));
    }
  }

  base::Status Write(std::string_view data, Waiter& w) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that would end the process. The call may take only part of the data; the loop sends what
      // is left.
      ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put > 0) {
        data.remove_prefix(static_cast<size_t>(put));
        w.Touch();
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        PK_TRY(w.Wait(fd_, POLLOUT));
        continue;
      }
      return base::Fail(w.Failure("send failed: " + ErrnoText(put < 0 ? errno : EPIPE), codes::kReset));
    }
    return {};
  }

  bool Reusable() override {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // readable now means closed, or bytes nobody asked for
  }

 private:
  int fd_;
};

// A name lookup running on its own thread; the thread keeps the state alive
// when the request that started it has given up waiting.
struct Lookup {
  // Guards the result fields, which the lookup thread writes and the waiting request reads.
  std::mutex mu;
  int rc = 0;
  int err = 0;  // errno for EAI_SYSTEM
  addrinfo* list = nullptr;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Lookup() {
    if (list) ::freeaddrinfo(list);
    if (fd >= 0) ::close(fd);
  }
};

struct AddrList {
  addrinfo* list = nullptr;
  ~AddrList() {
    if (list) ::freeaddrinfo(list);
  }
};

// Tries the cheap ways first: numeric parse, then localhost directly, then a thread, because
// getaddrinfo cannot be interrupted. On success the list belongs to out, whose destructor frees
// it.
base::Status Resolve(const std::string& host, const std::string& port, Waiter& w, AddrList& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  // An address literal needs no lookup, and "localhost" only the hosts file.
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &out.list);
  if (rc == 0) return {};
  auto fail = [&](int code, int err) {
    std::string why = code == EAI_SYSTEM ? ErrnoText(err) : ::gai_strerror(code);
    return base::Fail(w.Failure("could not resolve host " + host + ": " + why, codes::kDns));
  };
  hints.ai_flags = AI_NUMERICSERV;
  if (host == "localhost") {
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &out.list);
    return rc == 0 ? base::Status() : fail(rc, errno);
  }
  auto lookup = std::make_shared<Lookup>();
  if (lookup->fd < 0) return base::Fail(w.Failure("cannot wait for a name lookup: " + ErrnoText(errno), codes::kOther));
  try {
    // Everything is captured by value, since a cancelled request returns while the thread is still
    // running and its own strings are then gone. The last holder of the shared state frees an
    // unclaimed list.
    std::thread([lookup, host, port, hints] {
      addrinfo* list = nullptr;
      int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      // Saved at once, before the lock or any other call can change errno.
      int err = errno;
      std::lock_guard lk(lookup->mu);
      lookup->rc = rc;
      lookup->err = err;
      lookup->list = list;
      Signal(lookup->fd);
    }).detach();
  } catch (const std::system_error&) {
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &out.list);  // no thread to spare: wait here
    return rc == 0 ? base::Status() : fail(rc, errno);
  }
  PK_TRY(w.Wait(lookup->fd, POLLIN));
  std::lock_guard lk(lookup->mu);
  if (lookup->rc != 0) return fail(lookup->rc, lookup->err);
  // Leaves null behind, so the list is freed once, by out, and not again by the Lookup destructor.
  out.list = std::exchange(lookup->list, nullptr);
  return {};
}

}  // namespace

struct Waiter::Wake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
};

Waiter::Waiter(const base::Context& ctx, std::string label)
    : ctx_(ctx), label_(std::move(label)), wake_(std::make_shared<Wake>()) {
  // The callback holds the Wake itself and not the Waiter, so the descriptor it writes to stays
  // open for as long as the callback exists.
  reg_ = ctx_.OnCancel([wake = wake_] {
    if (wake->fd >= 0) Signal(wake->fd);
  });
}

Waiter::~Waiter() { reg_.Reset(); }

void Waiter::SetDeadline(Clock::time_point until, std::string text) {
  deadline_ = until;
  deadline_text_ = std::move(text);
}

// There is one step limit at a time and a new one replaces the old, which is why Dial saves and
// restores it around each attempt.
void Waiter::SetStepLimit(Clock::time_point until, std::string_view code, std::string text) {
  step_until_ = until;
  step_code_ = std::string(code);
  step_text_ = std::move(text);
}

void Waiter::SetIdleLimit(std::chrono::milliseconds d, std::string text) {
  idle_ = d;
  idle_text_ = std::move(text);
  // Starts the idle clock now; otherwise time spent before the limit was set would count against
  // it.
  Touch();
}

void Waiter::ClearStepLimit() { step_until_ = Clock::time_point::max(); }

void Waiter::RestoreStepLimit(StepLimit s) {
  step_until_ = s.until;
  step_code_ = std::move(s.code);
  step_text_ = std::move(s.text);
}

base::Error Waiter::Failure(std::string_view text, std::string_view code) const {
  return base::Error(label_ + ": " + std::string(text), std::string(code));
}

base::Status Waiter::Wait(int fd, short events) {
  // The eventfd is made in the constructor, which returns no error, so a failure there is first
  // reported here.
  if (wake_->fd < 0) return base::Fail(Failure("cannot wait for the network: " + ErrnoText(EMFILE), codes::kOther));
  for (;;) {
    // The context comes first, so a cancelled request reports the context's error even when a
    // limit has passed as well.
    if (ctx_.Done()) return base::Fail(ctx_.Err());
    Clock::time_point now = Clock::now();
    if (now >= deadline_) return base::Fail(Failure(deadline_text_, codes::kTimeout));
    if (now >= step_until_) return base::Fail(Failure(step_text_, step_code_));
    Clock::time_point idle_until = Clock::time_point::max();
    if (idle_.count() > 0) {
      idle_until = last_activity_ + idle_;
      if (now >= idle_until) return base::Fail(Failure(idle_text_, codes::kIdle));
    }
    Clock::time_point until = std::min({deadline_, step_until_, idle_until});
    // This only shortens the sleep; the error for an expired context comes from the check at the
    // top of the loop.
    if (auto d = ctx_.Deadline()) until = std::min(until, *d);
    int timeout_ms = -1;
    if (until != Clock::time_point::max()) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would spin until the
      // limit passed.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
    }
    pollfd p[2] = {{fd, events, 0}, {wake_->fd, POLLIN, 0}};
    int rc = ::poll(p, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Failure("cannot wait for the network: " + ErrnoText(errno), codes::kOther));
    }
    // Any event counts, errors and hang-ups included, since the caller's next system call reports
    // the cause. After a time-out or a wake-up the loop goes round and the checks above pick the
    // error.
    if (rc > 0 && p[0].revents != 0) return {};
  }
}

base::Result<std::unique_ptr<ByteStream>> Dial(std::string_view host_in, std::string_view port_in, Waiter& w) {
  std::string host(host_in), port(port_in);
  AddrList addrs;
  PK_TRY(Resolve(host, port, w, addrs));
  size_t left = 0;
  for (addrinfo* a = addrs.list; a; a = a->ai_next) ++left;
  // Used as it stands if the address list turns out to be empty.
  int last_err = ECONNREFUSED;
  for (addrinfo* a = addrs.list; a; a = a->ai_next, --left) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_err = errno;
      // The system may lack this address family, for instance IPv6, while a later address still
      // works.
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS) {
      // With more addresses to try, a silent one gets only its share of the
      // time, so the next still has a chance.
      Waiter::StepLimit saved = w.step_limit();
      if (left > 1 && saved.until != Clock::time_point::max()) {
        // With 30 s left and three addresses, the first gets 10 s. If it stays silent, the second
        // gets half of the remaining 20 s, and the last keeps the caller's own limit.
        auto share = (saved.until - Clock::now()) / static_cast<int>(left);
        w.SetStepLimit(Clock::now() + share, kAttemptOver, "");
      }
      auto ready = w.Wait(fd, POLLOUT);
      w.RestoreStepLimit(std::move(saved));
      // The private code tells an attempt that used up its share from a limit of the whole
      // request. Only the first moves on to the next address; the other errors end the dial below.
      if (!ready && ready.error().Is(kAttemptOver)) {
        ::close(fd);
        last_err = ETIMEDOUT;
        continue;
      }
      if (!ready) {
        ::close(fd);
        return base::Fail(std::move(ready.error()));
      }
      // A writable socket only means that the attempt is over. SO_ERROR says how it ended and
      // replaces EINPROGRESS in err, with 0 for success.
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      last_err = err;
      continue;
    }
    // Turns off Nagle's algorithm, so a small write is not held back to wait for an
    // acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // From here the stream closes the descriptor; each failing path above had to do so itself.
    return std::unique_ptr<ByteStream>(std::make_unique<SocketStream>(fd));
  }
  std::string why = ErrnoText(last_err);
  if (last_err == ETIMEDOUT) return base::Fail(w.Failure("connection to " + host + " port " + port + " timed out", codes::kTimeout));
  return base::Fail(w.Failure("cannot connect to " + host + " port " + port + ": " + why, codes::kRefused));
}

// Returns the raw address bytes in network order, not text: 4 for IPv4, 16 for IPv6, so the length
// tells the family. The first usable entry wins, and port 0 only fills the argument.
base::Result<std::string> LookupAddress(std::string_view host_in, Waiter& w) {
  std::string host(host_in);
  AddrList addrs;
  PK_TRY(Resolve(host, "0", w, addrs));
  for (addrinfo* a = addrs.list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      return std::string(reinterpret_cast<char*>(&in->sin_addr), 4);
    }
    if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      return std::string(reinterpret_cast<char*>(&in6->sin6_addr), 16);
    }
  }
  return base::Fail(w.Failure("could not resolve host " + host + ": no address", codes::kDns));
}

}  // namespace pelkaris::providers::network
