/*
 * Lets the model list, search and run MCP tools through one tool with an "action" argument, and
 * turns the manager's answers into text. Call wraps CallUncapped, which picks the action, and cuts
 * the text that comes back. Listings go through FormatMcpToolList, which adds to each tool a short
 * signature that McpArgumentSignature builds from its JSON schema with the help of TypeOf. Schemas
 * and descriptions come from the servers, so the formatting accepts missing or odd parts and
 * bounds the length of what it shows.
 */
#include "extensions/mcp/mcp_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tools/output_limit.h"

namespace pelkaris::extensions::mcp {

using base::Json;
using tools::ToolResult;

namespace {

constexpr size_t kListedTools = 40;
constexpr size_t kDescriptionLimit = 120;
// Sizes are in bytes: 117 plus the three bytes of "…" in UTF-8 make the limit of 120.
constexpr size_t kDescriptionCut = 117;
constexpr size_t kSignatureLimit = 200;
constexpr size_t kNestedNames = 4;
constexpr std::string_view kDefaultImageType = "image/png";

// JSON escaping keeps a query with quotes or line breaks inside one quoted string on one line.
std::string Quoted(std::string_view s) {
  std::string out;
  base::JsonWriter::AppendQuoted(out, s, /*html_safe=*/false);
  return out;
}

// Declared ahead because it and Alternatives call each other. depth counts the array levels
// entered so far.
std::string TypeOf(const Json& schema, int depth);

// "a|b" for a list of types or schemas.
std::string Alternatives(const Json& list, int depth) {
  std::vector<std::string> parts;
  for (const auto& t : list) {
    std::string one = t.is_string() ? t.get<std::string>() : t.is_object() ? TypeOf(t, depth) : "";
    // Repeats are dropped, so two object schemas that shorten to the same text appear once:
    // ["string", "null", "string"] gives "string|null".
    if (!one.empty() && std::find(parts.begin(), parts.end(), one) == parts.end()) parts.push_back(one);
    // Stops at three different alternatives, with no mark that more exist.
    if (parts.size() == 3) break;
  }
  return base::Join(parts, "|");
}

// The type of one argument, short: "number", "string[]", "object{path, mode}".
std::string TypeOf(const Json& schema, int depth) {
  if (!schema.is_object()) return "any";
  // Looked at before "type", because the allowed values tell the model more than "string" would.
  // ["a", "b", "c", "d"] becomes "a"|"b"|"c"|… with the quotes kept, while numbers appear bare, as
  // in 1|2.
  if (const Json* e = base::Find(schema, "enum"); e && e->is_array() && !e->empty()) {
    std::vector<std::string> vals;
    for (const auto& v : *e) {
      if (vals.size() == 3) {
        vals.push_back("…");
        break;
      }
      vals.push_back(v.is_string() ? "\"" + v.get<std::string>() + "\"" : base::DumpJson(v));
    }
    return base::Join(vals, "|");
  }
  const Json* type = base::Find(schema, "type");
  if (type && type->is_array()) return Alternatives(*type, depth);
  for (const char* key : {"anyOf", "oneOf"})
    if (const Json* alts = base::Find(schema, key); alts && alts->is_array()) return Alternatives(*alts, depth);
  std::string t = type && type->is_string() ? type->get<std::string>() : "";
  if (t == "array") {
    const Json* items = base::Find(schema, "items");
    // Item types are followed through two array levels, then shown as "any". Two nested arrays of
    // numbers give "number[][]"; three give "any[][][]", since the third level is reached at depth
    // 2.
    return (items && depth < 2 ? TypeOf(*items, depth + 1) : std::string("any")) + "[]";
  }
  const Json* props = base::Find(schema, "properties");
  // A schema with properties but no type counts as an object. Only property names are listed,
  // without their types, which keeps nested objects from growing the text.
  if (t == "object" || (t.empty() && props)) {
    if (!props || !props->is_object() || props->empty()) return "object";
    std::vector<std::string> names;
    for (const auto& [k, unused] : props->items()) {
      // Four names are shown; a fifth property turns into "…", as in "object{a, b, c, d, …}".
      if (names.size() == kNestedNames) {
        names.push_back("…");
        break;
      }
      names.push_back(k);
    }
    return "object{" + base::Join(names, ", ") + "}";
  }
  return t.empty() ? "any" : t;
}

}  // namespace

// Makes one line such as "args: path: string, mode?: string", where "?" marks an argument not in
// "required". An empty result means the schema doesn't describe its arguments, unlike "no
// arguments", which says that it takes none.
std::string McpArgumentSignature(const Json& schema) {
  if (!schema.is_object()) return {};
  const Json* props = base::Find(schema, "properties");
  if (!props || !props->is_object()) return {};
  if (props->empty()) return "no arguments";
  std::set<std::string> required;
  if (const Json* req = base::Find(schema, "required"); req && req->is_array())
    for (const auto& r : *req)
      if (r.is_string()) required.insert(r.get<std::string>());
  std::vector<std::string> args;
  for (const auto& [name, sub] : props->items())
    args.push_back(name + (required.count(name) ? "" : "?") + ": " + TypeOf(sub, 0));
  // Names and enum values are the server's own text, so control sequences are removed before they
  // can reach a terminal.
  std::string sig = base::StripTerminalControls(base::Join(args, ", "));
  // Line breaks and tabs become spaces so that a signature stays on its tool's line in the list.
  for (char& c : sig)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (sig.size() > kSignatureLimit) sig = std::string(base::utf8::CutAt(sig, kSignatureLimit - 1)) + "…";
  return "args: " + sig;
}

std::string FormatMcpToolList(const std::vector<McpToolInfo>& tools, std::string_view query) {
  if (tools.empty())
    return query.empty() ? "No MCP tools are available." : "No MCP tools match " + Quoted(query);
  // The heading counts every tool found, though at most 40 are listed. With 45 tools it says 45
  // and the closing line reports 5 not shown.
  std::string out = query.empty() ? fmt::format("{} MCP tools:\n", tools.size())
                                  : fmt::format("MCP tools matching {} ({}):\n", Quoted(query), tools.size());
  for (size_t i = 0; i < tools.size() && i < kListedTools; ++i) {
    std::string desc = base::StripTerminalControls(tools[i].Description);
    if (desc.size() > kDescriptionLimit) desc = std::string(base::utf8::CutAt(desc, kDescriptionCut)) + "…";
    std::string sig = McpArgumentSignature(tools[i].InputSchema);
    out += fmt::format("- {}: {}{}\n", tools[i].FullName, desc, sig.empty() ? "" : " — " + sig);
  }
  if (tools.size() > kListedTools) out += fmt::format("… {} more not shown; search to narrow the list\n",
                                                      tools.size() - kListedTools);
  out += "Call one with action \"call\", its server and tool name, and its arguments (\"?\": optional).";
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
  // Only the action is required by the schema, as the other arguments depend on it; CallUncapped
  // checks what "call" needs.
  return tools::ObjectSchema(std::move(props), {"action"});
}

base::Result<ToolResult> McpTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) {
  // A server decides how much it sends, in a result, an error or a listing
  // alike; the model gets what a shell command of that size would give it.
  auto r = CallUncapped(ctx, args, caller);
  // Only the text is cut; attached images pass through whole.
  if (r && r->Text.size() > kMcpTextLimit) r->Text = tools::TruncateOutput(r->Text, kMcpTextLimit, "");
  return r;
}

