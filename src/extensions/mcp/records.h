#pragma once
// What MCP servers hand back, in the program's own terms: listed tools with
// their model-facing names, and tool-call results shaped into one text for
// the model plus images as data URLs. Server output is outside input; it is
// parsed with the shared JSON limits and never trusted to be well formed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "tools/mcp_names.h"

namespace pelkaris::extensions::mcp {

struct McpToolInfo {
  std::string Server;
  std::string Name;      // as the server names it
  std::string FullName;  // model-facing: mcp__<server>__<tool>
  std::string Description;
  base::Json InputSchema;  // null when the server gave none
  bool ReadOnly = false;   // the server's readOnlyHint
  base::Json ToJson() const;
};

struct McpImage {
  std::string DataURL;
  std::string Label;
};

struct McpCallResult {
  std::string Text;
  std::vector<McpImage> Images;
};

// A shaped call: the result always, and an error when the server said the
// tool failed (isError). Both reach the model.
struct ShapedCall {
  McpCallResult Result;
  std::optional<base::Error> Error;
};

// Decoded images above this are replaced by a note.
inline constexpr size_t kMaxMcpImageBytes = 4u << 20;

using tools::QualifyMcpToolName;
using tools::SplitMcpToolName;
// Whether a server's tool filter lets the tool through; "except" wins.
bool McpToolFilterAllows(const std::optional<config::McpToolFilter>& filter, std::string_view tool);

// The result of tools/list for one server.
base::Result<std::vector<McpToolInfo>> ParseMcpToolListJson(std::string_view server, const base::Json& result);
base::Result<std::vector<McpToolInfo>> ParseMcpToolList(std::string_view server, std::string_view raw);
// The result of tools/call. Never fails on malformed input: the raw text is
// passed through instead.
ShapedCall ShapeMcpCallResultJson(const base::Json& result);
ShapedCall ShapeMcpCallResult(std::string_view raw);

// "$NAME" and "${NAME}" replaced by the program's environment (unset: empty).
std::string ExpandEnvReferences(std::string_view text);

}  // namespace pelkaris::extensions::mcp
