#pragma once
// The @-mention candidates of a workspace root, built off the chat's loop:
// the work tree's files from git (tracked and untracked but not ignored),
// else a walk of the folder that skips build and tool folders and hidden
// folders and never follows a symlinked folder. Either way at most
// kMentionMaxFiles files are taken.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/read_gate.h"
#include "views/mentions.h"

namespace pelkaris::chat {

inline constexpr size_t kMentionMaxFiles = 20000;
inline constexpr int kMentionGitLimitMs = 2000;

// git first, the walk when git gives nothing.
// Files the gate refuses are left out (folders stay: their names hold no
// contents).
views::MentionIndex BuildMentionIndex(const std::string& root, const base::Context& ctx = base::Context(),
                                      const base::ReadGate* gate = nullptr);
// The two sources alone (each capped at kMentionMaxFiles files, folders not
// yet added); nullopt from git means "use the walk".
std::optional<std::vector<std::string>> GitMentionFiles(const std::string& root, const base::Context& ctx);
std::vector<std::string> WalkMentionFiles(const std::string& root);

// Folder names the walk never enters (hidden folders are skipped as well).
bool IgnoredMentionFolder(std::string_view name);

}  // namespace pelkaris::chat
