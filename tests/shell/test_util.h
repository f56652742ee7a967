#pragma once
// Helpers shared by the shell tests.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "shell/sandbox.h"
#include "tools/tool.h"

namespace pelkaris::shell::testutil {

// Calls a tool with JSON arguments; fails the test when the call itself fails.
inline tools::ToolResult Call(tools::Tool& tool, const base::Json& args, const tools::Caller& caller = {},
                              const base::Context& ctx = base::Context()) {
  auto r = tools::CallTool(tool, ctx, base::DumpJson(args), caller);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : tools::ToolResult{};
}

// Whether bubblewrap can confine commands on this machine.
inline bool ConfinementAvailable() {
  static const bool available = ProbeConfiner().Available();
  return available;
}

}  // namespace pelkaris::shell::testutil
