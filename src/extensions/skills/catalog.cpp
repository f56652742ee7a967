/*
 * Finds skill files under a list of root folders and keeps their metadata by name, with a separate
 * list of names for the order. DiscoverAll builds the roots, has Discover replace the whole
 * catalogue, then adds skills from nested project folders on top. Later finds replace earlier ones
 * of the same name, unless the project is restricted. List, GetMeta, ReadRoots and Catalog hand
 * out copies or text made from that state, which mu_ guards: shared for readers, exclusive for
 * changes.
 */
#include "extensions/skills/catalog.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::extensions::skills {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCatalogDescription = 500;

// The folder names the skill: "/s/pdf/SKILL.md" gives "pdf", which replaces any name the parsed
// metadata carries.
std::string HoldingFolderName(const std::string& skill_file) {
  return fs::path(skill_file).parent_path().filename().string();
}

}  // namespace

// Cuts at the last space if that lies beyond three quarters of the limit (375 for 500), else
// mid-word, so one early space can't cost most of the text. The ellipsis comes on top of the
// limit.
std::string ShortenText(std::string_view text, size_t limit) {
  if (base::utf8::RuneCount(text) <= limit) return std::string(text);
  std::string_view cut = base::utf8::TruncateRunes(text, limit);
  if (size_t sp = cut.rfind(' '); sp != std::string_view::npos && sp > 3 * limit / 4) cut = cut.substr(0, sp);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == ',' || cut.back() == ';' || cut.back() == ':'))
    cut.remove_suffix(1);
  return std::string(cut) + "…";
}

// Takes effect at the next DiscoverAll; Discover alone uses just the roots it is given.
void SkillCatalog::SetExtraRoots(std::vector<SkillRoot> roots) {
  std::unique_lock lk(mu_);
  extra_roots_ = std::move(roots);
}

// A missing root is skipped; another collection error stops the run, leaving what was gathered so
// far.
base::Status SkillCatalog::Discover(const std::vector<SkillRoot>& roots, config::ProjectTrust trust) {
  const bool restricted = config::IsRestricted(trust);
  std::unique_lock lk(mu_);
  skills_.clear();
  names_.clear();
  std::set<std::string> seen;
  for (const auto& root : roots) {
    if (base::TrimSpace(root.Folder).empty()) continue;
    auto files = CollectSkillFiles(root.Folder);
    if (!files) {
      if (files.error().Is(base::codes::kNotFound)) continue;
      return base::Fail(files.error().Wrap("skills"));
    }
    for (const auto& file : *files) {
      auto parsed = ParseSkillFile(file);
      if (!parsed) continue;  // one broken skill never hides the others
      Skill s = std::move(parsed->Meta);
      s.Scope = root.Label;
      s.Name = HoldingFolderName(file);
      // A restricted project may add new names but not take over one found earlier.
      if (restricted && root.Project && seen.contains(s.Name)) continue;
      // A replaced skill keeps its first place in the order, and its name is listed once.
      if (seen.insert(s.Name).second) names_.push_back(s.Name);
      std::string name = s.Name;
      skills_[name] = std::move(s);
    }
  }
  return {};
}

base::Status SkillCatalog::DiscoverAll(const std::string& project_root, const std::string& user_dir,
                                       const std::string& builtin_dir, const std::string& home,
                                       config::ProjectTrust trust) {
  std::vector<SkillRoot> roots = SkillRoots(project_root, user_dir, builtin_dir, home);
  std::vector<SkillRoot> extra;
  {
    // Copied in a scope of its own, because Discover takes mu_ exclusively and would deadlock if
    // it were still held.
    std::shared_lock lk(mu_);
    extra = extra_roots_;
  }
  if (!extra.empty()) {
    std::vector<SkillRoot> merged;
    for (auto& r : roots) {
      // Read before the move empties r. Extra roots go right after the built-in one, so they
      // override it and yield to the roots that follow.
      bool builtin = r.Label == "builtin";
      merged.push_back(std::move(r));
      if (builtin) merged.insert(merged.end(), extra.begin(), extra.end());
    }
    roots = std::move(merged);
  }
  PK_TRY(Discover(roots, trust));
  if (project_root.empty()) return {};
  auto nested = FindNestedAgentSkillFolders(project_root);
  if (nested.empty()) return {};
  std::unique_lock lk(mu_);
  // Unlike in Discover, a folder that can't be collected is passed over. PackageDir, set here, is
  // what AllowsAutoInvoke later checks places against.
  for (const auto& n : nested) {
    auto files = CollectSkillFiles(n.Folder);
    if (!files) continue;
    for (const auto& file : *files) {
      auto parsed = ParseSkillFile(file);
      if (!parsed) continue;
      Skill s = std::move(parsed->Meta);
      s.Name = HoldingFolderName(file);
      s.Scope = n.Label;
      s.PackageDir = n.PackageDir;
      if (config::IsRestricted(trust) && skills_.count(s.Name)) continue;
      if (!skills_.count(s.Name)) names_.push_back(s.Name);
      std::string name = s.Name;
      skills_[name] = std::move(s);
    }
  }
  return {};
}

std::vector<Skill> SkillCatalog::List() const {
  std::shared_lock lk(mu_);
  std::vector<Skill> out;
  out.reserve(names_.size());
  for (const auto& n : names_)
    if (auto it = skills_.find(n); it != skills_.end()) out.push_back(it->second);
  return out;
}

std::optional<Skill> SkillCatalog::GetMeta(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return std::nullopt;
  return it->second;
}

// Gives absolute paths of existing directories, each once, skill folders first. List returns
// copies, so no lock is held during the disk checks.
std::vector<std::string> SkillCatalog::ReadRoots(const std::string& project_root) const {
  std::vector<std::string> out;
  std::set<std::string> added;
  auto add = [&](const fs::path& p) {
    if (base::TrimSpace(p.string()).empty()) return;
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return;
    // Normalized before the duplicate check, so "/a/./b" and "/a/b" count as one.
    abs = abs.lexically_normal();
    if (!fs::is_directory(abs, ec)) return;
    if (added.insert(abs.string()).second) out.push_back(abs.string());
  };
  for (const auto& s : List()) add(fs::path(s.Path).parent_path());
  if (!project_root.empty()) {
    add(fs::path(project_root) / ".agents/skills");
    add(fs::path(project_root) / ".pelkaris/skills");
  }
  return out;
}

// Leaves out skills that ModelMayActivate would refuse before they are loaded. Splitting and
// rejoining the description folds its line breaks, so it can't spill over into a line of its own.
std::string SkillCatalog::Catalog() const {
  std::string out;
  for (const auto& s : List()) {
    if (s.DisableModelInvocation) continue;
    std::string desc =
        ShortenText(base::Join(base::Fields(base::utf8::Sanitize(s.Description)), " "), kCatalogDescription);
    out += fmt::format("- {}: {}", s.Name, desc);
    if (!s.Paths.empty()) out += fmt::format(" (for files matching {})", base::Join(s.Paths, ", "));
    out += "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace pelkaris::extensions::skills
