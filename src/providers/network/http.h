#pragma once
// The program's HTTP/1.1 client. One blocking call (Do) that returns
// status, headers and the whole body, and one streaming call (Stream) that
// hands the body to a callback piece by piece as it arrives, so a long reply
// is never held whole. Both end within a fraction of a second when their
// context is cancelled, and report the context's own error in that case.
//
// It is this module's own, over the system's sockets and, for https only,
// OpenSSL opened on first use: a general HTTP library brings some thirty
// shared libraries whose loading cost a one-shot run more than all its own
// work. Proxies: http and https ones (forwarding, and CONNECT tunnels for
// https), socks5 and socks5h. Bodies in gzip or deflate are decoded.
//
// Requests go through a Transport: the proxy decision and the TLS settings.
// The process keeps one default transport (see settings.h for how start-up
// configures it); callers that want their own take a copy with
// DefaultTransport().
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelkaris::providers::network {

// Error codes of transport failures (base::Error::code()). A cancelled or
// expired context gives the context's error instead (codes cancelled and
// timeout).
namespace codes {
inline constexpr std::string_view kTimeout = "net_timeout";    // the request's own time-out, or its connection's
inline constexpr std::string_view kIdle = "net_idle";          // no body bytes for idle_timeout
inline constexpr std::string_view kDns = "net_dns";            // host name not resolved
inline constexpr std::string_view kRefused = "net_refused";    // connection refused / unreachable
inline constexpr std::string_view kReset = "net_reset";        // connection reset, send/receive failure
inline constexpr std::string_view kEof = "net_eof";            // connection closed early
inline constexpr std::string_view kTls = "net_tls";            // certificate or handshake problem
inline constexpr std::string_view kProxy = "net_proxy";        // proxy refused or unusable
inline constexpr std::string_view kTooLarge = "net_too_large"; // body over max_body
inline constexpr std::string_view kBadRequest = "net_bad_request";  // URL or method unusable
inline constexpr std::string_view kOther = "net_error";
}  // namespace codes

// True for the codes above (a failure of the network, not of the context).
bool IsNetworkError(const base::Error& e);

// Header list in order; names compare without regard to ASCII case.
class Headers {
 public:
  struct Entry {
    std::string name;
    std::string value;
  };
  // Replaces every value of the header.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // First value, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Entry>& All() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Whole exchange, connection included; zero means none (the context still
  // applies).
  std::chrono::milliseconds timeout{0};
  // Connection set-up only (name lookup, TCP, proxy, TLS); zero means five
  // minutes.
  std::chrono::milliseconds connect_timeout{0};
  // Fail with codes::kIdle when nothing arrives for this long, counted from
  // the moment the request is sent (a server that never answers included).
  // Zero means no idle limit.
  std::chrono::milliseconds idle_timeout{0};
  // Stream(): when on_data stops the transfer, the rest of the body is read
  // and dropped, at most drain_bytes and drain_time, so the connection can
  // serve the next request. Zero for either: the transfer is cut at once.
  size_t drain_bytes = 0;
  std::chrono::milliseconds drain_time{0};
  // Do(): fail with codes::kTooLarge when the body is longer. Zero: no limit.
  size_t max_body = 0;
  bool follow_redirects = false;
  long max_redirects = 10;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;       // Do() only
  std::string proxy;      // proxy the request went through, password masked; empty: direct
  std::string final_url;  // after redirects
};

// Called once with status and headers when the body starts (or the
// exchange ends without one). Return false to stop the transfer early.
using HeadHandler = std::function<bool(const Response& head)>;
// Called for each piece of body in arrival order. Return false to stop.
using DataHandler = std::function<bool(std::string_view data)>;

struct TlsConfig;  // opaque: extra roots, client certificate, TLS 1.2 minimum
struct ProxyConfig;
struct ConnectionPool;  // kept-alive connections, DNS answers and TLS sessions

// Proxy decision and TLS settings shared by the requests that use it.
// Cheap to copy; copies share the immutable settings and one pool of open
// connections (transports made separately never share connections).
class Transport {
 public:
  // The defaults: proxies from the environment as it is now, the system's
  // roots, no client certificate.
  Transport();
  Transport(std::shared_ptr<const ProxyConfig> proxy, std::shared_ptr<const TlsConfig> tls);

  // The proxy URL a request to url would go through, empty for direct. An
  // error when the proxy settings refuse the request.
  base::Result<std::string> ProxyFor(std::string_view url) const;
  const std::shared_ptr<const ProxyConfig>& proxy_config() const { return proxy_; }
  const std::shared_ptr<const TlsConfig>& tls_config() const { return tls_; }
  ConnectionPool* pool() const { return pool_.get(); }

 private:
  std::shared_ptr<const ProxyConfig> proxy_;
  std::shared_ptr<const TlsConfig> tls_;
  std::shared_ptr<ConnectionPool> pool_;
};

// A copy of the process default transport.
Transport DefaultTransport();
// Replaces the process default transport (start-up does this once).
void SetDefaultTransport(Transport t);

// Sends the request and reads the whole body. A status of 4xx or 5xx is an
// answer, not an error; errors are for exchanges that got no complete answer.
base::Result<Response> Do(const base::Context& ctx, const Request& req);
base::Result<Response> Do(const base::Context& ctx, const Request& req, const Transport& transport);

// Sends the request and streams the body to on_data. Returns the head (with
// an empty body) when the body ended or a handler stopped the transfer. A
// failure after the head was delivered is returned as an error too; the
// caller knows from on_head having run that the answer had started.
base::Result<Response> Stream(const base::Context& ctx, const Request& req, const HeadHandler& on_head,
                              const DataHandler& on_data);
base::Result<Response> Stream(const base::Context& ctx, const Request& req, const HeadHandler& on_head,
                              const DataHandler& on_data, const Transport& transport);

// The URL as safe to show: no user information and no query or fragment
// (a query may carry an API key).
std::string DisplayURL(std::string_view url);

}  // namespace pelkaris::providers::network
