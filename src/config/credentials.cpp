/*
 * Checks configured credentials and turns them into request headers, cookies or query parameters.
 * A credential is a free-text type plus raw JSON text; NormalizeAuthType settles the type, the
 * Decode helpers or ParseCustomParameters read the text, and ParseAuthConfig rejects what is
 * incomplete. ApplyAuthToRequest and CredentialHeaderMap both run that check before they decode
 * the parameters again and place them, the first on a live request, the second in a plain map. The
 * functions for secrets and for the summary skip the check and cope with undecodable text
 * themselves. Nothing is cached between calls, so each one reads the JSON anew.
 */
#include "config/credentials.h"

#include "base/json_writer.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/query.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "config/codec.h"
#include "config/decode_util.h"

namespace pelkaris::config {

using base::Json;

namespace {

constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kCookie = "Cookie";

// The raw text can hold tokens and passwords, so the parser's error goes through
// ParseErrorWithoutText before it is wrapped and handed to the caller.
base::Result<Json> ParseParameters(std::string_view raw) {
  auto j = base::ParseJson(raw);
  if (!j) return std::unexpected(detail::ParseErrorWithoutText(j.error()).Wrap("decode credential parameters"));
  return j;
}

// Gives errors from field decoding the same prefix that ParseParameters puts on syntax errors, so
// both kinds read alike.
base::Status Wrapped(base::Status st) {
  if (st) return st;
  return std::unexpected(std::move(st.error()).Wrap("decode credential parameters"));
}

// Only the JSON form is checked here and in the Basic and ApiKey decoders. An empty token still
// counts as success; refusing it is up to ParseAuthConfig.
base::Result<BearerParameters> DecodeBearer(std::string_view raw) {
  PK_ASSIGN(Json j, ParseParameters(raw));
  BearerParameters p;
  PK_TRY(Wrapped(detail::DecodeFields(j, "", {
      {"token", [&](const Json& x) { return detail::ReadString(x, "token", p.Token); }},
  })));
  return p;
}

base::Result<BasicParameters> DecodeBasic(std::string_view raw) {
  PK_ASSIGN(Json j, ParseParameters(raw));
  BasicParameters p;
  PK_TRY(Wrapped(detail::DecodeFields(j, "", {
      {"username", [&](const Json& x) { return detail::ReadString(x, "username", p.Username); }},
      {"password", [&](const Json& x) { return detail::ReadString(x, "password", p.Password); }},
  })));
  return p;
}

// Shared by the api_key form and by each entry of a custom list, which have the same three
// members. It returns the error unwrapped, so callers pass it through Wrapped.
base::Status DecodeLocated(const Json& j, std::string& key, std::string& value, std::string& loc) {
  return detail::DecodeFields(j, "", {
      {"key", [&](const Json& x) { return detail::ReadString(x, "key", key); }},
      {"value", [&](const Json& x) { return detail::ReadString(x, "value", value); }},
      {"located_in", [&](const Json& x) { return detail::ReadString(x, "located_in", loc); }},
  });
}

base::Result<ApiKeyParameters> DecodeApiKey(std::string_view raw) {
  PK_ASSIGN(Json j, ParseParameters(raw));
  ApiKeyParameters p;
  PK_TRY(Wrapped(DecodeLocated(j, p.Key, p.Value, p.LocatedIn)));
  return p;
}

// Expects text already in lower case. An empty location is valid and ends up as a header, because
// the code that places parameters tests for "query" and "cookie" and treats the rest as headers.
bool ValidLocation(std::string_view lower) {
  return lower.empty() || lower == "query" || lower == "cookie" || lower == "header";
}

// The characters HTTP allows in a header name. Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61),
// so one range test covers both cases; bytes from 0x80 up stay above 'z' and fail.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Sets key to the single value in the URL's query and writes the whole
// query back with its keys in ascending order.
std::string SetQueryParam(std::string_view url, std::string_view key, std::string_view value) {
  // The fragment is cut off first, since a '?' after '#' does not start a query, and is put back
  // at the end with its '#'. Setting k to v on "/p?b=2&a=1#x" gives "/p?a=1&b=2&k=v#x".
  std::string_view fragment;
  if (auto h = url.find('#'); h != std::string_view::npos) {
    fragment = url.substr(h);
    url = url.substr(0, h);
  }
  std::string_view base = url, query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    base = url.substr(0, q);
    query = url.substr(q + 1);
  }
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& pair : base::Split(query, "&")) {
    // Empty pairs and pairs containing ';' are not carried over to the new query, nor are pairs
    // whose name or value fails to unescape.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    std::string_view p = pair;
    std::string_view k = p, v;
    if (auto eq = p.find('='); eq != std::string_view::npos) {
      k = p.substr(0, eq);
      v = p.substr(eq + 1);
    }
    auto dk = base::QueryUnescape(k);
    auto dv = base::QueryUnescape(v);
    if (!dk || !dv) continue;
    values[*dk].push_back(std::move(*dv));
  }
  // Runs after the existing pairs are collected, so it replaces every earlier value of this key.
  // Other keys keep all their values in their original relative order. It also means the query is
  // never empty when the "?" is written.
  values[std::string(key)] = {std::string(value)};
  std::string encoded;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += base::QueryEscape(k) + "=" + base::QueryEscape(v);
    }
  }
  return std::string(base) + "?" + encoded + std::string(fragment);
}

