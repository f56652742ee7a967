#pragma once
// The configured MCP servers of one run or session. A server is connected the
// first time one of its tools is needed and kept until Close or until its
// entry is replaced; a stdio server whose process has died is dropped on its
// next use and started again. A connection that fails (no handshake, a
// transport error, a call past its time limit) is dropped and the server
// shows as failed, with the reason, until a later use or Reconnect connects
// it again; an error the server itself answers keeps the connection.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "extensions/mcp/client.h"

namespace pelkaris::extensions::mcp {

struct McpServerInfo {
  std::string Name;
  std::string Transport;  // the entry's type as written, "stdio" when empty
  std::string Target;     // URL, or command and arguments
  bool Connected = false;
  std::string Failure;  // why the last connection or call failed; empty when none
};

class McpManager {
 public:
  // Makes the client for one entry; the default starts a stdio process or
  // connects over HTTP. Tests may pass their own.
  using Connector = std::function<base::Result<std::unique_ptr<McpClient>>(
      const base::Context& ctx, const std::string& name, const config::McpServerConfig& entry)>;

  explicit McpManager(std::string cwd, Connector connect = {});
  ~McpManager();
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  void MergeServers(const config::McpServerMap& entries);
  std::vector<std::string> ServerNames() const;
  std::vector<McpServerInfo> Servers() const;
  std::string Status() const;
  // All servers when server is empty.
  base::Result<std::vector<McpToolInfo>> ListTools(const base::Context& ctx, const std::string& server);
  base::Result<std::vector<McpToolInfo>> SearchTools(const base::Context& ctx, std::string_view query);
  bool IsReadOnly(std::string_view server, std::string_view tool) const;
  base::Result<ShapedCall> Call(const base::Context& ctx, std::string_view server, std::string_view tool,
                                const base::Json& arguments);
  // Drops the server's connection and connects again; the number of tools
  // it lists.
  base::Result<size_t> Reconnect(const base::Context& ctx, const std::string& server);
  void Close();

 private:
  base::Result<std::shared_ptr<McpClient>> Client(const base::Context& ctx, const std::string& name);
  base::Result<std::unique_ptr<McpClient>> Connect(const base::Context& ctx, const std::string& name,
                                                   const config::McpServerConfig& entry);
  // After a failure of client: unless the server answered it, the client is
  // dropped and the server marked failed.
  void Failed(const std::string& name, const std::shared_ptr<McpClient>& client, const base::Error& error);

  mutable std::mutex mu_;
  std::string cwd_;
  Connector connect_;
  std::map<std::string, config::McpServerConfig> entries_;
  std::map<std::string, std::shared_ptr<McpClient>> clients_;
  std::map<std::string, std::string> failures_;
  std::set<std::pair<std::string, std::string>> read_only_;
};

}  // namespace pelkaris::extensions::mcp
