#pragma once
// Skills: folders holding a SKILL.md, Markdown instructions with a front
// matter that names and describes them. This file reads one skill and finds
// the folders skills come from.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::extensions::skills {

struct Skill {
  std::string Name;  // the folder holding SKILL.md, whatever the front matter says
  std::string Description;
  std::string Path;   // the SKILL.md file
  std::string Scope;  // label of the root it was found under
  std::vector<std::string> Paths;  // file globs the skill applies to
  bool DisableModelInvocation = false;
  std::optional<std::map<std::string, std::string>> Metadata;
  std::string PackageDir;  // the package folder of a nested project skill
};

struct ParsedSkill {
  Skill Meta;
  std::string Body;
};

struct SkillRoot {
  std::string Folder;
  std::string Label;
  bool Project = false;  // a folder of the project (its skills obey the trust answer)
};

struct NestedSkillRoot {
  std::string Folder;      // <package>/.agents/skills
  std::string PackageDir;  // <package>
  std::string Label;
};

inline constexpr std::string_view kProjectAgentsLabel = "project-agents";
inline constexpr std::string_view kNestedPackageLabel = "package";
// SKILL.md files larger than this are not read.
inline constexpr size_t kMaxSkillFile = 1u << 20;

base::Result<ParsedSkill> ParseSkillFile(const std::string& path);
// The standard folders in search order (a later one wins a name).
std::vector<SkillRoot> SkillRoots(const std::string& project_root, const std::string& user_dir,
                                  const std::string& builtin_dir, const std::string& home);
// .agents/skills folders of packages inside the project (not the root's own),
// breadth first, at most 5 levels down and 2,000 folders in all.
std::vector<NestedSkillRoot> FindNestedAgentSkillFolders(const std::string& project_root);
// Every SKILL.md (any letter case) below folder; links to folders are not
// followed. An error only when folder cannot be examined.
base::Result<std::vector<std::string>> CollectSkillFiles(const std::string& folder);

}  // namespace pelkaris::extensions::skills
