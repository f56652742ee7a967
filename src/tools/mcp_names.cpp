/*
 * Builds and takes apart the names under which MCP tools are known. Joining gives one flat string;
 * splitting tries the readings of a name in turn: the joined form cut after the given server, the
 * joined form cut at its first "__", then the "server/tool" form, and at last the whole name. Both
 * work on trimmed views and keep no state.
 */
#include "tools/mcp_names.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace pelkaris::tools {

std::string QualifyMcpToolName(std::string_view server, std::string_view tool) {
  server = base::TrimSpace(server);
  tool = base::TrimSpace(tool);
  if (server.empty() || tool.empty()) return "mcp";
  return fmt::format("mcp__{}__{}", server, tool);
}

std::string SplitMcpToolName(std::string_view server, std::string_view name) {
  name = base::TrimSpace(name);
  server = base::TrimSpace(server);
  if (name.empty()) return {};
  if (name.size() > 5 && base::EqualFold(name.substr(0, 5), "mcp__")) {
    std::string_view rest = name.substr(5);
    // The server's own name first: one named "srv__x" would otherwise give
    // its tools a name that starts with "x__".
    if (!server.empty() && rest.size() > server.size() + 2 && base::EqualFold(rest.substr(0, server.size()), server) &&
        rest.substr(server.size(), 2) == "__") {
      std::string_view tool = base::TrimSpace(rest.substr(server.size() + 2));
      if (!tool.empty()) return std::string(tool);
    }
    // Another server's name is cut here too: "mcp__files__read" with server "git" gives "read".
    // The test sep > 0 refuses an empty server part.
    if (auto sep = rest.find("__"); sep != std::string_view::npos && sep > 0) {
      std::string_view tool = base::TrimSpace(rest.substr(sep + 2));
      if (!tool.empty()) return std::string(tool);
    }
  }
  if (server.empty()) return std::string(name);
  if (name.size() > server.size() && name.substr(0, server.size()) == server && name[server.size()] == '/')
    return std::string(name.substr(server.size() + 1));
  if (auto slash = name.find('/'); slash != std::string_view::npos && base::EqualFold(name.substr(0, slash), server))
    return std::string(name.substr(slash + 1));
  return std::string(name);
}

}  // namespace pelkaris::tools
