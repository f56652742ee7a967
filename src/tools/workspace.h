#pragma once
// Where the tools may act: the current workspace root (which moves into a
// git worktree and back), the rules that turn a model's path into an
// absolute one and refuse paths outside the allowed folders, and the record
// of which files the agent has read in this session.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/read_gate.h"
#include "base/fs.h"
#include "base/paths.h"

namespace pelkaris::tools {

// Lexical clean: repeated separators, "." and ".." elements removed; ""
// becomes ".", a ".." above the root of an absolute path is dropped.
using base::CleanPath;
// Whether path (absolute, cleaned or not) lies in folder or is folder,
// by spelling only. A sibling named "..x" counts as outside.
bool IsWithinLexically(std::string_view path, std::string_view folder);
// Joins and cleans.
using base::JoinPath;
// Where an absolute path really leads, links followed (see base/fs.h).
using base::RealLocation;

// The current workspace root. Shared by reference between the tools of a
// session; reads take the shared lock, switches the exclusive one, and the
// change callback runs after the lock is released (so it may read back).
class WorkspaceContext {
 public:
  explicit WorkspaceContext(std::string folder) : path_(folder), base_(std::move(folder)) {}

  std::string Path() const;
  std::string Base() const;
  std::string WorktreeName() const;
  std::string WorktreePath() const;
  bool InWorktree() const;

  // Switches into a worktree (replacing an active one).
  void Enter(std::string name, std::string folder);
  // Back to Base: returns (Base, true); with no worktree active (Path, false).
  std::pair<std::string, bool> Exit();
  void SetOnChange(std::function<void(const std::string&)> fn);

 private:
  mutable std::shared_mutex mu_;
  std::string path_;
  std::string base_;
  std::string worktree_name_;
  std::string worktree_path_;
  std::function<void(const std::string&)> on_change_;
};

// Turns model paths into absolute cleaned paths. A small value copied into
// each tool; the root is asked from the workspace context at every call, so
// a worktree switch applies to the next call of every tool.
struct PathResolver {
  std::shared_ptr<WorkspaceContext> Workspace;  // may be null
  std::string Root;                             // used when Workspace is null or empty
  std::vector<std::string> ReadRoots;           // also accepted by Resolve (read-only)
  std::string ToolDir;                          // per-session tool folder, readable and writable
  // What the deny rules keep from every reader of file contents; null:
  // nothing is kept back.
  base::ReadGatePtr Gate;

  // Whether the gate refuses the contents of path (followed through links).
  bool ReadDenied(std::string_view path) const { return Gate && Gate->ReadDenied(path); }

  std::string RootPath() const;
  // Absolute, cleaned; no folder check.
  base::Result<std::string> ResolveRead(std::string_view path) const;
  // Accepted inside the root, ToolDir or a read root.
  base::Result<std::string> Resolve(std::string_view path) const;
  bool InWorkspace(std::string_view path) const { return Resolve(path).has_value(); }
  // Accepted inside the root or ToolDir. Containment also holds for the
  // real location: the existing part of the path is resolved through its
  // symlinks, so a link inside the root that points outside is refused.
  base::Result<std::string> ResolveWrite(std::string_view path) const;
};

// What a tool answers for a file the deny rules keep back.
std::string DeniedReadText(std::string_view given);

// Which files the agent has read (or created) this session, what each was
// on disk then, and the page counts of documents it converted. All
// operations lock.
class ReadTracker {
 public:
  // Records the file as the agent saw it: after a read or its own write.
  void Mark(std::string_view path);
  bool Has(std::string_view path) const;
  // The file was marked, and is no longer what it was then (another
  // program edited, replaced or removed it): writing it whole would undo
  // an edit the agent never saw.
  bool Changed(std::string_view path) const;
  void Clear();
  std::vector<std::string> Paths() const;
  void NoteDocument(std::string_view path, int pages);
  std::map<std::string, int> Documents() const;

 private:
  // What stat told at the mark; an edit changes the size or a time, a
  // replacement the inode.
  struct Stamp {
    bool present = false;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint64_t ino = 0;
    uint64_t dev = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp StampOf(const std::string& path);
  mutable std::mutex mu_;
  std::map<std::string, Stamp> reads_;
  std::map<std::string, int> doc_pages_;
};

// Absent-tracker forms: without a tracker there is no read-before-edit rule.
inline void MarkRead(ReadTracker* t, std::string_view path) {
  if (t) t->Mark(path);
}
inline bool HasRead(const ReadTracker* t, std::string_view path) { return !t || t->Has(path); }
inline bool ChangedSinceRead(const ReadTracker* t, std::string_view path) { return t && t->Changed(path); }
// The refusal of a whole-file change to a file edited since it was read.
std::string ChangedSinceReadText(std::string_view what, std::string_view path);

// "~" and "~/x" expansion, then the path made absolute against base. Used
// for the shell tool's working folder; no folder check.
base::Result<std::string> ExpandUserPath(std::string_view base, std::string_view path);

// Creates the per-session tool folder (0700) below a private per-user
// folder in the system's temporary folder; "" on failure.
std::string EnsureSessionToolDir(std::string_view session_id);
// A folder we own, with no group or other access, that is not a symlink.
// Creates it when missing. Refuses anything planted by someone else.
bool EnsurePrivateDir(const std::string& dir);
// "<temporary folder>/<prefix>-<effective uid>", the temporary folder being
// $TMPDIR (cleaned) or /tmp. Only the name: nothing is created.
std::string UserTempPath(std::string_view prefix);

}  // namespace pelkaris::tools
