/*
 * Turns the user's network settings and the matching environment variables into the process-wide
 * default transport, and records what took effect. ConfigureHTTPTransport works in a fixed order:
 * settle the proxy variables, read the proxy configuration back from the environment, load the CA
 * files, check the client key pair, then install the transport and store the record. Every step
 * that can return an error comes before those last two. The helpers parse PEM files through
 * OpenSSL and try the key pair in a throwaway context. The record sits behind one mutex.
 */
#include "providers/network/settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "base/fs.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "providers/network/http.h"
#include "providers/network/libraries.h"
#include "providers/network/tls.h"
#include "providers/network/url.h"

namespace pelkaris::providers::network {

namespace {

// The mutex and the record are created on first use and never destroyed, so code still running
// during process exit can use them.
std::mutex& InfoMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Hold InfoMu() while using this reference.
NetworkInfo& InfoSlot() {
  static NetworkInfo* info = new NetworkInfo();
  return *info;
}

// Unset and empty variables look the same to callers: both mean "not given".
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Base64 body of a PEM block (broken into lines) to DER.
std::optional<std::string> DecodePemBody(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') joined += c;
  return base::Base64Decode(joined);
}

// Certificates of one PEM file; blocks with other labels are skipped.
base::Result<std::vector<X509*>> ParseCertificates(std::string_view content, std::string_view shown_path) {
  auto loaded = OpenSsl();
  if (!loaded) return base::Fail(std::move(loaded.error()).Wrap("CA file " + std::string(shown_path)));
  const OpenSslLibrary& ssl = **loaded;
  auto free_cert = [&ssl](X509* c) { ssl.x509_free(c); };
  // Holds the certificates until the whole file has parsed, so an error in a later block frees the
  // earlier ones on return.
  std::vector<std::unique_ptr<X509, decltype(free_cert)>> certs;
  size_t pos = 0;
  int block = 0;
  for (;;) {
    size_t begin = content.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    // 11 is the length of the begin marker with its trailing space; the 5 further down skips the
    // dashes that close the label.
    size_t label_start = begin + 11;
    size_t label_end = content.find("-----", label_start);
    if (label_end == std::string_view::npos) break;
    std::string label(content.substr(label_start, label_end - label_start));
    // The end line must carry the block's own label, so that of another kind of block does not
    // close this one.
    std::string end_marker = "-----END " + label + "-----";
    size_t body_start = label_end + 5;
    size_t end = content.find(end_marker, body_start);
    // Counts skipped blocks too: in a file with a private key and then a bad certificate, the
    // message names block 2.
    ++block;
    // Only a certificate without its end line is an error. Any other unfinished block ends the
    // scan, and the certificates found before it still count.
    if (end == std::string_view::npos) {
      if (label == "CERTIFICATE")
        return base::Fail("CA file " + std::string(shown_path) + ": certificate block " + std::to_string(block) +
                              " has no end line",
                          base::codes::kInvalid);
      break;
    }
    pos = end + end_marker.size();
    if (label != "CERTIFICATE") continue;
    auto der = DecodePemBody(content.substr(body_start, end - body_start));
    if (!der || der->empty())
      return base::Fail("CA file " + std::string(shown_path) + ": certificate block " + std::to_string(block) +
                            " is not valid base64",
                        base::codes::kInvalid);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    // The call moves the pointer it is given past the bytes it read, hence the separate p.
    X509* cert = ssl.d2i_x509(nullptr, &p, static_cast<long>(der->size()));
    if (!cert)
      return base::Fail("CA file " + std::string(shown_path) + ": certificate block " + std::to_string(block) +
                            " does not parse: " + OpenSslError(ssl),
                        base::codes::kInvalid);
    certs.emplace_back(cert, free_cert);
  }
  if (certs.empty())
    return base::Fail("CA file " + std::string(shown_path) + ": no certificate found", base::codes::kInvalid);
  std::vector<X509*> out;
  // Ownership passes to the caller as raw pointers; ConfigureHTTPTransport puts them into
  // TlsConfig::extra_roots, whose destructor frees them.
  for (auto& c : certs) out.push_back(c.release());
  return out;
}

int NoPassword(char*, int, int, void*) { return 0; }

// Loads the pair into a context that is dropped on return, so an unreadable file or a key that
// does not fit shows up while the settings are applied and not at the first connection.
// TlsClient::Make reads the files again for the real context. cert and key are expanded paths;
// shown_cert is the spelling used in messages.
base::Status CheckKeyPair(const std::string& cert, const std::string& key, std::string_view shown_cert) {
  auto loaded = OpenSsl();
  if (!loaded) return base::Fail(std::move(loaded.error()).Wrap("load client certificate " + std::string(shown_cert)));
  const OpenSslLibrary& ssl = **loaded;
  std::unique_ptr<SSL_CTX, decltype(ssl.ctx_free)> ctx(ssl.ctx_new(ssl.tls_client_method()), ssl.ctx_free);
  auto fail = [&](std::string_view what) {
    return base::Fail("load client certificate " + std::string(shown_cert) + ": " + std::string(what) + ": " +
                          OpenSslError(ssl),
                      base::codes::kInvalid);
  };
  if (!ctx) return fail("TLS set-up");
  // A key protected by a passphrase must fail here, not prompt on the terminal.
  ssl.ctx_set_default_passwd_cb(ctx.get(), NoPassword);
  // OpenSSL queues errors per thread; entries left by earlier calls would mix with those of the
  // loads below.
  ssl.err_clear_error();
  if (ssl.ctx_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) return fail("certificate");
  if (ssl.ctx_use_private_key_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) return fail("private key");
  if (ssl.ctx_check_private_key(ctx.get()) != 1) return fail("key does not match the certificate");
  return {};
}

// Needs the address with its real password, so it must run before the address is masked. The whole
// address is registered too, since it contains the password.
void RegisterProxySecret(std::string_view proxy) {
  auto u = ParseURL(proxy);
  if (!u || !u->password || u->password->empty()) return;
  base::RegisterSecretValues(*u->password, "the proxy password");
  base::RegisterSecretValues(proxy, "the proxy address");
}

}  // namespace

// Certificates are reference-counted and a store holds its own reference, so the configuration may
// go before the TLS contexts built from it.
TlsConfig::~TlsConfig() {
  if (extra_roots.empty()) return;  // roots exist only once OpenSSL was loaded
  const OpenSslLibrary& ssl = **OpenSsl();
  for (X509* c : extra_roots) ssl.x509_free(c);
}

NetworkInfo CurrentNetworkInfo() {
  std::lock_guard lk(InfoMu());
  return InfoSlot();
}

std::string ExpandHomePrefix(std::string_view path) {
  // Only the exact prefix counts: "~" alone and "~name/x" pass through, as does "~/x" when no home
  // folder is known.
  if (path.size() < 2 || path.substr(0, 2) != "~/") return std::string(path);
  std::string home = base::HomeDir();
  if (home.empty()) return std::string(path);
  return (std::filesystem::path(home) / std::string(path.substr(2))).string();
}

base::Result<std::string> LoadCAFile(std::string_view path) {
  auto r = base::ReadFile(ExpandHomePrefix(path));
  if (!r) return base::Fail(std::move(r.error()).Wrap("read CA file " + std::string(path)));
  return r;
}

// CA files from the environment add to the configured ones, while a client certificate or key
// replaces its setting. With a.pem configured, "b.pem::c.pem" as the list and b.pem as the single
// file, the result is a.pem, b.pem, c.pem: the empty entry is dropped and the single file is not
// added twice.
config::NetworkSettings ApplyNetworkEnv(config::NetworkSettings s) {
  for (const auto& entry : base::Split(Getenv(env::kCACerts), ":")) {
    std::string p(base::TrimSpace(entry));
    if (!p.empty()) s.CACerts.push_back(p);
  }
  std::string one(base::TrimSpace(Getenv(env::kCACert)));
  if (!one.empty() && std::find(s.CACerts.begin(), s.CACerts.end(), one) == s.CACerts.end()) s.CACerts.push_back(one);
  if (auto v = Getenv(env::kClientCert); !v.empty()) s.ClientCert = v;
  if (auto v = Getenv(env::kClientKey); !v.empty()) s.ClientKey = v;
  return s;
}

base::Status ConfigureHTTPTransport(const std::string& dir, const config::NetworkSettings& in) {
  NetworkInfo info;
  config::NetworkSettings s = ApplyNetworkEnv(in);

  // The environment wins over the settings: if just one of the four variables is non-empty, the
  // configured proxy is not used. The first one found is what the report shows; which proxy a
  // request takes is decided later by ProxyConfig.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::string v = Getenv(name);
    if (!v.empty()) {
      info.Proxy = v;
      info.ProxySource = name;
      break;
    }
  }
  if (info.Proxy.empty() && !s.Proxy.empty()) {
    if (s.Proxy.find("://") == std::string::npos || !ParseURL(s.Proxy))
      return base::Fail("invalid network proxy \"" + RedactURL(s.Proxy) + "\": expected a URL such as http://host:port",
                        base::codes::kInvalid);
    // All four spellings are set, so a reader finds the proxy whichever one it looks at.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
      ::setenv(name, s.Proxy.c_str(), 1);
    info.Proxy = s.Proxy;
    info.ProxySource = std::string(kConfigSource);
  }
  // Child programs inherit the proxy variables; their output must not show
  // the proxy password.
  RegisterProxySecret(info.Proxy);
  // Masked only now, because RegisterProxySecret needed the password.
  info.Proxy = info.Proxy.empty() ? std::string() : RedactURL(info.Proxy);

