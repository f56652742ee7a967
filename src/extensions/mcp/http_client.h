#pragma once
// An MCP server reached over HTTP (the streamable HTTP transport): every
// message is one POST, and the answer comes back in the response body as
// JSON or in an event stream. Redirects are not followed, so headers
// carrying a credential never reach another host.
//
// What a conformant server may do, and how the client follows:
//   - After initialize every request carries the negotiated
//     MCP-Protocol-Version and the Mcp-Session-Id the server gave.
//   - An event stream may hold notifications and requests of the server
//     before the answer; a request (ping, and anything else, refused) is
//     answered with its own POST while the stream stays open.
//   - A stream that ends without the answer, after an event with an id, is
//     resumed: the client waits the stream's "retry" time and reads the
//     answer from a GET carrying Last-Event-ID (a few times at most, all
//     within the request's time limit).
//   - A server that no longer knows the session (404, or 400 naming the
//     session: a restarted server) gets a new handshake, once, and the
//     refused request is sent again.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "extensions/mcp/client.h"
#include "providers/network/http.h"

namespace pelkaris::extensions::mcp {

// Bodies longer than this are refused.
inline constexpr size_t kMaxHttpBody = 8u << 20;
// Resumptions of one request's event stream at most.
inline constexpr int kMaxStreamResumes = 5;

struct HttpOptions {
  std::chrono::milliseconds handshake_timeout{30000};
};

class McpHttpClient final : public McpClient {
 public:
  static base::Result<std::unique_ptr<McpHttpClient>> Connect(const base::Context& ctx,
                                                              const config::McpServerConfig& entry,
                                                              const HttpOptions& opts = {});

  base::Result<ShapedCall> CallTool(const base::Context& ctx, std::string_view tool,
                                    const base::Json& arguments) override;
  void Close() override;
  base::Result<std::vector<McpToolInfo>> ListTools(const base::Context& ctx) override;
  void SetServerName(std::string name) override;

  base::Result<base::Json> Request(const base::Context& ctx, std::string_view method, base::Json params);

 private:
  McpHttpClient() = default;
  // The handshake: initialize, then the initialized notification.
  base::Status Handshake(const base::Context& ctx);
  // One request and its raw reply text (from a JSON body or an event
  // stream); the session it was sent in goes to *session.
  base::Result<std::string> Exchange(const base::Context& ctx, uint64_t id, const base::Json& message,
                                     std::string* session);
  // A notification or an answer to the server: its status only.
  base::Status Notify(const base::Context& ctx, const base::Json& message);
  // Headers every message carries (session, protocol version, the entry's).
  void AddHeaders(providers::network::Headers& into) const;
  std::string Name() const;

  std::string url_;
  std::map<std::string, std::string> headers_;
  std::chrono::milliseconds timeout_{60000};
  mutable std::mutex mu_;  // name_, session_id_, protocol_
  std::string name_;
  std::string session_id_;
  std::string protocol_;  // negotiated; empty before the handshake
  std::mutex handshake_mu_;
  std::atomic<uint64_t> next_id_{0};
};

}  // namespace pelkaris::extensions::mcp
