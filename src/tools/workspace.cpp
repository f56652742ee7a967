/*
 * Decides where tools may read and write, and remembers what files looked like when they were
 * seen. A path is first made absolute and cleaned, then compared by spelling with the permitted
 * folders; a write is compared again with links resolved. The resolver asks a lock-guarded
 * workspace object for the root at each call, and that object can switch into a worktree and back.
 * The tracker keeps stat results keyed by cleaned path, for later comparison with the disk. The
 * remaining functions expand user folders and prepare private temporary ones.
 */
#include "tools/workspace.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"

namespace pelkaris::tools {

bool IsWithinLexically(std::string_view path, std::string_view folder) {
  if (path.empty() || folder.empty() || path.front() != '/' || folder.front() != '/') return false;
  std::string p = CleanPath(path);
  std::string f = CleanPath(folder);
  if (p == f) return true;
  std::string_view rest;
  // "/" already ends in the separator, so the general branch would test the wrong character: for
  // "/etc" it would look at "e" and refuse.
  if (f == "/") {
    rest = std::string_view(p).substr(1);
  } else {
    // The separator test keeps siblings out: "/a/bc" starts with "/a/b", but its character at
    // index 4 is "c", not "/".
    if (p.size() <= f.size() || p.compare(0, f.size(), f) != 0 || p[f.size()] != '/') return false;
    rest = std::string_view(p).substr(f.size() + 1);
  }
  // Step-wise relative path: anything beginning with ".." is outside. A
  // name like "..cache" right inside the folder is treated as outside too;
  // callers rely on that conservative rule.
  return !rest.starts_with("..");
}

// ---------------------------------------------------------------------------
// WorkspaceContext

std::string WorkspaceContext::Path() const {
  // The getters return copies, so a caller's string stays valid when another thread switches the
  // root.
  std::shared_lock lk(mu_);
  return path_;
}
std::string WorkspaceContext::Base() const {
  std::shared_lock lk(mu_);
  return base_;
}
std::string WorkspaceContext::WorktreeName() const {
  std::shared_lock lk(mu_);
  return worktree_name_;
}
std::string WorkspaceContext::WorktreePath() const {
  std::shared_lock lk(mu_);
  return worktree_path_;
}
bool WorkspaceContext::InWorktree() const {
  std::shared_lock lk(mu_);
  return !worktree_path_.empty();
}

// base_ is left alone, so after several Enter calls in a row one Exit still goes back to the
// original folder.
void WorkspaceContext::Enter(std::string name, std::string folder) {
  std::function<void(const std::string&)> cb;
  {
    std::unique_lock lk(mu_);
    path_ = folder;
    worktree_path_ = folder;
    worktree_name_ = std::move(name);
    cb = on_change_;
  }
  if (cb) cb(folder);
}

std::pair<std::string, bool> WorkspaceContext::Exit() {
  std::function<void(const std::string&)> cb;
  std::string base;
  {
    std::unique_lock lk(mu_);
    // A non-empty worktree_path_ is what marks a worktree as active. Without one nothing changes
    // and the callback is not run.
    if (worktree_path_.empty()) return {path_, false};
    path_ = base_;
    worktree_name_.clear();
    worktree_path_.clear();
    cb = on_change_;
    base = base_;
  }
  if (cb) cb(base);
  return {base, true};
}

// Only later switches call fn; it is not told the current root. A switch that has already copied
// the old callback may still run that one.
void WorkspaceContext::SetOnChange(std::function<void(const std::string&)> fn) {
  std::unique_lock lk(mu_);
  on_change_ = std::move(fn);
}

// ---------------------------------------------------------------------------
// PathResolver

namespace {

// A relative or empty root is taken from the process's working directory at the time of the call.
base::Result<std::string> AbsoluteRoot(const std::string& root) {
  if (!root.empty() && root.front() == '/') return CleanPath(root);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return base::FailErrno("resolve workspace root", errno);
  return JoinPath(buf, root);
}

bool RealWithin(const std::string& abs, const std::string& folder);

}  // namespace

namespace {

// Both sides are resolved. If "/w" is a link to "/data/w", the file "/w/a" really lies at
// "/data/w/a" and would not match the unresolved "/w".
bool RealWithin(const std::string& abs, const std::string& folder) {
  std::string real_folder = RealLocation(CleanPath(folder));
  return IsWithinLexically(RealLocation(abs), real_folder);
}

}  // namespace

std::string PathResolver::RootPath() const {
  if (Workspace) {
    std::string p = Workspace->Path();
    if (!p.empty()) return p;
  }
  return Root;
}

// An absolute path is answered before the root is looked up. A relative one may climb out, as
// "../x" under "/w" gives "/x", so the callers below do the containment checks.
base::Result<std::string> PathResolver::ResolveRead(std::string_view path) const {
  if (path.empty()) return base::Fail("path is empty", base::codes::kInvalid);
  if (path.front() == '/') return CleanPath(path);
  PK_ASSIGN(std::string root, AbsoluteRoot(RootPath()));
  return JoinPath(root, path);
}

// Compares spelling only; links are not followed here. A relative entry in ReadRoots matches
// nothing, because IsWithinLexically demands absolute paths on both sides.
base::Result<std::string> PathResolver::Resolve(std::string_view path) const {
  PK_ASSIGN(std::string abs, ResolveRead(path));
  PK_ASSIGN(std::string root, AbsoluteRoot(RootPath()));
  if (IsWithinLexically(abs, root)) return abs;
  if (!base::TrimSpace(ToolDir).empty() && IsWithinLexically(abs, ToolDir)) return abs;
  for (const std::string& r : ReadRoots) {
    if (base::TrimSpace(r).empty()) continue;
    if (IsWithinLexically(abs, r)) return abs;
  }
  return base::Fail("path " + std::string(path) + " is outside the workspace", base::codes::kPermission);
}

// ReadRoots are left out on purpose of the rule that they are read-only. The result is the spelled
// path, not the link target.
base::Result<std::string> PathResolver::ResolveWrite(std::string_view path) const {
  PK_ASSIGN(std::string abs, ResolveRead(path));
  PK_ASSIGN(std::string root, AbsoluteRoot(RootPath()));
  const bool tool_dir = !base::TrimSpace(ToolDir).empty();
  bool lexical = IsWithinLexically(abs, root) || (tool_dir && IsWithinLexically(abs, ToolDir));
  if (!lexical)
    return base::Fail("cannot write " + std::string(path) + ": it is outside the workspace",
                      base::codes::kPermission);
  // The real location may fall in either folder: a link inside the root that leads into ToolDir is
  // accepted.
  if (RealWithin(abs, root) || (tool_dir && RealWithin(abs, ToolDir))) return abs;
  return base::Fail("cannot write " + std::string(path) + ": a symbolic link leads outside the workspace",
                    base::codes::kPermission);
}

// ---------------------------------------------------------------------------
// ReadTracker

ReadTracker::Stamp ReadTracker::StampOf(const std::string& path) {
  // A failed stat returns this default stamp, so a file marked while missing counts as unchanged
  // for as long as it stays missing.
  Stamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.size = static_cast<int64_t>(st.st_size);
  // The cast comes first so that the multiplication runs in 64 bits: 2 s and 5 ns become
  // 2'000'000'005.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.dev = static_cast<uint64_t>(st.st_dev);
  return s;
}

// The stat runs before the lock is taken, so a slow disk does not hold up other users of the
// tracker. A repeated mark replaces the earlier stamp.
void ReadTracker::Mark(std::string_view path) {
  if (path.empty()) return;
  std::string clean = CleanPath(path);
  Stamp now = StampOf(clean);
  std::lock_guard lk(mu_);
  reads_[std::move(clean)] = now;
}

// Entries go by cleaned spelling: "/a/./b" finds "/a/b", but a link to the same file is a separate
// entry.
bool ReadTracker::Has(std::string_view path) const {
  std::lock_guard lk(mu_);
  return reads_.contains(CleanPath(path));
}

// An unmarked path gives false, which means "no record" and not "unchanged"; ask Has first when
// that matters. The stamp is copied out so the new stat runs without the lock.
bool ReadTracker::Changed(std::string_view path) const {
  std::string clean = CleanPath(path);
  Stamp seen;
  {
    std::lock_guard lk(mu_);
    auto it = reads_.find(clean);
    if (it == reads_.end()) return false;
    seen = it->second;
  }
  return !(StampOf(clean) == seen);
}

std::string ChangedSinceReadText(std::string_view what, std::string_view path) {
  return std::string(what) + " " + std::string(path) +
         ": it was changed on disk since it was last read (by another program or a command). Read it again with "
         "read_file, then make the change against what it holds now.";
}

// Drops the read marks only; the page counts in doc_pages_ stay.
void ReadTracker::Clear() {
  std::lock_guard lk(mu_);
  reads_.clear();
}

std::vector<std::string> ReadTracker::Paths() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(reads_.size());
  for (const auto& [p, _] : reads_) out.push_back(p);
  return out;
}

