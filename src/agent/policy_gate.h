#pragma once
// The permission gate over the program's permission policy.
#include <memory>

#include "agent/services.h"
#include "permissions/policy.h"
#include "permissions/rules.h"

namespace pelkaris::agent {

// read_only tells which MCP tools only read (may be empty).
std::shared_ptr<PermissionGate> MakePolicyGate(permissions::PolicyPtr policy,
                                               permissions::McpReadOnlyFn read_only = nullptr);

}  // namespace pelkaris::agent
