#include "providers/network/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/secrets.h"
#include "providers/network/http.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelkaris::providers::network {
namespace {

using testing::ScopedEnv;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

class NetworkSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto c = testing::MakeTestCertificates(dir_->path().string());
    ASSERT_TRUE(c) << c.error().message();
    certs_ = new testing::TestCertificates(*c);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  void SetUp() override {
    for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                          "REQUEST_METHOD", env::kCACerts, env::kCACert, env::kClientCert, env::kClientKey,
                          env::kExtraCABundle})
      envs_.push_back(std::make_unique<ScopedEnv>(n, nullptr));
    envs_.push_back(std::make_unique<ScopedEnv>("HOME", dir_->path().c_str()));
    saved_ = DefaultTransport();
  }
  void TearDown() override { SetDefaultTransport(saved_); }

  static testing::TempDir* dir_;
  static testing::TestCertificates* certs_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
  Transport saved_;
  testing::TempDir out_;
};
testing::TempDir* NetworkSettingsTest::dir_ = nullptr;
testing::TestCertificates* NetworkSettingsTest::certs_ = nullptr;

TEST_F(NetworkSettingsTest, ProxySettingMustBeAURLUnlessTheEnvironmentHasOne) {
  config::NetworkSettings s;
  s.Proxy = "user:hunter2@proxy.local:3128";
  auto st = ConfigureHTTPTransport(out_.path(), s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("proxy"), std::string::npos);
  // Neither this value nor one that is almost a URL shows its password.
  EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos) << st.error().message();
  config::NetworkSettings bad_port;
  bad_port.Proxy = "http://user:hunter2@proxy.local:port";
  st = ConfigureHTTPTransport(out_.path(), bad_port);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos) << st.error().message();

  ScopedEnv env("HTTPS_PROXY", "http://envproxy:8080");
  ASSERT_TRUE(ConfigureHTTPTransport(out_.path(), s));
  auto info = CurrentNetworkInfo();
  EXPECT_EQ(info.Proxy, "http://envproxy:8080");
  EXPECT_EQ(info.ProxySource, "HTTPS_PROXY");
  EXPECT_EQ(Env("HTTP_PROXY"), "<unset>");  // the setting was not exported
}

TEST_F(NetworkSettingsTest, OnlyHttpProxyInTheEnvironmentLeavesHttpsDirect) {
  ScopedEnv env("http_proxy", "http://plain:3128");
  config::NetworkSettings s;
  s.Proxy = "http://ignored:1";
  ASSERT_TRUE(ConfigureHTTPTransport(out_.path(), s));
  EXPECT_EQ(CurrentNetworkInfo().ProxySource, "http_proxy");
  EXPECT_EQ(Env("HTTPS_PROXY"), "<unset>");
  EXPECT_EQ(Env("https_proxy"), "<unset>");
  auto t = DefaultTransport();
  EXPECT_EQ(*t.ProxyFor("https://api.example.com/"), "");
  EXPECT_EQ(*t.ProxyFor("http://api.example.com/"), "http://plain:3128");
}

TEST_F(NetworkSettingsTest, ProxySettingIsExportedMaskedAndItsPasswordRedacted) {
  config::NetworkSettings s;
  s.Proxy = "http://alice:pr0xy-Pa55@proxy.local:3128";
  s.NoProxy = "internal.example,10.0.0.0/8";
  ASSERT_TRUE(ConfigureHTTPTransport(out_.path(), s));
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) EXPECT_EQ(Env(n), s.Proxy) << n;
  EXPECT_EQ(Env("NO_PROXY"), s.NoProxy);
  EXPECT_EQ(Env("no_proxy"), s.NoProxy);
  auto info = CurrentNetworkInfo();
  EXPECT_EQ(info.Proxy, "http://alice:xxxxx@proxy.local:3128");
  EXPECT_EQ(info.ProxySource, "config");
  EXPECT_EQ(info.NoProxy, s.NoProxy);
  // A child printing its environment must not show the password.
  EXPECT_EQ(base::RedactSecrets("HTTPS_PROXY=" + s.Proxy).find("pr0xy-Pa55"), std::string::npos);
  auto t = DefaultTransport();
  EXPECT_EQ(*t.ProxyFor("https://api.example.com/"), s.Proxy);
  EXPECT_EQ(*t.ProxyFor("https://internal.example/"), "");
}

TEST_F(NetworkSettingsTest, ExistingNoProxyWins) {
  ScopedEnv env("no_proxy", "keep.example");
  config::NetworkSettings s;
  s.NoProxy = "other.example";
  ASSERT_TRUE(ConfigureHTTPTransport(out_.path(), s));
  EXPECT_EQ(CurrentNetworkInfo().NoProxy, "keep.example");
  EXPECT_EQ(Env("NO_PROXY"), "<unset>");
}

