#pragma once
// The lsp tool: answers code-navigation questions about one position in a Go
// source file by running one gopls command-line query per request (no
// language-server connection is kept), and forwards diagnostics requests to
// the diagnostics tool.
#include <string>

#include "base/context.h"
#include "shell/sandbox.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris::shell {

inline constexpr std::string_view kLspToolName = "lsp";

class LspTool : public tools::Tool {
 public:
  // backend: handed to the diagnostics operation's checkers.
  explicit LspTool(tools::PathResolver resolver, BackendPtr backend = nullptr)
      : resolver_(std::move(resolver)), backend_(std::move(backend)) {}
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return std::string(kLspToolName); }
  base::Json Parameters() const override;

 private:
  tools::ToolResult PositionQuery(const base::Context& ctx, const std::string& op, const std::string& path, int64_t line,
                                  int64_t character);
  tools::PathResolver resolver_;
  BackendPtr backend_;
};

// The gopls sub-command an operation runs.
std::string GoplsSubcommand(std::string_view operation);
tools::ToolResult RunGoplsQuery(const base::Context& ctx, const std::string& root, const std::string& operation,
                                const std::string& abs_path, int64_t line, int64_t column);
std::string GoplsLocationLabel(const std::string& abs_path, const std::string& root, int64_t line, int64_t column);
// Paths under root shown relative to it; the bare root becomes ".".
std::string RelativizeOutput(const std::string& root, const std::string& output);

}  // namespace pelkaris::shell
