#include "chat/mention_files.h"

#include <dirent.h>

#include <algorithm>
#include <unordered_set>

#include "base/fs.h"
#include "platform/git.h"

namespace pelkaris::chat {

namespace {

// Entries the walk looks at before it gives up, folders included: a tree
// of endless empty folders must not hold the chat up either.
constexpr size_t kMaxWalkVisits = 200000;
// git's listing is cut here; a cut last record is dropped (it lacks its NUL).
constexpr size_t kMaxGitOutput = 16u << 20;

}  // namespace

bool IgnoredMentionFolder(std::string_view name) {
  static const std::unordered_set<std::string_view> kIgnored = {".git",   "vendor",       "dist",        "build",
                                                                ".venv",  "venv",         ".next",       "target",
                                                                ".cache", "node_modules", "__pycache__", ".gradle"};
  return kIgnored.contains(name);
}

std::optional<std::vector<std::string>> GitMentionFiles(const std::string& root, const base::Context& ctx) {
  auto out =
      platform::GitOutput(root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--deduplicate"},
                          std::chrono::milliseconds(kMentionGitLimitMs), kMaxGitOutput, ctx);
  if (!out) return std::nullopt;
  std::vector<std::string> files;
  size_t start = 0;
  while (start < out->size() && files.size() < kMentionMaxFiles) {
    size_t nul = out->find('\0', start);
    if (nul == std::string::npos) break;  // cut off by the output cap
    if (nul > start) files.emplace_back(out->substr(start, nul - start));
    start = nul + 1;
  }
  if (files.empty()) return std::nullopt;
  return files;
}

std::vector<std::string> WalkMentionFiles(const std::string& root) {
  std::vector<std::string> files;
  // Folders still to visit (relative path, "" for the root), the next one
  // at the back; children are pushed in reverse so the walk runs in order.
  struct Pending {
    std::string rel;
    bool is_dir;
  };
  std::vector<Pending> stack{{"", true}};
  size_t visits = 0;
  while (!stack.empty() && files.size() < kMentionMaxFiles && visits < kMaxWalkVisits) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    ++visits;
    if (!p.is_dir) {
      files.push_back(std::move(p.rel));
      continue;
    }
    auto entries = base::ListFolder(p.rel.empty() ? root : root + "/" + p.rel);
    if (!entries) continue;
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      std::string rel = p.rel.empty() ? it->name : p.rel + "/" + it->name;
      if (it->type == DT_DIR) {
        if (IgnoredMentionFolder(it->name) || it->name.starts_with(".")) continue;
        stack.push_back({std::move(rel), true});
      } else if (it->type == DT_UNKNOWN) {
        continue;  // gone, or a kind we cannot tell: nothing to offer
      } else {
        // Files and links alike; a link is never entered, so a link to a
        // folder (or a loop) is offered as a name and nothing more.
        stack.push_back({std::move(rel), false});
      }
    }
  }
  return files;
}

views::MentionIndex BuildMentionIndex(const std::string& root, const base::Context& ctx, const base::ReadGate* gate) {
  views::MentionIndex idx;
  idx.root = root;
  std::vector<std::string> files;
  if (auto git = GitMentionFiles(root, ctx)) {
    files = std::move(*git);
    idx.from_git = true;
  } else {
    files = WalkMentionFiles(root);
  }
  for (auto& f : files) std::replace(f.begin(), f.end(), '\\', '/');
  if (gate && gate->ReadDenyReachesInto(root))
    std::erase_if(files, [&](const std::string& f) { return gate->ReadDenied(root + "/" + f); });
  idx.candidates = views::AddMentionFolders(files);
  idx.Prepare();
  return idx;
}

}  // namespace pelkaris::chat
