/*
 * Picks the one argument that best tells a reader what a tool call is about. ToolCallSummary
 * parses the arguments, branches on the tool's name and falls back to the shortened raw arguments
 * when they are not a JSON object or the wanted member is unusable. ShortenSummary does the
 * cutting, and PatchSummary finds a file name inside patch text.
 */
#include "agent/summary.h"

#include "base/json.h"
#include "base/strings.h"
#include "tools/patch.h"
#include "tools/tool.h"

namespace pelkaris::agent {

namespace {

constexpr size_t kFallbackBytes = 200;
constexpr size_t kTaskPromptBytes = 80;

// is_string separates an empty string from a missing or wrongly typed member: both return "", but
// only the first sets it to true.
std::string StringMember(const base::Json& obj, std::string_view key, bool* is_string = nullptr) {
  const base::Json* v = base::Find(obj, key);
  bool ok = v && v->is_string();
  if (is_string) *is_string = ok;
  return ok ? v->get<std::string>() : std::string();
}

}  // namespace

std::string ShortenSummary(std::string_view s, size_t max) {
  s = base::TrimSpace(s);
  if (s.size() <= max) return std::string(s);
  // s[cut] is the first byte left out. If it is a UTF-8 continuation byte, the cut moves back to
  // the start of that character: "abc€d" with max 4 becomes "abc…".
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "…";
  return out;
}

std::string PatchSummary(std::string_view patch) {
  static constexpr std::string_view kHeaders[] = {tools::kPatchAddFile, tools::kPatchUpdateFile,
                                                  tools::kPatchDeleteFile, tools::kPatchMoveTo};
  for (const std::string& line : base::Split(patch, "\n")) {
    for (std::string_view h : kHeaders) {
      if (line.starts_with(h)) return std::string(base::TrimSpace(std::string_view(line).substr(h.size())));
    }
  }
  return "patch";
}

std::string ToolCallSummary(std::string_view name, std::string_view arguments) {
  const std::string fallback = ShortenSummary(arguments, kFallbackBytes);
  auto parsed = tools::ParseArgs(arguments);
  if (!parsed || !parsed->is_object()) return fallback;
  const base::Json& a = *parsed;
  bool is_string = false;

  if (name == "shell") {
    std::string cmd = StringMember(a, "command", &is_string);
    // An empty command is still a string and is returned as it is, not replaced by the fallback.
    return is_string ? cmd : fallback;
  }
  if (name == "read_file" || name == "write_file" || name == "apply_patch") {
    std::string path = StringMember(a, "path");
    if (!path.empty()) return path;
    // Only apply_patch has a second source: without a path, the first file header in the patch
    // text names the call.
    if (name == "apply_patch") {
      std::string patch = StringMember(a, "patch", &is_string);
      if (is_string) return ShortenSummary(PatchSummary(patch), kFallbackBytes);
    }
    return fallback;
  }
  if (name == "web_search" || name == "web_fetch" || name == "activate_skill") {
    std::string_view key = name == "web_search" ? "query" : name == "web_fetch" ? "url" : "name";
    std::string v = StringMember(a, key, &is_string);
    return is_string ? v : fallback;
  }
  if (name == "task") {
    std::vector<std::string> parts;
    std::string description = StringMember(a, "description");
    if (!description.empty()) parts.push_back(description);
    std::string type = StringMember(a, "subagent_type");
    std::string prompt = StringMember(a, "prompt");
    // The prompt stands in only when no type is given. Description "Fix tests" with type "explore"
    // gives "Fix tests — explore".
    if (!type.empty()) {
      parts.push_back(type);
    } else if (!prompt.empty()) {
      parts.push_back(ShortenSummary(prompt, kTaskPromptBytes));
    }
    return parts.empty() ? fallback : base::Join(parts, " — ");
  }
  if (name == "team") {
    std::vector<std::string> parts;
    for (std::string_view key : {"action", "name"}) {
      std::string v = StringMember(a, key);
      if (!v.empty()) parts.push_back(v);
    }
    return parts.empty() ? fallback : base::Join(parts, " ");
  }
  if (name == "send_message") {
    std::string to = StringMember(a, "to");
    return to.empty() ? fallback : "→ " + to;
  }
  return fallback;
}

}  // namespace pelkaris::agent
