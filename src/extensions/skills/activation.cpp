// Loading a skill, and the rules for who may load what and when.
#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "extensions/skills/catalog.h"

namespace pelkaris::extensions::skills {

namespace fs = std::filesystem;

namespace {

// Past these caps the text names only how many are left: 43 files give 40 lines and "… and 3 more
// files".
constexpr size_t kListedFiles = 40;
constexpr size_t kListedFolders = 12;
const std::set<std::string, std::less<>> kListedTypes = {".md",  ".pl",  ".rb",  ".sh",  ".go",  ".js",  ".py",
                                                         ".ts",  ".bat", ".cjs", ".mdx", ".mjs", ".ps1", ".bash"};
const std::set<std::string, std::less<>> kSkippedWalkFolders = {"node_modules", "__pycache__"};
constexpr std::string_view kSkippedWalkFile = "LICENSE.txt";

// Takes everything from the last dot, lower-cased: "Run.PY" gives ".py", "a.tar.gz" gives ".gz",
// "Makefile" gives an empty string.
std::string Extension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : base::ToLower(std::string_view(name).substr(dot));
}

// The map sorts the extensions, so the wording doesn't depend on the order of the walk. For
// "assets" with ".png", ".png" and an empty extension it gives "assets/ (2 .png files, 1 other
// file)".
std::string SummarizeFolder(const std::string& key, const std::vector<std::string>& exts) {
  std::map<std::string, int> counts;
  for (const auto& e : exts) ++counts[e.empty() ? "other" : e];
  std::vector<std::string> parts;
  for (const auto& [ext, n] : counts) parts.push_back(fmt::format("{} {} {}", n, ext, n == 1 ? "file" : "files"));
  std::string label = key == "." ? "the skill folder itself" : key + "/";
  return fmt::format("{} ({})", label, base::Join(parts, ", "));
}

// Works on the text alone: no disk access, no links followed. "a/./b/" becomes "a/b", an empty
// path ".", and "/" keeps its only slash.
std::string Clean(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

bool Fn(const std::string& pattern, const std::string& name) { return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0; }

}  // namespace

// A walk that fails, at the start or midway, only ends the listing: the text is still built from
// what was found by then.
std::string BuildActivationText(const std::string& name, const std::string& folder, std::string_view body) {
  std::vector<std::string> files;
  std::map<std::string, std::vector<std::string>> others;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string fname = it->path().filename().string();
    std::error_code sec;
    // Looks at the link, not its target, so linked files and folders are neither listed nor
    // counted.
    auto st = it->symlink_status(sec);
    if (fs::is_directory(st)) {
      // `continue` alone would still descend into the folder at the next increment.
      if (fname.starts_with(".") || kSkippedWalkFolders.count(fname)) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    fs::path rel = it->path().lexically_relative(folder);
    // Only the top-level file is left out, as its body is appended below; a SKILL.md in a
    // subfolder is listed like other files.
    if (rel.parent_path().empty() && base::EqualFold(fname, "SKILL.md")) continue;
    if (fname.starts_with(".") || fname == kSkippedWalkFile) continue;
    std::string ext = Extension(fname);
    if (kListedTypes.count(ext)) {
      files.push_back(rel.generic_string());
    } else {
      // Counts go to the direct parent: "assets/icons/a.png" is counted under "assets/icons", not
      // "assets".
      std::string key = rel.parent_path().empty() ? "." : rel.parent_path().generic_string();
      others[key].push_back(ext);
    }
  }
  std::string out = fmt::format("Skill \"{}\" loaded from {}.\n", name, folder);
  if (!files.empty() || !others.empty()) out += "Its folder holds more you can read when it helps:\n";
  if (!files.empty()) {
    out += "Files:\n";
    // Directory order is unspecified; sorting before the cap keeps the same files in view each
    // time.
    std::sort(files.begin(), files.end());
    for (size_t i = 0; i < files.size() && i < kListedFiles; ++i) out += "- " + files[i] + "\n";
    if (files.size() > kListedFiles) out += fmt::format("- … and {} more files\n", files.size() - kListedFiles);
  }
  if (!others.empty()) {
    out += "Other content:\n";
    size_t shown = 0;
    for (const auto& [key, exts] : others) {
      if (shown++ == kListedFolders) break;
      out += "- " + SummarizeFolder(key, exts) + "\n";
    }
    if (others.size() > kListedFolders) out += fmt::format("- … and {} more folders\n", others.size() - kListedFolders);
  }
  out += "\n";
  out += base::utf8::Sanitize(body);
  return out;
}

// The first text built is kept and returned from then on, even if the file changes or Discover
// runs again, which leaves activated_ alone. The lock is exclusive from lookup to insert, so two
// callers can't both load the same skill. A failed parse stores nothing, and the next call tries
// again.
base::Result<std::string> SkillCatalog::Activate(std::string_view name) {
  std::unique_lock lk(mu_);
  if (auto it = activated_.find(name); it != activated_.end()) return it->second;
  auto it = skills_.find(name);
  if (it == skills_.end()) return base::Fail(fmt::format("there is no skill named \"{}\"", name), base::codes::kNotFound);
  // Discover keeps only the metadata, so the body is read from disk here.
  PK_ASSIGN(ParsedSkill parsed, ParseSkillFile(it->second.Path));
  std::string text = BuildActivationText(std::string(name), fs::path(it->second.Path).parent_path().string(), parsed.Body);
  activated_.emplace(std::string(name), text);
  return text;
}

bool SkillCatalog::IsActivated(std::string_view name) const {
  std::shared_lock lk(mu_);
  return activated_.count(name) > 0;
}

// A user-only skill opens to the model once it has been activated. Activate doesn't apply this
// rule itself, so whoever acts for the model asks here first. GetMeta and IsActivated each take
// mu_, so it must not be held on entry.
base::Status SkillCatalog::ModelMayActivate(std::string_view raw) const {
  std::string name(base::TrimSpace(raw));
  auto meta = GetMeta(name);
  if (!meta) return base::Fail(fmt::format("there is no skill named \"{}\"", name), base::codes::kNotFound);
  if (!meta->DisableModelInvocation || IsActivated(name)) return {};
  return base::Fail(fmt::format("the skill \"{}\" is loaded only by the user (with /{}); ask the user if it is needed",
                                name, name),
                    base::codes::kPermission);
}

// Compares whole path elements: "/a/b" is within "/a", while "/ab" gives "../ab" and is not. A
// child named "..x" still counts as inside, since only ".." or a leading "../" leads out.
bool PathWithin(const std::string& path, const std::string& folder) {
  std::string p = Clean(path), f = Clean(folder);
  if (p == f) return true;
  // Empty when one path is absolute and the other is not: not within.
  std::string r = fs::path(p).lexically_relative(f).string();
  return !(r.empty() || r == ".." || r.starts_with("../"));
}

// The glob is tried on the path relative to work_dir, on the bare file name and on the full path;
// one match is enough. So "*.py" also finds "src/a.py" by its name.
bool MatchSkillGlob(std::string_view raw_glob, const std::string& file, const std::string& work_dir) {
  std::string glob = base::ReplaceAll(base::TrimSpace(raw_glob), "\\", "/");
  if (glob.empty()) return false;
  std::string cleaned = Clean(file);
  std::string rel = cleaned;
  if (!work_dir.empty()) {
    // The result is empty when just one of the paths is absolute; rel then stays the cleaned path.
    fs::path r = fs::path(cleaned).lexically_relative(Clean(work_dir));
    if (!r.empty()) rel = r.generic_string();
  }
  rel = base::ReplaceAll(rel, "\\", "/");
  std::string base_name = fs::path(cleaned).filename().string();
  std::string slashed = base::ReplaceAll(cleaned, "\\", "/");
  if (Fn(glob, rel) || Fn(glob, base_name) || Fn(glob, slashed)) return true;
  if (glob.starts_with("**/")) {
    std::string rest = glob.substr(3);
    if (Fn(rest, base_name) || Fn(rest, rel)) return true;
    std::vector<std::string> parts = base::Split(rel, "/");
    for (size_t i = 0; i < parts.size(); ++i) {
      std::vector<std::string> tail(parts.begin() + static_cast<long>(i), parts.end());
      if (Fn(rest, base::Join(tail, "/"))) return true;
    }
  }
  if (glob.ends_with("/**")) {
    std::string head = glob.substr(0, glob.size() - 3);
    if (head.empty()) return false;
    if (rel == head || rel.starts_with(head + "/")) return true;
  }
  return false;
}

// DisableModelInvocation overrules everything else; a skill with neither Paths nor PackageDir is
// open everywhere.
bool AllowsAutoInvoke(const Skill& skill, const std::vector<std::string>& files, const std::string& work_dir) {
  if (skill.DisableModelInvocation) return false;
  if (skill.Paths.empty() && skill.PackageDir.empty()) return true;
  // With a package but no globs, place decides: for "/p/web", working in "/p/web/src" is enough
  // even when no files are given.
  if (skill.Paths.empty()) {
    if (!work_dir.empty() && PathWithin(work_dir, skill.PackageDir)) return true;
    for (const auto& f : files)
      if (PathWithin(f, skill.PackageDir)) return true;
    return false;
  }
  // One and the same file must lie in the package, if there is one, and match a glob. Working
  // inside the package doesn't count here, and an empty file list gives false.
  for (const auto& f : files) {
    if (!skill.PackageDir.empty() && !PathWithin(f, skill.PackageDir)) continue;
    for (const auto& g : skill.Paths)
      if (MatchSkillGlob(g, f, work_dir)) return true;
  }
  return false;
}

}  // namespace pelkaris::extensions::skills
