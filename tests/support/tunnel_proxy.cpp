/*
 * Accepts loopback clients, performs the proxy handshake and then copies bytes between the client
 * and one fixed upstream port. An acceptor thread starts one worker per connection, which runs
 * ServeConnect or ServeSocks by the configured kind; both record the request, connect upstream and
 * hand over to Relay. The threads share Impl, whose mutex covers the lists. Sockets are only shut
 * down while threads run and are closed by the destructor after the workers are joined.
 */
#include "support/tunnel_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/base64.h"

namespace pelkaris::testing {

namespace {

// recv may deliver fewer bytes than asked, so this loops until n have arrived; false means the
// peer closed or the read failed first. With n == 0 it succeeds without reading, which covers
// empty SOCKS fields.
bool ReadExact(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process.
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes both ways until either side closes.
void Relay(int a, int b, std::string pending_to_b) {
  if (!pending_to_b.empty() && !WriteAll(b, pending_to_b)) return;
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Ten seconds without traffic in either direction also ends the tunnel.
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: after a hang-up or socket error, recv drains what is
      // left and then returns 0 or -1, which ends the relay.
      if (!p[i].revents) continue;
      ssize_t got = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      if (!WriteAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(got)))) return;
    }
  }
}

}  // namespace

struct TunnelProxy::Impl {
  TunnelProxyOptions o;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  // Guards workers, open_fds, targets and logins.
  mutable std::mutex mu;
  std::vector<std::thread> workers;
  // Client and upstream sockets stay listed and open until the destructor, so a descriptor number
  // cannot be reused while it may still be shut down through this list.
  std::vector<int> open_fds;
  std::vector<std::string> targets;
  std::vector<std::string> logins;

  // Both lists grow together under one lock, so entry i of targets and entry i of logins belong to
  // the same request.
  void Record(std::string target, std::string login) {
    std::lock_guard lk(mu);
    targets.push_back(std::move(target));
    logins.push_back(std::move(login));
  }
  void Track(int fd) {
    std::lock_guard lk(mu);
    open_fds.push_back(fd);
  }

