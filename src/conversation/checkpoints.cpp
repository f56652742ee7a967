/*
 * Keeps file contents in memory so that changes can be undone, and writes them back on request.
 * SnapshotPaths reads the files and stores them as one checkpoint under the current turn; Rewind
 * and UndoTurns choose checkpoints and pass their files to RestoreSnapshots. A snapshot therefore
 * has to be taken before the write it covers, and NoteWritten called after it. One mutex guards
 * the checkpoint list, the turn and the digests; snapshots and digests are read from disk outside
 * it, while restores run with it held.
 */
#include "conversation/checkpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_set>

#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/sha256.h"
#include "conversation/paths.h"

namespace pelkaris::conversation {

namespace fs = std::filesystem;

namespace {
// The id is cut to the millisecond: 7,000,000 ns gives the ending ".007". Two checkpoints within
// one millisecond share an id, which the search in Rewind has to allow for.
std::string CheckpointID(const Timestamp& t) {
  std::tm tm{};
  std::time_t tt = t.ToTimeT();
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, t.Nanos / 1000000);
}

// The file a path named at this moment: the links in its folders and at
// the path itself resolved (a link to a missing file gives that file).
std::string RealLocation(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return path;
  // Each round resolves the folders first, then follows at most one link at the last component.
  // The limit of 40 ends a cycle of links, which would otherwise never finish.
  for (int hops = 0; hops < 40; ++hops) {
    fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    if (ec) return p.lexically_normal().string();
    p = parent / p.filename();
    struct stat st {};
    // A missing entry ends the walk too, so a file that does not exist yet still gets the place
    // where it would be created.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return p.string();
    // A relative target counts from the link's own folder: /a/l pointing to ../b/f becomes /b/f.
    // The next round resolves the links in that new parent.
    p = (target.is_absolute() ? target : p.parent_path() / target).lexically_normal();
  }
  return p.string();
}

std::unordered_set<std::string> TurnSet(const std::vector<std::string>& turns) {
  std::unordered_set<std::string> set;
  for (const auto& t : turns) {
    // Checkpoints taken while no turn is set carry an empty key; dropping empty keys here keeps an
    // undo from selecting them.
    if (!t.empty()) set.insert(t);
  }
  return set;
}
}  // namespace

void CheckpointStore::SetTurn(std::string_view turn) {
  std::lock_guard lk(mu_);
  turn_ = std::string(turn);
}

size_t CheckpointStore::Len() const {
  std::lock_guard lk(mu_);
  return checkpoints_.size();
}

std::vector<Checkpoint> CheckpointStore::Snapshot() const {
  std::lock_guard lk(mu_);
  return checkpoints_;
}

base::Result<std::string> CheckpointStore::SnapshotPaths(std::string_view label,
                                                         const std::vector<std::string>& paths) {
  std::vector<FileSnapshot> files;
  std::set<std::string> seen;
  for (const auto& raw : paths) {
    std::string path = CleanPath(raw);
    if (!seen.insert(path).second) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        // A missing file is recorded as well, so that restoring can remove what is created there
        // later.
        files.push_back(FileSnapshot{path, path, "", false, 0, RealLocation(path)});
        continue;
      }
      return base::FailErrno("checkpoint " + path, errno);
    }
    // Folders are never recorded; nor are pipes or devices (reading one
    // could block the write that follows).
    if (!S_ISREG(st.st_mode)) continue;
    auto content = base::ReadFile(path);
    if (!content) return base::Fail(std::move(content.error()));
    // The mask drops the file type and keeps the permission bits: 0100755 is stored as 0755.
    files.push_back(FileSnapshot{path, path, std::move(*content), true, st.st_mode & 07777, RealLocation(path)});
  }
  if (files.empty()) return std::string();
  Timestamp now = Timestamp::Now();
  std::string id = CheckpointID(now);
  std::lock_guard lk(mu_);
  // turn_ is read only now, under the lock, so a turn set while the files were being read is the
  // one that applies.
  checkpoints_.push_back(Checkpoint{id, now, std::string(label), std::move(files), turn_});
  if (checkpoints_.size() > kMaxCheckpoints)
    checkpoints_.erase(checkpoints_.begin(), checkpoints_.end() - static_cast<ptrdiff_t>(kMaxCheckpoints));
  return id;
}

// Stops at the first failed write; the files before it stay restored, and Handled counts them.
RestoreResult RestoreSnapshots(const std::vector<FileSnapshot>& files) {
  RestoreResult r;
  for (const auto& f : files) {
    const std::string& target = f.RealPath.empty() ? f.RestorePath : f.RealPath;
    if (!f.Existed) {
      // The file, or a link made in its place; never what a link points to.
      (void)base::RemoveEntryNoFollow(target);  // already gone is fine
      ++r.Handled;
      continue;
    }
    // An existing file keeps its current mode; a recreated one gets the
    // recorded mode.
    mode_t mode = f.Mode != 0 ? f.Mode : 0644;
    if (auto st = base::ReplaceFileNoFollow(target, f.Content, mode, /*keep_mode=*/true, 0755); !st) {
      r.Status = base::Fail(std::move(st.error()).Wrap("restore " + f.RestorePath));
      return r;
    }
    ++r.Handled;
  }
  return r;
}

