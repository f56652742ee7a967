#pragma once
// TLS settings of a transport: extra trusted roots on top of the system's,
// an optional client certificate, and TLS 1.2 as the lowest version. Built
// once at start-up (settings.cpp) and shared read-only by every request.
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "providers/network/io.h"

namespace pelkaris::providers::network {

struct TlsConfig {
  TlsConfig() = default;
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ~TlsConfig();  // frees the roots through the loaded OpenSSL

  std::vector<X509*> extra_roots;  // owned
  std::string client_cert;         // PEM file, home prefix expanded
  std::string client_key;          // PEM file, home prefix expanded
};

// One client set-up of OpenSSL for the connections of a transport: the
// system's roots plus the configured ones, TLS 1.2 at least, the peer's
// certificate checked against the host name, HTTP/1.1 offered by ALPN.
class TlsClient {
 public:
  // config may be null (the system's roots only). The client certificate is
  // offered to servers, never to proxies.
  static base::Result<std::shared_ptr<TlsClient>> Make(const TlsConfig* config, bool offer_client_cert);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // A TLS session over lower with host (a name or an address literal).
  // Certificate failures read "SSL certificate problem: ..." (codes::kTls).
  base::Result<std::unique_ptr<ByteStream>> Start(std::unique_ptr<ByteStream> lower, const std::string& host,
                                                  Waiter& w) const;

 private:
  explicit TlsClient(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace pelkaris::providers::network