void ReadTracker::NoteDocument(std::string_view path, int pages) {
  std::lock_guard lk(mu_);
  doc_pages_[std::string(path)] = pages;
}

std::map<std::string, int> ReadTracker::Documents() const {
  std::lock_guard lk(mu_);
  return doc_pages_;
}

// ---------------------------------------------------------------------------

base::Result<std::string> ExpandUserPath(std::string_view base_dir, std::string_view path) {
  std::string_view b = base::TrimSpace(base_dir);
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) {
    if (b.empty()) return base::Fail("no folder given and no base folder to fall back on", base::codes::kInvalid);
    return CleanPath(b);
  }
  // Only the caller's own home is expanded. "~name/x" passes on as an ordinary relative path.
  if (p == "~" || p.starts_with("~/")) {
    std::string home = base::HomeDir();
    if (home.empty()) return base::Fail("cannot find the home folder", base::codes::kNotFound);
    return p == "~" ? CleanPath(home) : JoinPath(home, p.substr(2));
  }
  if (p.front() == '/') return CleanPath(p);
  if (b.empty())
    return base::Fail("relative folder " + std::string(p) + " given without a base folder", base::codes::kInvalid);
  return JoinPath(b, p);
}

bool EnsurePrivateDir(const std::string& dir) {
  // An existing entry is no failure yet; the checks below decide whether it will do. Only one
  // level is created, so the parent must exist.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat looks at the entry itself, so a symlink to a directory fails the S_ISDIR test.
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // 077 covers the group and other bits: 0755 & 077 is 055, so that folder is tightened to 0700.
  if ((st.st_mode & 077) != 0) {
    if (chmod(dir.c_str(), 0700) != 0) return false;
  }
  return true;
}

