#pragma once
// The undo memory for file changes made by the agent: just before a
// file-writing tool changes files, it records their current content (or
// that they do not exist yet) as one checkpoint. Rewind puts one
// checkpoint's files back; UndoTurns restores every checkpoint filed under
// chosen user turns. In memory only; the newest 32 checkpoints are kept.
// Safe to call from several threads.
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conversation/timestamp.h"

namespace pelkaris::conversation {

struct FileSnapshot {
  std::string Path;         // the caller's path, lexically cleaned
  std::string RestorePath;  // the path restoring reports (the same path)
  std::string Content;      // whole file; empty when it did not exist
  bool Existed = false;
  mode_t Mode = 0;          // as reported; 0 when it did not exist
  // Where the file lived when it was recorded, with the links then in its
  // folders and at the path resolved. Restoring writes there without
  // following any link, so a link made after the snapshot is replaced,
  // never written through. Empty: RestorePath.
  std::string RealPath;
};

struct Checkpoint {
  std::string ID;  // UTC time; not guaranteed unique
  Timestamp TakenAt;
  std::string Label;
  std::vector<FileSnapshot> Files;
  std::string Turn;
};

struct UndoResult {
  std::vector<std::string> Paths;  // restored, newest checkpoint first, distinct
  base::Status Status;
};

struct RestoreResult {
  int Handled = 0;
  base::Status Status;
};

inline constexpr size_t kMaxCheckpoints = 32;
inline constexpr std::string_view kCheckpointStoreUnavailableCode = "no_checkpoints_store";
inline constexpr std::string_view kNothingToRewindCode = "nothing_to_rewind";

class CheckpointStore {
 public:
  void SetTurn(std::string_view turn);
  // Records the given files; returns the checkpoint id, or "" when nothing
  // was recorded (no paths, only folders). A file that cannot be read fails
  // the whole call and records nothing.
  base::Result<std::string> SnapshotPaths(std::string_view label, const std::vector<std::string>& paths);
  size_t Len() const;
  // Restores one checkpoint ("" = the newest) and drops it and every newer
  // one. Returns a one-line message.
  base::Result<std::string> Rewind(std::string_view id);
  // Distinct paths recorded under the given turns (empty keys select nothing).
  std::vector<std::string> ChangedIn(const std::vector<std::string>& turns) const;
  // Restores every checkpoint of the turns, newest first (so each file ends
  // as it was before the first change), then removes those checkpoints.
  // Files in `keep` are left as they are.
  UndoResult UndoTurns(const std::vector<std::string>& turns, const std::vector<std::string>& keep = {});
  // Notes what a tool's write left in each file (a digest, or that it is
  // gone), so a rewind can tell the files someone changed since.
  void NoteWritten(const std::vector<std::string>& paths);
  // Of `paths`, those whose content is no longer what the last noted write
  // left: changed outside the agent's file tools since.
  std::vector<std::string> ChangedOutside(const std::vector<std::string>& paths) const;

  std::vector<Checkpoint> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<Checkpoint> checkpoints_;
  std::string turn_;
  std::map<std::string, std::string> written_;  // path -> digest of what the write left ("" gone)
};

// Writes the snapshots back in order (removing files that did not exist).
// A folder on the way that has become a link or a file since is an error.
RestoreResult RestoreSnapshots(const std::vector<FileSnapshot>& files);

// Null-store forms: neutral results, and an error only from Rewind.
inline void SetTurn(CheckpointStore* s, std::string_view turn) {
  if (s) s->SetTurn(turn);
}
inline base::Result<std::string> SnapshotPaths(CheckpointStore* s, std::string_view label,
                                               const std::vector<std::string>& paths) {
  if (!s) return std::string();
  return s->SnapshotPaths(label, paths);
}
base::Result<std::string> Rewind(CheckpointStore* s, std::string_view id);
inline std::vector<std::string> ChangedIn(const CheckpointStore* s, const std::vector<std::string>& turns) {
  return s ? s->ChangedIn(turns) : std::vector<std::string>{};
}
inline UndoResult UndoTurns(CheckpointStore* s, const std::vector<std::string>& turns,
                            const std::vector<std::string>& keep = {}) {
  return s ? s->UndoTurns(turns, keep) : UndoResult{};
}
inline std::vector<std::string> ChangedOutside(const CheckpointStore* s, const std::vector<std::string>& paths) {
  return s ? s->ChangedOutside(paths) : std::vector<std::string>{};
}

}  // namespace pelkaris::conversation