// The counterpart of MergeCookie for a header map. Each pair it adds ends in ";", so a=1 followed
// by b=2 gives "a=1; b=2;" under the single key "Cookie".
void MergeCookieInMap(std::map<std::string, std::string>& m, std::string_view name, std::string_view value) {
  std::string pair = std::string(name) + "=" + std::string(value) + ";";
  auto it = m.find(std::string(kCookie));
  if (it == m.end() || it->second.empty()) {
    m[std::string(kCookie)] = pair;
  } else {
    it->second = std::string(base::TrimSpace(it->second)) + " " + pair;
  }
}

std::string BasicHeader(const BasicParameters& p) { return "Basic " + base::Base64Encode(p.Username + ":" + p.Password); }

}  // namespace

// The name matches without regard to case and the first match wins. An absent header and one with
// an empty value both give empty text, which MergeCookie treats alike.
std::string SimpleAuthRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return {};
}

// Removes every spelling of the name before appending, so exactly one entry is left, at the end of
// the list and with the new spelling.
void SimpleAuthRequest::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

// Upper-cases the first letter and each letter after a '-', and lower-cases the rest: "x-API-key"
// becomes "X-Api-Key". A name with a character outside the token set, such as a space, comes back
// unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// Shows at most the first two characters: "abcdef" becomes "ab***". Values of up to four
// characters are hidden whole, since two characters would be half or more of them. The mask has a
// fixed width and does not give away the length.
std::string MaskSecret(std::string_view value) {
  if (value.empty()) return {};
  if (value.size() <= 4) return "***";
  return std::string(value.substr(0, 2)) + "***";
}

// Unknown types come back trimmed and in lower case rather than as an error; ParseAuthConfig is
// what refuses them. Compare types only after this call, as the configured spelling can vary.
AuthType NormalizeAuthType(std::string_view type) {
  std::string t = base::ToLower(base::TrimSpace(type));
  if (t == "apikey" || t == "api-key" || t == "api_key") return std::string(auth_types::kApiKey);
  return t;
}

// Only a known prefix before the first colon is split off: "Query:id" gives query and "id", while
// "foo:bar" is a header named "foo:bar". With nothing after the colon, as in "query:", the whole
// member serves as the name.
std::pair<ParameterLocation, std::string> SplitLocatedKey(std::string_view member) {
  std::string_view m = base::TrimSpace(member);
  auto colon = m.find(':');
  if (colon == std::string_view::npos || colon == 0) return {"header", std::string(m)};
  std::string prefix = base::ToLower(m.substr(0, colon));
  if (prefix == "query" || prefix == "cookie" || prefix == "header") {
    std::string_view name = base::TrimSpace(m.substr(colon + 1));
    if (name.empty()) return {prefix, std::string(m)};
    return {prefix, std::string(name)};
  }
  return {"header", std::string(m)};
}

// Strings are returned untouched and null becomes empty text. Because numbers pass through double,
// 10 and 10.0 give the same text; true, lists and objects become their compact JSON.
std::string ParameterValueText(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  std::string text;
  if (value.is_number()) {
    // Numbers are read as doubles, as a generic decoder would.
    text = base::FormatNumber(value.get<double>());
  } else {
    text = EncodeCompact(value);
  }
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '"') ++b;
  while (e > b && text[e - 1] == '"') --e;
  return text.substr(b, e - b);
}

