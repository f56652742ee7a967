#include "extensions/agents/definition.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/codec.h"
#include "extensions/agents/tool_names.h"
#include "extensions/skills/front_matter.h"

namespace pelkaris::extensions::agents {

namespace fs = std::filesystem;
namespace fm = extensions::skills;

namespace {

constexpr size_t kMaxAgentFileBytes = 1 << 20;
constexpr int kMaxYamlDepth = 32;

// The keys this reader uses, and keys that agent files written for other
// tools commonly carry: the repair folds a line of a key it does not know
// into the value above it, and "model: inherit" followed by "color: blue"
// must not become a model named "inherit\ncolor: blue".
const std::set<std::string>& KnownKeys() {
  static const std::set<std::string> keys = {
      "name",   "description", "model",    "readonly", "background", "is_background", "tools",
      "disallowedTools", "approval", "maxTurns", "skills", "mcpServers", "hooks", "memory",
      "color",  "permissionMode", "effort", "version", "author", "tags"};
  return keys;
}

YAML::Node Child(const YAML::Node& root, std::string_view key) {
  if (!root.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& kv : root)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  return YAML::Node(YAML::NodeType::Undefined);
}

// The numbers other tools print for YAML node kinds; messages use them so a
// user comparing notes across tools reads the same figure. yaml-cpp resolves
// aliases itself, so the alias kind (16) never shows up here.
int KindNumber(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return 2;
    case YAML::NodeType::Map: return 4;
    case YAML::NodeType::Scalar: return 8;
    default: return 0;
  }
}

// A list of names written as a sequence or as one comma-separated text.
base::Status ReadFlexibleList(const YAML::Node& root, std::string_view key, std::vector<std::string>& out) {
  YAML::Node n = Child(root, key);
  out.clear();
  if (!n.IsDefined() || n.IsNull()) return {};
  if (n.IsScalar()) {
    for (const auto& part : base::Split(n.Scalar(), ","))
      if (auto t = base::TrimSpace(part); !t.empty()) out.emplace_back(t);
    return {};
  }
  if (n.IsSequence()) {
    for (const auto& item : n) {
      if (!item.IsScalar()) continue;
      if (auto t = base::TrimSpace(item.Scalar()); !t.empty()) out.emplace_back(t);
    }
    return {};
  }
  return base::Fail(fmt::format("line {}: key \"{}\": cannot read YAML node of kind {} as a list of names",
                                n.Mark().line + 1, key, KindNumber(n)),
                    base::codes::kInvalid);
}

bool IsPlainInt(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i >= s.size() || s.size() - i > 18) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The nested blocks (MCP servers, hooks) go through the configuration's
// own decoders, which read JSON; plain scalars are resolved by the YAML core
// rules on the way.
base::Result<base::Json> ToJson(const YAML::Node& n, int depth) {
  if (depth > kMaxYamlDepth) return base::Fail("nested too deeply", base::codes::kInvalid);
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      base::Json obj = base::Json::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) continue;
        PK_ASSIGN(obj[kv.first.Scalar()], ToJson(kv.second, depth + 1));
      }
      return obj;
    }
    case YAML::NodeType::Sequence: {
      base::Json arr = base::Json::array();
      for (const auto& item : n) {
        PK_ASSIGN(base::Json v, ToJson(item, depth + 1));
        arr.push_back(std::move(v));
      }
      return arr;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (n.Tag() == "!") return base::Json(s);  // quoted: always text
      if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return base::Json(nullptr);
      if (s == "true" || s == "True" || s == "TRUE") return base::Json(true);
      if (s == "false" || s == "False" || s == "FALSE") return base::Json(false);
      if (IsPlainInt(s)) return base::Json(static_cast<int64_t>(std::stoll(s)));
      return base::Json(s);
    }
    default: return base::Json(nullptr);
  }
}

std::vector<std::string> JsonNames(const base::Json& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    for (const auto& p : base::Split(v.get_ref<const std::string&>(), ","))
      if (auto t = base::TrimSpace(p); !t.empty()) out.emplace_back(t);
  } else if (v.is_array()) {
    for (const auto& x : v)
      if (x.is_string())
        if (auto t = base::TrimSpace(x.get_ref<const std::string&>()); !t.empty()) out.emplace_back(t);
  }
  return out;
}

