#pragma once
// The system message that opens every request: the standing instructions,
// the environment, instruction files found on disk, the skill and agent
// catalogs, attribution lines, and the live state of the session (memory,
// notes, team, goal, work mode). The text is split into a stable part
// (rarely changes within a session, so providers can cache it) and a
// volatile part; the message records where the stable part ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/message.h"

namespace pelkaris::conversation {

// Implemented by the skill catalog: the formatted entries of the skills the
// model may use, or "" when there is none.
class SkillCatalogSource {
 public:
  virtual ~SkillCatalogSource() = default;
  virtual std::string Catalog() const = 0;
};

// Implemented by the agent definitions: their catalog text.
class AgentCatalogSource {
 public:
  virtual ~AgentCatalogSource() = default;
  virtual std::string CatalogXML() const = 0;
};

struct PromptSection {
  std::string Title;
  std::string Body;
};

struct SectionSize {
  std::string Name;
  int64_t Size = 0;
  bool operator==(const SectionSize&) const = default;
};

// Titles and labels shared with the context view.
namespace prompt_titles {
inline constexpr std::string_view kCore = "core instructions";
inline constexpr std::string_view kExecution = "execution discipline";
inline constexpr std::string_view kEnvironment = "Environment";
inline constexpr std::string_view kUserInstructions = "User instructions";
inline constexpr std::string_view kProjectInstructions = "Project instructions";
inline constexpr std::string_view kSkills = "Skills";
inline constexpr std::string_view kAttribution = "Attribution";
inline constexpr std::string_view kAgents = "Agents";
inline constexpr std::string_view kMemory = "Memory";
inline constexpr std::string_view kAgentNote = "Agent";
inline constexpr std::string_view kImages = "Images";
inline constexpr std::string_view kTeam = "Team";
inline constexpr std::string_view kExtraContext = "Additional context";
inline constexpr std::string_view kGoal = "Goal";
inline constexpr std::string_view kModePrefix = "Work mode: ";
}  // namespace prompt_titles

// Instruction file names tried in each folder, in this order.
inline constexpr std::string_view kInstructionFiles[] = {"AGENTS.md", "PELKARIS.md", ".pelkaris/PELKARIS.md"};
// Folders searched for project instructions: the working folder and its
// ancestors, at most this many.
inline constexpr int kInstructionSearchDepth = 12;
// What one instruction file may put into the prompt, and all project
// instruction files together: the prompt goes with every request, where no
// compaction can make room. A file over its share is cut with a note.
inline constexpr size_t kInstructionFileBytes = 32 * 1024;
inline constexpr size_t kInstructionsTotalBytes = 64 * 1024;

struct PromptBuilder {
  std::shared_ptr<const SkillCatalogSource> Skills;  // may be null
  std::shared_ptr<const AgentCatalogSource> Agents;  // may be null
  std::string WorkDir;
  std::string ScratchDir;
  std::string AgentNote;
  std::string ImageNote;
  std::string Mode;   // "agent", "ask" or "plan"
  std::string Model;  // chooses the execution addendum
  std::string ProjectDocs;  // preloaded; when blank, read from disk each build
  std::string UserInstructionsFile;
  std::string MemoryIndex;
  std::function<std::string()> MemoryIndexFunc;  // replaces MemoryIndex when set
  std::string TeamOverlay;
  std::string ExtraContext;
  std::string GoalCondition;
  std::string CommitAttribution;
  std::string PullRequestAttribution;

  // Role "system"; CachePrefixLen = length up to the end of the stable part.
  Message SystemMessage() const;
  // The system message, then every message whose role is not exactly "system".
  std::vector<Message> Build(const std::vector<Message>& context) const;
  std::vector<SectionSize> SectionSizes() const;

  std::vector<PromptSection> StableSections() const;
  std::vector<PromptSection> VolatileSections() const;
};

// The template of a work mode ("ask", "plan", anything else: agent).
std::string ModePrompt(std::string_view mode);
// The execution template, or "" for model families that do not need it.
std::string ExecutionAddendum(std::string_view model);
// The instruction files of the working folder and its ancestors, nearest
// first, each labelled with its path relative to the working folder. The
// user instructions file (user_file, the same file under any name) is not
// one of them.
std::string ProjectInstructions(std::string_view work_dir, std::string_view user_file);
// A template's text, trimmed, with one "\n" appended (loaded once).
std::string ReadPromptTemplate(std::string_view name);
// The running system and processor in the words models know ("linux",
// "darwin"; "amd64", "arm64").
std::string HostOS();
std::string HostArch();

}  // namespace pelkaris::conversation
