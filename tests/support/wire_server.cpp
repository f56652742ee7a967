/*
 * Plays back fixed answers from one background thread. The constructor binds a system-chosen port
 * and starts Serve, which takes one connection per script and, for each answer, reads a request,
 * records it and sends the bytes. Connections are handled one after another, so a second client
 * waits until the current script ends.
 */
#include "support/wire_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace pelkaris::testing {

namespace {

// Head and body of the next request, empty when the client closed.
std::string ReadRequest(int c) {
  std::string req;
  char ch;
  // Single-byte reads stop exactly at the blank line, leaving the body for the loop below.
  while (req.find("\r\n\r\n") == std::string::npos) {
    if (::recv(c, &ch, 1, 0) != 1) return "";
    req += ch;
  }
  size_t length = 0;
  // The 16 skips the name, colon and space: "Content-Length: 12" gives 12. The match is
  // case-sensitive; without one the body is taken as empty.
  if (auto at = req.find("Content-Length: "); at != std::string::npos)
    length = std::strtoul(req.c_str() + at + 16, nullptr, 10);
  std::string body(length, '\0');
  for (size_t got = 0; got < length;) {
    ssize_t n = ::recv(c, body.data() + got, length - got, 0);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  return req + body;
}

}  // namespace

WireServer::WireServer(std::vector<std::vector<std::string>> scripts) : scripts_(std::move(scripts)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 8);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because Serve uses the listener and scripts_ at once.
  thread_ = std::thread([this] { Serve(); });
}

WireServer::~WireServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown above wakes a blocked accept4, whose failure ends Serve. The listener is closed
  // only after the join, so the thread cannot use a stale descriptor.
  thread_.join();
  ::close(listener_);
}

std::string WireServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> WireServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void WireServer::Serve() {
  for (const auto& script : scripts_) {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ++connections_;
    for (const auto& answer : script) {
      std::string req = ReadRequest(c);
      if (req.empty()) break;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      // The request is already recorded, so a test can see one that got no reply.
      if (answer.empty()) break;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }
  for (;;) {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ::close(c);
  }
}

}  // namespace pelkaris::testing
