// How the agent's tool calls, plans and prompts look on the protocol side.

#include <map>

#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/paths.h"
#include "extensions/skills/catalog.h"
#include "headless/acp_server.h"
#include "permissions/describe.h"

namespace pelkaris::headless {

namespace conv = conversation;
using base::Json;

// Groups tool names into the coarse kinds a host uses to present a call. This table and the one in
// ToolTitle are looked up separately, so a tool can have a kind without a label: edit_file is
// "edit" here but has no label there. The transparent comparator std::less<> lets find take the
// string_view without building a string.
std::string ToolKind(std::string_view tool) {
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"lsp", "read"},          {"read_file", "read"},        {"read_document", "read"},
      {"apply_patch", "edit"},  {"write_file", "edit"},       {"edit_file", "edit"},
      {"glob", "search"},       {"grep", "search"},           {"shell", "execute"},
      {"monitor", "execute"},   {"web_fetch", "fetch"},       {"web_search", "fetch"},
      {"todo_write", "think"},  {"write_plan", "think"},      {"activate_skill", "think"},
  };
  auto it = kinds.find(tool);
  return it == kinds.end() ? "other" : it->second;
}

// A labelled tool reads as label, space, summary, so grep with "foo" gives "Search foo". Any other
// tool keeps its own name and a colon, so edit_file with "a.cc" gives "edit_file: a.cc". With a
// blank summary, the label or name stands alone.
std::string ToolTitle(std::string_view tool, std::string_view summary_in) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"shell", "Run"},          {"monitor", "Watch"},       {"grep", "Search"},
      {"glob", "Find files"},    {"read_file", "Read"},      {"apply_patch", "Edit"},
      {"write_file", "Write"},   {"web_fetch", "Open"},      {"task", "Subagent"},
      {"web_search", "Search the web"}, {"todo_write", "Update the todo list"},
  };
  std::string summary(base::TrimSpace(summary_in));
  auto it = labels.find(tool);
  if (it != labels.end()) {
    // The todo list's summary repeats what the plan update shows.
    if (summary.empty() || tool == "todo_write") return it->second;
    return it->second + " " + summary;
  }
  if (summary.empty()) return std::string(tool);
  return std::string(tool) + ": " + summary;
}

Json ToolLocations(std::string_view folder, std::string_view arguments) {
  Json out = Json::array();
  auto parsed = base::ParseJson(arguments);
  // Arguments that don't parse, or parse to something other than an object, give an empty list
  // rather than an error, so the call can still be reported without locations.
  if (!parsed || !parsed->is_object()) return out;
  std::vector<std::string> paths;
  // A tool may name its file in "path" or inside a patch text; both sources are gathered, the
  // single path first, and repeats are not removed.
  if (std::string p = base::GetString(*parsed, "path"); !base::TrimSpace(p).empty()) paths.push_back(p);
  for (auto& p : permissions::PatchPaths(base::GetString(*parsed, "patch"))) paths.push_back(p);
  for (auto& p : paths) {
    std::string path(base::TrimSpace(p));
    // Relative paths are resolved against the session folder, so with folder "/w" the path
    // "src/a.cc" is reported as "/w/src/a.cc".
    if (!conv::IsAbsolutePath(path)) path = conv::JoinPath(folder, path);
    out.push_back(Json{{"path", base::utf8::Sanitize(path)}});
  }
  return out;
}

// The limit counts bytes, not characters, and applies to the text before the suffix is added, so a
// shortened result can be longer than kToolTextLimit by the length of the suffix.
std::string TruncateToolText(std::string_view text) {
  if (text.size() <= kToolTextLimit) return std::string(text);
  return std::string(base::utf8::CutAt(text, kToolTextLimit)) + std::string(kToolTextSuffix);
}

