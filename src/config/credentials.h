#pragma once
// Named credentials and how they become HTTP authentication: the bearer,
// basic, api-key and custom types, the validity check, the request applier
// and header map the clients use, the masked one-line summary for listings,
// and the list of secret strings that must be registered for redaction.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelkaris::config {

using AuthType = std::string;
namespace auth_types {
inline constexpr std::string_view kBearer = "bearer";
inline constexpr std::string_view kBasic = "basic";
inline constexpr std::string_view kApiKey = "api_key";
inline constexpr std::string_view kCustom = "custom";
}  // namespace auth_types

// One entry of `credentials`. Parameters are kept as the JSON text they were
// read or built as, and decoded only when used.
struct Credential {
  AuthType Type;
  std::string Parameters;  // raw JSON text; empty when absent
  bool operator==(const Credential&) const = default;
};

// "header", "query" or "cookie"; empty means header.
using ParameterLocation = std::string;

struct BearerParameters {
  std::string Token;
};
struct BasicParameters {
  std::string Username;
  std::string Password;
};
struct ApiKeyParameters {
  std::string Key;
  std::string Value;
  ParameterLocation LocatedIn;
};
struct CustomParameter {
  std::string Key;
  std::string Value;
  ParameterLocation LocatedIn;
  bool operator==(const CustomParameter&) const = default;
};

// What authentication needs of an outgoing HTTP request. The transport's
// request type implements it; SimpleAuthRequest is a plain one.
class AuthRequest {
 public:
  virtual ~AuthRequest() = default;
  virtual std::string Url() const = 0;
  virtual void SetUrl(std::string url) = 0;
  // First value of the header (names compared without case); empty if unset.
  virtual std::string Header(std::string_view name) const = 0;
  // Replaces every value of the header.
  virtual void SetHeader(std::string_view name, std::string value) = 0;
};

struct SimpleAuthRequest final : AuthRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string Url() const override { return url; }
  void SetUrl(std::string u) override { url = std::move(u); }
  std::string Header(std::string_view name) const override;
  void SetHeader(std::string_view name, std::string value) override;
};

// Trimmed and lower-cased; "apikey", "api-key" and "api_key" become "api_key".
AuthType NormalizeAuthType(std::string_view type);
base::Status ParseAuthConfig(const Credential& cred);
base::Status ApplyAuthToRequest(AuthRequest* req, const Credential& cred);
base::Result<std::map<std::string, std::string>> CredentialHeaderMap(const Credential& cred);
std::vector<std::string> CredentialSecretValues(const Credential& cred);
// The token of a valid bearer credential with a non-empty token.
std::pair<std::string, bool> BearerToken(const Credential& cred);
// Registers the secret strings of a credential for output redaction; a
// value too short or too plain to be a secret is logged (by parameter name)
// and left out, so ordinary text is never redacted.
// `what` names the credential in that log line ("credential \"work\"").
void RegisterCredentialSecret(std::string_view what, const Credential& cred);
void RegisterCredentialSecrets(const std::map<std::string, Credential>& credentials);
// One line for listings; no secret appears in full.
std::string RedactedAuthSummary(const Credential& cred);
base::Result<std::vector<CustomParameter>> ParseCustomParameters(std::string_view raw);
std::pair<ParameterLocation, std::string> SplitLocatedKey(std::string_view member);
std::string ParameterValueText(const base::Json& value);
std::string EncodeCustomParameters(const std::vector<CustomParameter>& items);
void MergeCookie(AuthRequest* req, std::string_view name, std::string_view value);
// Compact JSON text of a value built by the program (cannot fail for them).
std::string MustMarshalJSON(const base::Json& value);

// Display form of a secret: "" stays "", up to 4 bytes "***", else the
// first two bytes and "***".
std::string MaskSecret(std::string_view value);
// Header name in canonical form ("x-api-key" -> "X-Api-Key"); a name with
// characters outside the token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace pelkaris::config