TEST_F(NetworkSettingsTest, CAFileWithAKeyBlockLoadsAndIsBundledForChildren) {
  std::string ca = dir_->Read("ca.pem");
  std::string key_block = dir_->Read("ca.key");
  dir_->Write("mixed/ca-and-key.pem", key_block + ca);
  config::NetworkSettings s;
  s.CACerts = {"~/mixed/ca-and-key.pem"};
  ASSERT_TRUE(ConfigureHTTPTransport(out_.path(), s));
  auto info = CurrentNetworkInfo();
  EXPECT_EQ(info.CAFiles, std::vector<std::string>{"~/mixed/ca-and-key.pem"});
  std::string bundle = (out_.path() / std::string(kCABundleFileName)).string();
  EXPECT_EQ(info.CABundlePath, bundle);
  EXPECT_EQ(Env(env::kExtraCABundle), bundle);
  EXPECT_EQ(out_.Read(std::string(kCABundleFileName)), key_block + ca + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(NetworkSettingsTest, BundleIsNotWrittenWhenChildrenAlreadyHaveOne) {
  ScopedEnv env(env::kExtraCABundle, "/somewhere/else.pem");
  config::NetworkSettings s;
  s.CACerts = {certs_->ca_cert};
  ASSERT_TRUE(ConfigureHTTPTransport(out_.path(), s));
  EXPECT_EQ(CurrentNetworkInfo().CABundlePath, "");
  EXPECT_FALSE(std::filesystem::exists(out_.path() / std::string(kCABundleFileName)));
}

TEST_F(NetworkSettingsTest, BadCertificateFilesFailNamingThePathAndChangeNothing) {
  std::string ca = dir_->Read("ca.pem");
  dir_->Write("bad/key-only.pem", dir_->Read("ca.key"));
  std::string damaged = ca;
  damaged.replace(damaged.find('\n') + 10, 20, "!!!!####!!!!####!!!!");
  dir_->Write("bad/damaged.pem", damaged);
  config::NetworkSettings good;
  good.Proxy = "http://first:1";
  ASSERT_TRUE(ConfigureHTTPTransport(out_.path(), good));
  auto before = CurrentNetworkInfo();

  struct Case {
    std::string path;
  } cases[] = {{"~/bad/key-only.pem"}, {"~/bad/damaged.pem"}, {"~/bad/missing.pem"}};
  for (const auto& c : cases) {
    config::NetworkSettings s;
    s.CACerts = {certs_->ca_cert, c.path};
    auto st = ConfigureHTTPTransport(out_.path(), s);
    ASSERT_FALSE(st) << c.path;
    EXPECT_NE(st.error().message().find(c.path), std::string::npos) << st.error().message();
    EXPECT_EQ(CurrentNetworkInfo(), before);
  }
}

TEST_F(NetworkSettingsTest, ClientCertificateNeedsItsKey) {
  struct Case {
    std::string cert, key;
    bool ok;
  } cases[] = {
      {certs_->client_cert, "", false},
      {"", certs_->client_key, false},
      {certs_->client_cert, certs_->server_key, false},  // not the matching key
      {certs_->client_cert, certs_->client_key, true},
  };
  for (const auto& c : cases) {
    config::NetworkSettings s;
    s.ClientCert = c.cert;
    s.ClientKey = c.key;
    auto st = ConfigureHTTPTransport(out_.path(), s);
    EXPECT_EQ(bool(st), c.ok) << c.cert << " / " << c.key << ": " << (st ? "" : st.error().message());
  }
  EXPECT_EQ(CurrentNetworkInfo().ClientCert, certs_->client_cert);
  EXPECT_TRUE(CurrentNetworkInfo().CAFiles.empty());
}

TEST_F(NetworkSettingsTest, EnvironmentAddsCAFilesAndReplacesTheClientPair) {
  ScopedEnv list(env::kCACerts, " /a.pem :: /b.pem ");
  ScopedEnv one(env::kCACert, " /a.pem ");
  ScopedEnv cert(env::kClientCert, "/env/cert.pem");
  ScopedEnv key(env::kClientKey, "/env/key.pem");
  config::NetworkSettings s;
  s.CACerts = {"/conf.pem"};
  s.ClientCert = "/conf/cert.pem";
  auto got = ApplyNetworkEnv(s);
  EXPECT_EQ(got.CACerts, (std::vector<std::string>{"/conf.pem", "/a.pem", "/b.pem"}));
  EXPECT_EQ(got.ClientCert, "/env/cert.pem");
  EXPECT_EQ(got.ClientKey, "/env/key.pem");
}

TEST(ExpandHomePrefix, OnlyTildeSlash) {
  ScopedEnv home("HOME", "/home/pk");
  EXPECT_EQ(ExpandHomePrefix("~/certs/ca.pem"), "/home/pk/certs/ca.pem");
  EXPECT_EQ(ExpandHomePrefix("~\\certs\\ca.pem"), "~\\certs\\ca.pem");
  EXPECT_EQ(ExpandHomePrefix("~"), "~");
  EXPECT_EQ(ExpandHomePrefix("~other/ca.pem"), "~other/ca.pem");
  EXPECT_EQ(ExpandHomePrefix("/abs/ca.pem"), "/abs/ca.pem");
}

}  // namespace
}  // namespace pelkaris::providers::network