// Accepts two forms: a list of objects with key, value and located_in, or one object whose member
// names may carry a location prefix, such as "cookie:sid". Both give the same item type. An empty
// list or object is no error here; ParseAuthConfig turns it down.
base::Result<std::vector<CustomParameter>> ParseCustomParameters(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return base::Fail("custom credential parameters are empty", base::codes::kInvalid);
  PK_ASSIGN(Json j, ParseParameters(t));
  std::vector<CustomParameter> items;
  if (t.front() == '[') {
    if (!j.is_array())
      return base::Fail("decode credential parameters: expected a list", base::codes::kInvalid);
    for (const auto& e : j) {
      CustomParameter p;
      PK_TRY(Wrapped(DecodeLocated(e, p.Key, p.Value, p.LocatedIn)));
      p.Key = std::string(base::TrimSpace(p.Key));
      if (p.Key.empty()) return base::Fail("custom parameter needs a key", base::codes::kInvalid);
      // Lowered before the check, so "Query" is accepted and stored as "query". An empty location
      // is kept empty and later means header.
      p.LocatedIn = base::ToLower(p.LocatedIn);
      if (!ValidLocation(p.LocatedIn))
        return base::Fail(fmt::format("custom parameter \"{}\": location \"{}\" is not header, query or cookie", p.Key,
                                      p.LocatedIn),
                          base::codes::kInvalid);
      items.push_back(std::move(p));
    }
    return items;
  }
  if (!j.is_object()) return base::Fail("decode credential parameters: expected an object", base::codes::kInvalid);
  // Sorting by member name fixes the order in which parameters are applied, whatever order the
  // JSON object keeps. The map holds pointers into j, so j must outlive the loop.
  std::map<std::string, const Json*> sorted;
  for (auto it = j.begin(); it != j.end(); ++it) sorted[it.key()] = &it.value();
  for (const auto& [member, value] : sorted) {
    auto [loc, name] = SplitLocatedKey(member);
    // SplitLocatedKey falls back to the whole member when nothing follows the prefix, so this
    // catches only member names that are themselves empty or blank.
    if (base::TrimSpace(name).empty()) return base::Fail("custom parameter needs a name", base::codes::kInvalid);
    items.push_back(CustomParameter{name, ParameterValueText(*value), loc});
  }
  return items;
}

// Decodes the parameters only to judge them and discards the result. Success means the required
// values are present and not blank and the location is known, which the functions that place
// credentials rely on.
base::Status ParseAuthConfig(const Credential& cred) {
  AuthType type = NormalizeAuthType(cred.Type);
  // The secret values sit in a "parameters" object; a credential written
  // without one (its token beside "type") would otherwise read as a JSON
  // syntax error of an empty text.
  if (std::string_view t = base::TrimSpace(cred.Parameters); t.empty() || t == "null")
    return base::Fail(fmt::format("the {} credential has no \"parameters\" object (write it as "
                                  "{{\"type\": \"{}\", \"parameters\": {{...}}}})",
                                  type.empty() ? "untyped" : type, type.empty() ? "bearer" : type),
                      base::codes::kInvalid);
  if (type == auth_types::kBasic) {
    PK_ASSIGN(auto p, DecodeBasic(cred.Parameters));
    if (base::TrimSpace(p.Username).empty()) return base::Fail("basic credential needs a username", base::codes::kInvalid);
    return {};
  }
  if (type == auth_types::kBearer) {
    PK_ASSIGN(auto p, DecodeBearer(cred.Parameters));
    if (base::TrimSpace(p.Token).empty()) return base::Fail("bearer credential needs a token", base::codes::kInvalid);
    return {};
  }
  if (type == auth_types::kCustom) {
    PK_ASSIGN(auto items, ParseCustomParameters(cred.Parameters));
    if (items.empty()) return base::Fail("custom credential has no parameters", base::codes::kInvalid);
    return {};
  }
  if (type == auth_types::kApiKey) {
    PK_ASSIGN(auto p, DecodeApiKey(cred.Parameters));
    if (base::TrimSpace(p.Key).empty() || base::TrimSpace(p.Value).empty())
      return base::Fail("api_key credential needs a key and a value", base::codes::kInvalid);
    std::string loc = base::ToLower(p.LocatedIn);
    if (!ValidLocation(loc))
      return base::Fail(fmt::format("api_key location \"{}\" is not header, query or cookie", p.LocatedIn),
                        base::codes::kInvalid);
    return {};
  }
  return base::Fail(fmt::format("unsupported credential type \"{}\"", type), base::codes::kInvalid);
}

// Reads the current Cookie header and writes it back with the new pair appended, because SetHeader
// alone would drop the cookies already there. A null request is ignored.
void MergeCookie(AuthRequest* req, std::string_view name, std::string_view value) {
  if (!req) return;
  std::string pair = std::string(name) + "=" + std::string(value) + ";";
  std::string existing = req->Header(kCookie);
  if (existing.empty()) {
    req->SetHeader(kCookie, pair);
  } else {
    req->SetHeader(kCookie, std::string(base::TrimSpace(existing)) + " " + pair);
  }
}

