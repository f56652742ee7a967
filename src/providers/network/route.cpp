#include "providers/network/route.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/query.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "providers/network/http.h"
#include "providers/network/wire.h"

namespace pelkaris::providers::network {

namespace {

bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  int n = std::atoi(port.c_str());
  return n >= 1 && n <= 65535;
}

std::string PortOf(const URLParts& u) { return EffectivePort(u); }

// A failure on the way to the proxy is the proxy's: its name and address
// problems are not the server's.
base::Error AsProxyFailure(base::Error e, const Route& r) {
  if (!e.Is(codes::kDns) && !e.Is(codes::kRefused)) return e;
  std::string text = e.message();
  std::string proxy = "proxy " + RedactURL(r.proxy);
  return base::Error(text + " (" + proxy + ")", std::string(codes::kProxy));
}

base::Status ReadExact(ByteStream& s, char* buf, size_t n, Waiter& w, const Route& r) {
  while (n > 0) {
    PK_ASSIGN(size_t got, s.Read(buf, n, w));
    if (got == 0) return base::Fail(w.Failure("the SOCKS proxy closed the connection (" + RedactURL(r.proxy) + ")", codes::kProxy));
    buf += got;
    n -= got;
  }
  return {};
}

std::string_view SocksReply(unsigned char code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "not allowed by its rules";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply";
  }
}

// RFC 1928, with the user name and password of RFC 1929 when the proxy URL
// has them. socks5 resolves the server's name here, socks5h at the proxy.
base::Status SocksConnect(ByteStream& s, const Route& r, Waiter& w) {
  const URLParts& p = r.proxy_parts;
  auto refuse = [&](std::string what) {
    return base::Fail(w.Failure("the SOCKS proxy " + RedactURL(r.proxy) + " " + what, codes::kProxy));
  };
  bool login = p.has_userinfo;
  std::string hello = login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  PK_TRY(s.Write(hello, w));
  char reply[2];
  PK_TRY(ReadExact(s, reply, 2, w, r));
  if (reply[0] != 5) return refuse("does not speak SOCKS5");
  if (static_cast<unsigned char>(reply[1]) == 0x02) {
    if (!login) return refuse("asks for a login the proxy URL does not have");
    // Escaped in the URL as for an HTTP proxy's login, sent as it is meant.
    std::string user = base::PercentUnescape(p.user), pass = base::PercentUnescape(p.password.value_or(""));
    if (user.size() > 255 || pass.size() > 255) return refuse("login is too long");
    std::string auth = "\x01";
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(pass.size());
    auth += pass;
    PK_TRY(s.Write(auth, w));
    PK_TRY(ReadExact(s, reply, 2, w, r));
    if (reply[1] != 0) return refuse("refused the login");
  } else if (reply[1] != 0) {
    return refuse("accepts none of the login methods offered");
  }
  std::string req("\x05\x01\x00", 3);
  const std::string& host = r.target.host;
  unsigned char addr[16];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(addr), 16);
  } else if (r.proxy_parts.scheme == "socks5") {
    PK_ASSIGN(auto resolved, LookupAddress(host, w));
    req += resolved.size() == 4 ? '\x01' : '\x04';
    req += resolved;
  } else {
    if (host.size() > 255) return refuse("cannot take a host name over 255 bytes");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  int port = std::atoi(PortOf(r.target).c_str());
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  PK_TRY(s.Write(req, w));
  char head[4];
  PK_TRY(ReadExact(s, head, 4, w, r));
  if (head[1] != 0)
    return refuse("could not connect to " + HostPort(r.target, true) + ": " +
                  std::string(SocksReply(static_cast<unsigned char>(head[1]))));
  size_t rest = 2;
  if (head[3] == 1) rest += 4;
  else if (head[3] == 4) rest += 16;
  else if (head[3] == 3) {
    char len;
    PK_TRY(ReadExact(s, &len, 1, w, r));
    rest += static_cast<unsigned char>(len);
  } else {
    return refuse("sent an unknown address type");
  }
  char skip[260];
  return ReadExact(s, skip, rest, w, r);
}

