/*
 * Drives the MCP HTTP client, and the manager above it, against an in-process server that records
 * what the client sent and then answers. The fake settles handshakes, notifications and the
 * forgotten session by itself, so a test's callback sees just the remaining requests, which carry
 * an id. Requests are handled on the server's threads while the test thread reads the records, so
 * both go through one mutex and the getters return copies. The last test swaps the fake for a Node
 * server run as a child process.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/free_port.h"
#include "base/env.h"
#include "extensions/mcp/http_client.h"
#include "extensions/mcp/manager.h"
#include "platform/process.h"

namespace pelkaris::extensions::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;

// A streamable-HTTP MCP server on 127.0.0.1 whose replies a test scripts.
class FakeServer {
 public:
  // Returns the body and content type for one JSON-RPC request.
  using Reply = std::function<void(const Json& req, httplib::Response& res)>;
  // Routes are set before the thread starts to serve them. Binding happens here and not in the
  // thread, so port_ and url() are valid once the constructor returns, and a client that connects
  // early waits in the socket's backlog.
  explicit FakeServer(Reply reply) : reply_(std::move(reply)) {
    server_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      // Held until the reply is built, so reply_ runs under mu_: a callback that calls a locking
      // getter of its own server would deadlock. port() takes no lock.
      std::lock_guard lk(mu_);
      // Recorded before an answer is chosen, so refused requests and notifications count too, and
      // index i means the same request in the four lists. A header that was not sent is stored as
      // an empty string.
      session_ids_.push_back(req.get_header_value("Mcp-Session-Id"));
      accepts_.push_back(req.get_header_value("Accept"));
      versions_.push_back(req.get_header_value("MCP-Protocol-Version"));
      auto j = Json::parse(req.body, nullptr, false);
      methods_.push_back(j.value("method", ""));
      // Refuses one request and disarms itself, so a resent one gets through. initialize is
      // exempt, as it opens a session instead of using one. A notification can use up the refusal
      // as well, since the id is checked later.
      if (forget_ && req.get_header_value("Mcp-Session-Id") == "session-42" && j.value("method", "") != "initialize") {
        forget_ = false;
        res.status = 400;
        res.set_content(R"({"error":{"message":"Bad Request: No valid session ID provided"}})", "application/json");
        return;
      }
      // A message without an id is a notification and gets 202 with no body. Past this point the
      // id exists, which Answer relies on.
      if (!j.contains("id")) {
        res.status = 202;
        return;
      }
      if (j["method"] == "initialize") {
        // The first handshake gives session-42 and later ones session-43, so the recorded ids show
        // whether the client started over.
        res.set_header("Mcp-Session-Id", handshakes_++ == 0 ? "session-42" : "session-43");
        res.set_content(Json{{"jsonrpc", "2.0"}, {"id", j["id"]}, {"result", {{"protocolVersion", "x"}}}}.dump(),
                        "application/json");
        return;
      }
      reply_(j, res);
    });
    server_.Delete("/mcp", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      deleted_ = req.get_header_value("Mcp-Session-Id");
    });
    server_.Get("/elsewhere", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      redirected_auth_ = req.get_header_value("Authorization");
      res.set_content("{}", "application/json");
    });
    // One request per connection, so stopping never waits on a kept-alive one.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The thread uses server_ and, through the handlers, the other members, so it must be joined
  // before they are destroyed; stop() is what makes listen_after_bind return.
  ~FakeServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::vector<std::string> session_ids() {
    std::lock_guard lk(mu_);
    return session_ids_;
  }
  std::vector<std::string> versions() {
    std::lock_guard lk(mu_);
    return versions_;
  }
  std::vector<std::string> methods() {
    std::lock_guard lk(mu_);
    return methods_;
  }
  // The next request in session-42 is refused as a restarted server would.
  void ForgetTheSession() {
    std::lock_guard lk(mu_);
    forget_ = true;
  }
  std::string deleted() {
    std::lock_guard lk(mu_);
    return deleted_;
  }
  std::string accept() {
    std::lock_guard lk(mu_);
    return accepts_.empty() ? "" : accepts_.back();
  }
  std::string redirected_auth() {
    std::lock_guard lk(mu_);
    return redirected_auth_;
  }
  int port() const { return port_; }

 private:
  Reply reply_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards the lists, forget_, handshakes_, deleted_ and redirected_auth_. port_ is written before
  // the thread starts and not changed later, so it needs no lock.
  std::mutex mu_;
  std::vector<std::string> session_ids_, accepts_, versions_, methods_;
  bool forget_ = false;
  int handshakes_ = 0;
  std::string deleted_, redirected_auth_;
};

// Echoes the request's id, by which a JSON-RPC reply is matched to its call; req must therefore
// hold one.
Json Answer(const Json& req, Json result) { return Json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}}; }

const Json kTools = Json{{"tools", Json::array({Json{{"name", "add"}, {"description", "Add two numbers"}}})}};
const Json kSum = Json{{"content", Json::array({Json{{"type", "text"}, {"text", "3"}}})}};

config::McpServerConfig Entry(const std::string& url) {
  config::McpServerConfig e;
  e.Type = "http";
  e.URL = url;
  return e;
}

// The session id comes from a header of the handshake reply and the version x from its body. The
// client must repeat both on later POSTs, and the DELETE has to be sent by the time Close returns.
TEST(McpHttpClient, PlainJsonRepliesAndSessionId) {
  FakeServer s([](const Json& req, httplib::Response& res) {
    Json result = req["method"] == "tools/list" ? kTools : kSum;
    res.set_content(Answer(req, result).dump(), "application/json");
  });
  auto c = McpHttpClient::Connect(base::Context(), Entry(s.url()));
  ASSERT_TRUE(c) << c.error().message();
  (*c)->SetServerName("calc");
  auto tools = (*c)->ListTools(base::Context());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].FullName, "mcp__calc__add");
  auto sum = (*c)->CallTool(base::Context(), "add", Json{{"a", 1}, {"b", 2}});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->Result.Text, "3");
  auto ids = s.session_ids();
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids[0], "");  // the handshake has no session yet
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], "session-42");
  EXPECT_EQ(s.accept(), "application/json, text/event-stream");
  // The negotiated version goes with every message after the handshake.
  auto versions = s.versions();
  EXPECT_EQ(versions[0], "");
  for (size_t i = 1; i < versions.size(); ++i) EXPECT_EQ(versions[i], "x") << i;
  (*c)->Close();
  EXPECT_EQ(s.deleted(), "session-42");
}

// The flag is set after Connect, so the request refused is the first tools/call. The wanted method
// list shows the recovery: the call, a new two-message handshake, then the call again under
// session-43. The caller sees just the sum.
TEST(McpHttpClient, ASessionTheServerForgotIsStartedAgainOnce) {
  FakeServer s([](const Json& req, httplib::Response& res) {
    res.set_content(Answer(req, req["method"] == "tools/list" ? kTools : kSum).dump(), "application/json");
  });
  auto c = McpHttpClient::Connect(base::Context(), Entry(s.url()));
  ASSERT_TRUE(c) << c.error().message();
  s.ForgetTheSession();
  auto sum = (*c)->CallTool(base::Context(), "add", Json::object());
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->Result.Text, "3");
  EXPECT_EQ(s.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call", "initialize",
                                                   "notifications/initialized", "tools/call"}));
  EXPECT_EQ(s.session_ids().back(), "session-43");
}

TEST(McpHttpClient, EventStreamBodies) {
  struct Case {
    std::string name;
    // Builds the stream from the request, because the result must echo its id. In the first case
    // an event with a method and no id has to be passed over; in the second the text after the
    // result is not JSON and must not spoil the call.
    std::function<std::string(const Json& req)> body;
    std::string want;
  } cases[] = {
      {"progress before the result",
       [](const Json& req) {
         return "event: message\ndata: " +
                Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}}.dump() +
                "\n\ndata: " + Answer(req, kSum).dump() + "\n\n";
       },
       "3"},
      {"[DONE] after the result", [](const Json& req) { return "data: " + Answer(req, kSum).dump() + "\n\ndata: [DONE]\n\n"; },
       "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer s([&](const Json& req, httplib::Response& res) { res.set_content(c.body(req), "text/event-stream"); });
    auto client = McpHttpClient::Connect(base::Context(), Entry(s.url()));
    ASSERT_TRUE(client) << client.error().message();
    auto r = (*client)->CallTool(base::Context(), "add", Json::object());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Result.Text, c.want);
  }
}

// The fake answers the handshake itself, so Connect succeeds and the 500 meets the tool call. Of
// the 1000 characters the error shows 400 and an ellipsis; searching for 401 in a row pins the cut
// exactly.
TEST(McpHttpClient, ErrorStatusShowsACutBody) {
  FakeServer s([](const Json&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(1000, 'x'), "text/plain");
  });
  auto c = McpHttpClient::Connect(base::Context(), Entry(s.url()));
  ASSERT_TRUE(c) << c.error().message();
  (*c)->SetServerName("calc");
  auto r = (*c)->CallTool(base::Context(), "add", Json::object());
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  EXPECT_NE(msg.find("500"), std::string::npos) << msg;
  EXPECT_NE(msg.find(std::string(400, 'x') + "…"), std::string::npos) << msg;
  EXPECT_EQ(msg.find(std::string(401, 'x')), std::string::npos);
  EXPECT_NE(msg.find("calc"), std::string::npos) << msg;
}

TEST(McpHttpClient, RedirectsAreNotFollowedWithCredentials) {
  FakeServer s([](const Json&, httplib::Response&) {});
  // Another server answers the redirect target; the credential must not go there.
  FakeServer target([](const Json&, httplib::Response&) {});
  // Connect still succeeds, because the handshake is answered before the callback is asked; the
  // listing is the first request to meet the 307.
  FakeServer redirecting([&](const Json&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(target.port()) + "/elsewhere");
  });
  auto e = Entry(redirecting.url());
  e.Headers["Authorization"] = "Bearer not-for-others-123";
  auto c = McpHttpClient::Connect(base::Context(), e);
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->ListTools(base::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(target.redirected_auth(), "");
}

TEST(McpHttpClient, NonJsonReplyIsPassedThroughAsText) {
  FakeServer s([](const Json&, httplib::Response& res) { res.set_content("just words", "text/plain"); });
  auto c = McpHttpClient::Connect(base::Context(), Entry(s.url()));
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->CallTool(base::Context(), "add", Json::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Result.Text, "just words");
}

// The type is trimmed and compared without case, so " SSE " picks the HTTP client. A URL with an
// empty type is an error that names the type, and it stays visible in the status even when a
// listing of all servers succeeds.
TEST(McpManager, UrlEntryWithoutTypeIsRefusedAndSseSelectsHttp) {
  FakeServer s([](const Json& req, httplib::Response& res) {
    res.set_content(Answer(req, req["method"] == "tools/list" ? kTools : kSum).dump(), "application/json");
  });
  McpManager m("");
  auto untyped = Entry(s.url());
  untyped.Type = "";
  auto sse = Entry(s.url());
  sse.Type = " SSE ";
  m.MergeServers({{"untyped", untyped}, {"sse", sse}});
  auto bad = m.ListTools(base::Context(), "untyped");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("type"), std::string::npos) << bad.error().message();
  // Listing everything: one server fails, the other answers, so no error.
  auto all = m.ListTools(base::Context(), "");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].FullName, "mcp__sse__add");
  EXPECT_NE(m.Status().find("untyped"), std::string::npos);
}


TEST(McpManager, RealServerOverStreamableHttp) {
  fs::path npm = PELKARIS_NPM_DIR;
  fs::path entry = npm / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  // Without the package the test is skipped, but with CI set the failure added first makes it
  // count as failed, so a missing install cannot go unnoticed there.
  if (!fs::exists(entry)) {
    if (!base::Getenv("CI").empty()) ADD_FAILURE() << "npm servers missing in " << npm;
    GTEST_SKIP() << "npm servers not installed";
  }
  int port = pelkaris::testing::PortOutsideEphemeralRange();
  platform::ProcessSpec spec;
  spec.argv = {"node", entry.string(), "streamableHttp"};
  std::vector<std::string> env = {"PORT=" + std::to_string(port), "PATH=" + base::Getenv("PATH"),
                                  "HOME=" + base::Getenv("HOME")};
  spec.env = env;
  platform::Process::Options opts;
  opts.pipe_stdin = false;
  opts.pipe_stdout = false;
  opts.pipe_stderr = false;
  auto proc = platform::Process::Start(spec, opts);
  ASSERT_TRUE(proc) << proc.error().message();

  McpManager m("");
  m.MergeServers({{"everything", Entry("http://127.0.0.1:" + std::to_string(port) + "/mcp")}});
  // The server needs a moment to listen; retry the first listing briefly.
  base::Result<std::vector<McpToolInfo>> tools = base::Fail("not tried");
  // tools starts as a failure so that the loop is entered. 100 rounds with pauses of 100 ms give
  // the server about 10 s plus the time of the attempts, and the assertion prints the last error.
  for (int i = 0; i < 100 && !tools; ++i) {
    tools = m.ListTools(base::Context(), "everything");
    if (!tools) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(tools) << tools.error().message();
  auto sum = m.Call(base::Context(), "everything", "get-sum", Json{{"a", 2}, {"b", 40}});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_NE(sum->Result.Text.find("42"), std::string::npos) << sum->Result.Text;
  auto annotated = m.Call(base::Context(), "everything", "get-annotated-message",
                          Json{{"messageType", "error"}, {"includeImage", true}});
  ASSERT_TRUE(annotated) << annotated.error().message();
  EXPECT_FALSE(annotated->Result.Text.empty());
  m.Close();
  (*proc)->Terminate();
}

}  // namespace
}  // namespace pelkaris::extensions::mcp