// Picks one text, the most specific first: the diff of an edit or write, then the shell preview,
// then the plain result. A blank body or preview falls through to the result, and a result of
// exactly "denied" yields an empty list.
Json ToolContent(std::string_view result_text, const tools::ToolDisplay& display) {
  std::string text;
  bool diff = display.Kind == "edit" || display.Kind == "write";
  if (diff && !base::TrimSpace(display.Body).empty()) {
    // Truncation comes before the fences are added, so the closing fence survives even when the
    // diff is cut.
    text = "```diff\n" + TruncateToolText(display.Body) + "\n```";
  } else if (display.Kind == "shell" && !base::TrimSpace(display.Preview).empty()) {
    text = "```\n" + TruncateToolText(display.Preview) + "\n```";
  } else if (!result_text.empty() && result_text != "denied") {
    text = TruncateToolText(result_text);
  }
  Json out = Json::array();
  if (!text.empty())
    out.push_back(Json{{"type", "content"}, {"content", Json{{"type", "text"}, {"text", base::utf8::Sanitize(text)}}}});
  return out;
}

Json PlanEntries(const std::vector<tools::TodoItem>& items) {
  Json out = Json::array();
  for (const auto& it : items) {
    // An unknown status stays "pending". The protocol's plan entries have no cancelled state, so a
    // cancelled item is shown as completed and doesn't look like work still to do.
    std::string status = "pending";
    if (it.status == "in_progress" || it.status == "completed") status = it.status;
    else if (it.status == "cancelled") status = "completed";
    out.push_back(Json{{"content", base::utf8::Sanitize(it.content)}, {"priority", "medium"}, {"status", status}});
  }
  return out;
}

// The option ids are the shared constants from the header, so the code that reads the host's
// answer can compare against the same values.
Json PermissionOptions() {
  return Json::array({Json{{"optionId", kOptionAllowOnce}, {"name", "Allow"}, {"kind", "allow_once"}},
                      Json{{"optionId", kOptionAllowAlways}, {"name", "Always allow"}, {"kind", "allow_always"}},
                      Json{{"optionId", kOptionReject}, {"name", "Reject"}, {"kind", "reject_once"}}});
}

Json SessionModes(std::string_view current, const std::vector<extensions::agents::AgentDefinition>& agents) {
  Json modes = Json::array();
  for (const auto& row : config::WorkModes())
    modes.push_back(Json{{"id", row.word}, {"name", row.label}, {"description", row.description}});
  // The "agent:" prefix keeps a definition's id apart from the work modes: a definition called
  // "agent" becomes "agent:agent" and doesn't clash with the mode "agent".
  for (const auto& d : agents) {
    // Names and descriptions come from files anyone may have written, and
    // a host may draw them on a terminal.
    Json m{{"id", AgentModeID(d.Name)}, {"name", base::StripTerminalControls(base::utf8::Sanitize(d.Name))}};
    // Splitting into fields and joining with single blanks turns a multi-line description into one
    // line. Shortening comes last, so the limit is spent on text that is really shown.
    std::string desc = extensions::skills::ShortenText(
        base::Join(base::Fields(base::StripTerminalControls(base::utf8::Sanitize(d.Description))), " "),
        kAgentModeDescriptionLimit);
    if (!desc.empty()) m["description"] = std::move(desc);
    modes.push_back(std::move(m));
  }
  return Json{{"currentModeId", current.empty() ? std::string("agent") : std::string(current)},
              {"availableModes", std::move(modes)}};
}

std::string AgentModeID(std::string_view agent_name) { return std::string(kAgentModePrefix) + std::string(agent_name); }

std::string MentionPath(std::string_view folder, std::string_view path) {
  std::string shown(path);
  // Both paths are cleaned before they are compared. With folder "/w", "/w/src/a b.cc" becomes
  // "src/a b.cc" and is then quoted for its blank; a file outside the folder keeps the path as
  // passed in.
  std::string rel = conv::RelativeInside(conv::CleanPath(path), conv::CleanPath(folder));
  if (!rel.empty() && !rel.starts_with("..")) shown = rel;
  if (shown.find(' ') != std::string::npos || shown.find('\t') != std::string::npos) return "\"" + shown + "\"";
  return shown;
}

