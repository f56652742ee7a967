#pragma once
// URLs as the web tools handle them: parsing absolute URLs and the relative
// references found in pages, resolving a reference against a page
// (RFC 3986), writing a URL back as text, and the query-component escaping
// of search requests (space as "+").
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/query.h"

namespace pelkaris::tools {

struct WebURL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string userinfo;  // as written, without "@"
  std::string host;      // lower case, IPv6 without brackets
  std::string port;      // digits as written; empty when none
  std::string path;      // as written (escaped form)
  std::string query;     // without "?"
  std::string fragment;  // without "#"
  bool has_authority = false;
  bool has_query = false;
  bool has_fragment = false;

  // host[:port], as Go's URL.Host and the visit keys use it.
  std::string HostPort() const;
  // Escaped path (an empty one as "/") and the query: what an HTTP request
  // line carries.
  std::string RequestURI() const;
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Fails on control
// characters, a bad percent escape, a malformed host or a non-numeric port.
base::Result<WebURL> ParseWebURL(std::string_view text);

// The target of ref seen from base (base must be absolute).
WebURL ResolveReference(const WebURL& base, const WebURL& ref);

// Escapes a value for a query or form component: unreserved characters
// stay, a space becomes "+", everything else "%XX".
using base::QueryEscape;
// The inverse; "+" is a space. Fails on a bad "%" escape.
using base::QueryUnescape;
// The first value of key in a raw query ("a=1&b=2"), still escaped; empty
// when absent.
std::string QueryRawValue(std::string_view raw_query, std::string_view key);

}  // namespace pelkaris::tools
