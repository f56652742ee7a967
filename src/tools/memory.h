#pragma once
// The agent's lasting notes about a project: Markdown files in a
// per-project memory folder under the program's home, one of them the index
// (MEMORY.md) whose capped text is loaded into each new conversation. The
// memory tool lets the model list, read, write and append files of that
// folder, and never reach outside it.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/tool.h"

namespace pelkaris::tools {

inline constexpr std::string_view kMemoryIndexName = "MEMORY.md";
// Folder below the program's home that holds one store per project (the
// same folder the home layout calls its memory folder).
inline constexpr std::string_view kMemoryRootName = "memory";
inline constexpr size_t kMemoryIndexMaxBytes = 25600;
inline constexpr size_t kMemoryIndexMaxLines = 200;

// The folder-name form of a project: the repository's top folder (or the
// path itself outside git), letters and digits lower-cased, every other
// character "-", no leading, trailing or doubled "-"; "default" when
// nothing is left.
std::string ProjectSlug(std::string_view path);

// At most 25,600 bytes (cut at a character boundary) and 200 lines,
// without trailing newlines.
std::string CapMemoryIndex(std::string_view text);

class MemoryStore {
 public:
  // home: the folder of the program's own files; project: the project root.
  MemoryStore(std::string home, std::string project, bool enabled)
      : home_(std::move(home)), project_(std::move(project)), enabled_(enabled) {}

  const std::string& Home() const { return home_; }
  const std::string& Project() const { return project_; }
  bool Enabled() const { return enabled_.load(); }
  // The in-session switch (/memory on|off); the tools read it per call.
  void SetEnabled(bool on) { enabled_.store(on); }

  // <home>/memory/<project slug>/memory; empty without a home.
  std::string Dir() const;
  std::string IndexPath() const;
  // Creates the folder and, when missing, the index with its starting text.
  // Nothing to do (no error) when the store is disabled.
  base::Status Ensure() const;
  // The capped index text; empty when disabled or unreadable.
  std::string LoadIndex() const;
  // Whether the index is over 25,600 bytes or 200 lines.
  bool OverLimit() const;
  // The absolute path of a file named relative to the folder; an empty
  // name or "." is the index. Refuses names that leave the folder, by
  // spelling or through a symlink.
  base::Result<std::string> ResolveRel(std::string_view rel) const;

  // Serialises read-modify-write of the store's files.
  std::mutex& write_mutex() const { return write_mu_; }

 private:
  std::string home_;
  std::string project_;
  std::atomic<bool> enabled_;
  mutable std::once_flag slug_once_;
  mutable std::string slug_;
  mutable std::mutex write_mu_;
};

// The same index operations for any memory folder given by path (an agent
// definition's own memory): the capped index text, and creating the folder
// and its index.
std::string ReadMemoryIndex(std::string_view dir);
base::Status EnsureMemoryIndexFile(std::string_view dir);

class MemoryTool final : public Tool {
 public:
  explicit MemoryTool(std::shared_ptr<const MemoryStore> store) : store_(std::move(store)) {}

  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "memory"; }
  base::Json Parameters() const override;

 private:
  std::shared_ptr<const MemoryStore> store_;
};

}  // namespace pelkaris::tools
