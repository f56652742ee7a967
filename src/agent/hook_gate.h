#pragma once
// The hook gate over the program's hooks runner.
#include <functional>
#include <memory>
#include <string>

#include "agent/services.h"
#include "permissions/hooks.h"

namespace pelkaris::agent {

// session_id names the conversation in prompt and compaction hooks.
std::shared_ptr<HookGate> MakeHookGate(permissions::HookRunnerPtr runner, std::function<std::string()> session_id);

}  // namespace pelkaris::agent
