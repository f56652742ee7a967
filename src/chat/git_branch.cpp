#include "chat/git_branch.h"

#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/git.h"

namespace pelkaris::chat {

namespace {

// The branch a plain "ref: refs/heads/<name>" HEAD names; empty for anything
// else (a detached HEAD, a reftable repository, an odd name), which git
// itself then answers.
std::string BranchOfHead(const platform::GitLocation& repo) {
  auto head = base::ReadFileLimited(std::filesystem::path(repo.git_dir) / "HEAD", 4096);
  if (!head) return "";
  std::string_view text = base::TrimSpace(*head);
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  if (!text.starts_with(kPrefix)) return "";
  std::string_view name = text.substr(kPrefix.size());
  if (name.empty() || name == ".invalid" || name.find("..") != std::string_view::npos) return "";
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f || c == '~' || c == '^' || c == ':' || c == '\\') return "";
  // A branch without a commit yet (or one only in packed-refs) is git's to judge.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(repo.common_dir) / "refs/heads" / name, ec)) return "";
  return std::string(name);
}

}  // namespace

std::string GitBranch(std::string_view folder) {
  if (folder.empty()) return "";
  // Read from the repository's files where they say it plainly: the chat
  // asks after every turn and key burst, and starting git each time costs
  // more than the rest of an idle minute.
  auto repo = platform::FindGitRepository(std::string(folder));
  if (!repo) return "";
  if (std::string branch = BranchOfHead(*repo); !branch.empty()) return branch;
  auto name = platform::GitOutput(folder, {"rev-parse", "--abbrev-ref", "HEAD"}, kGitBranchLimit, 4096);
  if (!name) return "";
  std::string branch(base::TrimSpace(*name));
  if (!branch.empty() && branch != "HEAD") return branch;
  auto commit = platform::GitOutput(folder, {"rev-parse", "--short", "HEAD"}, kGitBranchLimit, 4096);
  if (!commit) return "";
  return std::string(base::TrimSpace(*commit));
}

}  // namespace pelkaris::chat
