#pragma once
// What the file-changing tools share: the checkpoint hook they call before
// writing, the card kinds, and the file helpers with the rules every write
// follows (environment files refused, "\n" line ends, 0644 files in 0755
// folders, an existing file's permission bits kept).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris::tools {

// Records the current content (or absence) of absolute paths so the user
// can rewind the edit. Results are not checked: a failed snapshot never
// stops a write. Supplied by the front end over its checkpoint store.
using SnapshotFn = std::function<void(std::string_view label, const std::vector<std::string>& paths)>;
// Called after a tool has written the paths (or tried to: what is on disk
// then is the tool's doing), so a rewind can tell later edits by others.
using WrittenFn = std::function<void(const std::vector<std::string>& paths)>;

// The collaborators of apply_patch and write_file.
struct FileToolDeps {
  PathResolver paths;
  std::shared_ptr<ReadTracker> reads;  // null: no read-before-edit rule
  SnapshotFn snapshot;                 // empty: no checkpoints
  WrittenFn written;                   // empty: writes are not noted
};

inline constexpr std::string_view kDisplayWrite = "write";
inline constexpr std::string_view kDisplayEdit = "edit";
inline constexpr size_t kCardDiffLines = 400;

// Base name ".env" or ".env.*", for the path as spelled or where it really
// leads (a link named notes.txt to .env is still an environment file).
bool IsEnvTarget(std::string_view abs_path);

// Whether anything (a dangling symlink included) exists at the path.
bool PathPresent(std::string_view abs_path);

// Atomic write; parents made 0755; a new file 0644, an existing one keeps
// its permission bits.
base::Status WriteWorkspaceFile(const std::string& abs_path, std::string_view content);

// Reads a file the tools are about to change. Fifos, sockets and devices
// are refused instead of opened (opening a fifo would block the call).
// A missing file fails with the not_found code and its errno.
base::Result<std::string> ReadWorkspaceFile(const std::string& abs_path);

// Same file on disk (same device and inode), or the same spelling.
bool SameFile(const std::string& a, const std::string& b);

// The last path element.
std::string BaseName(std::string_view path);

}  // namespace pelkaris::tools
