#pragma once
// The `task` tool: hands a piece of work to a subagent. It validates the
// arguments, fills a SubagentRequest and launches through the host of the
// agent that makes the call (found in the call's context, so one tool
// object serves a parent and its children at once, each at its own depth).
#include <string>

#include "tools/tool.h"

namespace pelkaris::teams {

class TaskTool : public tools::Tool {
 public:
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "task"; }
  base::Json Parameters() const override;
};

}  // namespace pelkaris::teams
