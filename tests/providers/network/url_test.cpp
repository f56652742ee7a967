#include "providers/network/url.h"

#include <gtest/gtest.h>

namespace pelkaris::providers::network {
namespace {

TEST(RedactURL, MasksOnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:secret@proxy.local:3128", "http://user:xxxxx@proxy.local:3128"},
      {"http://user:secret@proxy.local:3128/path?q=1", "http://user:xxxxx@proxy.local:3128/path?q=1"},
      {"http://user:@proxy.local", "http://user:xxxxx@proxy.local"},
      {"http://user@proxy.local:3128", "http://user@proxy.local:3128"},
      {"http://proxy.local:3128", "http://proxy.local:3128"},
      {"proxy.local:3128", "proxy.local:3128"},  // no user information: unchanged
      // Values that do not parse still lose their password.
      {"user:secret@proxy.local:3128", "user:xxxxx@proxy.local:3128"},
      {"http://user:secret@proxy.local:port", "http://user:xxxxx@proxy.local:port"},
      {"http://user:se@cret@[::1", "http://user:xxxxx@[::1"},
      {"", ""},
      {"http://u:p%40ss@[::1]:8080", "http://u:xxxxx@[::1]:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(MaskUserInfo, PasswordsInsideMessages) {
  EXPECT_EQ(MaskUserInfo("Unsupported proxy syntax in 'http://bob:hunter2@proxy:99999': bad port"),
            "Unsupported proxy syntax in 'http://bob:xxxxx@proxy:99999': bad port");
  EXPECT_EQ(MaskUserInfo("proxy bob:hunter2@proxy.local refused"), "proxy bob:xxxxx@proxy.local refused");
  EXPECT_EQ(MaskUserInfo("connect to 10.0.0.1:8080 failed"), "connect to 10.0.0.1:8080 failed");
}

TEST(JoinURLPath, PathBeforeQueryAndFragment) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"https://h/v1", "/chat", "https://h/v1/chat"},
      {"https://h/v1/", "/chat", "https://h/v1/chat"},
      {"https://h/v1?api-version=2024", "/chat", "https://h/v1/chat?api-version=2024"},
      {"https://h/v1/?a=1#f", "/chat", "https://h/v1/chat?a=1#f"},
      {"https://h?a=1", "/chat", "https://h/chat?a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURLPath(c.base, c.path), c.want) << c.base;
}

TEST(DisplayURL, DropsUserinfoQueryAndFragment) {
  EXPECT_EQ(DisplayURL("https://u:p@api.example.com:8443/v1/x?api_key=sk-123#f"), "https://api.example.com:8443/v1/x");
  EXPECT_EQ(DisplayURL("not a url?key=1"), "not a url");
}

TEST(ParseURL, RejectsWhatIsNotAnAbsoluteURL) {
  for (const char* bad : {"", "example.com", "://x", "http://", "http://host:port", "http://a b/", "ht tp://x"})
    EXPECT_FALSE(ParseURL(bad)) << bad;
  auto u = ParseURL("HTTPS://User:Pw@Example.COM:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->user, "User");
  EXPECT_EQ(u->password.value_or("-"), "Pw");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
}

TEST(ProxyConfig, ChoosesProxyByScheme) {
  ProxyConfig c;
  c.http_proxy = "http://hp:1";
  c.https_proxy = "sp:2";  // no scheme: read as http://
  EXPECT_EQ(*c.ProxyFor("http://api.example.com/x"), "http://hp:1");
  EXPECT_EQ(*c.ProxyFor("https://api.example.com/x"), "http://sp:2");
  c.https_proxy.clear();
  EXPECT_EQ(*c.ProxyFor("https://api.example.com/x"), "");  // no https proxy: direct
}

TEST(ProxyConfig, NoProxyListLoopbackAndLocalhostGoDirect) {
  struct Case {
    std::string no_proxy, url;
    bool direct;
  } cases[] = {
      {"", "https://localhost:8443/", true},
      {"", "https://127.0.0.1/", true},
      {"", "https://127.1.2.3/", true},
      {"", "https://[::1]:9/", true},
      {"", "https://api.example.com/", false},
      {"*", "https://api.example.com/", true},
      {"example.com", "https://api.example.com/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {".example.com", "https://example.com/", false},
      {".example.com", "https://a.example.com/", true},
      {"*.example.com", "https://a.example.com/", true},
      {" other.org , EXAMPLE.com ", "https://api.example.com/", true},
      {"example.com:8443", "https://api.example.com/", false},
      {"example.com:443", "https://api.example.com/", true},
      {"10.0.0.0/8", "https://10.1.2.3/", true},
      {"10.0.0.0/8", "https://11.1.2.3/", false},
      {"192.168.1.5", "https://192.168.1.5:8080/", true},
      {"192.168.1.5:9000", "https://192.168.1.5:8080/", false},
  };
  for (const auto& c : cases) {
    ProxyConfig p;
    p.https_proxy = "http://proxy.local:3128";
    p.no_proxy = c.no_proxy;
    auto got = p.ProxyFor(c.url);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->empty(), c.direct) << "no_proxy=" << c.no_proxy << " url=" << c.url;
  }
}

TEST(ProxyConfig, RefusesPlainHttpThroughProxyUnderCGI) {
  ProxyConfig p;
  p.http_proxy = "http://proxy.local:3128";
  p.https_proxy = "http://proxy.local:3128";
  p.cgi = true;
  auto r = p.ProxyFor("http://api.example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), codes::kProxy);
  EXPECT_EQ(*p.ProxyFor("https://api.example.com/"), "http://proxy.local:3128");
}

}  // namespace
}  // namespace pelkaris::providers::network
