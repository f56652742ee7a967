/*
 * Sends one HTTP request through the shared transport and gathers the answer from two callbacks,
 * one for the head and one for each piece of the body. Both write into the same WebReply, and
 * whether the head was seen decides if a failure becomes an error or a partial reply.
 */
#include "tools/web_http.h"

#include <cstdint>
#include <utility>

namespace pelkaris::tools {

namespace net = providers::network;

WebHttpClient DefaultWebHttpClient(std::chrono::milliseconds timeout) {
  return WebHttpClient{net::DefaultTransport(), timeout};
}

bool IsRequestBuildError(const base::Error& e) { return e.code() == net::codes::kBadRequest; }

base::Result<WebReply> SendLimited(const base::Context& ctx, const WebHttpClient& client, net::Request req,
                                   size_t limit, bool skip_redirect_body) {
  if (limit == 0) limit = SIZE_MAX;
  // The client's time-out only tightens the request's: with 45 s here, a request asking for 60 s
  // or for none gets 45 s, while one asking for 10 s keeps it.
  if (client.timeout.count() > 0 && (req.timeout.count() == 0 || req.timeout > client.timeout)) {
    req.timeout = client.timeout;
  }
  WebReply reply;
  bool head_seen = false;
  auto on_head = [&](const net::Response& head) {
    head_seen = true;
    reply.status = head.status;
    reply.headers = head.headers;
    return !(skip_redirect_body && head.status >= 300 && head.status < 400 && head.headers.Has("Location"));
  };
  auto on_data = [&](std::string_view data) {
    size_t room = limit - reply.body.size();
    // A body of exactly limit bytes still fits; only a byte beyond it marks the reply as
    // truncated.
    if (data.size() > room) {
      reply.body.append(data.substr(0, room));
      reply.truncated = true;
      return false;  // enough: stop the transfer
    }
    reply.body.append(data);
    return true;
  };
  auto res = net::Stream(ctx, req, on_head, on_data, client.transport);
  if (!res) {
    if (!head_seen) return std::unexpected(std::move(res.error()));
    // Stopping at the limit is deliberate, so the error it may cause is dropped.
    if (!reply.truncated) reply.read_error = std::move(res.error());
    return reply;
  }
  if (!head_seen) {
    reply.status = res->status;
    reply.headers = res->headers;
  }
  return reply;
}

}  // namespace pelkaris::tools
