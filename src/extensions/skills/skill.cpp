/*
 * Finds the folders skills come from, lists the SKILL.md files below a folder and parses one such
 * file into a ParsedSkill. SkillRoots and FindNestedAgentSkillFolders name folders,
 * CollectSkillFiles walks one folder, and ParseSkillFile reads one path. These functions share no
 * mutable state and do not call each other, so joining them is up to the caller. Parsing leaves
 * Scope and PackageDir unset, since both depend on where the file was found.
 */
#include "extensions/skills/skill.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "extensions/skills/front_matter.h"

namespace pelkaris::extensions::skills {

namespace fs = std::filesystem;

namespace {

// Counts folders taken from the queue, including the project root and folders that cannot be
// listed, so it bounds the work of the walk, not the number of results.
constexpr size_t kNestedFolderLimit = 2000;
// The project root is depth 0. A folder at depth 5 is still listed, so its .agents/skills is
// found, but its other subfolders are not queued.
constexpr int kNestedDepthLimit = 5;
const std::set<std::string, std::less<>> kSkippedFolders = {"vendor", "bin",    "dist",         "build", "target",
                                                            "out",    "venv",   "node_modules", "__pycache__"};

std::vector<std::string> GlobList(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n.IsDefined() || n.IsNull()) return out;
  if (n.IsScalar()) {
    for (const auto& piece : base::Split(n.Scalar(), ",")) {
      std::string p(base::TrimSpace(piece));
      if (!p.empty()) out.push_back(std::move(p));
    }
    return out;
  }
  if (!n.IsSequence()) return out;
  for (const auto& item : n) {
    if (!item.IsScalar()) continue;
    std::string p(base::TrimSpace(item.Scalar()));
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// Missing and non-scalar values are false. "Yes", "2" and "-1" are true, while "0", "+00", "on"
// and "1.5" are false.
bool Flag(const YAML::Node& n) {
  if (!n.IsDefined() || !n.IsScalar()) return false;
  std::string v = base::ToLower(base::TrimSpace(n.Scalar()));
  if (v == "true" || v == "yes" || v == "1") return true;
  // An integer other than zero counts as set.
  if (!v.empty() && v.find_first_not_of("0123456789+-") == std::string::npos)
    return v.find_first_not_of("0+-") != std::string::npos;
  return false;
}

// Gives an undefined node when root is not a map or lacks the key, which GlobList and Flag read as
// absent. With a repeated key the first one wins.
YAML::Node Child(const YAML::Node& root, std::string_view key) {
  if (!root.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& kv : root)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  return YAML::Node(YAML::NodeType::Undefined);
}

}  // namespace

base::Result<ParsedSkill> ParseSkillFile(const std::string& path) {
  // Regular files only: a FIFO named SKILL.md must not hang discovery.
  bool cut = false;
  PK_ASSIGN(std::string text, base::ReadRegularFileLimited(path, kMaxSkillFile, &cut));
  // A file over the limit is refused as a whole, because a shortened text would pass for complete
  // instructions.
  if (cut) return base::Fail(fmt::format("{} is larger than {} bytes", path, kMaxSkillFile), base::codes::kInvalid);
  PK_ASSIGN(FrontMatter fm, SplitFrontMatter(text));
  ParsedSkill out;
  Skill& s = out.Meta;
  std::string front_name;
  static const std::set<std::string> kKnown = {"name", "description", "paths", "globs", "disable-model-invocation",
                                               "metadata"};
  auto decoded = DecodeFrontMatter(fm.Yaml, kKnown, [&](const YAML::Node& root) -> base::Status {
    PK_TRY(ReadString(root, "name", front_name));
    PK_TRY(ReadString(root, "description", s.Description));
    s.Paths = GlobList(Child(root, "paths"));
    // "globs" is a fallback, not an addition: it is read only when "paths" yields no usable entry.
    if (s.Paths.empty()) s.Paths = GlobList(Child(root, "globs"));
    s.DisableModelInvocation = Flag(Child(root, "disable-model-invocation"));
    YAML::Node meta = Child(root, "metadata");
    if (meta.IsMap()) {
      std::map<std::string, std::string> m;
      for (const auto& kv : meta) {
        if (!kv.first.IsScalar()) continue;
        std::string key(base::TrimSpace(kv.first.Scalar()));
        if (key.empty()) continue;
        // A list or map as value keeps its key with an empty string. Keys that become equal once
        // trimmed share one entry, and the last one read stays.
        m[key] = kv.second.IsScalar() ? std::string(base::TrimSpace(kv.second.Scalar())) : std::string();
      }
      // Metadata stays unset, rather than set to an empty map, when no usable key was found.
      if (!m.empty()) s.Metadata = std::move(m);
    }
    return {};
  });
  if (!decoded) return base::Fail(decoded.error().Wrap("the front matter of " + path + " could not be read"));
  if (base::TrimSpace(front_name).empty() || base::TrimSpace(s.Description).empty())
    return base::Fail(path + ": the front matter needs a name and a description", base::codes::kInvalid);
  s.Name = std::move(front_name);
  s.Path = path;
  out.Body = std::string(base::TrimSpace(fm.Body));
  return out;
}

// Folders are named without checking that they exist. With all arguments given the order is
// agents, builtin, user, project-agents, project, and changing it changes which of two same-named
// skills is used.
std::vector<SkillRoot> SkillRoots(const std::string& project_root, const std::string& user_dir,
                                  const std::string& builtin_dir, const std::string& home) {
  std::vector<SkillRoot> roots;
  if (!home.empty()) roots.push_back({(fs::path(home) / ".agents/skills").string(), "agents"});
  roots.push_back({builtin_dir, "builtin"});
  roots.push_back({user_dir, "user"});
  if (!project_root.empty()) {
    roots.push_back({(fs::path(project_root) / ".agents/skills").string(), std::string(kProjectAgentsLabel), true});
    roots.push_back({(fs::path(project_root) / ".pelkaris/skills").string(), "project", true});
  }
  return roots;
}

std::vector<NestedSkillRoot> FindNestedAgentSkillFolders(const std::string& project_root) {
  std::vector<NestedSkillRoot> out;
  fs::path root = fs::path(project_root).lexically_normal();
  std::deque<std::pair<fs::path, int>> queue{{root, 0}};
  size_t taken = 0;
  while (!queue.empty() && taken < kNestedFolderLimit) {
    auto [dir, depth] = queue.front();
    queue.pop_front();
    ++taken;
    // One open and close per folder: this walk runs at every start.
    auto entries = base::ListFolder(dir.string());
    if (!entries) continue;
    std::vector<std::string> names;
    for (auto& e : *entries)
      if (e.type == DT_DIR) names.push_back(std::move(e.name));  // a link to a folder is not walked into
    for (const auto& name : names) {
      fs::path child = dir / name;
      // This test has to come before the one for leading dots below, which would skip .agents too.
      if (name == ".agents") {
        fs::path skills = child / "skills";
        // symlink_status does not follow links, so a skills folder that is itself a link is left
        // out. The root's own folder is left out because SkillRoots already names it.
        std::error_code kec;
        if (dir != root && fs::is_directory(fs::symlink_status(skills, kec)))
          out.push_back({skills.string(), dir.string(), std::string(kNestedPackageLabel)});
        continue;
      }
      if (name.starts_with(".") || kSkippedFolders.count(name)) continue;
      if (depth + 1 <= kNestedDepthLimit) queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return out;
}

base::Result<std::vector<std::string>> CollectSkillFiles(const std::string& folder) {
  std::error_code ec;
  // status follows links, so the starting folder may itself be a link, unlike the folders below
  // it.
  auto st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return base::FailErrno(folder, ec.value());
  }
  // Something that exists but is not a folder is no error; it just holds no skills.
  if (!fs::is_directory(st)) return std::vector<std::string>{};
  std::vector<std::string> files;
  // Folders reached through links are not entered; a SKILL.md that is a
  // link to a regular file counts. A folder that cannot be listed is skipped.
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    auto entries = base::ListFolder(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string path = (fs::path(dir) / e.name).string();
      if (e.type == DT_DIR) {
        pending.push_back(std::move(path));
        continue;
      }
      if (!base::EqualFold(e.name, "SKILL.md")) continue;
      // Entries not reported as regular files are checked through links. The error code overload
      // makes a broken link count as no file instead of throwing.
      std::error_code fec;
      if (e.type == DT_REG || fs::is_regular_file(path, fec)) files.push_back(std::move(path));
    }
  }
  // A fixed order, so which of two same-named skills wins does not depend
  // on the file system.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace pelkaris::extensions::skills
