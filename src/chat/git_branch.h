#pragma once
// The footer's branch, asked of the workspace's repository off the chat's
// loop (GitBranchProbe in model.h decides when).
#include <chrono>
#include <string>
#include <string_view>

namespace pelkaris::chat {

// How long git may take when the repository's files do not say.
inline constexpr std::chrono::milliseconds kGitBranchLimit{2000};

// The branch HEAD points to, else the short commit of a detached HEAD, else
// "" (no git, not a repository, any failure).
std::string GitBranch(std::string_view folder);

}  // namespace pelkaris::chat
