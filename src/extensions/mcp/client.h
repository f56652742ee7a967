#pragma once
// One connection to an MCP server, whatever carries it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "extensions/mcp/records.h"
#include "platform/json_rpc.h"

namespace pelkaris::extensions::mcp {

// Safe for concurrent use: several calls may be in flight on one client.
class McpClient {
 public:
  virtual ~McpClient() = default;
  // A failed call (isError) yields a value with Error set, not a failure;
  // failures are for transport, protocol and server errors.
  virtual base::Result<ShapedCall> CallTool(const base::Context& ctx, std::string_view tool,
                                            const base::Json& arguments) = 0;
  virtual void Close() = 0;
  virtual base::Result<std::vector<McpToolInfo>> ListTools(const base::Context& ctx) = 0;
  virtual void SetServerName(std::string name) = 0;
  // False once the connection is known to be gone (a stdio server exited),
  // so the manager can drop it and connect again.
  virtual bool Alive() const { return true; }
};

// JSON-RPC pieces both transports share.
namespace rpc {
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "pelkaris";
inline constexpr std::string_view kClientVersion = "0.1";
// Pages of tools/list followed at most (nextCursor).
inline constexpr int kMaxToolPages = 20;
// The params of the initialize request.
base::Json InitializeParams();
base::Json Request(uint64_t id, std::string_view method, base::Json params);
base::Json Notification(std::string_view method, base::Json params);
// The requests a server may send us, over either transport: ping is
// answered; anything else (sampling, elicitation, roots) is refused.
const platform::RpcMethods& ServerRequests();
// "<method>: <server's message>" for a JSON-RPC error object.
base::Error ServerError(std::string_view method, const base::Json& error);

// tools/list and tools/call over a transport's request: the raw result of
// one method call, or a JSON string when the reply was not JSON at all.
using RequestFn = std::function<base::Result<base::Json>(std::string_view method, base::Json params)>;
base::Result<std::vector<McpToolInfo>> ListTools(const RequestFn& request, const std::string& server);
base::Result<ShapedCall> CallTool(const RequestFn& request, std::string_view tool, const base::Json& arguments);
}  // namespace rpc

}  // namespace pelkaris::extensions::mcp