std::string UserTempPath(std::string_view prefix) {
  // An empty TMPDIR is treated like an unset one.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpdir = tmp && *tmp ? CleanPath(tmp) : "/tmp";
  return tmpdir + "/" + std::string(prefix) + "-" + std::to_string(geteuid());
}

std::string EnsureSessionToolDir(std::string_view session_id) {
  // Separators are replaced so the id stays a single path element: "a/b" becomes "a_b".
  std::string id(base::TrimSpace(session_id));
  for (char& c : id)
    if (c == '/' || c == '\\') c = '_';
  // These names would otherwise point at the base folder itself or at its parent.
  if (id.empty() || id == "." || id == "..") id = "session";
  // Per-user base, so another local user cannot plant the folder first.
  std::string base_dir = UserTempPath("pelkaris-tools");
  // The base has to pass first: the second call could not create its folder without it, and checks
  // nothing above the folder it is given.
  if (!EnsurePrivateDir(base_dir)) return {};
  std::string dir = base_dir + "/" + id;
  if (!EnsurePrivateDir(dir)) return {};
  return dir;
}

std::string DeniedReadText(std::string_view given) {
  return "Cannot read " + std::string(given) + ": a deny rule in the permission settings keeps it from being read.";
}

}  // namespace pelkaris::tools
