#pragma once
// apply_patch: applies a patch (tools/patch.h) to the workspace, operation
// by operation. Hunks are located with a cascade of looser comparisons so
// that small white-space drift in the model's copy does not fail the edit.
// Every path the patch names is snapshotted before the first write; the
// operations before a failing one stay applied (the snapshot covers them).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/file_tools.h"
#include "tools/patch.h"
#include "tools/tool.h"

namespace pelkaris::tools {

struct FileChange {
  std::string Path;     // as written in the patch
  std::string Kind;     // "write" for an added file, "edit" otherwise
  std::string Old;
  std::string New;
  bool Existed = false;
  bool Deleted = false;
  std::string MovedTo;  // as written in the patch
};

struct LineMatch {
  size_t start = 0;  // index of the first matched file line
  size_t count = 0;  // file lines covered
  bool blank_insensitive = false;  // found by the pass that passes over blank lines
};

// Finds block in lines from start: exact, then ignoring trailing white
// space, then ignoring surrounding white space, then ignoring blank lines.
// at_end: only a match that ends at the last line counts.
std::optional<LineMatch> FindLines(const std::vector<std::string>& lines, const std::vector<std::string>& block,
                                   long start, bool at_end);

// Where the block first departs from the file near its first line, or "".
std::string MismatchHint(const std::vector<std::string>& lines, const std::vector<std::string>& block, size_t cursor);

// Pure: the content after the hunks, with "\n" line ends and a final
// newline (empty when no lines remain).
base::Result<std::string> ApplyHunks(std::string_view content, const std::vector<PatchHunk>& hunks);

class ApplyPatchTool : public Tool {
 public:
  explicit ApplyPatchTool(FileToolDeps deps) : deps_(std::move(deps)) {}
  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "apply_patch"; }
  base::Json Parameters() const override;

 private:
  FileToolDeps deps_;
};

}  // namespace pelkaris::tools
