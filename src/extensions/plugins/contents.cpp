/*
 * Turns an installed plugin into what the rest of the program consumes, and into the text lines
 * shown for it. Manifest values are first resolved to paths inside the plugin's root; folders and
 * Markdown files are then listed from disk, while hooks and MCP servers are read as JSON, decoded,
 * and have their root placeholders filled in. Contents runs all of these readers for one plugin
 * and turns the root back into a placeholder for display. The Plugin... functions further down and
 * CollectPluginHooksAndServers run the same readers over a list of plugins. Nothing is cached:
 * each call reads the disk again.
 */
#include "extensions/plugins/contents.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/codec.h"
#include "extensions/agents/definition.h"
#include "extensions/agents/registry.h"

namespace pelkaris::extensions::plugins {

namespace fs = std::filesystem;
using base::Json;

namespace {

// The paths a component value names (a string or a list of strings), the
// default when absent, each kept only when it stays inside the plugin.
std::vector<std::string> ComponentPaths(const std::optional<Json>& value, std::string_view def,
                                        const std::string& root) {
  // The default stands in only for an absent value. A present value that names nothing, such as an
  // empty list or a number, gives no paths, so "skills": [] leaves out a skills folder that does
  // exist.
  std::vector<std::string> rels;
  if (!value) {
    rels.emplace_back(def);
  } else if (value->is_string()) {
    rels.push_back(value->get<std::string>());
  } else if (value->is_array()) {
    // Items that are not strings are passed over without an error.
    for (const auto& v : *value)
      if (v.is_string()) rels.push_back(v.get<std::string>());
  }
  std::vector<std::string> out;
  // A path that does not resolve inside the root is dropped silently here, while ReadJsonComponent
  // reports it as an error. The order of the manifest is kept.
  for (const auto& r : rels)
    if (auto p = ResolveInsideRoot(root, r)) out.push_back(std::move(*p));
  return out;
}

// symlink_status looks at the entry itself and does not follow it, so a link to a folder is not a
// folder here. A missing path is simply false, and nothing is thrown.
bool IsDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}
// Same rule as IsDir: a link to a regular file does not count as a file.
bool IsFile(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Names in a folder, sorted (directory order is not stable across copies).
std::vector<fs::directory_entry> SortedEntries(const std::string& folder) {
  // A folder that cannot be opened gives an empty list, and an error midway keeps the entries read
  // before it; the callers cannot tell either from a short folder.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  // All entries share the same parent, so comparing whole paths orders them by file name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

// A JSON component: the inline object, or the file a string (or the
// default) names. nullopt when the file is missing.
base::Result<std::optional<Json>> ReadJsonComponent(const InstalledPlugin& p, const std::optional<Json>& value,
                                                    std::string_view def) {
  std::string rel(def);
  // Any value other than a string is taken as the inline component, even a list or a number;
  // checking its shape is left to PluginHooks and PluginMcpServers.
  if (value && !value->is_string()) return std::optional<Json>(*value);
  if (value) rel = value->get<std::string>();
  auto path = ResolveInsideRoot(p.Root, rel);
  // An error rather than nullopt, so that a refused path is not mistaken for a plugin without this
  // component.
  if (!path) return base::Fail(fmt::format("\"{}\" is a link or leads outside the plugin", rel), base::codes::kInvalid);
  std::error_code ec;
  // This holds for a file the manifest names as well as for the default one: if it is not there,
  // the plugin counts as having no such component.
  if (!fs::exists(fs::symlink_status(*path, ec))) return std::optional<Json>();
  // The size limit applies before parsing, so an oversized file never reaches the JSON parser.
  // Read and parse errors both carry the relative path.
  PK_ASSIGN(std::string text, base::WrapErr(base::ReadRegularFileLimited(*path, kMaxComponentBytes), rel));
  PK_ASSIGN(Json j, base::WrapErr(base::ParseJson(text), rel));
  return std::optional<Json>(std::move(j));
}

// The reverse of ReplaceRootPlaceholders, for display. With root /p/x, "/p/x/run.sh" is shown as
// the placeholder followed by "/run.sh". An empty root gives nothing to search for, so the text is
// returned unchanged.
std::string ShowRoot(std::string_view text, const std::string& root) {
  if (root.empty()) return std::string(text);
  return base::ReplaceAll(text, root, kRootPlaceholder);
}

// An empty matcher and "*" are both shown as the bare event. Event "Start" with matcher "Bash"
// gives "Start (Bash)".
std::string HookLabel(const std::string& event, const std::string& matcher) {
  if (matcher.empty() || matcher == "*") return event;
  return event + " (" + matcher + ")";
}

// The set both sorts the lines and drops repeats, so one command listed twice under the same event
// and matcher is shown once. That holds within a single call; lines already in out are neither
// compared nor reordered.
void AddHookLines(const config::HookMap& hooks, const std::string& root, const std::string& prefix,
                  std::vector<std::string>& out) {
  std::set<std::string> seen;
  for (const auto& [event, groups] : hooks)
    for (const auto& g : groups)
      for (const auto& h : g.Hooks)
        seen.insert(prefix + HookLabel(event, g.Matcher) + ": " + ShowRoot(h.Command, root));
  out.insert(out.end(), seen.begin(), seen.end());
}

// What an MCP server runs or reaches, and which secrets it asks for: the
// configured credential it names, its header and environment names.
std::string McpLine(const std::string& name, const config::McpServerConfig& s, const std::string& root) {
  // Command and arguments are joined and trimmed, so an entry with neither comes out empty and the
  // URL is shown instead.
  std::vector<std::string> parts{s.Command};
  parts.insert(parts.end(), s.Args.begin(), s.Args.end());
  std::string what(base::TrimSpace(base::Join(parts, " ")));
  if (what.empty()) what = s.URL;
  std::string line = name + ": " + ShowRoot(what, root);
  std::vector<std::string> extra;
  if (!s.Credential.empty()) extra.push_back("credential " + s.Credential);
  if (!s.Headers.empty()) {
    std::vector<std::string> names;
    // Only the names are listed. Header and environment values may hold secrets and are kept out
    // of the line.
    for (const auto& [k, v] : s.Headers) names.push_back(k);
    extra.push_back("headers " + base::Join(names, ", "));
  }
  if (!s.Env.empty()) {
    std::vector<std::string> names;
    for (const auto& [k, v] : s.Env) names.push_back(k);
    extra.push_back("env " + base::Join(names, ", "));
  }
  // The extras follow in a fixed order. A server "db" running "serve" with credential "main" and
  // variable TOKEN becomes "db: serve [credential main; env TOKEN]".
  if (!extra.empty()) line += " [" + base::Join(extra, "; ") + "]";
  return line;
}

// Cuts at the last dot only: "a.b.md" becomes "a.b", and a name without a dot is unchanged.
std::string StripExt(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

// One pass from left to right. Inserted text is not scanned again, so a root that itself contains
// a placeholder is not expanded a second time. Neither placeholder is a prefix of the other, so
// the order of the two tests does not matter.
std::string ReplaceRootPlaceholders(std::string_view text, std::string_view root) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(kRootPlaceholder)) {
      out += root;
      i += kRootPlaceholder.size();
    } else if (text.substr(i).starts_with(kAltRootPlaceholder)) {
      out += root;
      i += kAltRootPlaceholder.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// A folder returned here may be a single skill or a parent of several; Contents tells them apart
// by looking for SKILL.md directly inside.
std::vector<std::string> SkillDirs(const InstalledPlugin& p) {
  std::vector<std::string> out;
  for (auto& d : ComponentPaths(p.Manifest.Skills, "skills", p.Root))
    if (IsDir(d)) out.push_back(std::move(d));
  return out;
}

std::vector<std::string> AgentDirs(const InstalledPlugin& p) {
  std::vector<std::string> out;
  for (auto& d : ComponentPaths(p.Manifest.Agents, "agents", p.Root))
    if (IsDir(d)) out.push_back(std::move(d));
  return out;
}

// Each path may be a Markdown file or a folder of them. Folders are read one level deep, and links
// are skipped in both cases.
std::vector<std::string> CommandFiles(const InstalledPlugin& p) {
  std::vector<std::string> out;
  for (const auto& path : ComponentPaths(p.Manifest.Commands, kDefaultCommandsDir, p.Root)) {
    if (IsFile(path)) {
      if (path.ends_with(".md")) out.push_back(path);
    } else if (IsDir(path)) {
      for (const auto& e : SortedEntries(path)) {
        std::error_code ec;
        if (e.path().filename().string().ends_with(".md") && fs::is_regular_file(e.symlink_status(ec)))
          out.push_back(e.path().string());
      }
    }
  }
  // Sorted over all paths together, so the result does not follow the order in the manifest.
  std::sort(out.begin(), out.end());
  return out;
}

// All or nothing: one group that does not decode fails the whole component, and no partial map is
// returned.
base::Result<std::optional<config::HookMap>> PluginHooks(const InstalledPlugin& p) {
  PK_ASSIGN(std::optional<Json> j, ReadJsonComponent(p, p.Manifest.Hooks, kDefaultHooksFile));
  if (!j) return std::optional<config::HookMap>();
  // The "hooks" wrapper is required for an inline value as well as for a file; a bare event map is
  // refused.
  const Json* hooks = j->is_object() ? base::Find(*j, "hooks") : nullptr;
  if (!hooks || !hooks->is_object()) return base::Fail("hooks: expected an object with a \"hooks\" object", base::codes::kInvalid);
  config::HookMap map;
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) return base::Fail(fmt::format("hooks: \"{}\" is not a list", event), base::codes::kInvalid);
    for (const auto& g : groups) {
      config::HookGroup hg;
      if (auto st = config::DecodeHookGroup(g, hg); !st) return base::Fail(st.error().Wrap("hooks: " + event));
      // Placeholders are replaced after decoding, in the command string alone, so a root with
      // quotes or backslashes cannot disturb the JSON.
      for (auto& h : hg.Hooks) h.Command = ReplaceRootPlaceholders(h.Command, p.Root);
      // Groups keep their order within an event. An event with an empty list gets no entry in the
      // map.
      map[event].push_back(std::move(hg));
    }
  }
  return std::optional<config::HookMap>(std::move(map));
}

base::Result<std::optional<config::McpServerMap>> PluginMcpServers(const InstalledPlugin& p) {
  PK_ASSIGN(std::optional<Json> j, ReadJsonComponent(p, p.Manifest.McpServers, kDefaultMcpFile));
  if (!j) return std::optional<config::McpServerMap>();
  if (!j->is_object()) return base::Fail("MCP servers: expected an object", base::codes::kInvalid);
  // The server map, with or without the {"mcpServers": ...} wrapper.
  const Json* wrapped = base::Find(*j, "mcpServers");
  // {"mcpServers": {"db": ...}} and {"db": ...} both yield a server "db". If "mcpServers" is
  // present but not an object, the outer object is used and that key is decoded as a server name.
  // The pointer refers into j, which must outlive the loop.
  const Json* map = wrapped && wrapped->is_object() ? wrapped : &*j;
  config::McpServerMap out;
  for (const auto& [name, v] : map->items()) {
    config::McpServerConfig s;
    if (auto st = config::DecodeMcpServer(v, s); !st) return base::Fail(st.error().Wrap("MCP server " + name));
    // The command, URL, arguments and environment values are expanded; names, headers and the
    // credential stay as decoded.
    s.Command = ReplaceRootPlaceholders(s.Command, p.Root);
    s.URL = ReplaceRootPlaceholders(s.URL, p.Root);
    for (auto& a : s.Args) a = ReplaceRootPlaceholders(a, p.Root);
    for (auto& [k, val] : s.Env) val = ReplaceRootPlaceholders(val, p.Root);
    out[name] = std::move(s);
  }
  return std::optional<config::McpServerMap>(std::move(out));
}

// Skills and agents are gathered first because they cannot fail the call; hooks, then servers,
// can. On such a failure partial receives what was gathered so far, so it never includes commands,
// which come last. On success partial is left untouched.
base::Result<PluginContents> Contents(const InstalledPlugin& p, PluginContents* partial) {
  PluginContents c;
  auto fail = [&](base::Error e) -> base::Result<PluginContents> {
    if (partial) *partial = c;
    return base::Fail(std::move(e));
  };
  for (const auto& dir : SkillDirs(p)) {
    // A folder with its own SKILL.md is one skill named after the folder, and its subfolders are
    // not searched. Otherwise each direct subfolder with a SKILL.md is a skill.
    if (IsFile((fs::path(dir) / "SKILL.md").string())) {
      c.Skills.push_back(fs::path(dir).filename().string());
      continue;
    }
    for (const auto& e : SortedEntries(dir)) {
      std::error_code ec;
      if (fs::is_directory(e.symlink_status(ec)) && IsFile((e.path() / "SKILL.md").string()))
        c.Skills.push_back(e.path().filename().string());
    }
  }
  for (const auto& dir : AgentDirs(p)) {
    for (const auto& e : SortedEntries(dir)) {
      std::error_code ec;
      std::string fname = e.path().filename().string();
      if (!fs::is_regular_file(e.symlink_status(ec)) || !agents::IsAgentFileName(fname)) continue;
      auto def = agents::ReadAgentFile(e.path().string());
      // An agent file that does not parse is listed under its file name and marked, so one bad
      // file does not stop the summary.
      if (!def) {
        c.Agents.push_back(StripExt(fname) + " (unreadable)");
        continue;
      }
      c.Agents.push_back(def->Approval ? fmt::format("{} (approval {})", def->Name, config::WordOf(*def->Approval))
                                       : def->Name);
      // The prefix ties each hook and server line to its agent, which also keeps equal commands of
      // two agents apart.
      std::string prefix = "agent " + def->Name + ", ";
      if (def->Hooks) AddHookLines(*def->Hooks, p.Root, prefix, c.AgentHooks);
      for (const auto& [name, s] : def->McpServers) c.AgentMCPServers.push_back(prefix + McpLine(name, s, p.Root));
    }
  }
  std::sort(c.AgentMCPServers.begin(), c.AgentMCPServers.end());
  auto hooks = PluginHooks(p);
  if (!hooks) return fail(hooks.error());
  // Two layers are tested: the Result for an error above, and here the optional inside it, which
  // is empty when the plugin has no hooks.
  if (*hooks) AddHookLines(**hooks, p.Root, "", c.Hooks);
  auto servers = PluginMcpServers(p);
  if (!servers) return fail(servers.error());
  if (*servers)
    for (const auto& [name, s] : **servers) c.MCPServers.push_back(McpLine(name, s, p.Root));
  std::sort(c.MCPServers.begin(), c.MCPServers.end());
  for (const auto& f : CommandFiles(p)) c.Commands.push_back(StripExt(fs::path(f).filename().string()));
  return c;
}

std::vector<skills::SkillRoot> PluginSkillRoots(const std::vector<InstalledPlugin>& plugins) {
  std::vector<skills::SkillRoot> out;
  for (const auto& p : plugins)
    for (auto& d : SkillDirs(p)) out.push_back({std::move(d), "plugin:" + p.Name()});
  return out;
}

std::vector<AgentRoot> PluginAgentRoots(const std::vector<InstalledPlugin>& plugins) {
  std::vector<AgentRoot> out;
  for (const auto& p : plugins)
    for (auto& d : AgentDirs(p)) out.push_back({std::move(d), "plugin:" + p.Name()});
  return out;
}

// The user's folder comes first, then the project's unless project_dir is empty, then the plugins
// in the order given. Only plugin sources carry a name in the last field; for the other two it is
// empty.
std::vector<skills::CommandSource> PluginCommandSources(const std::vector<InstalledPlugin>& plugins,
                                                        const std::string& user_dir, const std::string& project_dir) {
  std::vector<skills::CommandSource> out;
  out.push_back({{user_dir}, "user", ""});
  if (!project_dir.empty()) out.push_back({{project_dir}, "project", ""});
  for (const auto& p : plugins) out.push_back({CommandFiles(p), "plugin:" + p.Name(), p.Name()});
  return out;
}

skills::CommandRegistry LoadPluginCommands(const std::vector<InstalledPlugin>& plugins, const std::string& user_dir,
                                           const std::string& project_root, config::ProjectTrust trust) {
  std::string project_dir;
  // Leaving project_dir empty is what drops the project source in PluginCommandSources. User and
  // plugin commands load whatever the trust is.
  if (!config::IsRestricted(trust) && !project_root.empty()) project_dir = (fs::path(project_root) / ".pelkaris" / "commands").string();
  return skills::LoadCommands(PluginCommandSources(plugins, user_dir, project_dir));
}

config::PluginContribution CollectPluginHooksAndServers(const std::vector<InstalledPlugin>& plugins,
                                                        const config::HookMap& hooks,
                                                        const config::McpServerMap& servers) {
  config::PluginContribution out;
  out.Hooks = hooks;
  for (const auto& p : plugins) {
    auto h = PluginHooks(p);
    if (!h) {
      out.Errors.push_back(h.error().Wrap(fmt::format("plugin {}", p.Name())));
      continue;
    }
    // Servers are read before any hook is added, so a plugin whose hooks are fine but whose
    // servers fail leaves nothing half merged.
    auto s = PluginMcpServers(p);
    if (!s) {
      out.Errors.push_back(s.error().Wrap(fmt::format("plugin {}", p.Name())));
      continue;
    }
    if (*h)
      for (auto& [event, groups] : **h)
        for (auto& g : groups) out.Hooks[event].push_back(std::move(g));
    // Assignment by name: when two plugins define the same server, the later one in the list
    // stays.
    if (*s)
      for (auto& [name, entry] : **s) out.Servers[name] = std::move(entry);
  }
  // This has to stay after the plugin loop, since the last assignment decides: if a plugin and the
  // configuration both define "db", the configuration's entry replaces the plugin's.
  for (const auto& [name, entry] : servers) out.Servers[name] = entry;
  return out;
}

config::PluginCollector ConfigPluginCollector() {
  // The lambda captures nothing and builds its manager from the folder passed in on each call, so
  // the collector holds no state.
  return [](const std::string& plugins_dir, const config::HookMap& hooks, const config::McpServerMap& servers) {
    return CollectPluginHooksAndServers(PluginManager(plugins_dir).Enabled(), hooks, servers);
  };
}

}  // namespace pelkaris::extensions::plugins
