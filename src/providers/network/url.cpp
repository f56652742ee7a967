/*
 * Parses, rebuilds and masks URLs, and decides which proxy a request uses. ParseFull does the
 * splitting for ParseURL, RedactURL and ResolveReference, and keeps the host and port text as
 * written so that rebuilding restores brackets and letter case. For proxies,
 * ProxyConfig::FromEnvironment takes a snapshot of the variables; ProxyFor picks one by scheme,
 * asks BypassProxy whether the target is exempt, and brings the value into URL form. Nothing is
 * percent-decoded and no name is resolved, so address rules apply only to hosts written as
 * addresses.
 */
#include "providers/network/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <re2/re2.h>

#include "base/strings.h"

namespace pelkaris::providers::network {

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Empty text passes: ParseFull relies on that for a missing port, and InCIDR tests for emptiness
// itself.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Raw "host[:port]" part of the authority.
struct Authority {
  std::string userinfo;
  bool has_userinfo = false;
  std::string hostport;
};

Authority SplitAuthority(std::string_view a) {
  Authority out;
  // The last "@" divides, so a password may contain one unescaped: "bob:p@ss@h:80" gives
  // "bob:p@ss" and "h:80".
  if (auto at = a.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(a.substr(0, at));
    out.has_userinfo = true;
    a = a.substr(at + 1);
  }
  out.hostport = std::string(a);
  return out;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6), or nothing.
std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 16> out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool IsV4Mapped(const std::array<unsigned char, 16>& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopback(const std::array<unsigned char, 16>& ip) {
  if (IsV4Mapped(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

bool InCIDR(const std::array<unsigned char, 16>& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = ParseIP(cidr.substr(0, slash));
  auto bits_text = cidr.substr(slash + 1);
  // At most three digits, so atoi cannot overflow; the range itself is checked below.
  if (!net || bits_text.empty() || !AllDigits(bits_text) || bits_text.size() > 3) return false;
  int bits = std::atoi(std::string(bits_text).c_str());
  bool v4 = IsV4Mapped(*net);
  // The families must agree; otherwise "::/0" would take in every IPv4 host.
  if (v4 != IsV4Mapped(ip)) return false;
  if (v4) bits += 96;
  if (bits > 128) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != ((*net)[i] & mask)) return false;
  }
  return true;
}

// "host:port", "[v6]:port", "host" -> host (brackets removed) and port.
std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string host(hp.substr(1, close - 1));
    auto rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
    return {host, ""};
  }
  // Without brackets only a single colon marks a port: "h:80" is split, while "fe80::1" is all
  // host.
  auto colon = hp.rfind(':');
  if (colon != std::string_view::npos && hp.find(':') == colon)
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
  return {std::string(hp), ""};
}

// hostport goes in as written, because u.host has lost its brackets and letter case. The mask has
// a fixed length and so does not show that of the password.
std::string Rebuild(const URLParts& u, std::string_view hostport, bool mask_password) {
  std::string out = u.scheme + "://";
  if (u.has_userinfo) {
    out += u.user;
    if (u.password) out += mask_password ? std::string(":xxxxx") : ":" + *u.password;
    out += "@";
  }
  out += hostport;
  out += u.path;
  if (!u.query.empty()) out += "?" + u.query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

struct ParsedWithAuthority {
  URLParts parts;
  std::string hostport;
};

base::Result<ParsedWithAuthority> ParseFull(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return base::Fail("missing scheme", base::codes::kInvalid);
  for (char c : url.substr(0, sep))
    if (!IsSchemeChar(c)) return base::Fail("invalid scheme", base::codes::kInvalid);
  ParsedWithAuthority out;
  URLParts& u = out.parts;
  u.scheme = base::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Control characters, spaces and backslashes are refused in the user information as well as in
  // the host and port.
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return base::Fail("invalid character in host", base::codes::kInvalid);
  Authority a = SplitAuthority(authority);
  u.has_userinfo = a.has_userinfo;
  if (a.has_userinfo) {
    // The first colon divides, so later ones belong to the password. "bob@" leaves password unset,
    // whereas "bob:@" sets it to an empty string.
    auto colon = a.userinfo.find(':');
    if (colon == std::string::npos) {
      u.user = a.userinfo;
    } else {
      u.user = a.userinfo.substr(0, colon);
      u.password = a.userinfo.substr(colon + 1);
    }
  }
  auto [host, port] = SplitHostPort(a.hostport);
  if (host.empty()) return base::Fail("missing host", base::codes::kInvalid);
  if (!AllDigits(port) || port.size() > 5) return base::Fail("invalid port", base::codes::kInvalid);
  u.host = base::ToLower(host);
  u.port = port;
  out.hostport = a.hostport;
  size_t q = tail.find('?');
  size_t f = tail.find('#');
  // A "?" after the "#" is part of the fragment, so "/p#a?b" has no query.
  if (f != std::string_view::npos && q != std::string_view::npos && q > f) q = std::string_view::npos;
  u.path = std::string(tail.substr(0, std::min(q, f)));
  // For "/a?b=1#c" q is 2 and f is 6, so 3 characters are taken: "b=1".
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1, f == std::string_view::npos ? f : f - q - 1));
  if (f != std::string_view::npos) u.fragment = std::string(tail.substr(f + 1));
  return out;
}

}  // namespace

