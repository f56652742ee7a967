#pragma once
// Read-only git queries the chat makes about its workspace (the file list of
// @-mentions, the footer's branch). git runs from an argument vector, never a
// shell, as "git -c core.fsmonitor=false -C <folder> ...": a repository's
// own settings must not make a look-up start a helper program. The child gets
// the environment without secret-named variables, runs in its own process
// group and is ended as a group at its time limit.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace pelkaris::tui {

// git's standard output when it exited 0 within `limit`; nullopt for any
// failure (no git, not a repository, time-out, non-zero exit). At most
// `max_output` bytes are kept (0: no cap).
std::optional<std::string> RunGitQuery(std::string_view folder, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit, size_t max_output = 0,
                                       const base::Context& ctx = base::Context());

}  // namespace pelkaris::tui
