#pragma once
// The `team` tool: the top-level agent (the lead) creates a team of member
// agents that run in the background, shares a task list with them (add,
// claim, update), reads the team's state and dismisses it. The team lives
// on the session's TeamBoard; members start through the host of the agent
// that calls (found in the call's context), so a member's own call to
// "create" is refused by its depth.
#include <string>

#include "tools/tool.h"

namespace pelkaris::teams {

class TeamTool : public tools::Tool {
 public:
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "team"; }
  base::Json Parameters() const override;
};

}  // namespace pelkaris::teams
