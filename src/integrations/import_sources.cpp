/*
 * Finds what another coding tool has set up and turns it into a list of items, each with a source,
 * a target and, where it cannot be taken, the reason. A scan has two stages: the steps for the
 * chosen tool collect raw items from its folders and files, then a second pass sets the targets
 * and compares the items with the configuration, folders and instructions already in place. The
 * steps read leniently, so a broken file yields no items instead of an error. In project scope,
 * links are resolved to check that sources and targets stay inside the project. Order matters,
 * because the first of two skills or agents with one target is the one kept.
 */
#include "integrations/import_sources.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "config/codec.h"
#include "integrations/toml_reader.h"

namespace pelkaris::integrations {

using base::JoinPath;
using base::Json;

namespace {

// The other tools' fixed file names.
constexpr std::string_view kClaudeUserFile = ".claude.json";
constexpr std::string_view kClaudeProjectMcpFile = ".mcp.json";
constexpr std::string_view kClaudeSettingsFile = "settings.json";
constexpr std::string_view kClaudeInstructions = "CLAUDE.md";
constexpr std::string_view kCursorMcpFile = "mcp.json";
constexpr std::string_view kCodexConfigFile = "config.toml";
constexpr std::string_view kCodexInstructions = "AGENTS.md";
constexpr std::string_view kGeminiSettingsFile = "settings.json";
constexpr std::string_view kGeminiInstructions = "GEMINI.md";
constexpr std::string_view kServersKey = "mcpServers";
// Compared with exact case, so a skill.md in lower case does not make its folder a skill.
constexpr std::string_view kSkillFile = "SKILL.md";

// Folders below a skills root deeper than this many separators are not
// entered; a walk visits at most this many entries.
constexpr int kMaxSkillSeparators = 3;
constexpr size_t kMaxWalkEntries = 20000;

// An item as a step found it, with whether its source lies under the project
// (and so must be checked as outside content).
struct Found {
  Item item;
  // Follows the file the item came from, not the scope of the scan: a project scan also takes
  // servers from a file in the home folder.
  bool in_project = false;
};

// A link to a folder gives false. WalkSkills therefore does not descend through links, and
// ListFiles passes such a link to its name test like a file.
bool IsFolderNoFollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path below the root is carried in rel, empty for the root itself, and gives the depth. The
// visited counter is shared by the whole recursion, so the limit covers the entire tree and not
// one folder; items found before it is reached are kept.
void WalkSkills(const std::string& root, const std::string& rel, size_t& visited, std::vector<Item>& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  auto names = base::ListFolderNames(dir);
  if (!names) return;
  for (const auto& n : *names) {
    if (++visited > kMaxWalkEntries) return;
    std::string path = dir + "/" + n;
    std::string child_rel = rel.empty() ? n : rel + "/" + n;
    if (IsFolderNoFollow(path)) {
      // Folders with a leading dot, such as .git, are not searched for skills.
      if (n.starts_with(".")) continue;
      // a/b/c/d has three separators and is entered; a/b/c/d/e has four and is not.
      if (std::count(child_rel.begin(), child_rel.end(), '/') > kMaxSkillSeparators) continue;
      WalkSkills(root, child_rel, visited, out);
      continue;
    }
    // The walk goes on after a hit, so a skill nested in another one is found too. The name is the
    // last folder alone: x/review and y/review both become "review", and ScanImports settles the
    // clash. A link called SKILL.md also gets here.
    if (n == kSkillFile) {
      Item it;
      it.Kind = std::string(kinds::kSkill);
      it.Name = base::BaseName(dir);
      it.From = dir;
      out.push_back(std::move(it));
    }
  }
}

std::vector<std::string> ListFiles(const std::string& dir, const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> out;
  auto names = base::ListFolderNames(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    // Counts the files kept, not the entries seen, unlike the limit in WalkSkills.
    if (out.size() >= kMaxWalkEntries) break;
    std::string path = JoinPath(dir, n);
    if (!IsFolderNoFollow(path) && keep(n)) out.push_back(path);
  }
  return out;
}

// All or nothing: a single entry the decoder refuses discards the whole map, and the callers then
// treat the file as having no servers.
std::optional<config::McpServerMap> DecodeServers(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  config::McpServerMap out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    config::McpServerConfig s;
    if (!config::DecodeMcpServer(it.value(), s)) return std::nullopt;
    out[it.key()] = std::move(s);
  }
  return out;
}

void AddServers(const config::McpServerMap& servers, const std::string& from, bool in_project,
                std::vector<Found>& out) {
  for (const auto& [name, server] : servers) {  // std::map: byte order
    Item it;
    it.Kind = std::string(kinds::kMcp);
    it.Name = name;
    it.From = from;
    it.Server = server;
    out.push_back({std::move(it), in_project});
  }
}

void AddInstructionsItem(const std::string& path, bool in_project, std::vector<Found>& out) {
  struct stat st {};
  // An empty file gives no item, since its block would have no text. One with nothing but white
  // space has a size above zero and is still listed. stat follows links; in project scope
  // ProjectContentCheck later tests where they lead.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
  Item it;
  it.Kind = std::string(kinds::kInstructions);
  it.Name = base::BaseName(path);
  it.From = path;
  out.push_back({std::move(it), in_project});
}

void AddAll(std::vector<Item> items, bool in_project, std::vector<Found>& out) {
  for (auto& it : items) out.push_back({std::move(it), in_project});
}

// The raw items of the source's steps in order.
std::vector<Found> RunSteps(std::string_view source, bool project, const ImportOptions& opts) {
  std::vector<Found> out;
  const std::string& root = project ? opts.Project : opts.Home;
  const bool p = project;  // every file below root is project content in that scope
  // An unknown folder must not turn into paths relative to the current one.
  if (root.empty()) return out;
  auto in = [&](std::string_view tool, std::string_view rest) {
    return JoinPath(JoinPath(root, tool), rest);
  };
  if (source == "claude") {
    AddAll(FindSkills(in(".claude", "skills")), p, out);
    AddAll(FindAgents(in(".claude", "agents")), p, out);
    // Needed in both scopes: this one file in the home folder holds the user's servers and also
    // those kept per project.
    std::string user_file = JoinPath(opts.Home, kClaudeUserFile);
    if (!project) {
      AddServers(ReadJSONServers(user_file, kServersKey), user_file, false, out);
    } else {
      std::string mcp_file = JoinPath(opts.Project, kClaudeProjectMcpFile);
      AddServers(ReadJSONServers(mcp_file, kServersKey), mcp_file, true, out);
      // Marked false because the file lies in the home folder; as project content it would be
      // refused for being outside the project.
      AddServers(ReadProjectServers(opts), user_file, false, out);
    }
    AddAll(ReadHookItems(in(".claude", kClaudeSettingsFile)), p, out);
    AddInstructionsItem(project ? JoinPath(opts.Project, kClaudeInstructions) : in(".claude", kClaudeInstructions),
                        p, out);
  } else if (source == "cursor") {
    AddAll(FindSkills(in(".cursor", "skills")), p, out);
    AddAll(FindAgents(in(".cursor", "agents")), p, out);
    std::string mcp_file = in(".cursor", kCursorMcpFile);
    AddServers(ReadJSONServers(mcp_file, kServersKey), mcp_file, p, out);
    // Every rule file becomes an instructions item of its own. They all share one target file,
    // where the base name in the markers tells their blocks apart.
    if (project)
      for (const auto& f : ListRuleFiles(in(".cursor", "rules"))) AddInstructionsItem(f, true, out);
  } else if (source == "codex") {
    AddAll(FindSkills(in(".codex", "skills")), p, out);
    // In project scope this source offers skills only.
    if (!project) {
      std::string toml = in(".codex", kCodexConfigFile);
      // A failed read counts as no servers, in line with the lenient JSON readers.
      AddServers(ReadCodexServers(toml).value_or(config::McpServerMap{}), toml, false, out);
      AddInstructionsItem(in(".codex", kCodexInstructions), false, out);
    }
  } else if (source == "gemini") {
    std::string settings = in(".gemini", kGeminiSettingsFile);
    AddServers(ReadGeminiServers(settings), settings, p, out);
    AddInstructionsItem(project ? JoinPath(opts.Project, kGeminiInstructions) : in(".gemini", kGeminiInstructions),
                        p, out);
  }
  // A source name that matches no branch ends here with an empty list, not an error.
  return out;
}

bool InsideFolder(const std::string& real, const std::string& folder) {
  // The character after the prefix must be a slash, or /work/app would also cover /work/app2. The
  // root folder is a case of its own because its name already ends in the slash.
  return real == folder || (real.size() > folder.size() && real.starts_with(folder) &&
                            (folder == "/" || real[folder.size()] == '/'));
}

// The reason a project-scope item may not be taken, or empty.
std::string ProjectContentCheck(const Item& it, bool in_project, const std::string& real_project) {
  // The item's target must be set before this runs. Source tests apply to project content alone,
  // while the target test further down applies to every item, including servers read from the home
  // folder.
  if (in_project) {
    // Links are resolved before the comparison, since a link inside the project can point
    // anywhere. The project folder has to be resolved in the same way: if it were itself reached
    // through a link, its own files would look foreign.
    std::string real = base::RealLocation(base::CleanPath(it.From));
    if (!InsideFolder(real, real_project)) return std::string(skips::kOutsideProject);
    struct stat st {};
    // A skill is a folder; the other kinds come from a regular file.
    bool want_dir = it.Kind == kinds::kSkill;
    if (::stat(real.c_str(), &st) != 0 || (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
      return std::string(skips::kNotRegular);
    // The copy leaves links out, so a skill whose definition is a link
    // would arrive empty; and its definition is what leaks.
    if (want_dir) {
      // The folder can lie inside the project while the SKILL.md in it is a link that leads out,
      // so the definition is resolved and tested separately.
      std::string def = base::RealLocation(JoinPath(base::CleanPath(it.From), kSkillFile));
      if (!InsideFolder(def, real_project)) return std::string(skips::kOutsideProject);
      if (::stat(def.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string(skips::kNotRegular);
    }
  }
  // Writing through a link that leads out of the project would change a file
  // elsewhere from a project import.
  if (!InsideFolder(base::RealLocation(base::CleanPath(it.To)), real_project))
    return std::string(skips::kTargetOutsideProject);
  return {};
}

}  // namespace

// Must know the same names as the branches of RunSteps; an empty title stands for an unknown
// source.
std::string_view SourceTitle(std::string_view source) {
  if (source == "claude") return "Claude Code";
  if (source == "cursor") return "Cursor";
  if (source == "codex") return "Codex";
  if (source == "gemini") return "Gemini CLI";
  return {};
}

// The project target lies below the project folder, so ProjectContentCheck accepts it unless a
// link on the way leads elsewhere.
std::string SkillsTargetDir(bool project, const ImportOptions& opts) {
  return project ? JoinPath(JoinPath(opts.Project, ".pelkaris"), "skills") : opts.Skills;
}

std::string AgentsTargetDir(bool project, const ImportOptions& opts) {
  return project ? JoinPath(JoinPath(opts.Project, ".pelkaris"), "agents") : opts.Agents;
}

std::string InstructionsTargetPath(bool project, const ImportOptions& opts) {
  return project ? JoinPath(opts.Project, kProjectInstructionsName) : opts.UserInstructions;
}

std::vector<Item> FindSkills(const std::string& root) {
  std::vector<Item> out;
  size_t visited = 0;
  struct stat st {};
  // stat lets the skills root itself be a link to a folder, although links below it are not
  // followed.
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  // A SKILL.md directly in the root names the skill after the root.
  WalkSkills(base::CleanPath(root), "", visited, out);
  return out;
}

std::vector<Item> FindAgents(const std::string& dir) {
  std::vector<Item> out;
  for (const auto& path : ListFiles(dir, [](const std::string& n) { return n.ends_with(".md"); })) {
    Item it;
    it.Kind = std::string(kinds::kAgent);
    std::string name = base::BaseName(path);
    // The filter let through only names ending in ".md", so there are at least three characters to
    // cut: reviewer.md gives "reviewer". ScanImports adds the ending again for the target.
    it.Name = name.substr(0, name.size() - 3);
    it.From = path;
    out.push_back(std::move(it));
  }
  return out;
}

// Ignores case, unlike FindAgents: Style.MDC is listed too.
std::vector<std::string> ListRuleFiles(const std::string& dir) {
  return ListFiles(dir, [](const std::string& n) {
    std::string lower = base::ToLower(n);
    return lower.ends_with(".mdc") || lower.ends_with(".md");
  });
}

// Gives one item per event with the groups that can be read, followed by an item for each refused
// group. The refused ones already carry their reason, which ScanImports leaves as it is.
std::vector<Item> ReadHookItems(const std::string& file) {
  std::vector<Item> out;
  Json hooks = ObjectMember(ReadJSONObjectFile(file), "hooks");
  std::vector<std::string> events;
  for (auto it = hooks.begin(); it != hooks.end(); ++it) events.push_back(it.key());
  // Sorted so that the plan lists events in the same order however the file arranges them.
  std::sort(events.begin(), events.end());
  events.erase(std::unique(events.begin(), events.end()), events.end());
  for (const auto& ev : events) {
    // Each group passes the decoder the program's own files pass, so a
    // group it cannot read is never copied into a file it then cannot load.
    const Json& groups = hooks[ev];
    Json kept = Json::array();
    std::vector<Item> refused;
    if (!groups.is_array()) {
      Item bad;
      bad.Kind = std::string(kinds::kHooks);
      bad.Name = ev;
      bad.From = file;
      bad.Skip = std::string(skips::kUnreadable) + "not a list of hook groups";
      refused.push_back(std::move(bad));
    } else {
      for (size_t i = 0; i < groups.size(); ++i) {
        config::HookGroup decoded;
        // The decoded form serves only as a test; what is kept is the group as the file has it.
        if (auto st = config::DecodeHookGroup(groups[i], decoded); !st) {
          Item bad;
          bad.Kind = std::string(kinds::kHooks);
          // Groups are counted from 1 for the reader. If the second of three is refused, the
          // event's item holds groups 1 and 3 and another item is named with "(group 2)".
          bad.Name = fmt::format("{} (group {})", ev, i + 1);
          bad.From = file;
          bad.Skip = std::string(skips::kUnreadable) + st.error().message();
          refused.push_back(std::move(bad));
          continue;
        }
        kept.push_back(groups[i]);
      }
    }
    // An event with an empty list, or with every group refused, gets no item for the event as a
    // whole.
    if (!kept.empty()) {
      Item it;
      it.Kind = std::string(kinds::kHooks);
      it.Name = ev;
      it.From = file;
      it.Value = std::move(kept);
      out.push_back(std::move(it));
    }
    for (auto& bad : refused) out.push_back(std::move(bad));
  }
  return out;
}

config::McpServerMap ReadJSONServers(const std::string& file, std::string_view key) {
  // The object must stay in a variable while the pointer found in it is in use.
  Json obj = ReadJSONObjectFile(file);
  const Json* m = base::Find(obj, key);
  if (m == nullptr) return {};
  return DecodeServers(*m).value_or(config::McpServerMap{});
}

config::McpServerMap ReadProjectServers(const ImportOptions& opts) {
  if (opts.Project.empty() || opts.Home.empty()) return {};
  Json projects = ObjectMember(ReadJSONObjectFile(JoinPath(opts.Home, kClaudeUserFile)), "projects");
  // The project's path is the key and is matched as text, so a different spelling of the same
  // folder, such as one through a link, finds nothing.
  const Json* entry = base::Find(projects, opts.Project);
  if (entry == nullptr || !entry->is_object()) return {};
  const Json* servers = base::Find(*entry, kServersKey);
  if (servers == nullptr) return {};
  return DecodeServers(*servers).value_or(config::McpServerMap{});
}

config::McpServerMap ReadGeminiServers(const std::string& file) {
  Json servers = ObjectMember(ReadJSONObjectFile(file), kServersKey);
  auto decoded = DecodeServers(servers);
  if (!decoded) return {};
  // Adjusts each decoded entry with the help of its raw form: a set httpUrl replaces the type and
  // address that decoding gave. Time-outs round up, so 1500 becomes 2 and 500 becomes 1, where
  // plain division would turn 500 into 0. Values of 0 or below are left alone.
  for (auto& [name, s] : *decoded) {
    const Json& raw = servers[name];
    std::string http = base::GetString(raw, "httpUrl");
    if (!http.empty()) {
      s.Type = "http";
      s.URL = http;
    }
    // That tool counts its time-out in milliseconds; the program counts
    // seconds, so a copied 600000 would wait a week.
    if (s.Timeout > 0) s.Timeout = (s.Timeout + 999) / 1000;
  }
  return *decoded;
}

// The cheap test comes first: any second entry in the folder means it is no single-file skill, and
// nothing is read. The text is lowered before the search, so the marker constant must be in lower
// case to match. A file that cannot be read gives false.
bool IsMarkedSingleFileSkill(const std::string& dir) {
  auto names = base::ListFolderNames(dir);
  if (!names || names->size() != 1 || names->front() != kSkillFile) return false;
  auto text = base::ReadRegularFileLimited(JoinPath(dir, kSkillFile), kMaxImportFile);
  return text && base::ToLower(*text).find(kSingleFileSkillMarker) != std::string::npos;
}

std::vector<Item> ScanImports(std::string_view source, bool project, const ImportOptions& opts) {
  std::vector<Found> found = RunSteps(source, project, opts);
  const std::string config_path = ImportConfigPath(project, opts);
  // Read leniently, as this is only a plan: a configuration that cannot be parsed counts as empty,
  // and the scan still returns a list.
  Json cfg = ReadJSONObjectFile(config_path);
  Json servers = ObjectMember(cfg, kServersKey);
  Json hooks = ObjectMember(cfg, "hooks");
  std::string instructions;
  if (auto t = base::ReadRegularFileLimited(InstructionsTargetPath(project, opts), kMaxImportFile)) instructions = *t;
  const std::string real_project = project ? base::RealLocation(base::CleanPath(opts.Project)) : std::string();

  // Only items without a skip reason enter the set, so a skill refused as lying outside the
  // project does not block a later one of the same name.
  std::set<std::string> taken;  // targets of the skills and agents to be copied
  std::vector<Item> out;
  for (auto& [it, in_project] : found) {
    if (it.Kind == kinds::kSkill) {
      it.To = JoinPath(SkillsTargetDir(project, opts), it.Name);
    } else if (it.Kind == kinds::kAgent) {
      it.To = JoinPath(AgentsTargetDir(project, opts), it.Name + ".md");
    } else if (it.Kind == kinds::kInstructions) {
      it.To = InstructionsTargetPath(project, opts);
    } else {
      // Servers and hooks both go into the one configuration file of the scope.
      it.To = config_path;
    }
    bool copied = it.Kind == kinds::kSkill || it.Kind == kinds::kAgent;
    struct stat st {};
    // Has to come after the target is set and before the tests below, because the single-file test
    // opens the skill's definition. A reason given while the hooks were read is not overwritten.
    if (project && it.Skip.empty()) it.Skip = ProjectContentCheck(it, in_project, real_project);
    if (!it.Skip.empty()) {
      // decided above
    } else if (copied && ::lstat(it.To.c_str(), &st) == 0) {
      // lstat makes a link at the target count as taken, even one that points nowhere.
      it.Skip = skips::kTargetExists;
    } else if (it.Kind == kinds::kSkill && IsMarkedSingleFileSkill(it.From)) {
      it.Skip = skips::kSingleFileSkill;
    } else if (it.Kind == kinds::kMcp && servers.contains(it.Name)) {
      // The name alone decides: a configured server stays as it is even when the settings found
      // differ.
      it.Skip = skips::kServerConfigured;
    } else if (it.Kind == kinds::kInstructions &&
               instructions.find(InstructionsBeginMarker(source, it.From)) != std::string::npos) {
      // The begin marker is enough, so a block the user has since edited also counts as present
      // and is not added a second time.
      it.Skip = skips::kInstructionsPresent;
    } else if (it.Kind == kinds::kHooks) {
      // Leaves only the groups not yet configured for the event: with A and B found and A in
      // place, the item carries B. When nothing remains, the item is skipped.
      const Json* configured = base::Find(hooks, it.Name);
      it.Value = SubtractJSONArrays(it.Value ? &*it.Value : nullptr, configured);
      if (!it.Value) it.Skip = skips::kHooksConfigured;
    }
    // Two skills of one name in different folders would be merged into one
    // target folder; the first one found wins.
    if (it.Skip.empty() && copied && !taken.insert(it.To).second) it.Skip = skips::kDuplicate;
    // The project check can refuse an item that still holds its groups. Clearing them keeps the
    // rule that a skipped hooks item has no value to apply.
    if (it.Kind == kinds::kHooks && !it.Skip.empty()) it.Value.reset();
    // Skipped items are returned as well, so the caller can show why something is not taken.
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace pelkaris::integrations
