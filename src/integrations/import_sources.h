#pragma once
// Discovery: what another coding agent's setup holds that the program can
// take over (skills, agent definitions, MCP servers, hooks, instructions),
// for one source tool and one scope. The user scope reads the tool's files
// below the user's home folder; the project scope reads them below a project
// folder. Each Item names where it comes from, where it would go and, when it
// is not to be imported, why.
//
// Discovery only reads and never fails: a missing, unreadable or malformed
// file contributes nothing. Project files are outside content: in the project
// scope an item is taken only when its real path lies inside the project and
// is a regular file (a folder for a skill), so a file planted as a link to
// the user's keys is never copied; the user scope may follow links.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "integrations/import_files.h"

namespace pelkaris::integrations {

// The supported sources, in the order the command lists them.
inline constexpr std::string_view kKnownSources[] = {"claude", "cursor", "codex", "gemini"};
// The display title of a source; empty for an unsupported one.
std::string_view SourceTitle(std::string_view source);

namespace kinds {
inline constexpr std::string_view kSkill = "skill";
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kMcp = "mcp";
inline constexpr std::string_view kHooks = "hooks";
inline constexpr std::string_view kInstructions = "instructions";
}  // namespace kinds
// Kinds in the order of every summary.
inline constexpr std::string_view kKindOrder[] = {kinds::kSkill, kinds::kAgent, kinds::kMcp, kinds::kHooks,
                                                  kinds::kInstructions};

// Skip reasons.
namespace skips {
inline constexpr std::string_view kTargetExists = "already exists";
inline constexpr std::string_view kSingleFileSkill = "single-file skill";
inline constexpr std::string_view kServerConfigured = "already configured";
inline constexpr std::string_view kInstructionsPresent = "already imported";
inline constexpr std::string_view kHooksConfigured = "all hook groups already configured";
inline constexpr std::string_view kDuplicate = "duplicate name";
inline constexpr std::string_view kOutsideProject = "link outside project";
inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kTargetOutsideProject = "target outside project";
// Followed by the decoder's reason.
inline constexpr std::string_view kUnreadable = "cannot be read: ";
}  // namespace skips

// A skill folder holding only a SKILL.md that carries this text (in any
// letter case) is not imported.
inline constexpr std::string_view kSingleFileSkillMarker = "pelkaris-single-file-skill";

// One importable piece; also the stored form of an applied one.
struct Item {
  std::string Kind;
  std::string Name;
  std::string From;  // source folder of a skill, source file otherwise
  std::string To;    // target path (set by the scan)
  std::string Skip;  // why it is not imported; empty when it is
  std::string Sum;   // digest of the copy (skill, agent) or of the block (instructions)
  std::optional<base::Json> Value;  // hooks: the groups; mcp: the entry as merged
  std::optional<config::McpServerConfig> Server;  // mcp: the entry read (not stored)
};

// The items of a source in a scope, in step order, with targets and skip
// reasons set. Never fails; an unsupported source gives nothing.
std::vector<Item> ScanImports(std::string_view source, bool project, const ImportOptions& opts);

std::string SkillsTargetDir(bool project, const ImportOptions& opts);
std::string AgentsTargetDir(bool project, const ImportOptions& opts);
std::string InstructionsTargetPath(bool project, const ImportOptions& opts);

// The readers discovery is made of; each gives nothing for a missing or
// unreadable folder or file.
std::vector<Item> FindSkills(const std::string& root);
std::vector<Item> FindAgents(const std::string& dir);
std::vector<std::string> ListRuleFiles(const std::string& dir);
std::vector<Item> ReadHookItems(const std::string& file);
config::McpServerMap ReadJSONServers(const std::string& file, std::string_view key);
config::McpServerMap ReadProjectServers(const ImportOptions& opts);
config::McpServerMap ReadGeminiServers(const std::string& file);
bool IsMarkedSingleFileSkill(const std::string& dir);

}  // namespace pelkaris::integrations
