#pragma once
// write_file: creates a file or replaces a whole file. Same rules as
// apply_patch: environment files refused, an existing file must have been
// read first, a syntax check guards the write, a snapshot precedes it.
#include "tools/file_tools.h"
#include "tools/tool.h"

namespace pelkaris::tools {

class WriteFileTool : public Tool {
 public:
  explicit WriteFileTool(FileToolDeps deps) : deps_(std::move(deps)) {}
  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "write_file"; }
  base::Json Parameters() const override;

 private:
  FileToolDeps deps_;
};

}  // namespace pelkaris::tools
