#include "shell/lsp_tool.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>

#include "base/paths.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "shell/diagnostics.h"
#include "shell/restore.h"

namespace pelkaris::shell {

namespace fs = std::filesystem;
using tools::ToolResult;

namespace {

constexpr std::string_view kDiagnosticsOp = "diagnostics";

bool IsPositionOp(std::string_view op) {
  for (std::string_view o : {"definition", "goto_definition", "hover", "references", "find_references"})
    if (op == o) return true;
  return false;
}

std::string Clean(std::string_view text) { return base::utf8::Sanitize(base::RedactSecrets(text)); }

}  // namespace

std::string GoplsSubcommand(std::string_view operation) {
  if (operation.find("reference") != std::string_view::npos) return "references";
  // This gopls has no hover command; its definition answer carries the
  // declaration and its documentation, which is what a hover shows.
  return "definition";
}

std::string GoplsLocationLabel(const std::string& abs_path, const std::string& root, int64_t line, int64_t column) {
  std::string shown = abs_path;
  if (!root.empty() && IsWithin(fs::path(root).lexically_normal().string(), abs_path))
    shown = fs::path(abs_path).lexically_relative(fs::path(root).lexically_normal()).string();
  return fmt::format("{}:{}:{}", shown, line, column);
}

std::string RelativizeOutput(const std::string& root, const std::string& output) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) return output;
  std::string r = abs.lexically_normal().string();
  // Under "/" every absolute path is already as short as it gets.
  if (r == "/") return output;
  // A root with a trailing separator (such as "/") already is its own prefix.
  std::string prefix = r.ends_with('/') ? r : r + "/";
  std::string bare = r.ends_with('/') ? std::string() : r;
  std::vector<std::string> lines = base::Split(output, "\n");
  // The bare root counts only where a path element ends: "/work/projx"
  // is another folder, not "./x".
  auto ends_element = [](const std::string& s, size_t at) {
    if (at >= s.size()) return true;
    unsigned char c = static_cast<unsigned char>(s[at]);
    return !(std::isalnum(c) || c == '_' || c == '-' || c == '.');
  };
  for (auto& line : lines) {
    if (line.find(r) == std::string::npos && line.find(prefix) == std::string::npos) continue;
    line = base::ReplaceAll(line, prefix, "");
    if (bare.empty()) continue;
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = line.find(bare, pos)) != std::string::npos; pos = at + bare.size()) {
      out.append(line, pos, at - pos);
      out += ends_element(line, at + bare.size()) ? "." : bare;
    }
    out.append(line, pos, std::string::npos);
    line = std::move(out);
  }
  return base::Join(lines, "\n");
}

ToolResult RunGoplsQuery(const base::Context& ctx, const std::string& root, const std::string& operation,
                         const std::string& abs_path, int64_t line, int64_t column) {
  if (!platform::LookPath("gopls"))
    return ToolResult::Error("gopls is not installed (or not on PATH); install it to use code navigation");
  std::string sub = GoplsSubcommand(operation);
  platform::ProcessSpec spec;
  spec.argv = {"gopls", sub, fmt::format("{}:{}:{}", abs_path, line, column)};
  spec.cwd = root;
  spec.env = base::ChildEnvironment();
  spec.max_output = 4u << 20;
  base::Context run_ctx = ctx.WithTimeout(std::chrono::seconds(30));
  auto r = platform::RunProcess(spec, run_ctx);

  std::string output;
  bool failed = !r || r->exit_code != 0 || r->cancelled || r->timed_out;
  if (r) {
    output = std::string(base::TrimSpace(r->out));
    if (output.empty()) output = std::string(base::TrimSpace(r->err));
  }
  if (failed) {
    if (output.empty()) {
      if (!r)
        output = r.error().message();
      else if (r->cancelled || r->timed_out)
        output = run_ctx.Err().Is(base::codes::kTimeout) ? "timed out after 30 s" : "cancelled";
      else
        output = fmt::format("exit status {}", r->exit_code);
    }
    return ToolResult::Error(Clean("gopls " + sub + ": " + output));
  }
  if (output.empty()) output = "(no result)";
  if (!root.empty()) output = RelativizeOutput(root, output);
  std::string label = GoplsLocationLabel(abs_path, root, line, column);
  return ToolResult::Ok(Clean(fmt::format("gopls {} at {}:\n{}", sub, label, output)));
}

std::string LspTool::Description() const {
  return "Code navigation for Go sources through gopls: definition (also hover, which shows the declaration "
         "and its documentation) and references of the identifier at a position (path, line and character, "
         "counted from 1). The operation diagnostics checks code like the diagnostics tool (paths, language).";
}

base::Json LspTool::Parameters() const {
  base::Json props = base::Json::object();
  props["operation"] = tools::EnumParam("What to do.", {"diagnostics", "definition", "hover", "references"});
  props["path"] = tools::StringParam("The Go source file (relative to the workspace root, or absolute).");
  props["line"] = tools::IntegerParam("Line, counted from 1.");
  props["character"] = tools::IntegerParam("Column, counted from 1.");
  props["paths"] = tools::StringArrayParam("For diagnostics: files or folders to check.");
  props["language"] = tools::StringParam("For diagnostics: the language to check.");
  return tools::ObjectSchema(std::move(props), {"operation"});
}

base::Result<ToolResult> LspTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) {
  std::string operation, path, language;
  int64_t line = 0, character = 0;
  std::optional<std::vector<std::string>> paths;
  PK_TRY(args.Decode({{"operation", &operation},
                      {"path", &path},
                      {"line", &line},
                      {"character", &character},
                      {"paths", &paths},
                      {"language", &language}}));
  std::string op = base::ToLower(base::TrimSpace(operation));
  if (op == kDiagnosticsOp) {
    base::Json dargs = base::Json::object();
    if (paths) dargs["paths"] = *paths;
    dargs["language"] = language;
    DiagnosticsTool diag(resolver_, backend_);
    return tools::CallTool(diag, ctx, base::DumpJson(dargs), caller);
  }
  if (IsPositionOp(op)) return PositionQuery(ctx, op, path, line, character);
  return ToolResult::Error(fmt::format(
      "unknown operation \"{}\": use diagnostics, definition, hover or references", base::TrimSpace(operation)));
}

ToolResult LspTool::PositionQuery(const base::Context& ctx, const std::string& op, const std::string& path,
                                  int64_t line, int64_t character) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return ToolResult::Error("path is required for " + op);
  if (line < 1) return ToolResult::Error("line must be 1 or more (lines are counted from 1)");
  auto resolved = resolver_.Resolve(p);
  if (!resolved) return ToolResult::Error(resolved.error().message());
  int64_t column = character < 1 ? 1 : character;
  std::string ext = base::LowerExtension(*resolved);
  if (ext != ".go")
    return ToolResult::Error(fmt::format("{} works on Go sources only, not on \"{}\" files", op, ext.empty() ? "(none)" : ext));
  std::string root = resolver_.Workspace ? resolver_.Workspace->Path() : std::string();
  if (root.empty()) root = resolver_.Root;
  return RunGoplsQuery(ctx, root, op, *resolved, line, column);
}

}  // namespace pelkaris::shell
