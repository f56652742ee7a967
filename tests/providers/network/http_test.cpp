#include "providers/network/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "providers/network/settings.h"
#include "providers/network/tls.h"
#include "providers/network/url.h"
#include "support/model_server.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tunnel_proxy.h"
#include "support/wire_server.h"

namespace pelkaris::providers::network {
namespace {

using testing::ModelReply;
using testing::ModelServer;
using testing::WireServer;

Transport Direct() { return Transport(std::make_shared<const ProxyConfig>(), nullptr); }

TEST(HttpDo, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  ModelServer server;
  ASSERT_TRUE(server.ok());
  ModelReply reply = ModelReply::HttpError(404, R"({"error":"nope"})", {{"X-Reply", "yes"}});
  server.Push(reply);
  Request req;
  req.method = "POST";
  req.url = server.URL("/v1/thing?x=1");
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer tok");
  req.headers.Add("X-Multi", "a");
  req.body = R"({"hello":"world"})";
  auto r = Do(base::Context(), req, Direct());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);  // an answer, not an error
  EXPECT_EQ(r->body, R"({"error":"nope"})");
  EXPECT_EQ(r->headers.Get("x-reply"), "yes");
  EXPECT_EQ(r->proxy, "");
  auto got = server.Request(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/thing?x=1");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Expect"), "");
  EXPECT_EQ(got.body, R"({"hello":"world"})");
}

TEST(HttpDo, CopiesOfATransportReuseConnections) {
  testing::ModelServerOptions o;
  o.keep_alive_seconds = 30;  // the transports below close their connections before the server stops
  ModelServer server(o);
  for (int i = 0; i < 3; ++i) server.Push(ModelReply::HttpError(200, "ok"));
  Transport t = Direct();
  Transport copy = t;
  Request req;
  req.url = server.URL("/x");
  ASSERT_TRUE(Do(base::Context(), req, t));
  ASSERT_TRUE(Do(base::Context(), req, copy));
  ASSERT_TRUE(Do(base::Context(), req, Direct()));
  EXPECT_EQ(server.Request(0).remote_port, server.Request(1).remote_port);
  EXPECT_NE(server.Request(0).remote_port, server.Request(2).remote_port);
}

TEST(HttpDo, RefusesHeaderInjectionAndOtherSchemes) {
  Request req;
  req.url = "http://127.0.0.1:9/";
  req.headers.Set("X-Evil", "a\r\nHost: other");
  auto r = Do(base::Context(), req, Direct());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), codes::kBadRequest);
  req.headers.clear();
  req.url = "file:///etc/passwd";
  r = Do(base::Context(), req, Direct());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), codes::kBadRequest);
}

TEST(HttpDo, FailureNamesTheEndpointButNotTheQuery) {
  ModelServer server;
  int port = server.port();
  server.Stop();  // nothing listens there now
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models?api_key=sk-secret-123";
  auto r = Do(base::Context(), req, Direct());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), codes::kRefused);
  EXPECT_NE(r.error().message().find("http://127.0.0.1:" + std::to_string(port) + "/v1/models"), std::string::npos);
  EXPECT_EQ(r.error().message().find("sk-secret"), std::string::npos) << r.error().message();
}

TEST(HttpDo, BodyOverTheLimitFails) {
  ModelServer server;
  server.Push(ModelReply::HttpError(200, std::string(5000, 'x')));
  Request req;
  req.url = server.URL("/big");
  req.max_body = 1000;
  auto r = Do(base::Context(), req, Direct());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), codes::kTooLarge);
}

TEST(HttpStream, DeliversPiecesAsTheyArrive) {
  ModelServer server;
  ModelReply reply = ModelReply::Raw({"data: one\n\n", "data: two\n\n", "data: three\n\n"});
  reply.delay = std::chrono::milliseconds(20);
  server.Push(reply);
  Request req;
  req.url = server.URL("/stream");
  int heads = 0;
  std::vector<std::string> pieces;
  auto r = Stream(
      base::Context(), req,
      [&](const Response& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
        return true;
      },
      [&](std::string_view d) {
        EXPECT_EQ(heads, 1);  // the head comes first
        pieces.emplace_back(d);
        return true;
      },
      Direct());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(heads, 1);
  std::string all;
  for (auto& p : pieces) all += p;
  EXPECT_EQ(all, "data: one\n\ndata: two\n\ndata: three\n\n");
}

