#pragma once
// An MCP server run as a child process, spoken to over its standard input
// and output. The process lives as long as the client: the context given to
// Start bounds only the handshake, and Close ends the process group. Every
// request has a time limit (the entry's timeout, else kDefaultStdioTimeout);
// a reply the reader cannot take (over kMaxStdioFrame) fails the request it
// answers, so no request waits for an answer that was dropped.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "config/config.h"
#include "extensions/mcp/client.h"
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
  bool Alive() const override { return alive_.load(); }

  // One request; the raw result on success.
  base::Result<base::Json> Request(const base::Context& ctx, std::string_view method, base::Json params);

 private:
  struct Response {
    base::Json result;
    base::Json error;  // null unless the server answered with an error
    std::string dropped;  // set when the answer was refused by the reader: why
  };
  using Slot = base::Channel<Response>;

  McpStdioClient() = default;
  base::Status Write(const base::Json& message, const base::Context& ctx);
  void ReadLoop();
  void Dispatch(std::string_view bytes);
  // A frame over the limit: the request it answers fails (every pending one
  // when its id cannot be read from the frame's start).
  void Dropped(std::string_view head, uint64_t size);
  // Fails the request a frame that cannot be taken answers: the one whose id
  // the frame opens with, else every pending one (none for a frame that
  // is no JSON object at all).
  void FailFrame(std::string_view head, const std::string& why);
  std::string Name() const;

  std::unique_ptr<platform::Process> proc_;
  std::thread reader_;
  mutable std::mutex mu_;  // name_, pending_, and ordering against alive_
  std::mutex write_mu_;
  std::string name_;
  std::chrono::milliseconds timeout_{kDefaultStdioTimeout};
  std::map<uint64_t, std::shared_ptr<Slot>> pending_;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<bool> alive_{true};
  std::atomic<bool> stop_{false};
  std::once_flag closed_;
};

}  // namespace pelkaris::extensions::mcp
