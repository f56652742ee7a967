/*
 * Splits URL text into parts, joins relative links onto a base and writes URLs back as text.
 * Parsing lower-cases scheme and host but keeps path, query and fragment as written; escaping
 * happens only on output, so a parsed URL may hold raw spaces or non-ASCII bytes. Resolving works
 * on parsed values and cannot fail, so bad input has to be caught by the parser.
 */
#include "tools/web_url.h"

#include <vector>

#include "base/strings.h"

namespace pelkaris::tools {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return base::HexValue(c) >= 0; }
// Changes ASCII letters only and does not depend on the locale, unlike std::tolower.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The unsigned type keeps both table indexes within 0 to 15 for bytes from 0x80 up: 0xE9 becomes
// "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 15];
}

// Characters a path may carry as written; everything else is escaped when
// the URL is written back (spaces, quotes, non-ASCII bytes).
bool PathCharOK(char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    // The percent sign passes so that existing escapes are not escaped twice: "a%20b" stays as it
    // is, and "a b" becomes "a%20b".
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '@': case '/': case '%':
      return true;
    default:
      return false;
  }
}

// A "?" is plain text inside a query or fragment, but left bare in a path it would start the
// query.
bool QueryCharOK(char c) { return PathCharOK(c) || c == '?' || c == '[' || c == ']'; }

std::string EscapeWith(std::string_view s, bool (*ok)(char)) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (ok(c)) {
      out += c;
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%41" passes, "%4" and a lone "%" at the end do not.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = path.starts_with("/");
  size_t i = absolute ? 1 : 0;
  bool trailing_slash = false;
  // The index may equal the size, which yields the empty segment after a final slash; that segment
  // is what keeps the slash of "/a/" when the parts are joined.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    bool last = slash == path.size();
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      // With nothing left to remove, ".." is ignored, so "/../a" gives "/a". At the end of a path
      // it leaves a slash: "/a/b/.." gives "/a/".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    i = slash + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r.append(out[k]);
  }
  if (trailing_slash && !r.ends_with("/")) r += '/';
  return r;
}

}  // namespace

// The parser strips the brackets of an IPv6 address, so they are put back here; without them the
// port could not be told from the address.
std::string WebURL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

// An empty path is sent as "/", and the fragment is left out because it is not part of an HTTP
// request. The flag, not the text, decides about the query, so a bare "?" survives.
std::string WebURL::RequestURI() const {
  std::string r = path.empty() ? "/" : EscapeWith(path, PathCharOK);
  if (has_query) r += "?" + EscapeWith(query, QueryCharOK);
  return r;
}

std::string WebURL::String() const {
  std::string r;
  if (!scheme.empty()) r += scheme + ":";
  if (has_authority) {
    r += "//";
    if (!userinfo.empty()) r += userinfo + "@";
    r += HostPort();
    // Without this slash a relative path would run into the host or port.
    if (!path.empty() && !path.starts_with("/")) r += '/';
  }
  r += EscapeWith(path, PathCharOK);
  if (has_query) r += "?" + EscapeWith(query, QueryCharOK);
  if (has_fragment) r += "#" + EscapeWith(fragment, QueryCharOK);
  return r;
}

// Cuts the parts off in a fixed order: scheme, fragment, query, authority, and the rest is the
// path. The fragment goes before the query because a "?" after "#" belongs to the fragment, and
// both go before the authority so that a "/" inside them is not taken for the start of the path.
base::Result<WebURL> ParseWebURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::Fail("invalid control character in URL", "invalid");
  }
  WebURL u;
  std::string_view rest = text;
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  if (!rest.empty() && IsAlpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() && (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
    // Without a colon here the letters belong to a relative path. With one they count as a scheme,
    // so "localhost:8080/x" has the scheme "localhost" and no host.
    if (i < rest.size() && rest[i] == ':') {
      for (char c : rest.substr(0, i)) u.scheme += Lower(c);
      rest.remove_prefix(i + 1);
    }
  }
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information, so "a@b@c" has the host "c".
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth.remove_prefix(at + 1);
    }
    std::string_view hostpart = auth;
    // The colons inside brackets belong to the address: "[::1]:80" gives the host "::1" and the
    // port "80".
    if (auth.starts_with("[")) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return base::Fail("missing \"]\" in host", "invalid");
      hostpart = auth.substr(1, close - 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return base::Fail("invalid host", "invalid");
        u.port = std::string(after.substr(1));
      }
    } else {
      size_t colon = auth.rfind(':');
      if (colon != std::string_view::npos) {
        u.port = std::string(auth.substr(colon + 1));
        hostpart = auth.substr(0, colon);
      }
    }
    for (char c : u.port) {
      if (!IsDigit(c)) return base::Fail("invalid port \"" + u.port + "\"", "invalid");
    }
    for (char c : hostpart) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`' || c == '/' || c == '?' || c == '#' || c == '@') {
        return base::Fail("invalid character in host name", "invalid");
      }
      u.host += Lower(c);
    }
    if (!ValidEscapes(u.host)) return base::Fail("invalid escape in host", "invalid");
  }
  u.path = std::string(rest);
  // Like the common URL parsers, the query is kept raw: a bad escape there
  // only matters to whoever reads that parameter.
  if (!ValidEscapes(u.path) || !ValidEscapes(u.fragment) || !ValidEscapes(u.userinfo)) {
    return base::Fail("invalid URL escape", "invalid");
  }
  return u;
}

// Takes everything from the first part that ref has and fills in what comes before it from base.
// The fragment is not inherited.
WebURL ResolveReference(const WebURL& base, const WebURL& ref) {
  WebURL t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.has_authority) {
    t.has_authority = true;
    t.userinfo = ref.userinfo;
    t.host = ref.host;
    t.port = ref.port;
    t.path = RemoveDotSegments(ref.path);
    t.query = ref.query;
    t.has_query = ref.has_query;
  } else {
    t.has_authority = base.has_authority;
    t.userinfo = base.userinfo;
    t.host = base.host;
    t.port = base.port;
    // With an empty path, "?p=2" replaces only the query, and "#top" keeps the base query as well.
    if (ref.path.empty()) {
      t.path = base.path;
      t.query = ref.has_query ? ref.query : base.query;
      t.has_query = ref.has_query || base.has_query;
    } else {
      if (ref.path.starts_with("/")) {
        t.path = RemoveDotSegments(ref.path);
      } else {
        std::string merged;
        if (base.has_authority && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          // The last segment of the base path is dropped: "/a/b" with "c" gives "/a/c", and with
          // "../c" it gives "/a/../c", which becomes "/c".
          size_t slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
        }
        t.path = RemoveDotSegments(merged);
      }
      t.query = ref.query;
      t.has_query = ref.has_query;
    }
  }
  t.fragment = ref.fragment;
  t.has_fragment = ref.has_fragment;
  return t;
}

// Returns the first match without decoding it and compares keys as written. A missing key, a key
// without "=" and an empty value all give empty text, so callers cannot tell them apart.
std::string QueryRawValue(std::string_view raw_query, std::string_view key) {
  size_t i = 0;
  while (i <= raw_query.size()) {
    size_t amp = raw_query.find('&', i);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(i, amp - i);
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    if (k == key) return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    i = amp + 1;
  }
  return {};
}

}  // namespace pelkaris::tools
