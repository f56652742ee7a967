#pragma once
// A local HTTP server for the web tool tests: 127.0.0.1 on a free port,
// routes registered before Start, every request recorded. Recorded replies
// of the real services live in tests/tools/data/.
#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/web_http.h"

namespace pelkaris::tools::testing {

inline std::string ReadFixture(const std::string& name) {
  std::ifstream f(std::string(PELKARIS_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing fixture " << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct SeenRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  httplib::Params params;
  httplib::Headers headers;
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

class FixtureServer {
 public:
  FixtureServer() = default;
  ~FixtureServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& server() { return server_; }

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs; wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The same server under another host name, for "other host" cases.
  std::string OtherHostURL() const { return "http://localhost:" + std::to_string(port_); }

  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count(const std::string& path) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : seen_) n += r.path == path;
    return n;
  }

  // Serves path with handler, recording each request before it is
  // answered (so a test that got the answer also sees the record).
  void Route(const std::string& method, const std::string& path, httplib::Server::Handler handler) {
    auto recorded = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.target, req.params, req.headers, req.body});
      }
      handler(req, res);
    };
    if (method == "POST") {
      server_.Post(path, recorded);
    } else {
      server_.Get(path, recorded);
    }
  }

  // Serves a fixed reply.
  void Reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json") {
    Route(method, path, [status, body = std::move(body), content_type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type.c_str());
    });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// An address where nothing listens: a port bound and released again.
inline std::string UnreachableURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

// Tests talk to 127.0.0.1 only, directly, whatever proxy the machine sets.
inline WebHttpClient LocalClient() {
  return WebHttpClient{providers::network::Transport(), std::chrono::seconds(20)};
}

}  // namespace pelkaris::tools::testing
