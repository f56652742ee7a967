#pragma once
// grep and glob: read-only searches over the workspace tree. Both walk in
// byte order of names, never enter .git, vendor or node_modules folders,
// never follow a symlinked folder, and stop at their result limit.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris::tools {

inline constexpr int kGrepDefaultLimit = 100;
inline constexpr size_t kGlobLimit = 500;
inline constexpr size_t kGrepLineBytes = 300;

// Alternatives of the first brace group ("*.{c,h}" -> "*.c", "*.h"); a
// pattern without a closed group is its own only alternative.
std::vector<std::string> ExpandBraces(std::string_view pattern);

// Shell-style match of one name: "*" and "?" never cross "/", "[...]"
// classes with ranges and "^" negation, "\" escapes. A bad pattern matches
// nothing.
bool MatchName(std::string_view pattern, std::string_view name);

// A pattern without "/" and "**" matches the base name; otherwise its last
// segment is tried on the base name, then the whole pattern on the relative
// path ("**" acting as "*").
bool GlobMatch(std::string_view pattern, std::string_view rel_path, std::string_view base_name);

// One file met by the walk.
struct WalkEntry {
  std::string abs;   // absolute path
  std::string rel;   // relative to the walk's root ("" for a root that is a file)
  bool symlink = false;
  bool regular = false;  // a plain file (not a link, folder, fifo, socket or device)
};

// Walks root (a folder or a single file) in byte order of names, skipping
// the excluded folders and never entering symlinked ones. fn returns false
// to stop. Unreadable entries are passed over.
void WalkFiles(const std::string& root, const std::function<bool(const WalkEntry&)>& fn);

class GrepTool : public Tool {
 public:
  explicit GrepTool(PathResolver paths) : paths_(std::move(paths)) {}
  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "grep"; }
  base::Json Parameters() const override;

 private:
  PathResolver paths_;
};

class GlobTool : public Tool {
 public:
  explicit GlobTool(PathResolver paths) : paths_(std::move(paths)) {}
  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "glob"; }
  base::Json Parameters() const override;

 private:
  PathResolver paths_;
};

}  // namespace pelkaris::tools
