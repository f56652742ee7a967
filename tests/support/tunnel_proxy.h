#pragma once
// A proxy on 127.0.0.1 that opens tunnels: HTTP CONNECT or SOCKS5. Every
// tunnel goes to 127.0.0.1:upstream_port whatever host it was asked for, so
// a client can be sent through it to a name only the proxy "knows".
#include <memory>
#include <string>
#include <vector>

namespace pelkaris::testing {

struct TunnelProxyOptions {
  enum class Kind { kConnect, kSocks5 };
  Kind kind = Kind::kConnect;
  int upstream_port = 0;
  // When set, a tunnel needs this login (Basic for CONNECT, RFC 1929 for
  // SOCKS5); a CONNECT without it is answered 407.
  std::string user;
  std::string password;
};

class TunnelProxy {
 public:
  explicit TunnelProxy(TunnelProxyOptions o);
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  int port() const;
  // "host:port" of each tunnel asked for, in order ("[v6]:port" for IPv6).
  std::vector<std::string> Targets() const;
  // What each request carried to log in: the Proxy-Authorization value, or
  // "user:password" for SOCKS5; empty when nothing.
  std::vector<std::string> Logins() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelkaris::testing