TEST(HttpStream, HandlerCanStopEarlyWithoutAnError) {
  ModelServer server;
  ModelReply reply = ModelReply::Raw({"data: one\n\n", "data: two\n\n"});
  reply.stall = true;  // would never end by itself
  server.Push(reply);
  Request req;
  req.url = server.URL("/stream");
  auto r = Stream(
      base::Context(), req, [](const Response&) { return true; }, [](std::string_view) { return false; }, Direct());
  EXPECT_TRUE(r) << r.error().message();
}

// How a stream that has started can end: each case is a different fault.
TEST(HttpStream, EndingsAfterTheHead) {
  struct Case {
    const char* name;
    bool stall, drop, cancel;
    std::chrono::milliseconds idle;
    std::string_view code;
  } cases[] = {
      {"dropped connection", false, true, false, std::chrono::milliseconds(0), codes::kEof},
      {"silent server", true, false, false, std::chrono::milliseconds(200), codes::kIdle},
      {"cancelled by the caller", true, false, true, std::chrono::milliseconds(0), base::codes::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    ModelReply reply = ModelReply::Raw({"data: first\n\n"});
    reply.stall = c.stall;
    reply.drop = c.drop;
    server.Push(reply);
    Request req;
    req.url = server.URL("/stream");
    req.idle_timeout = c.idle;
    base::Context ctx = base::Context().WithCancel();
    bool got_head = false, got_data = false;
    std::thread canceller;
    auto r = Stream(
        ctx, req,
        [&](const Response&) {
          got_head = true;
          return true;
        },
        [&](std::string_view) {
          got_data = true;
          if (c.cancel && !canceller.joinable()) canceller = std::thread([ctx] { ctx.Cancel(); });
          return true;
        },
        Direct());
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(got_head);
    EXPECT_TRUE(got_data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().message();
  }
}

TEST(HttpStream, IdleLimitRunsBeforeTheHeadersToo) {
  testing::ModelServerOptions o;
  o.max_stall = std::chrono::milliseconds(5000);
  ModelServer server(o);
  ModelReply reply = ModelReply::HttpError(200, "late");
  reply.stall = true;  // the head waits as well
  server.Push(reply);
  Request req;
  req.url = server.URL("/stream");
  req.idle_timeout = std::chrono::milliseconds(200);
  bool got_head = false;
  auto r = Stream(
      base::Context(), req,
      [&](const Response&) {
        got_head = true;
        return true;
      },
      [](std::string_view) { return true; }, Direct());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), codes::kIdle) << r.error().message();
  EXPECT_FALSE(got_head);
}

