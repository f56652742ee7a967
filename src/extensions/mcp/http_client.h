#pragma once
// An MCP server reached over HTTP (the streamable HTTP transport): every
// message is one POST, and the answer comes back in the response body as
// JSON or as a short event stream. Redirects are not followed, so headers
// carrying a credential never reach another host.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "config/config.h"
#include "extensions/mcp/client.h"

namespace pelkaris::extensions::mcp {

// Bodies longer than this are refused.
inline constexpr size_t kMaxHttpBody = 8u << 20;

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
  // The reply body of a request (already taken out of an event stream), or
  // nothing for a notification.
  base::Result<std::string> Post(const base::Context& ctx, const base::Json& message, bool want_reply);
  std::string Name() const;

  std::string url_;
  std::map<std::string, std::string> headers_;
  std::chrono::milliseconds timeout_{60000};
  mutable std::mutex mu_;  // name_, session_id_
  std::string name_;
  std::string session_id_;
  std::atomic<uint64_t> next_id_{0};
};

// The JSON-RPC reply inside an event-stream body.
base::Result<std::string> ReplyFromEventStream(std::string_view body);

}  // namespace pelkaris::extensions::mcp
