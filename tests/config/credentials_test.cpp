#include "config/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/secrets.h"

namespace pelkaris::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Credential Cred(std::string type, std::string params) { return Credential{std::move(type), std::move(params)}; }

TEST(NormalizeAuthTypeTest, MapsSpellings) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" API-Key ", "api_key"}, {"apikey", "api_key"}, {"api_key", "api_key"}, {"Bearer", "bearer"},
               {"BASIC ", "basic"},     {"custom", "custom"},   {" Token ", "token"},     {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeAuthType(c.in), c.want) << c.in;
}

TEST(ParseAuthConfigTest, AcceptsValidCredentials) {
  const Credential ok[] = {
      Cred("bearer", R"({"token":" t "})"),
      Cred("Basic", R"({"username":"u","password":""})"),
      Cred("api-key", R"({"key":"k","value":"v","located_in":"QUERY"})"),
      Cred("api_key", R"({"KEY":"k","Value":"v"})"),  // member names match without case
      Cred("custom", R"({"header:X-A":"1"})"),
      Cred("custom", R"([{"key":"a","value":"","located_in":"Cookie"}])"),
  };
  for (const auto& c : ok) EXPECT_TRUE(ParseAuthConfig(c).has_value()) << c.Type << " " << c.Parameters;
}

TEST(ParseAuthConfigTest, RejectsInvalidCredentialsWithReason) {
  struct Case {
    Credential cred;
    const char* want;
  } cases[] = {
      {Cred("token", R"({"token":"x"})"), "\"token\""},
      {Cred("", "{}"), "unsupported credential type"},
      {Cred("bearer", R"({"token":"   "})"), "token"},
      {Cred("bearer", R"({"token":5})"), "\"token\""},
      {Cred("bearer", R"("just text")"), "expected an object"},
      {Cred("basic", R"({"username":" ","password":"p"})"), "username"},
      {Cred("api_key", R"({"key":"k","value":" "})"), "key and a value"},
      {Cred("api_key", R"({"key":"k","value":"v","located_in":" header"})"), "location"},
      {Cred("custom", "[]"), "no parameters"},
      {Cred("custom", "{}"), "no parameters"},
      {Cred("custom", ""), "no \"parameters\""},
      {Cred("custom", "null"), "no \"parameters\""},
      {Cred("bearer", ""), "bearer credential has no \"parameters\""},
      {Cred("custom", R"([{"key":" ","value":"v"}])"), "needs a key"},
      {Cred("custom", R"([{"key":"k","value":"v","located_in":"body"}])"), "location"},
      {Cred("custom", R"({"query: ":"v"})"), ""},  // name falls back to the whole member: valid
  };
  for (const auto& c : cases) {
    auto st = ParseAuthConfig(c.cred);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.has_value()) << c.cred.Parameters;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.cred.Type << " " << c.cred.Parameters;
    EXPECT_THAT(st.error().message(), HasSubstr(c.want)) << c.cred.Parameters;
  }
}