TEST(HttpStream, TheRestOfAStoppedBodyIsReadSoTheConnectionIsKept) {
  testing::ModelServerOptions o;
  o.keep_alive_seconds = 30;  // the transport below closes its connections before the server stops
  o.max_stall = std::chrono::milliseconds(5000);
  ModelServer server(o);
  ModelReply done = ModelReply::Raw({"data: final\n\n", "data: after the end\n\n"});
  server.Push(done);
  server.Push(done);
  ModelReply stalled = ModelReply::Raw({"data: final\n\n"});
  stalled.stall = true;  // never ends: given up after the drain time
  server.Push(stalled);
  server.Push(done);
  std::optional<Transport> t;
  t.emplace(Direct());
  Request req;
  req.url = server.URL("/stream");
  req.drain_bytes = 1024;
  req.drain_time = std::chrono::milliseconds(200);
  for (int i = 0; i < 4; ++i) {
    std::string seen;
    auto r = Stream(
        base::Context(), req, [](const Response&) { return true; },
        [&](std::string_view d) {
          seen.append(d);
          return false;  // the first piece is all the caller wants
        },
        *t);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(seen.rfind("data: final", 0), 0u) << seen;
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
  EXPECT_NE(reqs[2].remote_port, reqs[3].remote_port);  // the unfinished body cost its connection
  t.reset();
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(HttpProxy, AProxyThatCannotBeReachedSaysSoWithoutItsPassword) {
  auto pc = std::make_shared<ProxyConfig>();
  pc->http_proxy = "http://bob:hunter2pw@127.0.0.1:" + std::to_string(ClosedPort());
  Request req;
  req.url = "http://api.example.test/v1";
  auto r = Do(base::Context(), req, Transport(pc, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), codes::kProxy) << r.error().message();
  EXPECT_EQ(r.error().message().find("hunter2pw"), std::string::npos) << r.error().message();
}

TEST(HttpProxy, MalformedProxyValuesNeverShowTheirPassword) {
  for (std::string value : {"http://bob:hunter2pw@[::1", "http://bob:hunter2pw@127.0.0.1:99999",
                            "bob:hunter2pw@exa mple:1", "ftp://bob:hunter2pw@127.0.0.1:1"}) {
    auto pc = std::make_shared<ProxyConfig>();
    pc->http_proxy = value;
    Request req;
    req.url = "http://api.example.test/v1";
    req.connect_timeout = std::chrono::milliseconds(2000);
    auto r = Do(base::Context(), req, Transport(pc, nullptr));
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().message().find("hunter2pw"), std::string::npos) << r.error().message();
  }
}

TEST(HttpDo, ExpiredContextGivesTheContextsError) {
  ModelServer server;
  ModelReply reply = ModelReply::Raw({"x"});
  reply.stall = true;
  server.Push(reply);
  Request req;
  req.url = server.URL("/slow");
  auto ctx = base::Context().WithTimeout(std::chrono::milliseconds(150));
  auto r = Do(ctx, req, Direct());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), base::codes::kTimeout);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST(HttpProxy, RequestsGoThroughTheProxyButLoopbackGoesDirect) {
  ModelServer proxy;  // answers absolute-URI requests like a forwarding proxy
  proxy.Push(ModelReply::HttpError(200, "via proxy"));
  auto pc = std::make_shared<ProxyConfig>();
  pc->http_proxy = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
  Transport t(pc, nullptr);

  Request req;
  req.url = "http://model.test/v1/models";
  auto r = Do(base::Context(), req, t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(r->proxy, "http://user:xxxxx@127.0.0.1:" + std::to_string(proxy.port()));
  auto seen = proxy.Request(0);
  EXPECT_EQ(seen.target, "http://model.test/v1/models");
  EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic dXNlcjpwdw==");  // user:pw

  // Loopback: direct even though a proxy is set.
  ModelServer direct;
  direct.Push(ModelReply::HttpError(200, "direct"));
  req.url = direct.URL("/x");
  r = Do(base::Context(), req, t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(r->proxy, "");
  EXPECT_EQ(proxy.RequestCount(), 1u);
}

class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::MakeTestCertificates(dir_.path().string());
    ASSERT_TRUE(c) << c.error().message();
    certs_ = *c;
    saved_ = DefaultTransport();
  }
  void TearDown() override { SetDefaultTransport(saved_); }

  // A transport trusting the test CA, through the start-up step.
  Transport Configured(bool with_client_cert) {
    config::NetworkSettings s;
    s.CACerts = {certs_.ca_cert};
    if (with_client_cert) {
      s.ClientCert = certs_.client_cert;
      s.ClientKey = certs_.client_key;
    }
    testing::ScopedEnv bundle(env::kExtraCABundle, "already-set");
    auto st = ConfigureHTTPTransport("", s);
    EXPECT_TRUE(st) << st.error().message();
    return DefaultTransport();
  }

  testing::TempDir dir_;
  testing::TestCertificates certs_;
  Transport saved_;
};

TEST_F(HttpTls, TrustsTheConfiguredCAAndOnlyThen) {
  testing::ModelServerOptions o;
  o.cert_file = certs_.server_cert;
  o.key_file = certs_.server_key;
  ModelServer server(o);
  ASSERT_TRUE(server.ok());
  server.Push(ModelReply::HttpError(200, "secure", {}));
  server.Push(ModelReply::HttpError(200, "secure", {}));
  Request req;
  req.url = server.URL("/v1/models");

  auto plain = Do(base::Context(), req, Direct());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code(), codes::kTls) << plain.error().message();

  auto r = Do(base::Context(), req, Configured(false));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "secure");
  EXPECT_TRUE(server.Request(0).tls);
}

