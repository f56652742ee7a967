#pragma once
// File restore points: a snapshot of protected project paths taken before a
// confined command runs and put back afterwards, so a command that may write
// in the project cannot leave behind changed settings or hooks that would
// later run code outside the confinement.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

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

class FileRestorePoint {
 public:
  bool empty() const { return roots_.empty(); }
  std::vector<std::string> Roots() const;
  // Puts back every guarded root that changed: files the command added are
  // deleted, saved files that are missing or differ are written again with
  // their bytes and permission bits. Writes go through folder handles opened
  // without following links, starting from the writable root that holds the
  // guarded path, so a link the command planted never redirects a write.
  // Best effort; returns the changed roots, sorted.
  std::vector<std::string> Restore() const;

  // Guards root (an absolute path inside the writable root anchor).
  void Add(const std::string& root, const std::string& anchor, TreeSnapshot snapshot);

 private:
  struct Guarded {
    std::string anchor;
    TreeSnapshot saved;
  };
  std::map<std::string, Guarded> roots_;
};

// Guards each protected path that lies inside a writable root and whose
// snapshot succeeds.
FileRestorePoint NewRestorePoint(const std::vector<std::string>& protected_paths,
                                 const std::vector<std::string>& writable_roots);

// Whether path lies inside one of the roots, judged by the path with its
// parent folder resolved through links (when that can be done) or as given.
bool InsideWritableRoot(const std::string& path, const std::vector<std::string>& writable_roots);

// Lexical containment: path is root or below it.
bool IsWithin(const std::string& root, const std::string& path);

}  // namespace pelkaris::shell