  void ServeConnect(int c) {
    std::string head;
    char ch;
    // Reads one byte at a time so that nothing after the blank line is consumed: those bytes
    // belong to the tunnel and must be left for Relay.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (::recv(c, &ch, 1, 0) != 1) return;
      head += ch;
    }
    std::string target;
    // "CONNECT model.test:443 HTTP/1.1" has its second space at index 22, so 22 - 8 = 14
    // characters are taken: "model.test:443". Another method leaves target empty and gets the 405
    // below.
    if (head.rfind("CONNECT ", 0) == 0) target = head.substr(8, head.find(' ', 8) - 8);
    std::string login;
    for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
      pos += 2;
      std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
      if (line.size() > 20 && strncasecmp(line.c_str(), "Proxy-Authorization:", 20) == 0) {
        login = line.substr(20);
        login.erase(0, login.find_first_not_of(' '));
      }
    }
    // Recorded before the checks, so refused requests show up in the lists too.
    Record(target, login);
    if (target.empty()) {
      WriteAll(c, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!o.user.empty() && login != "Basic " + base::Base64Encode(o.user + ":" + o.password)) {
      WriteAll(c,
               "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    int up = ConnectLoopback(o.upstream_port);
    if (up < 0) {
      WriteAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    Track(up);
    if (WriteAll(c, "HTTP/1.1 200 Connection established\r\n\r\n")) Relay(c, up, "");
  }

  void ServeSocks(int c) {
    char hello[2];
    if (!ReadExact(c, hello, 2) || hello[0] != 5) return;
    // The cast matters where char is signed: a count of 200 would otherwise become negative and
    // then a huge size.
    std::string methods(static_cast<unsigned char>(hello[1]), '\0');
    if (!ReadExact(c, methods.data(), methods.size())) return;
    bool want_login = !o.user.empty();
    // SOCKS5 method numbers: 2 is user and password, 0 is no login. The client must offer the one
    // wanted here, or it gets 0xff, "none acceptable".
    char method = want_login ? 2 : 0;
    if (methods.find(method) == std::string::npos) {
      WriteAll(c, std::string("\x05\xff", 2));
      return;
    }
    WriteAll(c, std::string("\x05", 1) + method);
    std::string login;
    if (want_login) {
      char v[2];
      if (!ReadExact(c, v, 2)) return;
      std::string user(static_cast<unsigned char>(v[1]), '\0');
      if (!ReadExact(c, user.data(), user.size())) return;
      char plen;
      if (!ReadExact(c, &plen, 1)) return;
      std::string pass(static_cast<unsigned char>(plen), '\0');
      if (!ReadExact(c, pass.data(), pass.size())) return;
      login = user + ":" + pass;
      bool ok = user == o.user && pass == o.password;
      // In the login reply a zero status means success.
      WriteAll(c, std::string("\x01", 1) + (ok ? '\0' : '\x01'));
      if (!ok) {
        // A failed login ends before the client names a host, so an empty target keeps the two
        // lists aligned.
        Record("", login);
        return;
      }
    }
    char req[4];
    if (!ReadExact(c, req, 4)) return;
    std::string host;
    // The fourth byte selects the address form: 1 is four IPv4 bytes, 4 is sixteen IPv6 bytes, 3
    // is a name preceded by its length.
    if (req[3] == 1) {
      unsigned char a[4];
      if (!ReadExact(c, reinterpret_cast<char*>(a), 4)) return;
      char text[INET_ADDRSTRLEN];
      host = ::inet_ntop(AF_INET, a, text, sizeof text);
    } else if (req[3] == 4) {
      unsigned char a[16];
      if (!ReadExact(c, reinterpret_cast<char*>(a), 16)) return;
      char text[INET6_ADDRSTRLEN];
      host = "[" + std::string(::inet_ntop(AF_INET6, a, text, sizeof text)) + "]";
    } else if (req[3] == 3) {
      char len;
      if (!ReadExact(c, &len, 1)) return;
      host.resize(static_cast<unsigned char>(len));
      if (!ReadExact(c, host.data(), host.size())) return;
    } else {
      return;
    }
    unsigned char port[2];
    if (!ReadExact(c, reinterpret_cast<char*>(port), 2)) return;
    // The port arrives high byte first: bytes 1 and 187 give 1 * 256 + 187 = 443.
    Record(host + ":" + std::to_string(port[0] * 256 + port[1]), login);
    int up = ConnectLoopback(o.upstream_port);
    if (up < 0) {
      // The explicit length keeps the zero bytes, at which a plain literal would be cut. The
      // second byte is the result: 5 for connection refused here, 0 for success below.
      WriteAll(c, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    Track(up);
    if (WriteAll(c, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) Relay(c, up, "");
  }
};

TunnelProxy::TunnelProxy(TunnelProxyOptions o) : impl_(std::make_unique<Impl>()) {
  impl_->o = std::move(o);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(impl_->listener, 16);
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind asked for port 0, so the system chose one; getsockname has put it into a.
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    for (;;) {
      int c = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || impl->stopping) {
        if (c >= 0) ::close(c);
        return;
      }
      impl->Track(c);
      std::lock_guard lk(impl->mu);
      impl->workers.emplace_back([impl, c] {
        if (impl->o.kind == TunnelProxyOptions::Kind::kConnect) impl->ServeConnect(c);
        else impl->ServeSocks(c);
        ::shutdown(c, SHUT_RDWR);
      });
    }
  });
}

TunnelProxy::~TunnelProxy() {
  // Set before the listener is shut down, so the acceptor, once woken, returns instead of starting
  // another worker.
  impl_->stopping = true;
  ::shutdown(impl_->listener, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listener);
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(impl_->mu);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);  // ends every relay
    // The threads are moved out so that joining happens without mu, which a worker may still need
    // in Record or Track.
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
  for (int fd : impl_->open_fds) ::close(fd);
}

int TunnelProxy::port() const { return impl_->port; }

std::vector<std::string> TunnelProxy::Targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->targets;
}

std::vector<std::string> TunnelProxy::Logins() const {
  std::lock_guard lk(impl_->mu);
  return impl_->logins;
}

}  // namespace pelkaris::testing