std::string FilePathOfURI(std::string_view uri) {
  if (uri.size() < 5 || !base::EqualFold(uri.substr(0, 5), "file:")) return {};
  std::string_view rest = uri.substr(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    // A file on another machine is not one this agent can open.
    if (!host.empty() && !base::EqualFold(host, "localhost")) return {};
    // With no slash after the host there is no path; the empty rest then fails the check below.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Only absolute paths pass: "file:/w/a" is accepted, "file:a" is not.
  if (!rest.starts_with('/')) return {};
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // Both hex digits must be present after the percent sign; a cut-off escape rejects the whole
    // URI instead of being taken literally.
    if (i + 2 >= rest.size()) return {};
    int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
    // "%00" is refused too, since a NUL byte would end the path early in system calls that take C
    // strings.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return {};
    // Each escape yields one raw byte, "%41" being 4 * 16 + 1 = 65, or "A". A multi-byte UTF-8
    // character is rebuilt from its consecutive escapes.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Json McpServersToConfig(const Json& list) {
  Json out = Json::object();
  if (!list.is_array() || list.empty()) return out;
  // Turns a list of name/value records into one object, so [{"name":"X","value":"1"}] becomes
  // {"X":"1"}. A repeated name keeps its last value, and a missing or non-array list gives an
  // empty object.
  auto pairs = [](const Json* v) {
    Json m = Json::object();
    if (v && v->is_array()) {
      for (const auto& e : *v) {
        if (e.is_object()) m[base::GetString(e, "name")] = base::GetString(e, "value");
      }
    }
    return m;
  };
  for (const auto& s : list) {
    if (!s.is_object()) continue;
    Json entry = Json::object();
    // Fields are copied only when they hold something, so the entry has no empty keys.
    if (auto t = base::GetString(s, "type"); !t.empty()) entry["type"] = t;
    if (auto c = base::GetString(s, "command"); !c.empty()) entry["command"] = c;
    if (auto* a = base::Find(s, "args"); a && a->is_array()) entry["args"] = *a;
    if (auto u = base::GetString(s, "url"); !u.empty()) entry["url"] = u;
    Json env = pairs(base::Find(s, "env"));
    if (!env.empty()) entry["env"] = env;
    Json headers = pairs(base::Find(s, "headers"));
    if (!headers.empty()) entry["headers"] = headers;
    // A later server of the same name replaces the earlier entry whole; their fields are not
    // merged.
    out[base::GetString(s, "name")] = std::move(entry);
  }
  return out;
}

// Text, links and embedded resources become lines in block order, while images go to a separate
// list and lose their position among the text. Blocks of other types are skipped, and a prompt of
// images alone leaves the text empty.
PromptParts CollectPromptBlocks(std::string_view folder, const Json& blocks) {
  PromptParts out;
  std::vector<std::string> lines;
  if (!blocks.is_array()) return out;
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    std::string type = base::GetString(b, "type");
    if (type == "text") {
      lines.push_back(base::GetString(b, "text"));
    } else if (type == "resource_link") {
      std::string uri = base::GetString(b, "uri");
      std::string path = FilePathOfURI(uri);
      // A file link becomes an "@" mention; a link FilePathOfURI can't turn into a local path,
      // such as a web address, is passed on as it came.
      lines.push_back(path.empty() ? uri : "@" + MentionPath(folder, path));
    } else if (type == "resource") {
      const Json* r = base::Find(b, "resource");
      if (r && r->is_object()) {
        std::string text = base::GetString(*r, "text");
        // Only resources carrying text are included, headed by their URI so the source stays
        // visible; one without text adds nothing.
        if (!text.empty()) lines.push_back("Resource " + base::GetString(*r, "uri") + ":\n" + text);
      }
    } else if (type == "image") {
      std::string data = base::GetString(b, "data");
      std::string mime = base::GetString(b, "mimeType");
      // The image travels inline as a data URL, which needs both the MIME type and the payload; a
      // block lacking either is dropped.
      if (!data.empty() && !mime.empty()) out.image_urls.push_back("data:" + mime + ";base64," + data);
    }
  }
  out.text = base::Join(lines, "\n");
  return out;
}

}  // namespace pelkaris::headless
