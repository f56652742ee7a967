/*
 * Lists what a project folder would run, contact or loosen, so that a person can decide whether to
 * trust it. ScanFolderTrust goes through the project configuration first and the agent definitions
 * second, and both append to one report through Add, which escapes the wording. Hooks, MCP servers
 * and approval modes are worded by the same helpers in both passes. Agent definitions are reached
 * through the callbacks of AgentDefinitionSource; the default set looks in one folder and reads
 * YAML front matter, turned into JSON for the configuration decoders.
 */
#include "permissions/folder_trust.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/codec.h"
#include "config/merge.h"
#include "config/settings.h"
#include "permissions/describe.h"
#include "permissions/rules.h"

namespace pelkaris::permissions {

namespace fs = std::filesystem;

namespace {

// Keys of a project file that change nothing the user must decide on (or
// that a project file cannot set at all).
const std::set<std::string_view>& QuietKeys() {
  static const std::set<std::string_view> kSet = {
      "default_model", "auto",         "stream",      "work_mode",   "max_turns",        "effort",
      "completion_review", "auto_memory_enabled", "auto_compact", "auto_compact_at", "context_limit_tokens",
      "web_search",    "web_fetch",    "web_crawl",   "provider",    "firecrawl",        "brave",
      "network",       "notifications", "sandbox",    "footer",      "attribution",
  };
  return kSet;
}

// Keys kept out of the "Other settings" finding because ConfigFindings deals with them apart from
// it. A key in neither this set nor QuietKeys is listed there by name, so a newly added setting
// shows up until it is put in one of them.
const std::set<std::string_view>& HandledKeys() {
  static const std::set<std::string_view> kSet = {"hooks",         "mcpServers",     "models",        "credentials",
                                                  "base_url",      "web_search_url", "approval_mode", "env",
                                                  "model",         "api_key_env"};
  return kSet;
}

// Compares with each entry because the set is ordered by exact bytes: find() would miss
// MCPSERVERS, which has to match mcpServers.
bool InFold(const std::set<std::string_view>& set, std::string_view key) {
  for (auto k : set)
    if (base::EqualFold(k, key)) return true;
  return false;
}

// Shortens a full URL to its host. An address without a scheme, or one no host can be taken from,
// is shown whole, so the finding still names a destination.
std::string AddressHost(std::string_view address) {
  std::string t(base::TrimSpace(address));
  if (t.find("://") != std::string::npos) {
    std::string host = HostOfURL(t);
    if (!host.empty()) return host;
  }
  return t;
}

// Works on the path text alone, without touching the disk or resolving links. With project /w/p,
// the file /w/p/sub/x.md becomes sub/x.md; when the result is empty, is the folder itself or
// starts with two dots, the full path is given instead.
std::string RelativePath(const std::string& file, const std::string& project) {
  std::error_code ec;
  fs::path rel = fs::path(file).lexically_relative(fs::path(project));
  std::string s = rel.generic_string();
  if (ec || s.empty() || s == "." || s.starts_with("..")) return fs::path(file).generic_string();
  return s;
}

// Duplicates are judged by command text across all events and groups, so one command hooked to
// three events gives one finding. Hooks with an empty command are skipped.
std::vector<std::string> DistinctHookCommands(const config::HookMap& hooks) {
  std::vector<std::string> out;
  for (const auto& [event, groups] : hooks)
    for (const auto& g : groups)
      for (const auto& h : g.Hooks) {
        const std::string& cmd = h.Command;
        if (!cmd.empty() && std::find(out.begin(), out.end(), cmd) == out.end()) out.push_back(cmd);
      }
  return out;
}

// Sets kind on both paths, so callers may pass it uninitialised. A URL takes precedence over a
// command. For a server named db with command run and arguments -p and 80, the detail ends in: run
// -p 80.
std::string ServerDetail(const std::string& name, const config::McpServerConfig& s, TrustSourceKind& kind) {
  if (!s.URL.empty()) {
    kind = TrustSourceKind::kEndpoint;
    return fmt::format("Connects to the MCP server \"{}\" at {}", name, AddressHost(s.URL));
  }
  kind = TrustSourceKind::kCommand;
  std::vector<std::string> parts{s.Command};
  parts.insert(parts.end(), s.Args.begin(), s.Args.end());
  return fmt::format("Starts the MCP server \"{}\": {}", name, base::TrimSpace(base::Join(parts, " ")));
}

// Only the modes that loosen approval are findings.
std::optional<std::string> ApprovalDetail(config::ApprovalMode mode) {
  // The switch names each mode without a default, so compilers that check enum switches can point
  // here when a mode is added. The return after it covers values outside the enumeration.
  switch (mode) {
    case config::ApprovalMode::kYolo: return "Sets approval mode \"yolo\": every tool runs without asking";
    case config::ApprovalMode::kAuto: return "Sets approval mode \"auto\": read-only tools run without asking";
    case config::ApprovalMode::kAsk:
    case config::ApprovalMode::kAllowlist: return std::nullopt;
  }
  return std::nullopt;
}

// Lets a detail written as a sentence follow the "Agent ..." prefix: "Starts the MCP server"
// becomes "starts the MCP server". Only ASCII capitals change, whatever the locale.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void Add(FolderTrustReport& r, TrustSourceKind kind, const std::string& path, const std::string& detail) {
  // Project files are outside text: an escape sequence must not be able to
  // hide a command from the trust question.
  r.findings.push_back(TrustSource{kind, path, VisibleText(detail)});
}

void ConfigFindings(FolderTrustReport& r, const std::string& project) {
  std::string file = config::ProjectConfigPath(project);
  // The raw text is kept next to the decoded settings because the key listing further down needs
  // the names as written in the file. Without text there is nothing to report.
  auto text = base::ReadFile(file);
  if (!text) return;
  std::string rel = RelativePath(file, project);
  auto cfg = config::LoadProjectConfig(project);
  if (!cfg) {
    // A file that exists but does not load becomes a finding itself; otherwise the report would
    // look the same as for a project without settings.
    Add(r, TrustSourceKind::kOther, rel, "The project settings could not be loaded: " + cfg.error().message());
    return;
  }
  for (const auto& cmd : DistinctHookCommands(cfg->Hooks))
    Add(r, TrustSourceKind::kHook, rel, "Runs the hook command: " + cmd);
  for (const auto& [name, server] : cfg->McpServerEntries) {
    TrustSourceKind kind;
    // Must be a statement of its own before Add: kind is filled in by this call, and the order in
    // which function arguments are evaluated is not fixed.
    std::string detail = ServerDetail(name, server, kind);
    Add(r, kind, rel, detail);
  }
  for (const auto& [name, model] : cfg->Models) {
    std::string host = AddressHost(model.Endpoint);
    if (model.Credential.empty()) {
      Add(r, TrustSourceKind::kEndpoint, rel, fmt::format("Sends requests for the model \"{}\" to {}", name, host));
    } else {
      Add(r, TrustSourceKind::kEndpoint, rel,
          fmt::format("Sends requests for the model \"{}\" to {} with the credential \"{}\"", name, host,
                      model.Credential));
    }
  }
  if (!cfg->Credentials.empty()) {
    std::vector<std::string> names;
    // Names alone are collected, which keeps the credential contents out of the report. The
    // environment variables below are treated the same way.
    for (const auto& [name, c] : cfg->Credentials) names.push_back(name);
    Add(r, TrustSourceKind::kEndpoint, rel, "Defines the credentials: " + base::Join(names, ", "));
  }
  if (!cfg->BaseURL.empty())
    Add(r, TrustSourceKind::kEndpoint, rel, "Sends model requests to " + AddressHost(cfg->BaseURL) + " (base_url)");
  if (!cfg->WebSearchURL.empty())
    Add(r, TrustSourceKind::kEndpoint, rel,
        "Sends web searches to " + AddressHost(cfg->WebSearchURL) + " (web_search_url)");
  if (auto detail = ApprovalDetail(cfg->ApprovalMode)) Add(r, TrustSourceKind::kApproval, rel, *detail);
  if (!cfg->Env.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, v] : cfg->Env) names.push_back(name);
    Add(r, TrustSourceKind::kEnv, rel, "Sets the environment variables: " + base::Join(names, ", "));
  }
  std::vector<std::string> other;
  if (auto keys = config::TopLevelKeys(*text)) {
    for (const auto& k : *keys)
      if (!InFold(HandledKeys(), k) && !InFold(QuietKeys(), k)) other.push_back(k);
  }
  // The key is in HandledKeys, so the loop above has skipped it and it appears once, together with
  // the variable it names.
  if (!cfg->APIKeyEnv.empty()) other.push_back("api_key_env (reads an API key from " + cfg->APIKeyEnv + ")");
  // Sorting makes the wording independent of the order of keys in the file.
  std::sort(other.begin(), other.end());
  if (!other.empty()) Add(r, TrustSourceKind::kOther, rel, "Other settings: " + base::Join(other, ", "));
}

