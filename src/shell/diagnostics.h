#pragma once
// The diagnostics tool: runs the project language's own checkers (gopls or
// go build for Go, tsc for TypeScript and JavaScript, ruff or python3 for
// Python) in the workspace root and returns their reports as one result.
// With the sandbox on they run confined; a checker that is the project's own
// executable (node_modules/.bin/tsc) runs only once the call was approved.
// Paths from the model are resolved and contained like every tool path, and
// the checkers get the child environment; their reports are redacted.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "shell/sandbox.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris::shell {

inline constexpr std::string_view kDiagnosticsToolName = "diagnostics";
inline constexpr size_t kDiagnosticsTextLimit = 80000;
inline constexpr std::string_view kDiagnosticsSeparator = "\n\n---\n\n";
inline constexpr size_t kMaxPythonFiles = 40;
inline constexpr size_t kMaxGoFiles = 200;

// Language values.
inline constexpr std::string_view kLangGo = "go";
inline constexpr std::string_view kLangTypeScript = "typescript";
inline constexpr std::string_view kLangJavaScript = "javascript";
inline constexpr std::string_view kLangPython = "python";
inline constexpr std::string_view kLangAuto = "auto";

// One checker run: merged output and 0, the exit status, or -1 when the run
// ended otherwise (not started, timed out, cancelled).
struct CheckerRun {
  std::string output;
  int code = 0;
};
// With a confining back-end (backend null: the host) the program runs
// through it, its restore point taken and restored around the run.
CheckerRun RunChecker(const base::Context& ctx, const std::string& folder, std::chrono::milliseconds timeout,
                      const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {}, const BackendPtr& backend = nullptr);

// By the first path with a known extension, else by the project files in folder.
std::string DetectLanguage(const std::string& folder, const std::vector<std::string>& paths);
// "./rel" package patterns for the go command, one per distinct folder.
std::vector<std::string> GoPackagePatterns(const std::string& folder, const std::vector<std::string>& paths);

// Report entries; paths are relative to folder (or absolute) and never start with "-".
std::vector<std::string> CheckGo(const base::Context& ctx, const std::string& folder, const std::vector<std::string>& paths,
                                 const BackendPtr& backend = nullptr);
std::vector<std::string> CheckTypeScript(const base::Context& ctx, const std::string& folder,
                                         const std::vector<std::string>& paths, const BackendPtr& backend = nullptr);
std::vector<std::string> CheckPython(const base::Context& ctx, const std::string& folder,
                                     const std::vector<std::string>& paths, const BackendPtr& backend = nullptr);

// The TypeScript compiler a check uses: tsc on PATH, else the project's
// own; empty program when there is none.
struct TypeScriptCompiler {
  std::string program;
  std::string label;
};
TypeScriptCompiler FindTypeScriptCompiler(const std::string& folder);

// The languages a call checks in folder, in order (kLangGo, kLangTypeScript,
// kLangPython): the named one, else the detected one, else each the project
// files show.
std::vector<std::string> LanguagesToCheck(const std::string& folder, const std::vector<std::string>& paths,
                                          std::string_view language);
// Full paths of the programs a check of lang would start now.
std::vector<std::string> CheckerPrograms(const std::string& folder, std::string_view lang);
// The programs inside folder, a project's own executables and so outside
// input, that a call with these arguments would start ("paths" and
// "language", as diagnostics and the lsp tool's diagnostics take them).
// The permission policy asks before such a call runs.
std::vector<std::string> ProjectCheckerPrograms(const std::string& folder, std::string_view args_json);

class DiagnosticsTool : public tools::Tool {
 public:
  // backend: the shell back-end (a sandbox selector); with the sandbox on,
  // checkers run confined. Null: on the host.
  explicit DiagnosticsTool(tools::PathResolver resolver, BackendPtr backend = nullptr)
      : resolver_(std::move(resolver)), backend_(std::move(backend)) {}
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return std::string(kDiagnosticsToolName); }
  base::Json Parameters() const override;

  // The folder checkers run in: the workspace root, made absolute.
  std::string WorkFolder() const;

 private:
  tools::PathResolver resolver_;
  BackendPtr backend_;
};

}  // namespace pelkaris::shell
