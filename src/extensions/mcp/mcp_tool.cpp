#include "extensions/mcp/mcp_tool.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::extensions::mcp {

using base::Json;
using tools::ToolResult;

namespace {

constexpr size_t kListedTools = 40;
constexpr size_t kDescriptionLimit = 120;
constexpr size_t kDescriptionCut = 117;
constexpr std::string_view kDefaultImageType = "image/png";

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string FormatMcpToolList(const std::vector<McpToolInfo>& tools, std::string_view query) {
  if (tools.empty())
    return query.empty() ? "No MCP tools are available." : "No MCP tools match " + Quoted(query);
  std::string out = query.empty() ? fmt::format("{} MCP tools:\n", tools.size())
                                  : fmt::format("MCP tools matching {} ({}):\n", Quoted(query), tools.size());
  for (size_t i = 0; i < tools.size() && i < kListedTools; ++i) {
    std::string desc = base::StripTerminalControls(tools[i].Description);
    if (desc.size() > kDescriptionLimit) desc = std::string(base::utf8::CutAt(desc, kDescriptionCut)) + "…";
    out += fmt::format("- {}: {}\n", tools[i].FullName, desc);
  }
  if (tools.size() > kListedTools) out += fmt::format("… {} more not shown; search to narrow the list\n",
                                                      tools.size() - kListedTools);
  out += "Call one with action \"call\", its server and tool name, and its arguments.";
  return out;
}

std::string McpTool::Description() const {
  return "Use the tools of the configured MCP servers. First find a tool (action \"search\" with a query, or "
         "\"list\" for one server or all), then run it with action \"call\", the server name, the tool name and "
         "its arguments. \"status\" or \"servers\" shows the configured servers.";
}

Json McpTool::Parameters() const {
  Json props = Json::object();
  props["action"] = tools::EnumParam("What to do", {"status", "servers", "search", "list", "call"});
  props["query"] = tools::StringParam("Search text for \"search\"");
  props["server"] = tools::StringParam("Server name for \"list\" and \"call\"");
  props["tool"] = tools::StringParam("Tool name for \"call\"");
  props["arguments"] = Json{{"type", "object"}, {"description", "Arguments passed to the MCP tool by \"call\""}};
  return tools::ObjectSchema(std::move(props), {"action"});
}

base::Result<ToolResult> McpTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller&) {
  if (!manager_) return ToolResult::Error("MCP is not set up in this session.");
  std::string action, query, server, tool;
  Json arguments;
  PK_TRY(args.Decode({{"action", &action}, {"query", &query}, {"server", &server}, {"tool", &tool},
                      {"arguments", &arguments}}));
  action = base::ToLower(base::TrimSpace(action));
  if (action == "status" || action == "servers") return ToolResult::Ok(manager_->Status());
  if (action == "search") {
    auto found = manager_->SearchTools(ctx, query);
    if (!found) return ToolResult::Error(found.error().message());
    return ToolResult::Ok(FormatMcpToolList(*found, base::TrimSpace(query)));
  }
  if (action == "list") {
    auto found = manager_->ListTools(ctx, std::string(base::TrimSpace(server)));
    if (!found) return ToolResult::Error(found.error().message());
    return ToolResult::Ok(FormatMcpToolList(*found, ""));
  }
  if (action != "call")
    return ToolResult::Error("Unknown action: use \"status\", \"servers\", \"search\", \"list\" or \"call\".");

  std::string s(base::TrimSpace(server));
  std::string t = SplitMcpToolName(s, tool);
  if (s.empty() || t.empty()) return ToolResult::Error("\"call\" needs both a server and a tool name.");
  if (!arguments.is_null() && !arguments.is_object())
    return ToolResult::Error("\"arguments\" must be a JSON object.");
  auto called = manager_->Call(ctx, s, t, arguments.is_null() ? Json::object() : arguments);
  if (!called) return ToolResult::Error(called.error().message());
  ToolResult r = ToolResult::Ok(called->Result.Text);
  if (!called->Result.Images.empty()) {
    for (const auto& img : called->Result.Images) {
      // The data URL's own media type; the executor forwards data and type.
      std::string_view url = img.DataURL;
      if (base::TrimSpace(url).empty()) continue;
      std::string type(kDefaultImageType);
      if (url.starts_with("data:")) {
        if (auto semi = url.find(';'); semi != std::string_view::npos) type = std::string(url.substr(5, semi - 5));
      }
      r.ExtraB.push_back(std::string(url));
      r.ExtraC.push_back(std::string(base::TrimSpace(type)).empty() ? std::string(kDefaultImageType) : type);
    }
    if (!r.ExtraB.empty()) {
      if (base::TrimSpace(r.Text).empty()) {
        r.Text = "The tool returned an image.";
      } else if (std::string lower = base::ToLower(r.Text);
                 lower.find("vision") == std::string::npos && lower.find("image") == std::string::npos) {
        r.Text += "\n(The tool also returned an image, attached to this result.)";
      }
    }
  }
  if (called->Error) {
    r.IsError = true;
    if (base::TrimSpace(r.Text).empty()) r.Text = called->Error->message();
  }
  return r;
}

}  // namespace pelkaris::extensions::mcp