void AgentFindings(FolderTrustReport& r, const std::string& project, const AgentDefinitionSource& agents) {
  // Both callbacks are required to find anything. The name filter is optional: without it, every
  // entry that is not a directory is read.
  if (!agents.agents_dirs || !agents.read) return;
  for (const auto& dir : agents.agents_dirs(project)) {
    std::error_code ec;
    std::vector<fs::path> files;
    // The error_code forms keep a missing or unreadable folder from throwing; the loop then ends
    // and the next folder is tried.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code, so that a failed check on one entry does not end the loop, which
      // tests ec.
      std::error_code tec;
      if (it->is_directory(tec)) continue;
      std::string name = it->path().filename().string();
      if (agents.is_agent_file && !agents.is_agent_file(name)) continue;
      files.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting keeps the findings the same from one scan
    // to the next.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      auto def = agents.read(file.string());
      if (!def) continue;
      std::string rel = RelativePath(file.string(), project);
      std::string who = fmt::format("Agent \"{}\" ", def->name);
      for (const auto& cmd : DistinctHookCommands(def->hooks))
        Add(r, TrustSourceKind::kHook, rel, who + "runs the hook command: " + cmd);
      for (const auto& [name, server] : def->mcp_servers) {
        TrustSourceKind kind;
        std::string detail = ServerDetail(name, server, kind);
        Add(r, kind, rel, who + LowerFirst(detail));
      }
      // An agent that sets no mode gives no finding, and neither does one whose mode does not
      // loosen approval.
      if (auto detail = def->approval ? ApprovalDetail(*def->approval) : std::nullopt)
        Add(r, TrustSourceKind::kApproval, rel, who + LowerFirst(*detail));
    }
  }
}