base::Result<URLParts> ParseURL(std::string_view url) {
  PK_ASSIGN(auto p, ParseFull(url));
  return p.parts;
}

// Stays text because BypassProxy compares ports as text. An unlisted scheme without a port gives
// an empty string.
std::string EffectivePort(const URLParts& u) {
  if (!u.port.empty()) return u.port;
  if (u.scheme == "http" || u.scheme == "ws") return "80";
  if (u.scheme == "https" || u.scheme == "wss") return "443";
  if (u.scheme == "socks5" || u.scheme == "socks5h") return "1080";
  return "";
}

// A value that does not parse may still hold a password, so it goes through the pattern in
// MaskUserInfo. One without user information comes back unchanged.
std::string RedactURL(std::string_view url) {
  auto p = ParseFull(url);
  if (!p) return MaskUserInfo(url);
  if (!p->parts.has_userinfo) return std::string(url);
  return Rebuild(p->parts, p->hostport, true);
}

std::string MaskUserInfo(std::string_view text) {
  // "user:password@" anywhere in the text, with or without a scheme before
  // it: a value that does not parse still names its password, and libraries
  // quote whole proxy values in their messages. The user name stays.
  static const RE2* re = new RE2(R"re(((?:^|[\s'"(<=])(?:[A-Za-z][A-Za-z0-9+.\-]*://)?)([^\s'"<>/@:]*):([^\s'"<>]*)@)re");
  std::string out(text);
  RE2::GlobalReplace(&out, *re, "\\1\\2:xxxxx@");
  return out;
}

std::string JoinURLPath(std::string_view base, std::string_view path) {
  size_t cut = base.find_first_of("?#");
  std::string_view head = base.substr(0, cut);
  std::string_view tail = cut == std::string_view::npos ? std::string_view() : base.substr(cut);
  while (!head.empty() && head.back() == '/' && head.find("://") + 3 < head.size()) head.remove_suffix(1);
  // A short head without a scheme can keep its slash: "/" and "/x" give "/x".
  if (!head.empty() && head.back() == '/' && !path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(head);
  out += path;
  out += tail;
  return out;
}

std::string ResolveReference(std::string_view base, std::string_view ref) {
  ref = base::TrimSpace(ref);
  ref = ref.substr(0, ref.find('#'));
  if (auto sep = ref.find("://"); sep != std::string_view::npos && sep > 0 &&
                                  std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(sep), IsSchemeChar))
    return std::string(ref);
  auto b = ParseFull(base);
  if (!b) return std::string(ref);
  const URLParts& u = b->parts;
  if (ref.starts_with("//")) return u.scheme + ":" + std::string(ref);
  std::string origin = u.scheme + "://" + b->hostport;  // user information is not carried along
  std::string path = u.path.empty() ? "/" : u.path;
  if (ref.starts_with("/")) return origin + std::string(ref);
  if (ref.empty()) return origin + path + (u.query.empty() ? "" : "?" + u.query);
  if (ref.starts_with("?")) return origin + path + std::string(ref);
  // path is never empty here and starts with "/", so rfind finds a slash.
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(ref);
}

// The upper-case name is tried first, and an empty value counts as unset, so the lower-case one
// can still apply.
ProxyConfig ProxyConfig::FromEnvironment() {
  auto get = [](const char* a, const char* b) {
    for (const char* n : {a, b}) {
      const char* v = std::getenv(n);
      if (v && *v) return std::string(v);
    }
    return std::string();
  };
  ProxyConfig c;
  c.http_proxy = get("HTTP_PROXY", "http_proxy");
  c.https_proxy = get("HTTPS_PROXY", "https_proxy");
  c.no_proxy = get("NO_PROXY", "no_proxy");
  // CGI servers set this variable for each request; ProxyFor acts on the flag.
  const char* rm = std::getenv("REQUEST_METHOD");
  c.cgi = rm && *rm;
  return c;
}

std::string NormalizeProxyValue(std::string_view value) {
  auto ok = [](const base::Result<URLParts>& p) {
    return p && (p->scheme == "http" || p->scheme == "https" || p->scheme == "socks5" || p->scheme == "socks5h");
  };
  if (ok(ParseURL(value))) return std::string(value);
  std::string with = "http://" + std::string(value);
  if (ParseURL(with)) return with;
  return std::string(value);
}

// host_in comes without brackets, and port must be the effective one, since an entry's port is
// compared with it as text. localhost and loopback addresses go direct even when the list is
// empty. The first matching entry decides.
bool BypassProxy(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  std::string host = base::ToLower(host_in);
  if (host.empty()) return false;
  if (host == "localhost") return true;
  auto ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return true;
  for (const auto& raw : base::Split(no_proxy, ",")) {
    std::string p = base::ToLower(base::TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") return true;
    // A range applies only to a host that is an address; names are not looked up.
    if (p.find('/') != std::string::npos) {
      if (ip && InCIDR(*ip, p)) return true;
      continue;
    }
    std::string phost = p, pport;
    // "host:port" and "[v6]:port"; a bare IPv6 address has several colons.
    if (p.front() == '[' || std::count(p.begin(), p.end(), ':') == 1) {
      auto [h, pt] = SplitHostPort(p);
      if (h.empty()) continue;
      phost = h;
      pport = pt;
    }
    // Addresses are compared as bytes, so different spellings of one IPv6 address match. An
    // address entry never goes on to the suffix test.
    if (auto pip = ParseIP(phost)) {
      if (ip && *ip == *pip && (pport.empty() || pport == port)) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and matches subdomains only. A plain "example.com"
    // matches the host itself as well.
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool match_host = false;
    if (phost.front() != '.') {
      match_host = true;
      phost = "." + phost;
    }
    // The leading dot keeps "example.com" from matching "badexample.com".
    bool suffix = host.size() >= phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (match_host && host == phost.substr(1))) && (pport.empty() || pport == port)) return true;
  }
  return false;
}

base::Result<std::string> ProxyConfig::ProxyFor(std::string_view url) const {
  PK_ASSIGN(auto u, ParseURL(url));
  std::string proxy;
  if (u.scheme == "https") {
    proxy = https_proxy;
  } else if (u.scheme == "http") {
    proxy = http_proxy;
    // A CGI server passes a request's Proxy header on as HTTP_PROXY, so the value could come from
    // the client. HTTPS_PROXY cannot arise that way. The check comes before the bypass list, so
    // exempt hosts fail here too.
    if (!proxy.empty() && cgi)
      return base::Fail("refusing to use HTTP_PROXY in a CGI environment", codes::kProxy);
  }
  // An empty result means a direct connection; schemes other than http and https end up here as
  // well.
  if (proxy.empty()) return std::string();
  if (BypassProxy(no_proxy, u.host, EffectivePort(u))) return std::string();
  return NormalizeProxyValue(proxy);
}

}  // namespace pelkaris::providers::network