base::Status ReadMcpServers(const YAML::Node& root, config::McpServerMap& out) {
  YAML::Node n = Child(root, "mcpServers");
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsMap())
    return base::Fail(fmt::format("key \"mcpServers\": cannot read YAML node of kind {} as a mapping", KindNumber(n)),
                      base::codes::kInvalid);
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    std::string name(base::TrimSpace(kv.first.Scalar()));
    if (name.empty()) continue;
    auto j = ToJson(kv.second, 1);
    if (!j) return base::Fail(j.error().Wrap("MCP server \"" + name + "\""));
    base::Json entry = j->is_object() ? *j : base::Json::object();
    // The filter may also be written at the top of the entry; a non-empty
    // nested list wins over it.
    std::vector<std::string> top_only, top_except;
    if (auto it = entry.find("only"); it != entry.end()) top_only = JsonNames(*it), entry.erase(it);
    if (auto it = entry.find("except"); it != entry.end()) top_except = JsonNames(*it), entry.erase(it);
    config::McpServerConfig server;
    if (auto st = config::DecodeMcpServer(entry, server); !st)
      return base::Fail(std::move(st.error()).Wrap("MCP server \"" + name + "\""));
    config::McpToolFilter filter = server.Tools.value_or(config::McpToolFilter{});
    if (filter.Only.empty()) filter.Only = top_only;
    if (filter.Except.empty()) filter.Except = top_except;
    if (filter.Only.empty() && filter.Except.empty()) {
      server.Tools.reset();
    } else {
      server.Tools = std::move(filter);
    }
    out[name] = std::move(server);
  }
  return {};
}

base::Status ReadHooks(const YAML::Node& root, std::optional<config::HookMap>& out) {
  YAML::Node n = Child(root, "hooks");
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsMap())
    return base::Fail(fmt::format("key \"hooks\": cannot read YAML node of kind {} as a mapping", KindNumber(n)),
                      base::codes::kInvalid);
  config::HookMap hooks;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& event = kv.first.Scalar();
    PK_ASSIGN(base::Json groups, ToJson(kv.second, 1));
    if (groups.is_null()) continue;
    if (!groups.is_array())
      return base::Fail(fmt::format("hooks of \"{}\": expected a list of groups", event), base::codes::kInvalid);
    for (const auto& g : groups) {
      config::HookGroup group;
      if (auto st = config::DecodeHookGroup(g, group); !st)
        return base::Fail(std::move(st.error()).Wrap("hooks of \"" + event + "\""));
      hooks[event].push_back(std::move(group));
    }
  }
  out = std::move(hooks);
  return {};
}

// "Code Reviewer.md" -> "Code-Reviewer", "my_agent.v2.md" -> "my-agent.v2".
std::string NameFromPath(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  std::string name(base);
  for (char& c : name)
    if (c == ' ' || c == '_') c = '-';
  return name;
}

struct RawFrontMatter {
  std::string name, description, model, approval, memory;
  std::optional<bool> readonly, background, is_background;
  int64_t max_turns = 0;
  std::vector<std::string> tools, disallowed, skills;
  config::McpServerMap servers;
  std::optional<config::HookMap> hooks;
};

base::Status ReadOptionalBool(const YAML::Node& root, std::string_view key, std::optional<bool>& out) {
  if (YAML::Node n = Child(root, key); !n.IsDefined() || n.IsNull()) return {};
  bool v = false;
  PK_TRY(fm::ReadBool(root, key, v));
  out = v;
  return {};
}

}  // namespace

AgentDefinition AgentDefinition::WithoutPrivileges() const {
  AgentDefinition d = *this;
  d.McpServers.clear();
  d.Hooks.reset();
  d.Approval.reset();
  return d;
}

