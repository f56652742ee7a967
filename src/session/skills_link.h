#pragma once
// The skill catalogue as the agent and the prompt builder see it: one object
// that suggests and loads skills for the turn loop and the activate_skill
// tool, and gives the system prompt its list of skills.
#include <memory>
#include <string>

#include "agent/runtime.h"
#include "agent/services.h"
#include "conversation/prompt_builder.h"
#include "extensions/agents/definition.h"
#include "extensions/skills/catalog.h"

namespace pelkaris::session {

class SkillsLink final : public agent::SkillCatalog, public conversation::SkillCatalogSource {
 public:
  SkillsLink(std::shared_ptr<extensions::skills::SkillCatalog> catalog, std::string work_dir)
      : catalog_(std::move(catalog)), work_dir_(std::move(work_dir)) {}

  std::vector<std::string> SuggestForTask(std::string_view task, const std::vector<std::string>& read_paths,
                                          std::string_view setting) override;
  base::Result<std::string> Activate(std::string_view name) override { return catalog_->Activate(name); }
  base::Status ModelMayActivate(std::string_view name) override { return catalog_->ModelMayActivate(name); }
  std::string Catalog() const override { return catalog_->Catalog(); }

 private:
  std::shared_ptr<extensions::skills::SkillCatalog> catalog_;
  std::string work_dir_;
};

// Loads the skills an agent definition names and queues them for the
// agent's first turn; returns one warning per skill that could not be loaded.
std::vector<std::string> PreloadAgentSkills(extensions::skills::SkillCatalog& catalog,
                                            const extensions::agents::AgentDefinition& def, agent::AgentRuntime& rt);

}  // namespace pelkaris::session
