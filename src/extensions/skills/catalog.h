#pragma once
// The process-wide registry of skills: filled once at start-up from every
// skill folder, read by the system prompt (the catalogue text), the file
// tools (which folders hold skills) and the turn loop.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "extensions/skills/skill.h"

namespace pelkaris::extensions::skills {

class SkillCatalog {
 public:
  // Plugin skill folders, placed right after the built-in folder.
  void SetExtraRoots(std::vector<SkillRoot> roots);
  // Replaces the skills by those under roots; a later root wins a name, which
  // keeps the list position of its first discovery.
  base::Status Discover(const std::vector<SkillRoot>& roots);
  base::Status DiscoverAll(const std::string& project_root, const std::string& user_dir,
                           const std::string& builtin_dir, const std::string& home);
  std::vector<Skill> List() const;
  std::optional<Skill> GetMeta(std::string_view name) const;
  // Folders that hold skills, each once, existing ones only.
  std::vector<std::string> ReadRoots(const std::string& project_root) const;
  // One line per skill the model may load by itself.
  std::string Catalog() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Skill, std::less<>> skills_;
  std::vector<std::string> names_;
  std::map<std::string, std::string, std::less<>> activated_;
  std::vector<SkillRoot> extra_roots_;
};

// At most limit characters; a longer text is cut at the last space past
// three quarters of the limit when there is one, and ends in "…".
std::string ShortenText(std::string_view text, size_t limit);

}  // namespace pelkaris::extensions::skills
