#pragma once
// TLS settings of a transport: extra trusted roots on top of the system's,
// an optional client certificate, and TLS 1.2 as the lowest version. Built
// once at start-up (settings.cpp) and shared read-only by every request.
#include <openssl/x509.h>

#include <string>
#include <vector>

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

}  // namespace pelkaris::providers::network
