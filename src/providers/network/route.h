#pragma once
// How a request reaches its server: directly, through a forwarding HTTP(S)
// proxy, through a CONNECT tunnel, or through a SOCKS5 proxy; and the
// opening of a connection along that route, TLS included.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "providers/network/io.h"
#include "providers/network/tls.h"
#include "providers/network/url.h"

namespace pelkaris::providers::network {

// The TLS set-ups the connections of one transport share, made on first use.
class TlsClients {
 public:
  explicit TlsClients(std::shared_ptr<const TlsConfig> config) : config_(std::move(config)) {}
  base::Result<std::shared_ptr<TlsClient>> ForServer() { return Get(server_, true); }
  base::Result<std::shared_ptr<TlsClient>> ForProxy() { return Get(proxy_, false); }

 private:
  base::Result<std::shared_ptr<TlsClient>> Get(std::shared_ptr<TlsClient>& slot, bool server);
  std::shared_ptr<const TlsConfig> config_;
  std::mutex mu_;
  std::shared_ptr<TlsClient> server_;
  std::shared_ptr<TlsClient> proxy_;
};

struct Route {
  enum class Kind { kDirect, kForward, kTunnel, kSocks };
  Kind kind = Kind::kDirect;
  URLParts target;
  std::string proxy;  // as decided by the transport; empty when direct
  URLParts proxy_parts;
  std::string proxy_authorization;  // "Basic ..." from the proxy URL, empty without one
  // Connections to the same key can serve each other's requests.
  std::string key;
};

// The route of a request to target through proxy (empty: direct). Fails
// with codes::kProxy for a proxy value that cannot be used; the password of
// the proxy never shows in the message.
base::Result<Route> MakeRoute(const URLParts& target, const std::string& proxy, Waiter& w);

// A connection along the route, ready for the request head: a forwarding
// proxy's connection for kForward, else the server's (tunnelled, and in TLS
// for https).
base::Result<std::unique_ptr<ByteStream>> OpenRoute(const Route& route, TlsClients& tls, Waiter& w);

}  // namespace pelkaris::providers::network
