#pragma once
// An agent definition's own memory: a folder of notes that outlives the
// run, with an index file whose text goes into the agent's instructions.
// The folder comes from AgentMemoryDir; a project may be anyone's, so a
// folder or index that a link leads elsewhere is refused.
#include <string>
#include <string_view>

#include "base/error.h"
#include "extensions/agents/definition.h"

namespace pelkaris::extensions::agents {

struct AgentMemory {
  std::string Dir;    // "" when the agent keeps no memory
  std::string Index;  // the capped index text
};

// Creates the folder and its index when missing, then reads the index.
// program_home holds the "user" memories, project_root the "project" ones.
base::Result<AgentMemory> OpenAgentMemory(const AgentDefinition& def, std::string_view program_home,
                                          std::string_view project_root);

// The instructions' paragraph about the memory; "" when there is none.
std::string AgentMemoryText(std::string_view agent_name, const AgentMemory& memory);

}  // namespace pelkaris::extensions::agents
