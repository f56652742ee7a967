#include <fmt/format.h>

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

base::Error ServerError(std::string_view method, const Json& error) {
  std::string message = base::StripTerminalControls(base::GetString(error, "message"));
  if (message.empty()) message = "error without a message";
  return base::Error(fmt::format("{}: {}", method, message), "mcp_server_error");
}

}  // namespace pelkaris::extensions::mcp::rpc
