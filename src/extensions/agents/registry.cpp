#include "extensions/agents/registry.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::extensions::agents {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCatalogDescriptionBytes = 220;

std::string_view Extension(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

}  // namespace

const std::vector<std::string>& RestrictedAgentSources() {
  static const std::vector<std::string> tags = {std::string(kProjectAgentSource)};
  return tags;
}

std::vector<std::string> AgentsDirOf(std::string_view base) {
  return {(fs::path(std::string(base)) / ".pelkaris" / "agents").string()};
}

std::vector<AgentSourceDir> AgentDefinitionDirs(std::string_view project_root, std::string_view user_agents_dir,
                                                const std::vector<AgentSourceDir>& extra) {
  std::vector<AgentSourceDir> out;
  for (const auto& d : extra)
    if (!base::TrimSpace(d.path).empty()) out.push_back(d);
  if (!user_agents_dir.empty()) out.push_back({std::string(user_agents_dir), std::string(kUserAgentSource)});
  if (!project_root.empty())
    for (auto& d : AgentsDirOf(project_root)) out.push_back({std::move(d), std::string(kProjectAgentSource)});
  return out;
}

bool IsAgentFileName(std::string_view name) {
  std::string ext = base::ToLower(Extension(name));
  return ext == ".md" || ext == ".mdc" || ext == ".markdown";
}

std::string EscapeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

base::Status AgentDefinitions::Discover(const std::vector<AgentSourceDir>& dirs, config::ProjectTrust trust) {
  const bool restricted = config::IsRestricted(trust);
  std::unique_lock lock(mu_);
  by_name_.clear();
  names_.clear();
  auto store = [this](AgentDefinition d) {
    if (d.Name.empty()) return;
    if (!by_name_.count(d.Name)) names_.push_back(d.Name);
    std::string key = d.Name;
    by_name_[key] = std::move(d);
  };
  for (auto& d : BuiltinAgentDefinitions()) store(std::move(d));
  const auto& restricted_sources = RestrictedAgentSources();
  auto taken = [this](const std::string& name) {
    for (const auto& [key, unused] : by_name_)
      if (base::EqualFold(key, name)) return true;
    return false;
  };
  for (const auto& dir : dirs) {
    const bool stripped = restricted && std::find(restricted_sources.begin(), restricted_sources.end(), dir.source) !=
                                            restricted_sources.end();
    std::error_code ec;
    auto st = fs::symlink_status(dir.path, ec);
    if (ec || !fs::exists(st)) continue;
    std::vector<std::pair<std::string, fs::path>> entries;
    fs::directory_iterator it(dir.path, ec);
    if (ec) return base::Fail(base::Error("list agents folder " + dir.path + ": " + ec.message()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return base::Fail(base::Error("list agents folder " + dir.path + ": " + ec.message()));
      entries.emplace_back(it->path().filename().string(), it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, path] : entries) {
      std::error_code tec;
      if (fs::is_directory(path, tec) || !IsAgentFileName(name)) continue;
      auto def = ReadAgentFile(path.string());
      if (!def) continue;
      def->Source = dir.source;
      def->BuiltinKind.clear();
      if (stripped) {
        // A declined project cannot stand in for an agent the user relies on.
        if (taken(def->Name)) continue;
        *def = def->WithoutPrivileges();
      }
      store(std::move(*def));
    }
  }
  std::sort(names_.begin(), names_.end());
  return {};
}

std::vector<AgentDefinition> AgentDefinitions::List() const {
  std::shared_lock lock(mu_);
  std::vector<AgentDefinition> out;
  out.reserve(names_.size());
  for (const auto& n : names_)
    if (auto it = by_name_.find(n); it != by_name_.end()) out.push_back(it->second);
  return out;
}

std::optional<AgentDefinition> AgentDefinitions::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) return it->second;
  // The map is ordered, so among names differing only in case the first in
  // sorted order wins.
  for (const auto& [key, def] : by_name_)
    if (base::EqualFold(key, name)) return def;
  return std::nullopt;
}

std::string AgentDefinitions::CatalogXML() const {
  auto defs = List();
  if (defs.empty()) return "<agents>\n(no agents are defined)\n</agents>";
  std::string out =
      "Agents you can start for a subtask, by name (agents marked read-only change nothing):\n<agents>\n";
  for (const auto& d : defs) {
    std::string desc = d.Description;
    if (desc.size() > kCatalogDescriptionBytes)
      desc = std::string(base::utf8::CutAt(desc, kCatalogDescriptionBytes)) + "…";
    out += "  <agent>\n";
    out += "    <name>" + EscapeXMLText(base::utf8::Sanitize(d.Name)) + "</name>\n";
    out += "    <description>" + EscapeXMLText(base::utf8::Sanitize(desc)) + "</description>\n";
    if (d.ReadOnly) out += "    <readonly/>\n";
    if (!d.BuiltinKind.empty()) out += "    <kind>" + EscapeXMLText(d.BuiltinKind) + "</kind>\n";
    out += "  </agent>\n";
  }
  out += "</agents>";
  return out;
}

permissions::AgentDefinitionSource AgentTrustSource() {
  permissions::AgentDefinitionSource src;
  src.agents_dirs = [](const std::string& project) { return AgentsDirOf(project); };
  src.is_agent_file = IsAgentFileName;
  src.read = [](const std::string& path) -> base::Result<permissions::AgentTrustInfo> {
    PK_ASSIGN(AgentDefinition d, ReadAgentFile(path));
    permissions::AgentTrustInfo info;
    info.name = d.Name;
    info.approval = d.Approval;
    if (d.Hooks) info.hooks = *d.Hooks;
    info.mcp_servers = d.McpServers;
    return info;
  };
  return src;
}

}  // namespace pelkaris::extensions::agents
