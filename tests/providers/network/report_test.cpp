#include "providers/network/report.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "providers/network/http.h"
#include "providers/network/url.h"
#include "support/model_server.h"

namespace pelkaris::providers::network {
namespace {

using testing::ModelReply;
using testing::ModelServer;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = DefaultTransport(); }
  void TearDown() override { SetDefaultTransport(saved_); }
  Transport saved_;
};

TEST_F(ProbeTest, EveryAnswerCountsAndFailuresAreRecorded) {
  SetDefaultTransport(Transport(std::make_shared<const ProxyConfig>(), nullptr));
  ModelServer server;
  server.Push(ModelReply::HttpError(401, "no key"));
  server.Push(ModelReply::HttpError(404, std::string(1 << 20, 'x')));  // a body never read
  server.Push(ModelReply::HttpError(404, "again"));
  ModelServer gone;
  int dead_port = gone.port();
  gone.Stop();
  std::string dead = "http://127.0.0.1:" + std::to_string(dead_port) + "/v1";
  auto results = ProbeEndpoints(base::Context(), {{"b-second", server.URL("/v1")},
                                                  {"a-first", server.URL("/v1")},
                                                  {"c-same", server.URL("/v1")},
                                                  {"d-dead", dead},
                                                  {"e-bad", "not a url"}});
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].Name, "a-first");
  EXPECT_EQ(results[0].StatusCode, 401);
  EXPECT_FALSE(results[0].Err);
  EXPECT_EQ(results[1].StatusCode, 404);
  EXPECT_EQ(results[2].StatusCode, 404);
  EXPECT_EQ(results[3].StatusCode, 0);
  ASSERT_TRUE(results[3].Err);
  EXPECT_TRUE(results[4].Err);
  EXPECT_EQ(server.Request(0).method, "GET");
  EXPECT_EQ(server.Request(0).Header("Authorization"), "");
  for (const auto& r : results) EXPECT_EQ(r.Proxy, "");
}

TEST_F(ProbeTest, ProxiedProbesShowTheMaskedProxy) {
  ModelServer proxy;
  proxy.Push(ModelReply::HttpError(200, "ok"));
  auto pc = std::make_shared<ProxyConfig>();
  pc->http_proxy = "http://bob:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  SetDefaultTransport(Transport(pc, nullptr));
  ModelServer local;
  local.Push(ModelReply::HttpError(204, ""));
  auto results = ProbeEndpoints(base::Context(), {{"remote", "http://model.test/v1"}, {"local", local.URL("/v1")}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Name, "local");
  EXPECT_EQ(results[0].Proxy, "");
  EXPECT_EQ(results[0].StatusCode, 204);
  EXPECT_EQ(results[1].Proxy, "http://bob:xxxxx@127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(results[1].StatusCode, 200);
  EXPECT_EQ(proxy.Request(0).target, "http://model.test/v1");
}

// A proxy that demands a login from everyone, CONNECT included.
class AuthProxy {
 public:
  AuthProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[1024];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      request_ = got;
      std::string reply =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~AuthProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string request_;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ProbeTest, ProxyLoginRefusalGetsTheHint) {
  AuthProxy proxy;
  auto pc = std::make_shared<ProxyConfig>();
  pc->https_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  SetDefaultTransport(Transport(pc, nullptr));
  auto results = ProbeEndpoints(base::Context(), {{"gpt", "https://api.example.test/v1"}});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].Err);
  EXPECT_EQ(results[0].Proxy, pc->https_proxy);
  std::string report = PrintNetworkReport(NetworkInfo{}, results);
  EXPECT_NE(report.find("[via proxy]  error: "), std::string::npos) << report;
  EXPECT_NE(report.find("\n    The proxy asks for a login"), std::string::npos) << report;
}

TEST(PrintNetworkReport, SettingsThenEndpoints) {
  NetworkInfo info;
  EXPECT_EQ(PrintNetworkReport(info, {}),
            "Network settings\n"
            "  proxy:       none (direct connections)\n"
            "  CA files:    system roots only");

  info.Proxy = "http://u:xxxxx@proxy:3128";
  info.ProxySource = "config";
  info.NoProxy = "localhost,.corp";
  info.CAFiles = {"~/ca1.pem", "/etc/ca2.pem"};
  info.ClientCert = "~/me.pem";
  info.CABundlePath = "/never/shown.pem";
  ProbeResult ok{"gpt", "https://api.openai.com/v1?key=secret", 404, std::nullopt, "http://u:xxxxx@proxy:3128"};
  ProbeResult bad{"local", "http://localhost:11434/v1", 0,
                  base::Error("GET http://localhost:11434/v1: CONNECT tunnel failed, response 407"), ""};
  std::string report = PrintNetworkReport(info, {ok, bad});
  EXPECT_EQ(report,
            "Network settings\n"
            "  proxy:       http://u:xxxxx@proxy:3128 (from config)\n"
            "  no proxy:    localhost,.corp\n"
            "  CA files:    ~/ca1.pem, /etc/ca2.pem (and the system roots)\n"
            "  client cert: ~/me.pem\n"
            "\n"
            "Model endpoints\n"
            "  gpt  https://api.openai.com/v1  [via proxy]  reachable (HTTP 404 to GET; the API answers on its own paths)\n"
            "  local  http://localhost:11434/v1  [direct]  error: GET http://localhost:11434/v1: CONNECT tunnel "
            "failed, response 407\n"
            "    " + MatchProxyError(&*bad.Err));
  EXPECT_NE(report.find("proxy asks for a login"), std::string::npos);
}

TEST(MatchProxyError, ClassesInOrder) {
  auto hint = [](std::string text) {
    base::Error e(std::move(text));
    return MatchProxyError(&e);
  };
  EXPECT_EQ(MatchProxyError(nullptr), "");
  EXPECT_NE(hint("Failed to connect to proxy.local port 3128").find("proxy cannot be reached"), std::string::npos);
  EXPECT_NE(hint("SSL certificate problem: unable to get local issuer").find("not trusted"), std::string::npos);
  EXPECT_NE(hint("Received HTTP code 407 from proxy").find("asks for a login"), std::string::npos);
  EXPECT_NE(hint("Could not resolve host: api.example.com").find("cannot be reached from here"), std::string::npos);
  // The first class wins over a later one.
  EXPECT_NE(hint("Could not resolve proxy: p; 407").find("proxy cannot be reached"), std::string::npos);
  EXPECT_EQ(hint("status 500: internal error"), "");

  // The transport's codes decide, whatever its words.
  auto coded = [](std::string text, std::string_view code) {
    base::Error e(std::move(text), std::string(code));
    return MatchProxyError(&e);
  };
  EXPECT_NE(coded("Failed to connect to 10.0.0.1 port 3128 after 0 ms: Couldn't connect to server", codes::kProxy)
                .find("proxy cannot be reached"),
            std::string::npos);
  EXPECT_NE(coded("CONNECT tunnel failed, response 407", codes::kProxy).find("asks for a login"), std::string::npos);
  EXPECT_NE(coded("Resolving timed out after 5000 milliseconds", codes::kDns).find("cannot be reached from here"),
            std::string::npos);
}

}  // namespace
}  // namespace pelkaris::providers::network
