#pragma once
// An HTTP server on 127.0.0.1 that answers with exact bytes: each script is
// one connection, each of its answers the reply to one request on it, and
// an empty answer closes the connection without a reply. After the last
// script every connection is closed at once, so a client that asks again
// sees the end instead of waiting.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelkaris::testing {

class WireServer {
 public:
  explicit WireServer(std::vector<std::vector<std::string>> scripts);
  ~WireServer();
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  std::string URL(std::string_view path = "") const;
  // Every request read so far, head and body.
  std::vector<std::string> Requests() const;
  // Connections served from a script.
  int Connections() const { return connections_; }

 private:
  void Serve();

  std::vector<std::vector<std::string>> scripts_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int> connections_{0};
};

}  // namespace pelkaris::testing