base::Result<AgentDefinition> ParseAgentDefinition(std::string_view text, std::string_view path) {
  PK_ASSIGN(fm::FrontMatter split, fm::SplitFrontMatter(text));
  std::string body(base::TrimSpace(split.Body));
  if (body.empty()) return base::Fail(fmt::format("agent file {} has no instructions after its front matter", path),
                                      base::codes::kInvalid);
  RawFrontMatter raw;
  auto st = fm::DecodeFrontMatter(split.Yaml, KnownKeys(), [&raw](const YAML::Node& root) -> base::Status {
    raw = RawFrontMatter{};
    PK_TRY(fm::ReadString(root, "name", raw.name));
    PK_TRY(fm::ReadString(root, "description", raw.description));
    PK_TRY(fm::ReadString(root, "model", raw.model));
    PK_TRY(fm::ReadString(root, "approval", raw.approval));
    PK_TRY(fm::ReadString(root, "memory", raw.memory));
    PK_TRY(ReadOptionalBool(root, "readonly", raw.readonly));
    PK_TRY(ReadOptionalBool(root, "background", raw.background));
    PK_TRY(ReadOptionalBool(root, "is_background", raw.is_background));
    PK_TRY(fm::ReadInt(root, "maxTurns", raw.max_turns));
    PK_TRY(ReadFlexibleList(root, "tools", raw.tools));
    PK_TRY(ReadFlexibleList(root, "disallowedTools", raw.disallowed));
    PK_TRY(ReadFlexibleList(root, "skills", raw.skills));
    PK_TRY(ReadMcpServers(root, raw.servers));
    PK_TRY(ReadHooks(root, raw.hooks));
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()).Wrap(fmt::format("agent file {}", path)));

  AgentDefinition d;
  d.Name = std::string(base::TrimSpace(raw.name));
  if (d.Name.empty()) d.Name = NameFromPath(path);
  d.Description = std::string(base::TrimSpace(raw.description));
  d.Model = std::string(base::TrimSpace(raw.model));
  if (d.Model.empty()) d.Model = "inherit";
  d.Prompt = std::move(body);
  d.ReadOnly = raw.readonly.value_or(false);
  d.Background = raw.is_background ? *raw.is_background : raw.background.value_or(false);
  d.Memory = base::ToLower(base::TrimSpace(raw.memory));
  if (d.Memory != "" && d.Memory != "user" && d.Memory != "project")
    return base::Fail(fmt::format("agent file {}: memory \"{}\" is not one of user, project", path, raw.memory),
                      base::codes::kInvalid);
  d.Tools = std::move(raw.tools);
  d.DisallowedTools = std::move(raw.disallowed);
  if (!base::TrimSpace(raw.approval).empty()) {
    auto mode = config::ApprovalModeFrom(raw.approval, "approval");
    if (!mode) return std::unexpected(std::move(mode.error()).Wrap(fmt::format("agent file {}", path)));
    d.Approval = *mode;
  }
  d.MaxTurns = raw.max_turns;
  d.Skills = std::move(raw.skills);
  d.McpServers = std::move(raw.servers);
  d.Hooks = std::move(raw.hooks);
  d.Path = std::string(path);
  return d;
}

base::Result<AgentDefinition> ReadAgentFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return base::Fail(fmt::format("{} is not a regular file", path));
  PK_ASSIGN(std::string text, base::ReadFileLimited(path, kMaxAgentFileBytes));
  return ParseAgentDefinition(text, path);
}

std::vector<AgentDefinition> BuiltinAgentDefinitions() {
  std::vector<AgentDefinition> out(3);
  out[0].Name = out[0].BuiltinKind = "explore";
  out[0].Description = "Reads and searches the code base to answer a question; changes nothing.";
  out[0].Prompt =
      "You explore a code base for the agent that started you. Find the files, symbols and facts it asked for, "
      "read only what you need, and answer with paths, line numbers and a short summary. Do not change files.";
  out[0].ReadOnly = true;
  out[0].Tools = {"read_file", "grep", "glob", "web_fetch", "web_search"};
  out[1].Name = out[1].BuiltinKind = "shell";
  out[1].Description = "Runs commands (builds, tests, git) and reports what they printed.";
  out[1].Prompt =
      "You run shell commands for the agent that started you. Run what it asked, look at the output, and report "
      "the result briefly with the lines that matter. Do not edit files unless asked to.";
  out[1].Tools = {"shell", "read_file", "grep", "glob"};
  out[2].Name = out[2].BuiltinKind = "general";
  out[2].Description = "Works on a self-contained task with every tool, then reports what it did.";
  out[2].Prompt =
      "You work on one self-contained task for the agent that started you. Do the task completely with the tools "
      "you have, then report what you changed and anything left open.";
  for (auto& d : out) d.Source = "builtin";
  return out;
}

std::string AgentMemoryDir(std::string_view scope, std::string_view home, std::string_view project_root,
                           std::string_view agent_name) {
  std::string name(base::TrimSpace(agent_name));
  if (name.empty()) name = "default";
  if (name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos ||
      name.find("..") != std::string::npos || name.front() == '.')
    return {};
  if (scope == "user") {
    if (home.empty()) return {};
    return (fs::path(std::string(home)) / "agent-memory" / name).string();
  }
  if (scope == "project") {
    if (project_root.empty()) return {};
    return (fs::path(std::string(project_root)) / ".pelkaris" / "agent-memory" / name).string();
  }
  return {};
}

bool AgentDefinition::NeedsWriteTools() const {
  static const std::set<std::string> writers = {"shell", "monitor", "write_file", "apply_patch", "todo_write",
                                                "memory", "write_plan", "enter_worktree"};
  for (const auto& t : ExpandToolNames(Tools))
    if (writers.count(t)) return true;
  return false;
}

bool AgentDefinition::HostShellDenied() const {
  auto has_shell = [](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "shell") != names.end();
  };
  if (has_shell(ExpandToolNames(DisallowedTools))) return true;
  auto allowed = ExpandToolNames(Tools);
  if (allowed.empty()) return false;
  return !has_shell(allowed);
}

}  // namespace pelkaris::extensions::agents