// CONNECT host:port through an HTTP(S) proxy.
base::Status Tunnel(ByteStream& s, const Route& r, Waiter& w) {
  std::string where = HostPort(r.target, true);
  std::string head = "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n";
  if (!r.proxy_authorization.empty()) head += "Proxy-Authorization: " + r.proxy_authorization + "\r\n";
  head += "\r\n";
  PK_TRY(s.Write(head, w));
  StreamReader reader(&s);
  auto answer = ReadResponseHead(reader, w);
  if (!answer) {
    base::Error e = std::move(answer.error());
    if (e.Is(codes::kEof) || e.Is(codes::kOther))
      return base::Fail(base::Error(e.message() + " (proxy " + RedactURL(r.proxy) + ")", std::string(codes::kProxy)));
    return base::Fail(std::move(e));
  }
  if (answer->status < 200 || answer->status > 299)
    return base::Fail(w.Failure("the proxy " + RedactURL(r.proxy) + " refused the tunnel to " + where + ": " +
                                    std::to_string(answer->status) + " " + base::utf8::Sanitize(answer->reason),
                                codes::kProxy));
  if (reader.buffered() > 0)
    return base::Fail(w.Failure("the proxy " + RedactURL(r.proxy) + " sent bytes before the tunnel was open",
                                codes::kProxy));
  return {};
}

}  // namespace

base::Result<std::shared_ptr<TlsClient>> TlsClients::Get(std::shared_ptr<TlsClient>& slot, bool server) {
  std::lock_guard lk(mu_);
  if (!slot) {
    PK_ASSIGN(slot, TlsClient::Make(config_.get(), server));
  }
  return slot;
}

base::Result<Route> MakeRoute(const URLParts& target, const std::string& proxy, Waiter& w) {
  Route r;
  r.target = target;
  if (!ValidPort(PortOf(target))) return base::Fail(w.Failure("invalid port \"" + target.port + "\"", codes::kBadRequest));
  std::string origin = target.scheme + "://" + HostPort(target, true);
  if (proxy.empty()) {
    r.key = origin;
    return r;
  }
  r.proxy = proxy;
  auto parts = ParseURL(proxy);
  if (!parts) return base::Fail(w.Failure("invalid proxy \"" + RedactURL(proxy) + "\": " + parts.error().message(), codes::kProxy));
  r.proxy_parts = *parts;
  const std::string& scheme = parts->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return base::Fail(w.Failure("unsupported proxy scheme \"" + base::utf8::Sanitize(scheme) + "\" in " + RedactURL(proxy),
                                codes::kProxy));
  if (!ValidPort(PortOf(*parts)))
    return base::Fail(w.Failure("invalid port in proxy " + RedactURL(proxy), codes::kProxy));
  if (scheme == "socks5" || scheme == "socks5h") {
    r.kind = Route::Kind::kSocks;
  } else {
    r.kind = target.scheme == "https" ? Route::Kind::kTunnel : Route::Kind::kForward;
    r.proxy_authorization = BasicCredentials(*parts);
  }
  r.key = proxy + " " + origin;
  return r;
}

base::Result<std::unique_ptr<ByteStream>> OpenRoute(const Route& r, TlsClients& tls, Waiter& w) {
  bool https = r.target.scheme == "https";
  if (r.kind == Route::Kind::kDirect) {
    PK_ASSIGN(auto s, Dial(r.target.host, PortOf(r.target), w));
    if (!https) return s;
    PK_ASSIGN(auto client, tls.ForServer());
    return client->Start(std::move(s), r.target.host, w);
  }
  auto dialed = Dial(r.proxy_parts.host, PortOf(r.proxy_parts), w);
  if (!dialed) return base::Fail(AsProxyFailure(std::move(dialed.error()), r));
  std::unique_ptr<ByteStream> s = std::move(*dialed);
  if (r.proxy_parts.scheme == "https") {
    PK_ASSIGN(auto client, tls.ForProxy());
    PK_ASSIGN(s, client->Start(std::move(s), r.proxy_parts.host, w));
  }
  if (r.kind == Route::Kind::kForward) return s;
  if (r.kind == Route::Kind::kSocks) {
    PK_TRY(SocksConnect(*s, r, w));
  } else {
    PK_TRY(Tunnel(*s, r, w));
  }
  if (!https) return s;
  PK_ASSIGN(auto client, tls.ForServer());
  return client->Start(std::move(s), r.target.host, w);
}

}  // namespace pelkaris::providers::network