TEST(ParseAuthConfigTest, DecodeErrorsNeverQuoteTheParameters) {
  // A damaged parameters text must not leak its content into the error.
  auto st = ParseAuthConfig(Cred("bearer", R"({"token": sk-very-secret-value})"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("decode credential parameters"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("secret")));
}

struct ApplyCase {
  const char* name;
  Credential cred;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // before
  std::string want_url;
  std::vector<std::pair<std::string, std::string>> want;  // header values after (name, value)
};

TEST(ApplyAuthToRequestTest, PutsCredentialOnRequest) {
  const ApplyCase cases[] = {
      {"bearer keeps surrounding spaces", Cred("bearer", R"({"token":" tok "})"), "https://h/v1", {},
       "https://h/v1", {{"Authorization", "Bearer  tok "}}},
      {"bearer replaces an earlier authorization", Cred("bearer", R"({"token":"t"})"), "https://h",
       {{"authorization", "old"}}, "https://h", {{"Authorization", "Bearer t"}}},
      {"basic", Cred("basic", R"({"username":"user","password":"pass"})"), "https://h", {}, "https://h",
       {{"Authorization", "Basic dXNlcjpwYXNz"}}},
      {"basic with empty password", Cred("basic", R"({"username":"user"})"), "https://h", {}, "https://h",
       {{"Authorization", "Basic dXNlcjo="}}},
      {"api key header in canonical form", Cred("api_key", R"({"key":"x-api-key","value":"v"})"), "https://h", {},
       "https://h", {{"X-Api-Key", "v"}}},
      {"api key query sorts and replaces", Cred("api_key", R"({"key":"key","value":"a b&c","located_in":"QUERY"})"),
       "https://h/p?z=1&b=2&key=old&key=older#frag", {}, "https://h/p?b=2&key=a+b%26c&z=1#frag", {}},
      {"api key query on a bare URL", Cred("api_key", R"({"key":"k","value":"v","located_in":"query"})"),
       "https://h/p", {}, "https://h/p?k=v", {}},
      {"api key cookie joins existing cookie", Cred("api_key", R"({"key":"sid","value":"1","located_in":"cookie"})"),
       "https://h", {{"Cookie", " a=0; "}}, "https://h", {{"Cookie", "a=0; sid=1;"}}},
      {"custom object in member order", Cred("custom", R"({"query:page":2,"header:x-flag":true,"cookie:theme":"dark"})"),
       "https://h/x", {}, "https://h/x?page=2", {{"Cookie", "theme=dark;"}, {"X-Flag", "true"}}},
      {"custom member without colon is a header", Cred("custom", R"({"x-trace":"abc"})"), "https://h", {}, "https://h",
       {{"X-Trace", "abc"}}},
      {"custom cookies accumulate",
       Cred("custom", R"([{"key":"theme","value":"dark","located_in":"cookie"},{"key":"lang","value":"en","located_in":"cookie"}])"),
       "https://h", {}, "https://h", {{"Cookie", "theme=dark; lang=en;"}}},
      {"custom later header wins",
       Cred("custom", R"([{"key":"x-a","value":"1"},{"key":"X-A","value":"2","located_in":"header"}])"), "https://h",
       {}, "https://h", {{"X-A", "2"}}},
  };
  for (const auto& c : cases) {
    SimpleAuthRequest req;
    req.url = c.url;
    req.headers = c.headers;
    auto st = ApplyAuthToRequest(&req, c.cred);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(req.url, c.want_url) << c.name;
    for (const auto& [h, v] : c.want) EXPECT_EQ(req.Header(h), v) << c.name << " header " << h;
  }
}

TEST(ApplyAuthToRequestTest, HeaderNamesOutsideTheTokenSetStayAsWritten) {
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("AUTHORIZATION"), "Authorization");
  EXPECT_EQ(CanonicalHeaderKey("x custom"), "x custom");
  EXPECT_EQ(CanonicalHeaderKey("X-Custom:v"), "X-Custom:v");
}

TEST(ApplyAuthToRequestTest, InvalidCredentialLeavesRequestUntouched) {
  SimpleAuthRequest req;
  req.url = "https://h/p?a=1";
  req.headers = {{"Cookie", "a=1;"}};
  auto st = ApplyAuthToRequest(&req, Cred("api_key", R"({"key":"k","value":"v","located_in":"body"})"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(req.url, "https://h/p?a=1");
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].second, "a=1;");
  EXPECT_FALSE(ApplyAuthToRequest(nullptr, Cred("bearer", R"({"token":"t"})")).has_value());
}

TEST(CredentialHeaderMapTest, BuildsHeaders) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    Credential cred;
    Map want;
  } cases[] = {
      {Cred("bearer", R"({"token":"t"})"), Map{{"Authorization", "Bearer t"}}},
      {Cred("basic", R"({"username":"user","password":"pass"})"), Map{{"Authorization", "Basic dXNlcjpwYXNz"}}},
      {Cred("api_key", R"({"key":"x-key","value":"v"})"), Map{{"x-key", "v"}}},
      {Cred("api_key", R"({"key":"sid","value":"1","located_in":"cookie"})"), Map{{"Cookie", "sid=1;"}}},
      {Cred("custom", R"({"x-trace":"a","cookie:a":"1","cookie:b":"2"})"),
       Map{{"Cookie", "a=1; b=2;"}, {"x-trace", "a"}}},
  };
  for (const auto& c : cases) {
    auto m = CredentialHeaderMap(c.cred);
    ASSERT_TRUE(m.has_value()) << c.cred.Parameters << ": " << m.error().message();
    EXPECT_EQ(*m, c.want) << c.cred.Parameters;
  }
}