// Failures of the manager or a server come back as error results the model can read and react to.
// Only arguments that can't be decoded leave as a failed Result.
base::Result<ToolResult> McpTool::CallUncapped(const base::Context& ctx, const tools::ToolArgs& args,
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
    // The search gets the raw query and trims it itself; the heading needs its own trim, so that a
    // blank query reads as a full listing.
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
  // Split before the check for empty names, so that the check sees the names that will really be
  // used.
  std::string t = SplitMcpToolName(s, tool);
  if (s.empty() || t.empty()) return ToolResult::Error("\"call\" needs both a server and a tool name.");
  if (!arguments.is_null() && !arguments.is_object())
    return ToolResult::Error("\"arguments\" must be a JSON object.");
  // Left-out arguments are sent as an empty object, so the manager gets an object in every case.
  auto called = manager_->Call(ctx, s, t, arguments.is_null() ? Json::object() : arguments);
  if (!called) return ToolResult::Error(called.error().message());
  ToolResult r = ToolResult::Ok(called->Result.Text);
  if (!called->Result.Images.empty()) {
    for (const auto& img : called->Result.Images) {
      // The data URL's own media type; the executor forwards data and type.
      std::string_view url = img.DataURL;
      // Skipped images are why the test after the loop looks at ExtraB and not at the server's
      // image list.
      if (base::TrimSpace(url).empty()) continue;
      std::string type(kDefaultImageType);
      if (url.starts_with("data:")) {
        // Takes what lies between "data:" and the first ";": in "data:image/jpeg;base64,…" the
        // semicolon is at 15, so ten characters from 5 give "image/jpeg". Without a semicolon the
        // default type stays.
        if (auto semi = url.find(';'); semi != std::string_view::npos) type = std::string(url.substr(5, semi - 5));
      }
      r.ExtraB.push_back(std::string(url));
      // ExtraB and ExtraC run in parallel: entry i of one belongs to entry i of the other, so both
      // grow in the same pass. An empty type, as in "data:;base64,…", falls back to the default.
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
  // Here the call went through but its result carries an error. The tool's own text is kept, and
  // the error's message fills in only when there is none.
  if (called->Error) {
    r.IsError = true;
    if (base::TrimSpace(r.Text).empty()) r.Text = called->Error->message();
  }
  return r;
}

}  // namespace pelkaris::extensions::mcp