base::Result<std::string> CheckpointStore::Rewind(std::string_view id) {
  std::lock_guard lk(mu_);
  if (checkpoints_.empty()) return base::Fail("no checkpoints to rewind", kNothingToRewindCode);
  size_t idx = checkpoints_.size() - 1;
  if (!id.empty()) {
    bool found = false;
    for (size_t i = 0; i < checkpoints_.size(); ++i) {
      if (checkpoints_[i].ID == id) {
        // The search runs on after a match, so of several checkpoints with the same id the newest
        // is taken.
        idx = i;
        found = true;
      }
    }
    if (!found) return base::Fail(fmt::format("no checkpoint {}", id), base::codes::kNotFound);
  }
  // A copy, because the message still needs the id and label after the entry is erased.
  const Checkpoint cp = checkpoints_[idx];
  auto r = RestoreSnapshots(cp.Files);
  // On failure the list stays whole, so the same rewind can be tried again.
  if (!r.Status) return base::Fail(std::move(r.Status.error()));
  // With five checkpoints and idx 2, entries 2, 3 and 4 go and two remain.
  checkpoints_.erase(checkpoints_.begin() + static_cast<ptrdiff_t>(idx), checkpoints_.end());
  return fmt::format("Restored checkpoint {}: {} file{} ({})", cp.ID, r.Handled, r.Handled == 1 ? "" : "s",
                     cp.Label.empty() ? cp.ID : cp.Label);
}

std::vector<std::string> CheckpointStore::ChangedIn(const std::vector<std::string>& turns) const {
  auto set = TurnSet(turns);
  std::vector<std::string> out;
  std::unordered_set<std::string> listed;
  std::lock_guard lk(mu_);
  for (const auto& cp : checkpoints_) {
    if (!set.contains(cp.Turn)) continue;
    for (const auto& f : cp.Files) {
      if (listed.insert(f.RestorePath).second) out.push_back(f.RestorePath);
    }
  }
  return out;
}

UndoResult CheckpointStore::UndoTurns(const std::vector<std::string>& turns, const std::vector<std::string>& keep) {
  auto set = TurnSet(turns);
  const std::unordered_set<std::string> kept(keep.begin(), keep.end());
  UndoResult res;
  std::unordered_set<std::string> gathered;
  std::lock_guard lk(mu_);
  // A file recorded as "v1" in checkpoint 0 and "v2" in checkpoint 2 is written as v2, then as v1,
  // its state before the first change. Testing k before lowering it lets the unsigned index reach
  // 0 without wrapping.
  for (size_t k = checkpoints_.size(); k-- > 0;) {
    const Checkpoint& cp = checkpoints_[k];
    if (!set.contains(cp.Turn)) continue;
    std::vector<FileSnapshot> files;
    for (const auto& f : cp.Files)
      if (!kept.contains(f.RestorePath)) files.push_back(f);
    auto r = RestoreSnapshots(files);
    // A failure removes no checkpoint, and Paths then names only files from checkpoints that were
    // restored in full.
    if (!r.Status) {
      res.Status = std::move(r.Status);
      return res;
    }
    for (const auto& f : files) {
      // Put back as it was before the agent: no longer the agent's write.
      written_.erase(f.RestorePath);
      if (gathered.insert(f.RestorePath).second) res.Paths.push_back(f.RestorePath);
    }
  }
  // Records of files in keep go too, so these checkpoints cannot restore them later.
  std::erase_if(checkpoints_, [&](const Checkpoint& cp) { return set.contains(cp.Turn); });
  return res;
}

namespace {
// A digest of the file as it is now; "" when nothing is there to read.
std::string ContentDigest(const std::string& path) {
  // A file that cannot be read gives the same "" as a missing one.
  auto text = base::ReadFile(path);
  return text ? base::Sha256Hex(*text) : std::string();
}
}  // namespace

void CheckpointStore::NoteWritten(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> notes;
  for (const auto& p : paths) {
    std::string key = std::filesystem::path(p).lexically_normal().string();
    notes.emplace_back(key, ContentDigest(key));
  }
  std::lock_guard lk(mu_);
  for (auto& [k, v] : notes) written_[k] = std::move(v);
}

std::vector<std::string> CheckpointStore::ChangedOutside(const std::vector<std::string>& paths) const {
  std::map<std::string, std::string> noted;
  {
    std::lock_guard lk(mu_);
    // Works on a copy so that reading and hashing the files does not hold the lock.
    noted = written_;
  }
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // The path is looked up as given, while NoteWritten stores lexically normal keys, so callers
    // have to pass that form. A path without a note is not reported.
    auto it = noted.find(p);
    if (it != noted.end() && ContentDigest(p) != it->second) out.push_back(p);
  }
  return out;
}

base::Result<std::string> Rewind(CheckpointStore* s, std::string_view id) {
  if (!s) return base::Fail("file checkpoints are not available", kCheckpointStoreUnavailableCode);
  return s->Rewind(id);
}

}  // namespace pelkaris::conversation
