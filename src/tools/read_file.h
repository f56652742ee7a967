#pragma once
// read_file: a window of numbered lines of a text file, an image as an
// attachment, or a document through tools/documents.h. The file is read in
// a stream: only the shown window is kept in memory, whatever its size.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris::tools {

inline constexpr size_t kReadResultLimit = 200000;
inline constexpr int kReadPreviewLines = 80;
inline constexpr int kReadDefaultLimit = 100;

// A one-line description of an image file, or nullopt when the bytes are
// not an image. head: the first bytes of the file; size: its full size.
std::optional<std::string> DescribeImage(std::string_view path, std::string_view head, int64_t size);

// Any NUL byte, or more than 5% invalid UTF-8 in the first 8192 bytes.
bool IsBinaryContent(std::string_view bytes);

// A system error rephrased with the path as the model wrote it.
// message: e.g. "open /abs/x: Permission denied"; sys_errno selects the
// not-found and permission texts.
std::string FileErrorText(std::string_view given, std::string_view message, int sys_errno);

class ReadFileTool : public Tool {
 public:
  ReadFileTool(PathResolver paths, std::shared_ptr<ReadTracker> reads)
      : paths_(std::move(paths)), reads_(std::move(reads)) {}
  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "read_file"; }
  base::Json Parameters() const override;

 private:
  PathResolver paths_;
  std::shared_ptr<ReadTracker> reads_;
};

}  // namespace pelkaris::tools