TEST(CredentialHeaderMapTest, QueryLocationsCannotBeHeaders) {
  auto a = CredentialHeaderMap(Cred("api_key", R"({"key":"k","value":"v","located_in":"query"})"));
  ASSERT_FALSE(a.has_value());
  auto c = CredentialHeaderMap(
      Cred("custom", R"([{"key":"h","value":"1"},{"key":"page","value":"2","located_in":"query"}])"));
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message(), HasSubstr("\"page\""));
}

TEST(CustomParametersTest, SplitLocatedKey) {
  struct Case {
    const char* member;
    const char* loc;
    const char* name;
  } cases[] = {
      {"header:X-Api-Key", "header", "X-Api-Key"},
      {" Query: page ", "query", "page"},
      {"query :x", "header", "query :x"},  // the prefix is not trimmed
      {"cookie:sid", "cookie", "sid"},
      {"x-trace", "header", "x-trace"},
      {":odd", "header", ":odd"},
      {"query:", "query", "query:"},
      {"X-Custom:v", "header", "X-Custom:v"},
  };
  for (const auto& c : cases) {
    auto [loc, name] = SplitLocatedKey(c.member);
    EXPECT_EQ(loc, c.loc) << c.member;
    EXPECT_EQ(name, c.name) << c.member;
  }
}

TEST(CustomParametersTest, ParameterValueText) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {{"null", ""},          {R"("dark")", "dark"}, {R"("\"q\"")", "\"q\""}, {"2", "2"},
               {"2.0", "2"},          {"1.5", "1.5"},        {"true", "true"},       {"1e21", "1e+21"},
               {"1e20", "100000000000000000000"},            {"0.0000001", "1e-7"},  {R"(["a",1])", "[\"a\",1]"},
               {R"({"k":"v"})", "{\"k\":\"v\"}"}};
  for (const auto& c : cases) {
    auto j = base::ParseJson(c.json);
    ASSERT_TRUE(j.has_value()) << c.json;
    EXPECT_EQ(ParameterValueText(*j), c.want) << c.json;
  }
}

TEST(CustomParametersTest, EncodeThenParseKeepsItems) {
  std::vector<CustomParameter> items = {{"X-B", "2", ""}, {"page", "1", "QUERY"}, {"X-B", "3", "header"},
                                        {"sid", "<s&>", "cookie"}};
  std::string text = EncodeCustomParameters(items);
  EXPECT_EQ(text, R"({"cookie:sid":"\u003cs\u0026\u003e","header:X-B":"3","query:page":"1"})");
  auto parsed = ParseCustomParameters(text);
  ASSERT_TRUE(parsed.has_value());
  std::vector<CustomParameter> want = {{"sid", "<s&>", "cookie"}, {"X-B", "3", "header"}, {"page", "1", "query"}};
  EXPECT_EQ(*parsed, want);
}

