#pragma once
// An MCP server run as a child process, spoken to over its standard input
// and output. The process lives as long as the client: the context given to
// Start bounds only the handshake, and Close ends the process group. Every
// request has a time limit (the entry's timeout, else kDefaultStdioTimeout);
// a reply the connection cannot take (not JSON, or over kMaxStdioFrame)
// fails the request it answers, so no request waits for an answer that was
// dropped. The server's standard error goes to the log, line by line.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "extensions/mcp/client.h"
#include "platform/json_rpc.h"
#include "platform/process.h"

namespace pelkaris::extensions::mcp {

// One message frame from a server may not be larger than this.
inline constexpr size_t kMaxStdioFrame = 16u << 20;
// How long a request waits for its answer when the entry sets no timeout;
// the same as an HTTP server's.
inline constexpr std::chrono::seconds kDefaultStdioTimeout{60};

struct StdioOptions {
  std::chrono::milliseconds handshake_timeout{30000};
};

class McpStdioClient final : public McpClient {
 public:
  static base::Result<std::unique_ptr<McpStdioClient>> Start(const base::Context& ctx, const std::string& cwd,
                                                             const config::McpServerConfig& entry,
                                                             const StdioOptions& opts = {});
  ~McpStdioClient() override;

  base::Result<ShapedCall> CallTool(const base::Context& ctx, std::string_view tool,
                                    const base::Json& arguments) override;
  void Close() override;
  base::Result<std::vector<McpToolInfo>> ListTools(const base::Context& ctx) override;
  void SetServerName(std::string name) override;
  bool Alive() const override { return !conn_->Ended(); }

  // One request; the raw result on success.
  base::Result<base::Json> Request(const base::Context& ctx, std::string_view method, base::Json params);

 private:
  McpStdioClient() = default;
  void LogStderr();
  std::string Name() const;

  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<platform::RpcConnection> conn_;
  base::Context reading_ = base::Context().WithCancel();
  std::thread reader_;
  std::thread stderr_reader_;
  mutable std::mutex mu_;  // name_
  std::string name_;
  std::chrono::milliseconds timeout_{kDefaultStdioTimeout};
  std::once_flag closed_;
};

}  // namespace pelkaris::extensions::mcp
