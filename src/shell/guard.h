#pragma once
// Running one command line to completion through a sandbox back-end, with
// the back-end's restore point taken before and restored after, and the hint
// a failed confined command gets about what the sandbox blocked.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shell/sandbox.h"

namespace pelkaris::shell {

// Bytes kept of each stream: this much of its start and of its end.
inline constexpr size_t kCaptureHead = 262144;
inline constexpr size_t kCaptureTail = 262144;

struct GuardedResult {
  std::string out;
  std::string err;
  int exit_code = 0;
  RestoreReport undone;
};

// Runs command_line through backend (null: the host) in folder. env is used
// when not empty (else the process environment is inherited), input is fed
// when not empty. A non-zero exit is not an error (exit_code carries it; -1
// when the command was ended by a signal). A command that cannot start, or
// is ended by the context, is an error. The guard is restored in all cases.
base::Result<GuardedResult> RunGuarded(const base::Context& ctx, const BackendPtr& backend, const std::string& folder,
                                       std::string_view command_line, const std::vector<std::string>& env,
                                       std::string_view input);

// What the sandbox probably blocked, judged from a failed command's output;
// empty when nothing points at the sandbox.
std::string SandboxBlockHint(std::string_view output, bool network_allowed);

}  // namespace pelkaris::shell
