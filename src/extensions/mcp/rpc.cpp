/*
 * Builds the JSON-RPC messages of an MCP client and reads the answers, without any input or output
 * of its own. ListTools and CallTool reach the server through the RequestFn they are given, which
 * returns the bare result or an error, and pass that result to the parsers in records. This keeps
 * paging and shaping apart from the transport.
 */
#include <fmt/format.h>

#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "extensions/mcp/client.h"

namespace pelkaris::extensions::mcp::rpc {

using base::Json;

Json InitializeParams() {
  Json p = Json::object();
  p["protocolVersion"] = kProtocolVersion;
  p["capabilities"] = Json::object();
  p["clientInfo"] = Json{{"name", kClientName}, {"version", kClientVersion}};
  return p;
}

Json Request(uint64_t id, std::string_view method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  m["params"] = std::move(params);
  return m;
}

Json Notification(std::string_view method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  m["params"] = std::move(params);
  return m;
}

// The table is built on first use and shared from then on; C++ makes that initialization safe when
// several clients start at once. A ping is answered with an empty object.
const platform::RpcMethods& ServerRequests() {
  static const platform::RpcMethods methods = [] {
    platform::RpcMethods t;
    t.On("ping", [](const base::Context&, const platform::RpcMessage&) {
      return platform::HandlerResult::Ok(Json::object());
    });
    return t;
  }();
  return methods;
}

// The message is the server's own text, so terminal controls are stripped before it can reach a
// log or screen.
base::Error ServerError(std::string_view method, const Json& error) {
  std::string message = base::StripTerminalControls(base::GetString(error, "message"));
  if (message.empty()) message = "error without a message";
  return base::Error(fmt::format("{}: {}", method, message), "mcp_server_error");
}

base::Result<std::vector<McpToolInfo>> ListTools(const RequestFn& request, const std::string& server) {
  std::vector<McpToolInfo> all;
  std::set<std::string> cursors, names;
  Json params = Json::object();
  for (int page = 0; page < kMaxToolPages; ++page) {
    PK_ASSIGN(Json result, request("tools/list", params));
    // A result may arrive as unparsed text, which goes to the parser taking a string.
    auto tools = result.is_string() ? ParseMcpToolList(server, std::string_view(result.get_ref<const std::string&>()))
                                    : ParseMcpToolListJson(server, result);
    // One unreadable page fails the whole listing, and the tools gathered from earlier pages are
    // dropped with it.
    if (!tools) return base::Fail(tools.error().Wrap(fmt::format("mcp server {}", server)));
    // One entry per tool, whatever pages repeat.
    for (auto& t : *tools)
      if (names.insert(t.FullName).second) all.push_back(std::move(t));
    // A server repeating a cursor would list for ever.
    std::string next = result.is_object() ? base::GetString(result, "nextCursor") : std::string();
    // Stops at an empty cursor or one seen before: with cursors a, b, a the third page is the last
    // one fetched.
    if (next.empty() || !cursors.insert(next).second) return all;
    params = Json{{"cursor", next}};
  }
  base::LogInfo("mcp {}: the tool list goes on past {} pages; the rest is left out", server, kMaxToolPages);
  return all;
}

base::Result<ShapedCall> CallTool(const RequestFn& request, std::string_view tool, const Json& arguments) {
  Json params = Json::object();
  params["name"] = tool;
  // Anything but an object, null included, is sent as {}.
  params["arguments"] = arguments.is_object() ? arguments : Json::object();
  auto result = request("tools/call", std::move(params));
  // An error here means that no result came back. A tool that ran and reported failure is a
  // success at this level, with ShapedCall::Error set.
  if (!result) return base::Fail(result.error().Wrap(fmt::format("tool {}", tool)));
  return result->is_string() ? ShapeMcpCallResult(std::string_view(result->get_ref<const std::string&>()))
                             : ShapeMcpCallResultJson(*result);
}

}  // namespace pelkaris::extensions::mcp::rpc
