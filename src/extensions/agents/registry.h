#pragma once
// Every agent definition the program knows: the built-ins and the agent
// files of the plugin, user and project folders, later folders winning.
// Filled once at start-up, then read from any thread.
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/trust.h"
#include "conversation/prompt_builder.h"
#include "extensions/agents/definition.h"
#include "permissions/folder_trust.h"

namespace pelkaris::extensions::agents {

inline constexpr std::string_view kUserAgentSource = "user";
inline constexpr std::string_view kProjectAgentSource = "project";

struct AgentSourceDir {
  std::string path;
  std::string source;
};

// Tags of folders whose agents lose their privileges in an untrusted project.
const std::vector<std::string>& RestrictedAgentSources();

std::vector<std::string> AgentsDirOf(std::string_view base);
// The folders to discover, lowest precedence first: the extra folders
// (plugins' agent folders, tagged by their owner) in their order, the
// user's folder, the project's.
std::vector<AgentSourceDir> AgentDefinitionDirs(std::string_view project_root, std::string_view user_agents_dir,
                                                const std::vector<AgentSourceDir>& extra = {});
bool IsAgentFileName(std::string_view name);
std::string EscapeXMLText(std::string_view text);

class AgentDefinitions final : public conversation::AgentCatalogSource {
 public:
  // Replaces everything. A folder that does not exist is skipped; any other
  // listing error is returned (what was read so far stays). Files that do
  // not parse are skipped: one bad file never hides the others. With trust
  // restricted, agents of the RestrictedAgentSources folders lose their
  // privileges and never take the place of an agent of the same name (in
  // any letter case) from a built-in, plugin or user folder.
  base::Status Discover(const std::vector<AgentSourceDir>& dirs,
                        config::ProjectTrust trust = config::ProjectTrust::kNotAsked);
  std::vector<AgentDefinition> List() const;
  // Exact name first, then ignoring letter case.
  std::optional<AgentDefinition> Get(std::string_view name) const;
  std::string CatalogXML() const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, AgentDefinition> by_name_;
  std::vector<std::string> names_;
};

// The folder-trust scan's view of agent files, read by the same parser the
// registry uses.
permissions::AgentDefinitionSource AgentTrustSource();

}  // namespace pelkaris::extensions::agents