TEST_F(HttpTls, OffersTheClientCertificateWhenTheServerAsks) {
  testing::ModelServerOptions o;
  o.cert_file = certs_.server_cert;
  o.key_file = certs_.server_key;
  o.client_ca_file = certs_.ca_cert;
  ModelServer server(o);
  ASSERT_TRUE(server.ok());
  server.Push(ModelReply::HttpError(200, "mutual"));
  Request req;
  req.url = server.URL("/v1/models");

  auto without = Do(base::Context(), req, Configured(false));
  EXPECT_FALSE(without);
  auto with = Do(base::Context(), req, Configured(true));
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->body, "mutual");
}

// A server that answers with exactly the bytes it is given: one script per
// connection, one answer per request read on it. An answer with no bytes
// closes the connection once its request arrived; when a script runs out
// the connection closes.
std::string Compressed(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Answer(std::string head_lines, std::string_view body) {
  return "HTTP/1.1 200 OK\r\n" + head_lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(HttpWire, FramingsCodingsAndTheirFaults) {
  const std::string text = "the model's answer, long enough to compress: " + std::string(200, 'z');
  struct Case {
    std::string name;
    std::string bytes;  // the whole answer; the connection closes after it
    std::string body;   // expected, when code is empty
    std::string_view code;
  } cases[] = {
      {"length", Answer("", "hello"), "hello", {}},
      {"chunks with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
       "hello world", {}},
      {"until the connection closes", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it", {}},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + Answer("", "after"), "after", {}},
      {"gzip", Answer("Content-Encoding: gzip\r\n", Compressed(text, 16 + MAX_WBITS)), text, {}},
      {"deflate", Answer("Content-Encoding: deflate\r\n", Compressed(text, MAX_WBITS)), text, {}},
      {"raw deflate", Answer("Content-Encoding: deflate\r\n", Compressed(text, -MAX_WBITS)), text, {}},
      {"an unknown coding", Answer("Content-Encoding: br\r\n", "xx"), "", codes::kOther},
      {"gzip cut short",
       Answer("Content-Encoding: gzip\r\n", Compressed(text, 16 + MAX_WBITS).substr(0, 20)), "", codes::kEof},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", "", codes::kEof},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "", codes::kEof},
      {"a malformed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", codes::kOther},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "", codes::kOther},
      {"no answer at all", "", "", codes::kEof},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "", codes::kOther},
      {"a head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'a') + "\r\n\r\n", "",
       codes::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server({{c.bytes}});
    Request req;
    req.url = server.URL("/x");
    auto r = Do(base::Context(), req, Direct());
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, c.body);
    } else {
      ASSERT_FALSE(r) << r->body;
      EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    }
  }
}

TEST(HttpWire, AKeptConnectionTheServerDroppedIsReplacedOnce) {
  // The first connection serves one request, then closes on the second
  // without a word: that request goes again, body and all, on a new one.
  WireServer server({{Answer("", "one"), ""}, {Answer("", "two")}});
  Transport t = Direct();
  Request req;
  req.method = "POST";
  req.url = server.URL("/v1");
  req.body = "payload";
  auto first = Do(base::Context(), req, t);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Do(base::Context(), req, t);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "two");
  EXPECT_EQ(server.Connections(), 2);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[2].ends_with("\r\n\r\npayload")) << seen[2];
}

TEST(HttpWire, TheRequestLineCarriesNoRawSpaceOrControl) {
  WireServer server({{Answer("", "ok")}});
  Request req;
  req.url = server.URL("/a path/\x01x?q=a b");
  ASSERT_TRUE(Do(base::Context(), req, Direct()));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, seen[0].find("\r\n")), "GET /a%20path/%01x?q=a%20b HTTP/1.1");
}