base::Status ApplyAuthToRequest(AuthRequest* req, const Credential& cred) {
  if (!req) return base::Fail("no request to authenticate", base::codes::kInvalid);
  // The check comes before any change, so an invalid credential leaves the request as it was.
  PK_TRY(ParseAuthConfig(cred));
  AuthType type = NormalizeAuthType(cred.Type);
  // Repeated use differs by location: a query parameter or header replaces an earlier one of the
  // same name, while cookies add up in one header.
  auto place = [&](std::string_view loc, const std::string& key, const std::string& value) {
    if (loc == "query") {
      req->SetUrl(SetQueryParam(req->Url(), key, value));
    } else if (loc == "cookie") {
      MergeCookie(req, key, value);
    } else {
      req->SetHeader(CanonicalHeaderKey(key), value);
    }
  };
  if (type == auth_types::kBearer) {
    PK_ASSIGN(auto p, DecodeBearer(cred.Parameters));
    req->SetHeader(kAuthorization, "Bearer " + p.Token);
  } else if (type == auth_types::kBasic) {
    PK_ASSIGN(auto p, DecodeBasic(cred.Parameters));
    req->SetHeader(kAuthorization, BasicHeader(p));
  } else if (type == auth_types::kApiKey) {
    PK_ASSIGN(auto p, DecodeApiKey(cred.Parameters));
    place(base::ToLower(p.LocatedIn), p.Key, p.Value);
  } else if (type == auth_types::kCustom) {
    PK_ASSIGN(auto items, ParseCustomParameters(cred.Parameters));
    for (const auto& it : items) place(base::ToLower(it.LocatedIn), it.Key, it.Value);
  }
  return {};
}

// For callers that can pass on headers only. One query parameter makes the whole call fail rather
// than return a partial set, since the credential would be incomplete without it. Names of header
// parameters stay as configured here, without the canonical spelling that ApplyAuthToRequest gives
// them.
base::Result<std::map<std::string, std::string>> CredentialHeaderMap(const Credential& cred) {
  PK_TRY(ParseAuthConfig(cred));
  AuthType type = NormalizeAuthType(cred.Type);
  std::map<std::string, std::string> m;
  if (type == auth_types::kBearer) {
    PK_ASSIGN(auto p, DecodeBearer(cred.Parameters));
    m[std::string(kAuthorization)] = "Bearer " + p.Token;
  } else if (type == auth_types::kBasic) {
    PK_ASSIGN(auto p, DecodeBasic(cred.Parameters));
    m[std::string(kAuthorization)] = BasicHeader(p);
  } else if (type == auth_types::kApiKey) {
    PK_ASSIGN(auto p, DecodeApiKey(cred.Parameters));
    std::string loc = base::ToLower(p.LocatedIn);
    if (loc == "query") return base::Fail("an api_key in the query cannot be sent as a header", base::codes::kInvalid);
    if (loc == "cookie") {
      m[std::string(kCookie)] = p.Key + "=" + p.Value + ";";
    } else {
      m[p.Key] = p.Value;
    }
  } else if (type == auth_types::kCustom) {
    PK_ASSIGN(auto items, ParseCustomParameters(cred.Parameters));
    for (const auto& it : items) {
      std::string loc = base::ToLower(it.LocatedIn);
      if (loc == "query")
        return base::Fail(fmt::format("query parameter \"{}\" cannot be sent as a header", it.Key),
                          base::codes::kInvalid);
      if (loc == "cookie") {
        MergeCookieInMap(m, it.Key, it.Value);
      } else {
        m[it.Key] = it.Value;
      }
    }
  }
  return m;
}

namespace {
// The secret-bearing parameters of a credential, each with the name it
// goes by in the configuration.
std::vector<std::pair<std::string, std::string>> SecretParameters(const Credential& cred) {
  // Works on unchecked credentials: parameters that cannot be decoded give an empty list, not an
  // error, and empty values are left out.
  std::vector<std::pair<std::string, std::string>> out;
  AuthType type = NormalizeAuthType(cred.Type);
  if (type == auth_types::kBasic) {
    auto p = DecodeBasic(cred.Parameters);
    if (!p) return out;
    if (!p->Password.empty()) out.emplace_back("password", p->Password);
    // A Basic header carries the base64 of "username:password", in which the plain password does
    // not appear, so the encoded text is listed as a secret of its own.
    if (!p->Username.empty() && !p->Password.empty())
      out.emplace_back("encoded username and password", base::Base64Encode(p->Username + ":" + p->Password));
  } else if (type == auth_types::kBearer) {
    auto p = DecodeBearer(cred.Parameters);
    if (p && !p->Token.empty()) out.emplace_back("token", p->Token);
  } else if (type == auth_types::kApiKey) {
    auto p = DecodeApiKey(cred.Parameters);
    if (p && !p->Value.empty()) out.emplace_back("value", p->Value);
  } else if (type == auth_types::kCustom) {
    auto items = ParseCustomParameters(cred.Parameters);
    if (!items) return out;
    for (const auto& it : *items)
      if (!it.Value.empty()) out.emplace_back(it.Key, it.Value);
  }
  return out;
}
}  // namespace

