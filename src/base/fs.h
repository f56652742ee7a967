#pragma once
// File helpers. Whole-file writes are atomic: a temp file in the same folder,
// written, fsynced and renamed over the target, so a crash leaves either the
// old or the new file, never a torn one.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::base {

namespace fs = std::filesystem;

// Writes data to path atomically with the given mode (applied from creation,
// so a private file is never world-readable). Creates missing parent folders
// with dir_mode. Follows the links at path to the last one's target and
// replaces that file; every link stays a link.
// Writes all of data to fd, again after an interruption; `what` names the
// target in the error.
Status WriteAll(int fd, std::string_view data, std::string_view what = "output");

// Without sync the file is replaced whole all the same, but neither it nor
// the rename is waited for on the disk: for files a power cut may take back
// (a pointer to the newest session), not for data.
Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode = 0644,
                       mode_t dir_mode = 0755, bool sync = true);
// Writes data at an absolute path without following a link in any element:
// a link (or file) at the last element is replaced by the new file, never
// written through, and a folder on the way that is now a link or a file is
// an error. Missing folders are created with dir_mode. A new file gets mode;
// with keep_mode an existing regular file keeps its own.
Status ReplaceFileNoFollow(const fs::path& path, std::string_view data, mode_t mode, bool keep_mode = false,
                           mode_t dir_mode = 0755);
// Removes the file or link at an absolute path (never a link's target, never
// a folder) without following a link in any element; nothing there, or a
// folder on the way that is not one, is no error.
Status RemoveEntryNoFollow(const fs::path& path);
Result<std::string> ReadFile(const fs::path& path);
// Reads at most max_bytes; *truncated (if given) says whether more was there.
Result<std::string> ReadFileLimited(const fs::path& path, size_t max_bytes, bool* truncated = nullptr);
// Opens a regular file for reading (links followed) and returns its
// descriptor, which the caller closes; *st (if given) describes it. A FIFO,
// device or socket is refused without waiting for it, as is a folder.
Result<int> OpenRegularFile(const fs::path& path, struct stat* st = nullptr);
// ReadFileLimited for a path that outside input chose: only a regular file.
Result<std::string> ReadRegularFileLimited(const fs::path& path, size_t max_bytes, bool* truncated = nullptr,
                                           struct stat* st = nullptr);
// One entry of a folder listing: its name and its DT_* type, taken from
// the listing itself (links not followed; an lstat only where the file
// system leaves the type open, and an entry gone by then is left out).
// Types other than folder, link and regular file may read DT_UNKNOWN.
struct FolderEntry {
  std::string name;
  unsigned char type;
};
// The entries of a folder without "." and "..", sorted by name: one open,
// the reads and one close, for walks over many folders.
Result<std::vector<FolderEntry>> ListFolder(const std::string& dir);
// Just the names of ListFolder, in the same order.
Result<std::vector<std::string>> ListFolderNames(const std::string& dir);
// mkdir -p with mode for the folders it creates.
Status EnsureDir(const fs::path& path, mode_t mode = 0755);
// Appends one whole line (adds "\n" if missing) with a single write(2) on an
// O_APPEND descriptor, so concurrent appenders never interleave a line.
Status AppendLine(const fs::path& path, std::string_view line, mode_t mode = 0600);
bool PathExists(const fs::path& p);
// Where an absolute path really leads: each existing element is followed
// through its symlinks (dangling ones too), the missing tail kept as written.
std::string RealLocation(std::string_view abs_path);
// $HOME, or the passwd entry's folder.
std::string HomeDir();
// Unique private temporary folder (mkdtemp) under $TMPDIR or /tmp.
Result<fs::path> MakeTempDir(std::string_view prefix);

}  // namespace pelkaris::base