TEST(HttpRedirect, FollowedWithinTheLimitAndNoCredentialsForAnotherServer) {
  ModelServer other;
  other.Push(ModelReply::HttpError(200, "arrived"));
  ModelServer first;
  first.Push(ModelReply::HttpError(307, "", {{"Location", "/moved"}}));
  first.Push(ModelReply::HttpError(302, "", {{"Location", other.URL("/final")}}));
  Request req;
  req.method = "POST";
  req.url = first.URL("/start");
  req.body = "data";
  req.headers.Set("Authorization", "Bearer secret");
  req.headers.Set("Content-Type", "text/plain");
  req.follow_redirects = true;
  auto r = Do(base::Context(), req, Direct());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->final_url, other.URL("/final"));
  auto kept = first.Request(1);  // 307: the same method and body, the same server
  EXPECT_EQ(kept.method, "POST");
  EXPECT_EQ(kept.path, "/moved");
  EXPECT_EQ(kept.body, "data");
  EXPECT_EQ(kept.Header("Authorization"), "Bearer secret");
  auto moved = other.Request(0);  // 302 after a POST: a GET, without the body or the credentials
  EXPECT_EQ(moved.method, "GET");
  EXPECT_EQ(moved.body, "");
  EXPECT_EQ(moved.Header("Authorization"), "");
  EXPECT_EQ(moved.Header("Content-Type"), "");

  ModelServer loop;
  for (int i = 0; i < 3; ++i) loop.Push(ModelReply::HttpError(302, "", {{"Location", "/again"}}));
  req.url = loop.URL("/again");
  req.max_redirects = 2;
  auto endless = Do(base::Context(), req, Direct());
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().message().find("more than 2 redirects"), std::string::npos) << endless.error().message();

  req.follow_redirects = false;  // the answer itself, for callers that check each hop
  ModelServer once;
  once.Push(ModelReply::HttpError(302, "", {{"Location", "/elsewhere"}}));
  req.url = once.URL("/x");
  auto raw = Do(base::Context(), req, Direct());
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->status, 302);
}

// A server that only the proxies can reach by name, through a tunnel.
class HttpTunnel : public HttpTls {
 protected:
  Transport Through(const std::string& proxy) {
    Transport trusted = Configured(false);
    auto pc = std::make_shared<ProxyConfig>();
    pc->https_proxy = proxy;
    pc->http_proxy = proxy;
    return Transport(pc, trusted.tls_config());
  }
  std::unique_ptr<ModelServer> SecureServer() {
    testing::ModelServerOptions o;
    o.cert_file = certs_.server_cert;
    o.key_file = certs_.server_key;
    return std::make_unique<ModelServer>(o);
  }
};

TEST_F(HttpTunnel, HttpsGoesThroughAConnectProxyWithItsLogin) {
  auto server = SecureServer();
  server->Push(ModelReply::HttpError(200, "tunnelled"));
  testing::TunnelProxyOptions po;
  po.upstream_port = server->port();
  po.user = "bob";
  po.password = "s3cret";
  testing::TunnelProxy proxy(po);
  std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  Request req;
  req.url = "https://model.test:" + std::to_string(server->port()) + "/v1/models";
  auto r = Do(base::Context(), req, Through("http://bob:s3cret@" + at));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "tunnelled");
  EXPECT_EQ(r->proxy, "http://bob:xxxxx@" + at);
  EXPECT_TRUE(server->Request(0).tls);
  ASSERT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(proxy.Targets()[0], "model.test:" + std::to_string(server->port()));
  EXPECT_EQ(proxy.Logins()[0], "Basic Ym9iOnMzY3JldA==");  // bob:s3cret

  auto refused = Do(base::Context(), req, Through("http://bob:wrong@" + at));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), codes::kProxy) << refused.error().message();
  EXPECT_NE(refused.error().message().find("407"), std::string::npos) << refused.error().message();
  EXPECT_EQ(refused.error().message().find("wrong"), std::string::npos) << refused.error().message();
}

TEST_F(HttpTunnel, Socks5hCarriesTheNameAndTheLogin) {
  auto server = SecureServer();
  server->Push(ModelReply::HttpError(200, "by socks"));
  testing::TunnelProxyOptions po;
  po.kind = testing::TunnelProxyOptions::Kind::kSocks5;
  po.upstream_port = server->port();
  po.user = "amy";
  po.password = "p@ss:w";  // escaped in the URL, as for an HTTP proxy's login
  testing::TunnelProxy proxy(po);
  Request req;
  req.url = "https://model.test:" + std::to_string(server->port()) + "/v1/models";
  auto r = Do(base::Context(), req, Through("socks5h://amy:p%40ss%3Aw@127.0.0.1:" + std::to_string(proxy.port())));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "by socks");
  ASSERT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(proxy.Targets()[0], "model.test:" + std::to_string(server->port()));
  EXPECT_EQ(proxy.Logins()[0], "amy:p@ss:w");
}

}  // namespace
}  // namespace pelkaris::providers::network