TEST(CredentialSecretsTest, SecretValuesPerType) {
  struct Case {
    Credential cred;
    std::vector<std::string> want;
  } cases[] = {
      {Cred("basic", R"({"username":"user","password":"pass"})"), {"pass", "dXNlcjpwYXNz"}},
      {Cred("basic", R"({"username":"","password":"pass"})"), {"pass"}},
      {Cred("basic", R"({"username":"user"})"), {}},
      {Cred("bearer", R"({"token":"tok"})"), {"tok"}},
      {Cred("api_key", R"({"key":"k","value":"v"})"), {"v"}},
      {Cred("custom", R"({"header:a":"1","query:b":"","cookie:c":"3"})"), {"3", "1"}},
      {Cred("bearer", "not json"), {}},
      {Cred("token", R"({"token":"x"})"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CredentialSecretValues(c.cred), c.want) << c.cred.Parameters;
}

TEST(CredentialSecretsTest, RegisteredValuesAreRedacted) {
  RegisterCredentialSecrets({{"b", Cred("basic", R"({"username":"reg-user","password":"reg-pass-9"})")}});
  std::string out = base::RedactSecrets("Authorization: Basic cmVnLXVzZXI6cmVnLXBhc3MtOQ== pw=reg-pass-9");
  EXPECT_THAT(out, Not(HasSubstr("reg-pass-9")));
  EXPECT_THAT(out, Not(HasSubstr("cmVnLXVzZXI6cmVnLXBhc3MtOQ==")));
}

// A custom credential's values are often flags and versions: only those
// that can be secrets are redacted, and the log names the others.
// A custom credential's plain numbers and booleans stay readable; a short
// token is a secret by nature all the same.
TEST(CredentialSecretsTest, PlainCustomValuesAreNotRedactedButShortTokensAre) {
  std::vector<std::string> logged;
  base::SetLogSink([&](base::LogLevel, std::string_view line) { logged.emplace_back(line); });
  RegisterCredentialSecrets({{"flags", Cred("custom", R"({"header:X-Debug":"true","query:v":"2","header:X-Key":"sk-custom-9876"})")},
                             {"short", Cred("bearer", R"({"token":"abc"})")}});
  base::SetLogSink({});
  const std::string m(base::kRedactionMarker);
  EXPECT_EQ(base::RedactSecrets("it is true: 2+2=4; abc"), "it is true: 2+2=4; " + m);
  EXPECT_EQ(base::RedactSecrets("key sk-custom-9876"), "key " + m);
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{
                        R"(parameter "X-Debug" of credential "flags" is not redacted from output: a boolean)",
                        R"(parameter "v" of credential "flags" is not redacted from output: a plain number)"}));
}

TEST(CredentialSecretsTest, BearerToken) {
  EXPECT_EQ(BearerToken(Cred(" Bearer", R"({"token":"t"})")), std::make_pair(std::string("t"), true));
  EXPECT_FALSE(BearerToken(Cred("bearer", R"({"token":""})")).second);
  EXPECT_FALSE(BearerToken(Cred("basic", R"({"username":"u","password":"t"})")).second);
  EXPECT_FALSE(BearerToken(Cred("bearer", "{")).second);
}

TEST(CredentialSecretsTest, SummariesMaskSecrets) {
  EXPECT_EQ(MaskSecret(""), "");
  EXPECT_EQ(MaskSecret("abcd"), "***");
  EXPECT_EQ(MaskSecret("abcde"), "ab***");

  const Credential creds[] = {
      Cred("basic", R"({"username":"alice","password":"hunter22"})"),
      Cred("bearer", R"({"token":"sk-abcdef123456"})"),
      Cred("api_key", R"({"key":"X-Key","value":"secret-value"})"),
      Cred("custom", R"({"header:X-A":"secret-one","query:k":"secret-two"})"),
  };
  for (const auto& c : creds) {
    std::string s = RedactedAuthSummary(c);
    for (const auto& secret : CredentialSecretValues(c)) EXPECT_THAT(s, Not(HasSubstr(secret))) << s;
  }
  EXPECT_THAT(RedactedAuthSummary(creds[0]), HasSubstr("alice"));
  EXPECT_THAT(RedactedAuthSummary(creds[2]), HasSubstr("X-Key=se*** in header"));
  EXPECT_THAT(RedactedAuthSummary(creds[3]), HasSubstr("custom X-A=se*** (header), k=se*** (query)"));
  EXPECT_THAT(RedactedAuthSummary(Cred("basic", R"({"password":"p"})")), HasSubstr("?"));
  EXPECT_EQ(RedactedAuthSummary(Cred(" Token ", "{}")), "token");
}

}  // namespace
}  // namespace pelkaris::config
