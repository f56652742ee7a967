/*
 * Narrows the catalogue's suggestions to bare skill names, and moves the skills of an agent
 * definition into a runtime's queue, in the order the definition lists them.
 */
#include "session/skills_link.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace pelkaris::session {

std::vector<std::string> SkillsLink::SuggestForTask(std::string_view task, const std::vector<std::string>& read_paths,
                                                    std::string_view setting) {
  // A setting of white space only counts as unset and falls back to the link's own work folder.
  std::string dir(base::TrimSpace(setting));
  if (dir.empty()) dir = work_dir_;
  std::vector<std::string> names;
  for (const auto& s : catalog_->SuggestForTaskCtx(task, read_paths, dir)) names.push_back(s.Meta.Name);
  return names;
}

std::vector<std::string> PreloadAgentSkills(extensions::skills::SkillCatalog& catalog,
                                            const extensions::agents::AgentDefinition& def, agent::AgentRuntime& rt) {
  std::vector<std::string> warnings;
  for (const auto& raw : def.Skills) {
    std::string name(base::TrimSpace(raw));
    if (name.empty()) continue;
    auto text = catalog.Activate(name);
    if (!text) {
      // A skill that fails to load costs only a warning; the loop goes on, so the others are still
      // queued.
      warnings.push_back(fmt::format("agent \"{}\": skill \"{}\": {}", def.Name, name, text.error().message()));
      continue;
    }
    // The name is copied, not moved, because the reason after it still reads it.
    rt.QueueSkill({name, std::move(*text), agent::AgentSkillReason(def.Name, name)});
  }
  return warnings;
}

}  // namespace pelkaris::session
