#pragma once
// The model's one door to every configured MCP server: it asks for the
// servers' state, lists or searches their tools, then calls one by server and
// tool name. Approval happens before Call, in the tool-call executor, under
// the call's Mcp(server:tool) key.
#include <memory>
#include <string>
#include <vector>

#include "extensions/mcp/manager.h"
#include "tools/tool.h"

namespace pelkaris::extensions::mcp {

class McpTool final : public tools::Tool {
 public:
  // A null manager still registers the tool; every call then fails.
  explicit McpTool(std::shared_ptr<McpManager> manager) : manager_(std::move(manager)) {}
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "mcp"; }
  base::Json Parameters() const override;

 private:
  base::Result<tools::ToolResult> CallUncapped(const base::Context& ctx, const tools::ToolArgs& args,
                                               const tools::Caller& caller);

  std::shared_ptr<McpManager> manager_;
};

// A call's text reaches the model cut to this, as a shell command's output is.
inline constexpr size_t kMcpTextLimit = 40000;

// The listing "search" and "list" answer with: each tool's model-facing
// name, description and argument signature.
std::string FormatMcpToolList(const std::vector<McpToolInfo>& tools, std::string_view query);
// One line from a tool's input schema: "args: a: number, note?: string,
// opts?: object{depth, mode}" ("?" marks what is optional), cut at 200
// characters; "no arguments" for an empty one, "" without a schema.
std::string McpArgumentSignature(const base::Json& schema);

}  // namespace pelkaris::extensions::mcp
