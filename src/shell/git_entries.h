#pragma once
// The git entries of a project tree, listed before and after a confined
// command so the restore point can undo the ones the command made.
//
// Git on the host (the program's own, the user's next `git status`, a
// prompt that asks git in whatever folder the user enters) reads the
// configuration of every repository it meets: a nested repository taken in
// as a submodule, a git folder under .git/modules, a .git made in a project
// that was a plain sub-folder. Each can name an fsmonitor or a filter,
// which git then runs unconfined. So every entry named ".git" (a folder, a
// link file or a symbolic link) at any depth counts, and so does every
// folder under a git folder's modules/.
//
// A look costs what changed since the previous one: a folder whose change
// time is what it was then holds the same entries (adding, removing or
// renaming an entry changes it, and no process can set it back), so it is
// only checked, not read again. The first look reads every folder.
#include <sys/types.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelkaris::shell {

struct GitEntryId {
  mode_t kind = 0;  // S_IFDIR, S_IFREG, S_IFLNK...
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const GitEntryId&) const = default;
};

struct GitInventory {
  // Absolute path -> what it was when listed.
  std::map<std::string, GitEntryId> entries;
  // False when the walk stopped at its bound; the listing then holds what
  // was found up to there.
  bool complete = true;

  // What each folder walked held, for the next look.
  struct Folder {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec ctime{};
    bool has_git = false;                // holds a ".git" entry
    std::vector<std::string> subfolders;  // names
  };
  std::unordered_map<std::string, Folder> folders;

  // The ".git" entries that are folders, sorted (the project's own first
  // when it has one, since it sorts before anything below it).
  std::vector<std::string> GitFolders() const;
};

// The walk visits at most this many folders; a tree planted to make every
// command slow stops there.
inline constexpr size_t kMaxScannedFolders = 100000;

// Walks root without following links; a missing root gives an empty list.
// With a previous look of the same root, folders unchanged since are
// checked only.
GitInventory ScanGitEntries(const std::string& root, const GitInventory* previous = nullptr);

// Entries of after that before does not hold, or holds as another entry
// (replaced since), sorted; a folder that before held at another path
// (moved) is not new; those inside another listed entry are left out,
// since undoing the outer one covers them.
std::vector<std::string> NewGitEntries(const GitInventory& before, const GitInventory& after);

// The last look of each project root, shared by a back-end and the restore
// points it hands out, so each look starts from the one before. Safe for
// concurrent use; any look may serve as the previous one.
class GitLookCache {
 public:
  std::shared_ptr<const GitInventory> Last(const std::string& root) const;
  void Keep(const std::string& root, std::shared_ptr<const GitInventory> look);
  // A look of root starting from the last one, kept as the new last one.
  std::shared_ptr<const GitInventory> Look(const std::string& root);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const GitInventory>> last_;
};

}  // namespace pelkaris::shell
