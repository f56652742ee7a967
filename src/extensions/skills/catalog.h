#pragma once
// The process-wide registry of skills: filled once at start-up from every
// skill folder, read by the system prompt (the catalogue text), the file
// tools (which folders hold skills) and the turn loop.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/trust.h"
#include "extensions/skills/skill.h"

namespace pelkaris::extensions::skills {

struct ScoredSkill {
  Skill Meta;
  int Score = 0;
};

class SkillCatalog {
 public:
  // Plugin skill folders, placed right after the built-in folder.
  void SetExtraRoots(std::vector<SkillRoot> roots);
  // Replaces the skills by those under roots; a later root wins a name, which
  // keeps the list position of its first discovery. With trust restricted,
  // a project folder's skill never takes the place of one from elsewhere.
  base::Status Discover(const std::vector<SkillRoot>& roots,
                        config::ProjectTrust trust = config::ProjectTrust::kNotAsked);
  base::Status DiscoverAll(const std::string& project_root, const std::string& user_dir,
                           const std::string& builtin_dir, const std::string& home,
                           config::ProjectTrust trust = config::ProjectTrust::kNotAsked);
  std::vector<Skill> List() const;
  std::optional<Skill> GetMeta(std::string_view name) const;
  // Folders that hold skills, each once, existing ones only.
  std::vector<std::string> ReadRoots(const std::string& project_root) const;
  // One line per skill the model may load by itself.
  std::string Catalog() const;

  // Skills scored against a task, best first; limit <= 0 means 2.
  std::vector<ScoredSkill> Match(std::string_view task, int limit) const;
  // At most two skills to load before the turn without being asked.
  std::vector<ScoredSkill> SuggestForTaskCtx(std::string_view task, const std::vector<std::string>& files,
                                             const std::string& work_dir) const;
  std::vector<ScoredSkill> SuggestForTask(std::string_view task) const { return SuggestForTaskCtx(task, {}, ""); }

  // The text the agent receives when the skill is loaded; built once, then
  // returned again for the rest of the process.
  base::Result<std::string> Activate(std::string_view name);
  bool IsActivated(std::string_view name) const;
  // An error, for the model to read, when it may not load the skill itself.
  base::Status ModelMayActivate(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Skill, std::less<>> skills_;
  std::vector<std::string> names_;
  std::map<std::string, std::string, std::less<>> activated_;
  std::vector<SkillRoot> extra_roots_;
};

// Whether the skill may be loaded automatically for the files read so far
// and the working folder (its globs and package folder limit it).
bool AllowsAutoInvoke(const Skill& skill, const std::vector<std::string>& files, const std::string& work_dir);
bool PathWithin(const std::string& path, const std::string& folder);
bool MatchSkillGlob(std::string_view glob, const std::string& file, const std::string& work_dir);
// The header, an overview of the skill folder's other files, and the body.
std::string BuildActivationText(const std::string& name, const std::string& folder, std::string_view body);

// At most limit characters; a longer text is cut at the last space past
// three quarters of the limit when there is one, and ends in "…".
std::string ShortenText(std::string_view text, size_t limit);

}  // namespace pelkaris::extensions::skills
