/*
 * Turns tool calls and permission rules into short plain text for a person to read.
 * DescribeToolCall decodes the arguments once, then picks a wording by tool name, and checks for a
 * running job or monitor come before the general wordings. Argument text passes through Visible,
 * so control characters and direction overrides reach the reader as escapes. DescribeRule takes a
 * rule of the form Kind(inner) apart and hands back any other text unchanged, and DescribeRules
 * joins the results into one line.
 */
#include "permissions/describe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "permissions/rules.h"

namespace pelkaris::permissions {

namespace {

// Control characters would let a command redraw the approval card (and
// bidirectional overrides reorder what is shown), so they are spelled out.
std::string Visible(std::string_view s) {
  // Walks the text one code point at a time and copies whatever needs no escape byte for byte, so
  // ordinary non-ASCII text survives intact.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t cp = base::utf8::Decode(s, i, &len);
    // A decoded length of zero would leave i where it is and loop forever, so at least one byte is
    // consumed.
    if (len == 0) len = 1;
    // U+FFFD that is really in the text takes three bytes and is kept; the same value with a
    // length of one marks a byte that is not valid UTF-8, so 0xff comes out as \xff.
    bool invalid = cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if ((cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
               cp == 0x200e || cp == 0x200f || cp == 0x061c) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Field(const base::Json& args, std::string_view key) { return Visible(base::GetString(args, key)); }

}  // namespace

std::string VisibleText(std::string_view s) { return Visible(s); }

// Scans line by line for the header markers, so a path counts wherever its header stands. An
// update of a.txt with a move to b.txt gives a.txt, then b.txt; a repeated path keeps its first
// position and a blank one is dropped.
std::vector<std::string> PatchPaths(std::string_view patch) {
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "*** Add File: ",    "*** Add File:",    "*** Update File: ", "*** Update File:",
      "*** Delete File: ", "*** Delete File:", "*** Move to: ",     "*** Move to:",
  };
  std::vector<std::string> out;
  for (std::string_view line : base::Split(patch, "\n")) {
    // Splitting at the newline leaves the carriage return of a CRLF patch on the line, where it is
    // not part of the path.
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (auto prefix : kPrefixes) {
      if (!line.starts_with(prefix)) continue;
      std::string path(base::TrimSpace(line.substr(prefix.size())));
      if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
      break;
    }
  }
  return out;
}

std::string DescribeToolCall(std::string_view tool, std::string_view args_json) {
  base::Json args = DecodeArgsObject(args_json);
  if (tool == kShellTool || tool == kMonitorTool) {
    // A check on running work says so: the card must not look like an
    // empty command.
    bool stop = base::EqualFold(base::TrimSpace(Field(args, "action")), "stop");
    // The monitor id is tested before the shell id, so a monitor call carrying both is described
    // by its monitor. Blank ids count as absent, and a shell call's monitor_id is ignored.
    if (std::string mid(base::TrimSpace(Field(args, "monitor_id"))); tool == kMonitorTool && !mid.empty())
      return (stop ? "Stop monitor " : "Check monitor ") + mid;
    if (std::string sid(base::TrimSpace(Field(args, "shell_id"))); !sid.empty())
      return tool == kMonitorTool ? "Watch the output of background job " + sid
                                  : (stop ? "Stop background job " : "Check background job ") + sid;
  }
  if (tool == kShellTool) {
    std::string cmd = Field(args, "command");
    // The marker goes in front so that a long command cannot push it out of view.
    if (base::GetBool(args, "unsandboxed")) return "[outside the sandbox] " + cmd;
    return cmd;
  }
  if (tool == kReadFileTool) return "Read " + Field(args, "path");
  if (tool == kWriteFileTool) return "Write " + Field(args, "path");
  if (tool == kGrepTool) return "Search files in " + Field(args, "path");
  if (tool == kGlobTool) return "Find files in " + Field(args, "path");
  if (tool == kWebFetchTool) return "Fetch " + Field(args, "url");
  if (tool == kWebSearchTool) return "Search the web for " + Field(args, "query");
  if (tool == kMonitorTool) return "Watch the output of " + Field(args, "command");
  if (tool == kMcpTool) {
    std::string out = Field(args, "server") + " / " + Field(args, "tool");
    const base::Json* a = base::Find(args, "arguments");
    // Indented by two spaces over several lines, which works because Visible keeps newlines.
    // Arguments that are not an object are left out.
    if (a && a->is_object()) out += "\n" + Visible(base::DumpJson(*a, 2));
    return out;
  }
  if (tool == kApplyPatchTool) {
    std::vector<std::string> files;
    // Paths are taken from the raw patch and escaped one by one. Escaping the whole patch first
    // would turn the carriage return of a CRLF line into visible text that PatchPaths could no
    // longer strip.
    for (const auto& p : PatchPaths(base::GetString(args, "patch"))) files.push_back("Edit " + Visible(p));
    return base::Join(files, ", ");
  }
  // Tools without a wording of their own show their name with spaces for underscores and the
  // argument text as it was received, not the decoded form.
  std::string name = base::ReplaceAll(tool, "_", " ");
  return Visible(name) + " " + Visible(base::TrimSpace(args_json));
}

std::string DescribeRule(std::string_view rule) {
  size_t open = rule.find('(');
  // Finding the bracket first proves the rule is not empty, which back() requires. Shell(git) has
  // its bracket at 5 and a size of 10, so inner is the 3 characters from 6.
  if (open == std::string_view::npos || rule.back() != ')' || rule.size() < open + 2) return std::string(rule);
  std::string_view kind = rule.substr(0, open);
  std::string_view inner = rule.substr(open + 1, rule.size() - open - 2);
  bool every = inner == "*";
  if (kind == "Read") return every ? "reading any file" : "reading " + std::string(inner);
  if (kind == "Write") return every ? "writing any file" : "writing " + std::string(inner);
  if (kind == "Shell") return every ? "running any command" : "running " + std::string(inner) + " commands";
  if (kind == kShellJobKind) return every ? "checking any background job" : "checking background job " + std::string(inner);
  if (kind == kMonitorKind) return every ? "checking any monitor" : "checking monitor " + std::string(inner);
  if (kind == "Mcp") {
    if (every) return "all MCP tools";
    // Only the first colon separates server from tool. Mcp(files:read) names one tool, while
    // Mcp(files) and Mcp(files:*) both read as all tools of that server; without a colon, substr
    // up to npos takes the whole text.
    size_t colon = inner.find(':');
    std::string server(inner.substr(0, colon));
    std::string tool = colon == std::string_view::npos ? "" : std::string(inner.substr(colon + 1));
    if (tool.empty() || tool == "*") return "all " + server + " tools";
    return "the " + server + " tool \u201c" + tool + "\u201d";
  }
  return std::string(rule);
}

std::string DescribeRules(const std::vector<std::string>& rules) {
  if (rules.empty()) return std::string(kNoRulesText);
  std::vector<std::string> parts;
  for (const auto& r : rules) parts.push_back(DescribeRule(r));
  return "Rules: " + base::Join(parts, ", ") + " (tab)";
}

}  // namespace pelkaris::permissions
