/*
 * Lists the ".git" entries of a tree, with the folders under each one's modules/, and tells which
 * of them a later listing added or replaced. ScanGitEntries hands a Walker the new inventory to
 * fill and the previous one to read: Tree goes through the project folders, GitEntry records what
 * it meets, and Modules goes on inside git folders. Both walks draw on one folder count.
 * GitLookCache keeps the latest inventory per root, and NewGitEntries compares two finished ones
 * by path and identity.
 */
#include "shell/git_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>

namespace pelkaris::shell {

namespace {

// Submodule git folders nest (modules/a/modules/b); a planted tree of
// folders under modules/ stops at this depth.
constexpr int kMaxModuleDepth = 6;

// Inventories are compared by path text, so "/" is special-cased: Join("/", "a") gives "/a", not
// "//a".
std::string Join(const std::string& dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

bool Lstat(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Only the file type bits of the mode are kept, so a chmod alone does not make an entry count as
// replaced.
GitEntryId IdOf(const struct stat& st) { return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_dev, st.st_ino}; }

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The names in a folder with whether each is a folder (links are not).
void List(const std::string& dir, std::vector<std::pair<std::string, bool>>& names) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // From here the stream owns fd and closedir closes it; only the failure branch closes it by
  // hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type in the listing, so the entry itself is asked; if that
    // fails it counts as no folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    names.emplace_back(std::string(name), is_dir);
  }
  ::closedir(d);
}

struct Walker {
  GitInventory& out;
  const GitInventory* previous;
  size_t folders = 0;

  bool Count() {
    if (++folders <= kMaxScannedFolders) return true;
    out.complete = false;
    return false;
  }

  // Every folder under a git folder's modules/, to the depth bound. These
  // are read at every look: they lie inside .git, whose own change time
  // says nothing of them.
  void Modules(const std::string& git_dir, int depth) {
    if (depth >= kMaxModuleDepth) return;
    std::string modules = Join(git_dir, "modules");
    if (struct stat st {}; !Lstat(modules, st) || !S_ISDIR(st.st_mode)) return;
    std::vector<std::pair<std::string, bool>> names;
    std::vector<std::pair<std::string, int>> stack = {{modules, depth}};
    while (!stack.empty()) {
      auto [dir, level] = stack.back();
      stack.pop_back();
      // The depth test comes first so that a folder too deep to read uses none of the shared
      // count. In modules/a/b/c/d/e/f, f has level 6: it was recorded while e was listed, but is
      // not read.
      if (level >= kMaxModuleDepth || !Count()) continue;
      names.clear();
      List(dir, names);
      for (const auto& [name, is_dir] : names) {
        if (!is_dir) continue;
        std::string path = Join(dir, name);
        struct stat st {};
        if (!Lstat(path, st)) continue;
        out.entries.emplace(path, IdOf(st));
        // A module's own git folder may hold modules of its own.
        struct stat head {};
        // A regular HEAD file marks a git folder, of which just modules/ is walked, not objects or
        // refs. Without one the folder is part of a longer module name, as libs in modules/libs/x,
        // and is searched itself.
        if (Lstat(Join(path, "HEAD"), head) && S_ISREG(head.st_mode))
          Modules(path, level + 1);
        else
          stack.emplace_back(path, level + 1);
      }
    }
  }

  void GitEntry(const std::string& path) {
    struct stat st {};
    if (!Lstat(path, st)) return;
    out.entries.emplace(path, IdOf(st));
    if (S_ISDIR(st.st_mode)) Modules(path, 0);
  }

  void Tree(const std::string& root) {
    std::vector<std::string> stack = {root};
    std::vector<std::pair<std::string, bool>> names;
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      struct stat st {};
      if (!Lstat(dir, st) || !S_ISDIR(st.st_mode) || !Count()) continue;
      // The change time comes from before the read. Taken afterwards, it could cover an entry
      // added in between, which later looks would then miss.
      GitInventory::Folder folder{st.st_dev, st.st_ino, st.st_ctim, false, {}};
      const GitInventory::Folder* was = nullptr;
      if (previous)
        if (auto it = previous->folders.find(dir); it != previous->folders.end()) was = &it->second;
      if (was && was->dev == folder.dev && was->ino == folder.ino && SameTime(was->ctime, folder.ctime)) {
        folder.has_git = was->has_git;
        folder.subfolders = was->subfolders;
      } else {
        names.clear();
        List(dir, names);
        for (auto& [name, is_dir] : names) {
          if (name == ".git")
            folder.has_git = true;
          else if (is_dir)
            folder.subfolders.push_back(std::move(name));
        }
      }
      if (folder.has_git) GitEntry(Join(dir, ".git"));
      // Subfolders are visited even when this folder was unchanged, since a change deeper down
      // does not touch its change time.
      for (const auto& sub : folder.subfolders) stack.push_back(Join(dir, sub));
      out.folders.emplace(std::move(dir), std::move(folder));
    }
  }
};

// The slash test keeps siblings apart: "/p/ab" starts with "/p/a" but is not inside it.
bool Inside(const std::string& outer, const std::string& path) {
  return path.size() > outer.size() && path.starts_with(outer) && path[outer.size()] == '/';
}

}  // namespace

std::vector<std::string> GitInventory::GitFolders() const {
  std::vector<std::string> out;
  for (const auto& [path, id] : entries)
    if (id.kind == S_IFDIR && std::string_view(path).ends_with("/.git")) out.push_back(path);
  return out;
}

GitInventory ScanGitEntries(const std::string& root, const GitInventory* previous) {
  GitInventory inv;
  struct stat st {};
  if (root.empty() || !Lstat(root, st) || !S_ISDIR(st.st_mode)) return inv;
  Walker w{inv, previous};
  w.Tree(root);
  return inv;
}

std::vector<std::string> NewGitEntries(const GitInventory& before, const GitInventory& after) {
  std::vector<std::string> out;
  std::set<std::pair<dev_t, ino_t>> known;
  for (const auto& [path, id] : before.entries) known.emplace(id.dev, id.ino);
  for (const auto& [path, id] : after.entries) {
    auto it = before.entries.find(path);
    if (it != before.entries.end() && it->second == id) continue;
    // Moved, not made: its files were read-only while the command ran.
    if (id.kind == S_IFDIR && known.contains({id.dev, id.ino})) continue;
    // The map is sorted, so an outer path comes before those inside it and is already in out when
    // they are reached.
    if (std::any_of(out.begin(), out.end(), [&](const std::string& o) { return Inside(o, path); })) continue;
    out.push_back(path);
  }
  return out;
}

std::shared_ptr<const GitInventory> GitLookCache::Last(const std::string& root) const {
  std::lock_guard lk(mu_);
  auto it = last_.find(root);
  return it == last_.end() ? nullptr : it->second;
}

void GitLookCache::Keep(const std::string& root, std::shared_ptr<const GitInventory> look) {
  std::lock_guard lk(mu_);
  last_[root] = std::move(look);
}

// The lock is not held during the scan, so concurrent looks may both walk the tree and the last to
// finish is kept. The shared pointer in previous keeps the old inventory alive while the walk
// reads it.
std::shared_ptr<const GitInventory> GitLookCache::Look(const std::string& root) {
  auto previous = Last(root);
  auto now = std::make_shared<const GitInventory>(ScanGitEntries(root, previous.get()));
  Keep(root, now);
  return now;
}

}  // namespace pelkaris::shell