std::vector<std::string> CredentialSecretValues(const Credential& cred) {
  std::vector<std::string> out;
  for (auto& [name, value] : SecretParameters(cred)) out.push_back(std::move(value));
  return out;
}

void RegisterCredentialSecret(std::string_view what, const Credential& cred) {
  // A custom credential's fields are whatever its user configured; the
  // other kinds hold only what is secret by nature.
  const auto source = NormalizeAuthType(cred.Type) == auth_types::kCustom ? base::SecretSource::kConfiguredValue
                                                                          : base::SecretSource::kByNature;
  // The label names both the parameter and its owner, for example: parameter "token" of credential
  // "main".
  for (const auto& [param, value] : SecretParameters(cred))
    base::RegisterSecretValues(value, fmt::format("parameter \"{}\" of {}", param, what), source);
}

void RegisterCredentialSecrets(const std::map<std::string, Credential>& credentials) {
  for (const auto& [name, cred] : credentials) RegisterCredentialSecret(fmt::format("credential \"{}\"", name), cred);
}

// The flag tells whether there is a token to use. Another credential type, undecodable parameters
// and an empty token all give the same empty, false result, so callers cannot tell them apart.
std::pair<std::string, bool> BearerToken(const Credential& cred) {
  if (NormalizeAuthType(cred.Type) != auth_types::kBearer) return {"", false};
  auto p = DecodeBearer(cred.Parameters);
  if (!p || p->Token.empty()) return {"", false};
  return {p->Token, true};
}

// Never fails, so it can describe a broken credential as well: an unreadable basic one shows "?"
// as its user. Usernames, parameter names and locations appear in clear, tokens and passwords not
// at all, and other values only through MaskSecret. An unknown type is returned as its normalized
// text.
std::string RedactedAuthSummary(const Credential& cred) {
  AuthType type = NormalizeAuthType(cred.Type);
  auto where = [](std::string_view loc) -> std::string {
    std::string l = base::ToLower(loc);
    return l == "query" || l == "cookie" ? l : "header";
  };
  if (type == auth_types::kBasic) {
    auto p = DecodeBasic(cred.Parameters);
    std::string user = p && !p->Username.empty() ? p->Username : "?";
    return "basic auth as " + user + " (password hidden)";
  }
  if (type == auth_types::kBearer) return "bearer token (hidden)";
  if (type == auth_types::kApiKey) {
    ApiKeyParameters p;
    if (auto d = DecodeApiKey(cred.Parameters)) p = *d;
    return fmt::format("api key {}={} in {}", p.Key, MaskSecret(p.Value), p.LocatedIn.empty() ? "header" : p.LocatedIn);
  }
  if (type == auth_types::kCustom) {
    auto items = ParseCustomParameters(cred.Parameters);
    if (!items || items->empty()) return "custom (no usable parameters)";
    std::vector<std::string> parts;
    for (const auto& it : *items) parts.push_back(fmt::format("{}={} ({})", it.Key, MaskSecret(it.Value), where(it.LocatedIn)));
    return "custom " + base::Join(parts, ", ");
  }
  return type;
}

// Writes the object form that ParseCustomParameters reads. The location prefix is always written,
// even for headers: a header named "query:x" becomes "header:query:x", which splits at the first
// colon and reads back correctly. Of two items with the same location and key, the later one wins.
std::string EncodeCustomParameters(const std::vector<CustomParameter>& items) {
  std::map<std::string, std::string> members;
  for (const auto& it : items) {
    std::string l = base::ToLower(it.LocatedIn);
    std::string loc = l == "query" || l == "cookie" ? l : "header";
    members[loc + ":" + it.Key] = it.Value;
  }
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return EncodeCompact(o);
}

std::string MustMarshalJSON(const Json& value) { return EncodeCompact(value); }

}  // namespace pelkaris::config