  if (Getenv("NO_PROXY").empty() && Getenv("no_proxy").empty() && !s.NoProxy.empty()) {
    ::setenv("NO_PROXY", s.NoProxy.c_str(), 1);
    ::setenv("no_proxy", s.NoProxy.c_str(), 1);
  }
  info.NoProxy = Getenv("NO_PROXY");
  if (info.NoProxy.empty()) info.NoProxy = Getenv("no_proxy");

  // Must follow the setenv calls above, since it reads the proxy settings back from the
  // environment.
  auto proxy = std::make_shared<const ProxyConfig>(ProxyConfig::FromEnvironment());

  std::shared_ptr<TlsConfig> tls;
  if (!s.CACerts.empty() || !s.ClientCert.empty() || !s.ClientKey.empty()) {
    tls = std::make_shared<TlsConfig>();
    if (!s.CACerts.empty()) {
      std::string bundle;
      for (const auto& path : s.CACerts) {
        PK_ASSIGN(auto content, LoadCAFile(path));
        PK_ASSIGN(auto certs, ParseCertificates(content, path));
        // From here tls owns the certificates, so a failure on a later file frees them with it.
        tls->extra_roots.insert(tls->extra_roots.end(), certs.begin(), certs.end());
        bundle += content;
        // Keeps the end line of a file without a final newline apart from the next file's begin
        // line.
        bundle += "\n";
        info.CAFiles.push_back(path);
      }
      // A bundle variable that is already set is left alone. A failed write is no error either:
      // CABundlePath stays empty and this process still uses the extra roots.
      if (Getenv(env::kExtraCABundle).empty() && !dir.empty()) {
        std::string target = (std::filesystem::path(dir) / std::string(kCABundleFileName)).string();
        if (base::WriteFileAtomic(target, bundle, 0644)) {
          ::setenv(env::kExtraCABundle, target.c_str(), 1);
          info.CABundlePath = target;
        }
      }
    }
    if (!s.ClientCert.empty() || !s.ClientKey.empty()) {
      if (s.ClientCert.empty() || s.ClientKey.empty())
        return base::Fail("network settings: client_cert and client_key must be given together",
                          base::codes::kInvalid);
      tls->client_cert = ExpandHomePrefix(s.ClientCert);
      tls->client_key = ExpandHomePrefix(s.ClientKey);
      PK_TRY(CheckKeyPair(tls->client_cert, tls->client_key, s.ClientCert));
      info.ClientCert = s.ClientCert;
    }
  }

  // Nothing after this point returns an error, so the transport and the record change together or
  // not at all.
  SetDefaultTransport(Transport(proxy, tls));
  std::lock_guard lk(InfoMu());
  InfoSlot() = info;
  return {};
}

}  // namespace pelkaris::providers::network