// ---- the default agent definition reader ---------------------------------

base::Json YamlToJson(const YAML::Node& n, int depth = 0) {
  // Limits the recursion, so deeply nested input cannot exhaust the stack. Nodes at depths 0 to 64
  // are converted and anything deeper becomes null.
  if (depth > 64) return nullptr;
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      base::Json obj = base::Json::object();
      // A key that cannot be read as text falls back to the empty string instead of throwing. If a
      // key occurs twice, the later value replaces the earlier one.
      for (const auto& kv : n) obj[kv.first.as<std::string>("")] = YamlToJson(kv.second, depth + 1);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      base::Json arr = base::Json::array();
      for (const auto& item : n) arr.push_back(YamlToJson(item, depth + 1));
      return arr;
    }
    case YAML::NodeType::Scalar: {
      std::string s = n.Scalar();
      // yaml-cpp gives quoted scalars the tag "!", so "true" in quotes stays a string while a bare
      // true becomes a boolean.
      if (n.Tag() != "!") {  // plain scalars may be numbers or booleans
        if (s == "true" || s == "True") return true;
        if (s == "false" || s == "False") return false;
        if (s == "null" || s == "~") return nullptr;
        char* end = nullptr;
        long long v = std::strtoll(s.c_str(), &end, 10);
        // The number has to use up the whole text: 12 becomes an integer, while 1.5 and 12px stop
        // early and stay strings. The empty check matters because strtoll also ends at the
        // terminator for an empty string.
        if (!s.empty() && end && *end == '\0') return static_cast<int64_t>(v);
      }
      return s;
    }
    default: return nullptr;
  }
}

