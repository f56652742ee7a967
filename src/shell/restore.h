#pragma once
// File restore points: a snapshot of protected project paths taken before a
// confined command runs and put back afterwards, so a command that may write
// in the project cannot leave behind changed settings or hooks that would
// later run code outside the confinement.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/git_entries.h"

namespace pelkaris::shell {

// Trees larger than this (regular files only) are not guarded.
inline constexpr uint64_t kGuardCapBytes = 8ull << 20;

struct SavedFile {
  std::string data;
  mode_t mode = 0;  // the nine permission bits only
  bool operator==(const SavedFile&) const = default;
};

// Regular files and symbolic links under one root, by absolute path. An
// empty snapshot means the root did not exist. Links are recorded so that a
// link planted in a guarded tree is found and removed.
struct TreeSnapshot {
  std::map<std::string, SavedFile> files;
  std::map<std::string, std::string> links;  // path -> link text
};

// Snapshot of root without following links. A missing root gives an empty
// snapshot; a read or walk error, or more than kGuardCapBytes of files, fails.
base::Result<TreeSnapshot> SnapshotTree(const std::string& root);

// What a restore undid.
struct RestoreReport {
  std::vector<std::string> restored;  // guarded roots put back, sorted
  // Git entries the command made (GitInventory), sorted: a ".git" file or
  // link removed, a git folder's configuration, hooks and info removed.
  std::vector<std::string> git_undone;
  bool empty() const { return restored.empty() && git_undone.empty(); }
  // The lines a command's result carries about it; empty when nothing was
  // undone. Paths are shown relative to folder when inside it.
  std::string Note(const std::string& folder) const;
};

class FileRestorePoint {
 public:
  bool empty() const { return roots_.empty() && watched_.empty(); }
  std::vector<std::string> Roots() const;
  // Puts back every guarded root that changed: files the command added are
  // deleted, saved files that are missing or differ are written again with
  // their bytes and permission bits. Then, in every watched tree, each git
  // entry the command made is undone: a ".git" file or link is removed, and
  // every git folder in a new entry loses its configuration, hooks, info
  // and common-folder link, while its history stays. Writes go through
  // folder handles opened without following links, starting from the
  // writable root that holds the path, so a link the command planted never
  // redirects a write. Best effort.
  RestoreReport Restore() const;

  // Guards root (an absolute path inside the writable root anchor).
  void Add(const std::string& root, const std::string& anchor, TreeSnapshot snapshot);
  // Watches the git entries of the tree at root (inside anchor), listed as
  // before; the look after is taken through cache when there is one.
  void WatchGitEntries(const std::string& root, const std::string& anchor, std::shared_ptr<const GitInventory> before,
                       std::shared_ptr<GitLookCache> cache);

 private:
  struct Guarded {
    std::string anchor;
    TreeSnapshot saved;
  };
  struct Watched {
    std::string anchor;
    std::shared_ptr<const GitInventory> before;
    std::shared_ptr<GitLookCache> cache;
  };
  std::map<std::string, Guarded> roots_;
  std::map<std::string, Watched> watched_;
};

// Guards each protected path that lies inside a writable root and whose
// snapshot succeeds, and watches the git entries of each project root
// inside one (listed in inventories, by root).
using GitLooks = std::map<std::string, std::shared_ptr<const GitInventory>>;
FileRestorePoint NewRestorePoint(const std::vector<std::string>& protected_paths,
                                 const std::vector<std::string>& writable_roots, const GitLooks& inventories = {},
                                 std::shared_ptr<GitLookCache> cache = nullptr);

// Whether path lies inside one of the roots, judged by the path with its
// parent folder resolved through links (when that can be done) or as given.
bool InsideWritableRoot(const std::string& path, const std::vector<std::string>& writable_roots);

// Lexical containment: path is root or below it.
bool IsWithin(const std::string& root, const std::string& path);

}  // namespace pelkaris::shell
