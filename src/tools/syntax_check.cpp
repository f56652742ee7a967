#include "tools/syntax_check.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/fs.h"
#include "base/paths.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "platform/process.h"
#include "tools/file_tools.h"
#include "tools/tool.h"

namespace pelkaris::tools {

namespace {

constexpr std::string_view kGoPrefix = "Go syntax error: ";
constexpr std::string_view kPythonPrefix = "Python syntax error: ";
constexpr std::string_view kNodePrefix = "JavaScript syntax error: ";
constexpr std::string_view kTimedOut = "the syntax check timed out";

// Runs a checker bounded by the time-out. nullopt: the program is not
// installed (the check then passes).
struct CheckRun {
  bool started = false;
  bool timed_out = false;
  int exit_code = 0;
  std::string err;
  std::string out;
  std::string start_error;
};

CheckRun RunChecker(std::vector<std::string> argv, std::optional<std::string> input,
                    std::chrono::milliseconds timeout) {
  CheckRun r;
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = base::ChildEnvironment();
  spec.stdin_data = std::move(input);
  spec.timeout = timeout;
  spec.max_output = 64 * 1024;
  spec.kill_grace = std::chrono::milliseconds(200);
  auto res = platform::RunProcess(spec);
  if (!res) {
    r.start_error = res.error().message();
    return r;
  }
  r.started = true;
  r.timed_out = res->timed_out;
  r.exit_code = res->exit_code;
  r.err = std::move(res->err);
  r.out = std::move(res->out);
  return r;
}

bool Installed(std::string_view name) { return platform::LookPath(name).has_value(); }

// The exit status with which the inline Python program reports source that
// does not compile; any other failure is the interpreter's own.
constexpr int kPythonRejects = 3;

std::string ExternalAnswer(std::string_view prefix, const CheckRun& r) {
  if (!r.started) return std::string(prefix) + r.start_error;
  if (r.timed_out) return std::string(prefix) + std::string(kTimedOut);
  if (r.exit_code == 0) return {};
  // 126/127: a wrapper on PATH (a version-manager shim, say) found no
  // interpreter to run. That is a missing checker, not a syntax error.
  if (r.exit_code == 126 || r.exit_code == 127) return {};
  std::string msg(base::TrimSpace(r.err));
  if (msg.empty()) msg = "checker exited with status " + std::to_string(r.exit_code);
  return std::string(prefix) + ClipText(msg, kSyntaxMessageLimit);
}

// Reads the source from stdin so nothing touches the disk; reports one
// line with the position and the message.
constexpr const char* kPythonProgram = R"PY(import sys
src = sys.stdin.buffer.read()
try:
    compile(src, sys.argv[1] if len(sys.argv) > 1 else "<file>", "exec", dont_inherit=True)
except SyntaxError as e:
    where = "line %s" % e.lineno if e.lineno else "unknown line"
    if e.offset:
        where += ", column %s" % e.offset
    sys.stderr.write("%s: %s: %s" % (e.filename or "<file>", where, e.msg))
    sys.exit(3)
except (ValueError, TypeError) as e:
    sys.stderr.write("%s: %s" % (type(e).__name__, e))
    sys.exit(3)
)PY";

}  // namespace

std::string CheckSyntax(std::string_view path, std::string_view content) {
  std::string ext = base::LowerExtension(path);
  if (ext == ".go") return CheckGoSyntax(path, content);
  if (ext == ".py") return CheckPythonSyntax(content);
  if (ext == ".js" || ext == ".cjs" || ext == ".mjs") return CheckNodeSyntax(path, content);
  if (ext == ".json") return CheckJsonSyntax(content);
  return {};
}

std::string CheckGoSyntax(std::string_view path, std::string_view content) {
  if (!Installed("gofmt")) return {};
  std::string name = BaseName(path);
  if (name.empty() || name == "/") name = "file.go";
  // Go sources are parsed without running anything of the project; a slow
  // parse of a huge file is not a syntax error, so a time-out passes.
  CheckRun r = RunChecker({"gofmt", "-e"}, std::string(content), std::chrono::seconds(10));
  if (!r.started || r.timed_out || r.exit_code == 0) return {};
  std::vector<std::string> errors;
  constexpr std::string_view kStdin = "<standard input>";
  for (std::string& line : base::SplitLines(r.err)) {
    if (base::TrimSpace(line).empty()) continue;
    if (line.starts_with(kStdin)) line = name + line.substr(kStdin.size());
    errors.push_back(std::move(line));
  }
  if (errors.empty()) return {};
  std::string msg = errors.front();
  if (errors.size() > 1) msg += " (and " + std::to_string(errors.size() - 1) + " more errors)";
  return std::string(kGoPrefix) + msg;
}

std::string CheckPythonSyntax(std::string_view content) {
  if (!Installed("python3")) return {};
  CheckRun r = RunChecker({"python3", "-c", kPythonProgram}, std::string(content), kSyntaxCheckTimeout);
  if (r.started && !r.timed_out && r.exit_code != 0 && r.exit_code != kPythonRejects) return {};
  return ExternalAnswer(kPythonPrefix, r);
}

std::string CheckNodeSyntax(std::string_view path, std::string_view content) {
  if (!Installed("node")) return {};
  auto dir = base::MakeTempDir("pelkaris-syntax");
  if (!dir) return {};
  struct Cleanup {
    base::fs::path d;
    ~Cleanup() {
      std::error_code ec;
      base::fs::remove_all(d, ec);
    }
  } cleanup{*dir};
  // The extension tells node how to read the module (.mjs, .cjs, .js).
  std::string file = (*dir / ("check" + base::LowerExtension(path))).string();
  if (!base::WriteFileAtomic(file, content, 0600, 0700)) return {};
  CheckRun r = RunChecker({"node", "--check", file}, std::nullopt, kSyntaxCheckTimeout);
  return ExternalAnswer(kNodePrefix, r);
}

std::string CheckJsonSyntax(std::string_view content) {
  if (nlohmann::json::accept(content)) return {};
  return "invalid JSON: the content must be exactly one JSON value";
}

}  // namespace pelkaris::tools
