/*
 * Saves protected files before a command runs and afterwards puts back what it changed.
 * NewRestorePoint finds the writable root that holds each path, called the anchor, and stores a
 * snapshot; Restore takes a second snapshot and repairs the differences. Repairs walk down from
 * the anchor by folder handles, refusing links on the way, because the command may have swapped a
 * folder for a link. Git entries go a second way: an inventory from before the command is compared
 * with one from after, and entries that are new are removed or stripped of configuration. The
 * restore point must therefore be made before the command starts, and Restore called once it has
 * ended.
 */
#include "shell/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"

namespace pelkaris::shell {

namespace fs = std::filesystem;

namespace {

// Sole owner of a descriptor; -1 means none. A move leaves -1 behind, so each descriptor is closed
// once.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

// O_NOFOLLOW makes the open fail when the last element is a link, so a file swapped for a link
// after the caller's check isn't read through it.
base::Result<SavedFile> ReadRegular(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return base::FailErrno("read " + path, errno);
  // Taken from the open descriptor, so mode and data belong to the same file even if the path is
  // replaced meanwhile.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::FailErrno("stat " + path, errno);
  SavedFile out;
  out.mode = st.st_mode & 0777;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read " + path, errno);
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
    // Checked again while reading, since the file may have grown after the caller measured it.
    if (out.data.size() > kGuardCapBytes) return base::Fail(path + ": too large to guard");
  }
  return out;
}

// Path elements of rel ("a/b/c" -> {"a","b","c"}).
std::vector<std::string> Elements(const std::string& rel) {
  std::vector<std::string> out;
  for (auto& e : base::Split(rel, "/"))
    if (!e.empty() && e != ".") out.push_back(std::move(e));
  return out;
}

// path must be base_dir or lie below it; that isn't checked here. "/w" and "/w/.git/config" give
// ".git/config", and a base of "/" gets no second slash.
std::string RelativeTo(const std::string& base_dir, const std::string& path) {
  if (path == base_dir) return {};
  std::string prefix = base_dir.ends_with('/') ? base_dir : base_dir + "/";
  return path.substr(prefix.size());
}

// Opens the folder that holds the last element of elems, walking from the
// anchor without following links. Elements at index >= replace_from lie in
// the guarded tree: a non-folder found there (such as a planted link) is
// removed and replaced by a folder. Above that, a non-folder stops the walk.
std::optional<Fd> OpenParent(const std::string& anchor, const std::vector<std::string>& elems,
                             size_t replace_from, bool create) {
  Fd dir(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  // Stops before the last element, which the caller handles itself; a single element gives the
  // anchor's own handle.
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    const char* name = elems[i].c_str();
    Fd next(::openat(dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Saved at once, because the calls below overwrite errno.
      int err = errno;
      if (err == ENOENT && create) {
        // EEXIST is accepted because the reopen below still checks that the entry is a real folder
        // and not a link.
        if (::mkdirat(dir.fd, name, 0755) != 0 && errno != EEXIST) return std::nullopt;
      } else if ((err == ENOTDIR || err == ELOOP) && create && i >= replace_from) {
        if (::unlinkat(dir.fd, name, 0) != 0 || ::mkdirat(dir.fd, name, 0755) != 0) return std::nullopt;
      } else {
        return std::nullopt;
      }
      next = Fd(::openat(dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return std::nullopt;
    }
    // Closes the handle one level up, so the walk holds few descriptors at any depth.
    dir = std::move(next);
  }
  return dir;
}

void RemoveEntry(const std::string& anchor, const std::vector<std::string>& elems) {
  if (elems.empty()) return;
  // With create false the walk changes nothing: a missing folder or a link on the way ends it, and
  // nothing is removed.
  auto dir = OpenParent(anchor, elems, elems.size(), false);
  if (!dir) return;
  ::unlinkat(dir->fd, elems.back().c_str(), 0);
}

void WriteEntry(const std::string& anchor, const std::vector<std::string>& elems, size_t replace_from,
                const SavedFile& file) {
  if (elems.empty()) return;
  auto dir = OpenParent(anchor, elems, replace_from, true);
  if (!dir) return;
  const char* name = elems.back().c_str();
  struct stat st {};
  // A file can't be renamed over a folder, so an entry of another kind is cleared away first. For
  // a link, this removes the link and not its target.
  if (::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    ::unlinkat(dir->fd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  // A fresh private name in the verified folder, renamed over the target:
  // the target's own entry (whatever it became) is replaced, never followed.
  std::string tmp;
  Fd f;
  for (int attempt = 0; attempt < 16 && !f; ++attempt) {
    tmp = ".pelkaris-restore-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // O_EXCL refuses a name that already exists, and the loop then tries the next number; any
    // other error gives up. Mode 0600 keeps the content private until the saved mode is set.
    f = Fd(::openat(dir->fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f && errno != EEXIST) return;
  }
  if (!f) return;
  bool ok = base::WriteAll(f.fd, file.data).has_value();
  // Set explicitly after writing, so the process umask doesn't alter the saved mode.
  ok = ok && ::fchmod(f.fd, file.mode) == 0;
  f.reset();
  // The rename swaps the finished file in as one step, so a reader sees the old entry or the
  // complete new one. If anything failed, the temporary file is removed.
  if (!ok || ::renameat(dir->fd, tmp.c_str(), dir->fd, name) != 0) ::unlinkat(dir->fd, tmp.c_str(), 0);
}

void WriteLink(const std::string& anchor, const std::vector<std::string>& elems, size_t replace_from,
               const std::string& target) {
  if (elems.empty()) return;
  // The old entry is unlinked before the new link is made, because symlinkat doesn't replace an
  // existing name.
  auto dir = OpenParent(anchor, elems, replace_from, true);
  if (!dir) return;
  ::unlinkat(dir->fd, elems.back().c_str(), 0);
  ::symlinkat(target.c_str(), dir->fd, elems.back().c_str());
}

// Equal file counts plus every saved file found unchanged leave no room for an extra file in now,
// so one pass over saved is enough.
bool SameSnapshot(const TreeSnapshot& saved, const TreeSnapshot& now) {
  if (saved.files.size() != now.files.size() || saved.links != now.links) return false;
  for (const auto& [path, file] : saved.files) {
    auto it = now.files.find(path);
    if (it == now.files.end() || !(it->second == file)) return false;
  }
  return true;
}

std::string Clean(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// The writable root that holds path, and path in the form that lies inside it:
// with its parent resolved through links when possible, else as given.
std::optional<std::pair<std::string, std::string>> FindAnchor(const std::string& path,
                                                              const std::vector<std::string>& roots) {
  std::string given = Clean(path);
  std::vector<std::string> forms;
  std::error_code ec;
  fs::path p(given);
  if (p.has_parent_path()) {
    // Just the parent is resolved, because the guarded path may itself be a link that has to be
    // kept as one. If /w/link points to /w/real, /w/link/.git is tried first as /w/real/.git and
    // then as given.
    auto parent = fs::canonical(p.parent_path(), ec);
    if (!ec) forms.push_back(Clean((parent / p.filename()).string()));
  }
  forms.push_back(given);
  for (const auto& form : forms)
    for (const auto& root : roots)
      if (IsWithin(Clean(root), form)) return std::make_pair(Clean(root), form);
  return std::nullopt;
}


// Removes name in the folder dirfd, a folder with all it holds; links are
// removed, never followed.
void RemoveAt(int dirfd, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  // Below 64 levels a folder isn't emptied, and the final call then fails on it unless it is
  // already empty.
  if (depth < 64) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (DIR* d = ::fdopendir(fd)) {
        // Names are collected before anything is deleted, since a folder listing isn't dependable
        // while its entries are being removed.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d))
          if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
        for (const auto& n : names) RemoveAt(::dirfd(d), n.c_str(), depth + 1);
        ::closedir(d);
      } else {
        ::close(fd);
      }
    }
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

bool ExistsAt(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A git folder's worktrees/ folder: each linked worktree's link to the
// common folder and its own configuration.
bool NeutralizeWorktrees(int fd) {
  bool changed = false;
  std::vector<std::string> trees;
  // Opens the folder afresh, because the stream takes over the descriptor it is given and fd still
  // belongs to the caller.
  if (DIR* w = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
    while (dirent* e = ::readdir(w))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") trees.emplace_back(e->d_name);
    ::closedir(w);
  }
  for (const auto& t : trees) {
    // A link among the worktrees fails to open here and is skipped.
    Fd tree(::openat(fd, t.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tree) continue;
    for (const char* c : {"commondir", "gitdir", "config.worktree"}) {
      if (!ExistsAt(tree.fd, c)) continue;
      RemoveAt(tree.fd, c, 0);
      changed = true;
    }
  }
  return changed;
}

// In every git folder at or below the folder fd (one holding HEAD), removes
// what makes git run programs or use another repository: configuration,
// hooks, info, the common-folder link, and the same files of its linked
// worktrees. Objects and refs stay. True when anything was removed.
bool NeutralizeGitFolders(int fd, int depth) {
  bool changed = false;
  struct stat head {};
  // A regular HEAD file is what marks a git folder; a HEAD that is a link doesn't count.
  if (::fstatat(fd, "HEAD", &head, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(head.st_mode)) {
    for (const char* c : {"config", "config.worktree", "commondir", "hooks", "info"}) {
      if (!ExistsAt(fd, c)) continue;
      RemoveAt(fd, c, 0);
      changed = true;
    }
  }
  // A git folder at depth 8 is still stripped above, but its subfolders aren't visited.
  if (depth >= 8) return changed;
  DIR* d = nullptr;
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0 || !(d = ::fdopendir(copy))) {
    if (copy >= 0) ::close(copy);
    return changed;
  }
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // History is no configuration; skipping it keeps the walk short.
    if (n == "." || n == ".." || n == "objects" || n == "refs" || n == "logs" || n == "lfs") continue;
    // Some file systems don't report entry types, so unknown ones are kept and the O_DIRECTORY
    // open below sorts them out.
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) subdirs.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : subdirs) {
    Fd sub(::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    // The call stands left of the || on purpose: the other way round, the first removal would
    // short-circuit the walk of all later subfolders.
    changed = (n == "worktrees" ? NeutralizeWorktrees(sub.fd) : NeutralizeGitFolders(sub.fd, depth + 1)) || changed;
  }
  return changed;
}

// Undoes one git entry the command made (see FileRestorePoint::Restore).
bool UndoGitEntry(const std::string& anchor, const std::vector<std::string>& elems) {
  if (elems.empty()) return false;
  auto dir = OpenParent(anchor, elems, elems.size(), false);
  if (!dir) return false;
  const char* name = elems.back().c_str();
  struct stat st {};
  if (::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A link or a plain file is removed whole; a folder is kept and stripped instead.
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir->fd, name, 0) == 0;
  Fd folder(::openat(dir->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // False when nothing had to be removed, so such a folder doesn't appear in the report.
  return folder && NeutralizeGitFolders(folder.fd, 0);
}

std::string Shown(const std::string& folder, const std::string& path) {
  if (!folder.empty() && IsWithin(folder, path)) return fs::path(path).lexically_relative(folder).string();
  return path;
}

}  // namespace

// Compares path text without touching the disk, so links aren't resolved. A path is within itself,
// and "/ab" isn't within "/a", since its relative form is "../ab".
bool IsWithin(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  auto normal = [](const std::string& p) {
    std::string n = fs::path(p).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return fs::path(n);
  };
  fs::path rel = normal(path).lexically_relative(normal(root));
  if (rel.empty()) return false;
  std::string r = rel.string();
  // Testing for "../" instead of ".." keeps a child whose name starts with two dots, such as
  // "/a/..b", inside "/a".
  return r != ".." && !r.starts_with("../");
}

base::Result<TreeSnapshot> SnapshotTree(const std::string& root) {
  TreeSnapshot snap;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    // A missing path gives an empty snapshot, not an error, so that files and links the command
    // creates there later show up as additions and are removed.
    if (errno == ENOENT || errno == ENOTDIR) return snap;
    return base::FailErrno("stat " + root, errno);
  }
  uint64_t total = 0;
  auto add_file = [&](const std::string& path, uint64_t size) -> base::Status {
    // The cap holds for the sum of the tree's files; ReadRegular applies the same cap to each file
    // alone.
    total += size;
    if (total > kGuardCapBytes) return base::Fail(root + ": more than 8 MiB to guard");
    PK_ASSIGN(auto saved, ReadRegular(path));
    snap.files.emplace(path, std::move(saved));
    return {};
  };
  auto add_link = [&](const std::string& path) -> base::Status {
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    if (ec) return base::Fail("read link " + path + ": " + ec.message());
    snap.links.emplace(path, target.string());
    return {};
  };
  // A root that is a link is recorded by its target text and not followed.
  if (S_ISLNK(st.st_mode)) {
    PK_TRY(add_link(root));
    return snap;
  }
  if (S_ISREG(st.st_mode)) {
    PK_TRY(add_file(root, static_cast<uint64_t>(st.st_size)));
    return snap;
  }
  // Anything but a link, file or folder gives an empty snapshot. Folders themselves aren't
  // recorded either, just the files and links in them.
  if (!S_ISDIR(st.st_mode)) return snap;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return base::Fail("walk " + root + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail("walk " + root + ": " + ec.message());
    auto status = it->symlink_status(ec);
    if (ec) return base::Fail("stat " + it->path().string() + ": " + ec.message());
    std::string path = it->path().string();
    if (fs::is_symlink(status)) {
      PK_TRY(add_link(path));
    } else if (fs::is_regular_file(status)) {
      auto size = it->file_size(ec);
      if (ec) return base::Fail("stat " + path + ": " + ec.message());
      PK_TRY(add_file(path, size));
    }
  }
  // A failed increment also moves the iterator to the end, so the loop can stop with an error
  // still set; without this check a partial walk would pass as complete.
  if (ec) return base::Fail("walk " + root + ": " + ec.message());
  return snap;
}

void FileRestorePoint::Add(const std::string& root, const std::string& anchor, TreeSnapshot snapshot) {
  roots_[root] = Guarded{anchor, std::move(snapshot)};
}

std::vector<std::string> FileRestorePoint::Roots() const {
  std::vector<std::string> out;
  for (const auto& [root, g] : roots_) out.push_back(root);
  return out;
}

void FileRestorePoint::WatchGitEntries(const std::string& root, const std::string& anchor,
                                       std::shared_ptr<const GitInventory> before, std::shared_ptr<GitLookCache> cache) {
  watched_[root] = Watched{anchor, std::move(before), std::move(cache)};
}

// Empty when nothing was restored or undone, so a caller can test the text itself.
std::string RestoreReport::Note(const std::string& folder) const {
  std::string note;
  auto list = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> shown;
    for (const auto& p : paths) shown.push_back(Shown(folder, p));
    return base::Join(shown, ", ");
  };
  if (!restored.empty()) note += "The sandbox put back protected files that the command changed: " + list(restored) + ".";
  if (!git_undone.empty()) {
    if (!note.empty()) note += "\n";
    note += "The sandbox undid git repositories that the command made (" + list(git_undone) +
            "): git on the host would run what their configuration names. Links to a git folder were removed; "
            "new git folders lost their configuration, hooks and info, and keep their history. A nested "
            "repository has to be made by a command run unsandboxed.";
  }
  return note;
}

RestoreReport FileRestorePoint::Restore() const {
  RestoreReport report;
  std::vector<std::string>& changed = report.restored;
  for (const auto& [root, g] : roots_) {
    auto fresh = SnapshotTree(root);
    // A second look that fails counts as an empty tree, so the saved files and links are all
    // written again.
    TreeSnapshot now = fresh ? std::move(*fresh) : TreeSnapshot{};
    if (SameSnapshot(g.saved, now)) continue;
    changed.push_back(root);

    const std::vector<std::string> root_elems = Elements(RelativeTo(g.anchor, root));
    // From this index on, an entry standing in a folder's place may be replaced. For anchor /w and
    // root /w/a/.git the elements are {"a", ".git"} and the index is 1: a link at .git is
    // replaced, while a link at a stops the repair.
    const size_t guarded_from = root_elems.empty() ? 0 : root_elems.size() - 1;
    auto elems_of = [&](const std::string& path) {
      std::vector<std::string> e = root_elems;
      for (auto& x : Elements(RelativeTo(root, path))) e.push_back(std::move(x));
      return e;
    };
    // Additions and changed links go before anything is written, because a new file or link may
    // stand where a saved path needs a folder.
    for (const auto& [path, file] : now.files)
      if (!g.saved.files.contains(path)) RemoveEntry(g.anchor, elems_of(path));
    for (const auto& [path, target] : now.links) {
      auto it = g.saved.links.find(path);
      if (it == g.saved.links.end() || it->second != target) RemoveEntry(g.anchor, elems_of(path));
    }
    for (const auto& [path, file] : g.saved.files) {
      auto it = now.files.find(path);
      if (it == now.files.end() || !(it->second == file)) WriteEntry(g.anchor, elems_of(path), guarded_from, file);
    }
    for (const auto& [path, target] : g.saved.links) {
      auto it = now.links.find(path);
      if (it == now.links.end() || it->second != target) WriteLink(g.anchor, elems_of(path), guarded_from, target);
    }
  }
  for (const auto& [root, w] : watched_) {
    if (!w.before) continue;
    // Without a cache the tree is scanned directly, with the earlier inventory handed to the scan.
    auto after = w.cache ? w.cache->Look(root) : std::make_shared<const GitInventory>(ScanGitEntries(root, w.before.get()));
    for (const auto& entry : NewGitEntries(*w.before, *after))
      if (UndoGitEntry(w.anchor, Elements(RelativeTo(w.anchor, entry)))) report.git_undone.push_back(entry);
  }
  // Entries come grouped by watched root, so the combined list needs its own sort.
  std::sort(report.git_undone.begin(), report.git_undone.end());
  return report;  // map order: restored is already sorted
}

FileRestorePoint NewRestorePoint(const std::vector<std::string>& protected_paths,
                                 const std::vector<std::string>& writable_roots, const GitLooks& inventories,
                                 std::shared_ptr<GitLookCache> cache) {
  FileRestorePoint point;
  for (const auto& [root, inventory] : inventories) {
    // The look after is taken at the path the look before was.
    auto anchor = FindAnchor(root, writable_roots);
    if (anchor && anchor->second == root) point.WatchGitEntries(root, anchor->first, inventory, cache);
  }
  for (const auto& p : protected_paths) {
    auto anchor = FindAnchor(p, writable_roots);
    // A path outside the writable roots has no anchor to repair from and is left out.
    if (!anchor) continue;
    auto snap = SnapshotTree(anchor->second);
    // A path whose snapshot fails, for example a tree above the cap, isn't part of the restore
    // point.
    if (!snap) continue;
    // Stored under the form FindAnchor chose, which may differ from the path given; Restore
    // reports that form.
    point.Add(anchor->second, anchor->first, std::move(*snap));
  }
  return point;
}

// True when either the path with its parent resolved or the path as given lies in a root, the same
// test that decides what NewRestorePoint can guard.
bool InsideWritableRoot(const std::string& path, const std::vector<std::string>& writable_roots) {
  return FindAnchor(path, writable_roots).has_value();
}

}  // namespace pelkaris::shell