// Decodes only the parts of a definition that the trust findings use. The file stem stands in as
// the name until the front matter supplies one that is not blank.
base::Result<AgentTrustInfo> ReadAgentDefinition(const std::string& path) {
  PK_ASSIGN(std::string text, base::ReadFileLimited(path, 1 << 20));
  AgentTrustInfo info;
  info.name = fs::path(path).stem().string();
  auto lines = base::SplitLines(text);
  // Without an opening marker on the first line there are no settings to decode, so the result
  // carries just the name. That is not an error, unlike a block that is opened and not closed.
  if (lines.empty() || base::TrimSpace(lines[0]) != "---") return info;
  std::string front;
  bool closed = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = base::TrimSpace(lines[i]);
    if (l == "---" || l == "...") {
      closed = true;
      break;
    }
    front += lines[i] + "\n";
  }
  if (!closed) return base::Fail(path + ": front matter is not closed", base::codes::kInvalid);
  base::Json j;
  // yaml-cpp reports malformed input by throwing; the exception is turned into a failed Result
  // here, with the path in front of the message.
  try {
    j = YamlToJson(YAML::Load(front));
  } catch (const std::exception& e) {
    return base::Fail(path + ": " + e.what(), base::codes::kInvalid);
  }
  // An empty block loads as null and a bare list as an array; neither has keys to look up.
  if (!j.is_object()) return info;
  if (std::string name = base::GetString(j, "name"); !base::TrimSpace(name).empty())
    info.name = std::string(base::TrimSpace(name));
  // The key the agent loader reads; a word it would refuse loosens nothing.
  info.approval = config::ParseApprovalMode(base::GetString(j, "approval"));
  if (const base::Json* hooks = config::FindFold(j, "hooks"); hooks && hooks->is_object()) {
    for (const auto& [event, groups] : hooks->items()) {
      if (!groups.is_array()) continue;
      for (const auto& g : groups) {
        config::HookGroup group;
        // Groups that do not decode are dropped one at a time, so the others under the same event
        // are still reported.
        if (config::DecodeHookGroup(g, group)) info.hooks[event].push_back(std::move(group));
      }
    }
  }
  if (const base::Json* servers = config::FindFold(j, "mcpServers"); servers && servers->is_object()) {
    for (const auto& [name, s] : servers->items()) {
      config::McpServerConfig server;
      if (config::DecodeMcpServer(s, server)) info.mcp_servers[name] = std::move(server);
    }
  }
  return info;
}

}  // namespace

// The distinct files behind the findings, in the order the scan met them: a configuration file
// with five findings appears once.
std::vector<std::string> FolderTrustReport::Sources() const {
  std::vector<std::string> out;
  for (const auto& f : findings)
    if (std::find(out.begin(), out.end(), f.path) == out.end()) out.push_back(f.path);
  return out;
}

// All three callbacks are set. The folder need not exist, since AgentFindings passes over one it
// cannot open.
AgentDefinitionSource DefaultAgentDefinitions() {
  AgentDefinitionSource src;
  src.agents_dirs = [](const std::string& project) {
    return std::vector<std::string>{(fs::path(project) / ".pelkaris" / "agents").string()};
  };
  src.is_agent_file = [](std::string_view name) {
    // Lowercased so that Reviewer.MD counts too. A file named just .md has no extension in
    // std::filesystem terms and is not accepted.
    std::string ext = base::ToLower(fs::path(std::string(name)).extension().string());
    return ext == ".md" || ext == ".mdc" || ext == ".markdown";
  };
  src.read = ReadAgentDefinition;
  return src;
}

FolderTrustReport ScanFolderTrust(const std::string& project, const AgentDefinitionSource& agents) {
  FolderTrustReport report;
  report.dir = project;
  // This order decides the order of the findings, and so that of Sources(): project settings come
  // before agents.
  ConfigFindings(report, project);
  AgentFindings(report, project, agents);
  return report;
}

}  // namespace pelkaris::permissions
