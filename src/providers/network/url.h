#pragma once
// URL pieces and the proxy decision. The proxy rules follow the common
// convention of the proxy variables: HTTPS_PROXY for https, HTTP_PROXY for
// http, NO_PROXY exclusions, loopback and "localhost" always direct.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "providers/network/http.h"

namespace pelkaris::providers::network {

struct URLParts {
  std::string scheme;  // lower case
  std::string user;
  std::optional<std::string> password;  // absent when the URL has no ":"
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // as written; empty when none
  std::string path;
  std::string query;   // without "?"
  std::string fragment;
  bool has_userinfo = false;
};

// Parses an absolute URL ("scheme://authority/path?query#fragment"). Fails
// on text without "://", an empty or malformed authority, or a bad port.
base::Result<URLParts> ParseURL(std::string_view url);
// The port written or the scheme's default ("80", "443"), empty if unknown.
std::string EffectivePort(const URLParts& u);

// Password replaced by "xxxxx" (user name kept). Text without user
// information is returned unchanged; text that does not parse as a URL is
// still masked wherever it reads "user:password@".
std::string RedactURL(std::string_view url);
// Every "user:password@" in free text (an error message quoting a URL)
// with the password replaced by "xxxxx".
std::string MaskUserInfo(std::string_view text);
// base + path with the path placed before the query and fragment of base
// ("https://h/v1?x=1" + "/chat" -> "https://h/v1/chat?x=1"); trailing "/"
// of base's path dropped.
std::string JoinURLPath(std::string_view base, std::string_view path);

// A redirect's Location (absolute, "//host/...", "/path", "?query" or a
// relative path) read against the URL it answered; the fragment is dropped.
std::string ResolveReference(std::string_view base, std::string_view ref);

// The proxy settings read from the environment at one moment.
struct ProxyConfig {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  bool cgi = false;         // REQUEST_METHOD set

  static ProxyConfig FromEnvironment();
  // The proxy URL for a request URL, empty for direct; an error for a
  // request the rules refuse (plain http through HTTP_PROXY under CGI).
  base::Result<std::string> ProxyFor(std::string_view url) const;
};

// A proxy value that is not a complete URL is read as "http://" + value.
std::string NormalizeProxyValue(std::string_view value);
// Whether host:port is excluded from proxying by a NO_PROXY list (loopback
// and "localhost" always are).
bool BypassProxy(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace pelkaris::providers::network
