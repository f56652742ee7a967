/*
 * Runs installed checkers for Go, TypeScript and Python and joins their findings into one text.
 * Call resolves the paths, LanguagesToCheck picks the languages, and one function per language
 * builds the arguments and starts the program through RunChecker, which deals with the back-end,
 * the time limit and the merged output. Results travel as plain strings: Passed and Failed put
 * marker words into them, and Call searches the joined text for these words to decide whether it
 * reports an error. ProjectCheckerPrograms uses the same choice of languages to find checkers that
 * lie inside the project.
 */
#include "shell/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/paths.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "shell/restore.h"
#include "shell/shell_tool.h"

namespace pelkaris::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::ToolResult;

namespace {

// A failure or failed heading holds both kFailMarker and kProblemsMarker; an
// all-clear or passed message holds kPassMarker.
constexpr std::string_view kFailMarker = "FAILED";
constexpr std::string_view kPassMarker = "PASSED";
constexpr std::string_view kProblemsMarker = "problems:";

// A go.mod may name another Go release, which the go command would fetch
// and run; a check uses the installed one and says so if it is too old.
constexpr std::string_view kGoLocalToolchain = "GOTOOLCHAIN=local";

constexpr std::string_view kNothingToCheck =
    "Nothing to check: no Go, TypeScript or Python project was found here. Pass paths or a language.";

// Looks at the entry itself and does not follow links, so a dangling link counts as existing. An
// error, such as a parent folder that cannot be searched, counts as absent.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The heading carries both markers that Call looks for, as in "Go (go build) FAILED, problems:",
// with the trimmed output on the lines below. Changing this wording changes how Call classifies
// the result.
std::string Failed(std::string_view what, std::string_view output) {
  return fmt::format("{} {}, {}\n{}", what, kFailMarker, kProblemsMarker, base::TrimSpace(output));
}

// Gives texts such as "Go (go build): PASSED." where extra supplies the ending, including its
// punctuation.
std::string Passed(std::string_view what, std::string_view extra = {}) {
  return fmt::format("{}: {}{}", what, kPassMarker, extra);
}

// Argument form of a checked path: relative to folder when inside it, else
// absolute; never one that a program could read as an option.
std::string ArgPath(const std::string& folder, const std::string& abs) {
  if (IsWithin(folder, abs)) {
    std::string rel = fs::path(abs).lexically_relative(folder).string();
    if (rel.empty() || rel == ".") return ".";
    if (rel.starts_with("-")) return "./" + rel;
    return rel;
  }
  return abs;
}

// Works on the text of the path alone: folder /p with ../q/a.go gives /q/a.go, without following
// links or asking whether the file exists.
fs::path Absolute(const std::string& folder, const std::string& p) {
  fs::path path(p);
  return (path.is_absolute() ? path : fs::path(folder) / path).lexically_normal();
}

// The go command's ./... pattern passes over dot folders, vendor and testdata too, which keeps the
// gopls walk close to what go build would cover.
bool SkippedGoFolder(const std::string& name) {
  return name.starts_with(".") || name == "vendor" || name == "node_modules" || name == "testdata";
}

// The .go files gopls should check: given files as they are, given folders
// (or the whole folder without paths) walked for their sources.
std::vector<std::string> GoCheckFiles(const std::string& folder, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The cap and the duplicate test sit in one place, so a file named directly and met again in a
  // walked folder is listed once, provided both have the same argument form.
  auto add = [&](const std::string& arg) {
    if (out.size() < kMaxGoFiles && seen.insert(arg).second) out.push_back(arg);
  };
  auto walk = [&](const fs::path& dir) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    // An error while walking ends the walk quietly and keeps the files found so far. The size test
    // stops the walk as soon as the list is full.
    for (; !ec && it != end && out.size() < kMaxGoFiles; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (it->is_directory(ec)) {
        // Only the descent is cancelled; the walk goes on with the folder's siblings.
        if (SkippedGoFolder(name)) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec) && name.ends_with(".go")) add(ArgPath(folder, it->path().lexically_normal().string()));
    }
  };
  if (paths.empty()) {
    walk(folder);
    // Directory order is unspecified, so sorting gives a steady order of arguments.
    std::sort(out.begin(), out.end());
    return out;
  }
  for (const auto& p : paths) {
    fs::path abs = Absolute(folder, p);
    std::error_code ec;
    // A path that does not exist is no folder either, so it is passed on as given and left to the
    // checker to report.
    if (fs::is_directory(abs, ec))
      walk(abs);
    else
      add(p);
  }
  return out;
}

bool SkippedPythonFolder(const std::string& name) {
  return name == ".git" || name == "venv" || name == ".venv" || name == "node_modules";
}

// Walks depth first with each folder's entries sorted by name, so when the cap is reached an
// unchanged tree yields the same files again. Linked folders are not entered, which prevents
// endless descent through a link to a parent. A folder that cannot be opened adds nothing.
void CollectPython(const fs::path& dir, const std::string& folder, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    std::error_code ec2;
    if (e.is_directory(ec2) && !e.is_symlink(ec2)) {
      if (!SkippedPythonFolder(name)) CollectPython(e.path(), folder, out);
    } else if (name.ends_with(".py") && out.size() < kMaxPythonFiles) {
      out.push_back(ArgPath(folder, e.path().lexically_normal().string()));
    }
  }
}

// A private scratch folder for checker by-products (build outputs, byte
// code), so checking never writes into the project.
struct Scratch {
  // Stays empty when no folder could be made. Users must test for that before building an argument
  // from it: CheckGo then leaves out -o, and CheckPython leaves out the cache prefix.
  std::string path;
  Scratch() {
    if (auto d = base::MakeTempDir("pelkaris-check-")) path = d->string();
  }
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

// Runs the program in folder and waits for it. The code is the exit status, or -1 when the program
// could not be started, was stopped or ended by a signal. After a failed start the output is the
// error's message, so callers can show it like a checker's own text.
CheckerRun RunChecker(const base::Context& ctx, const std::string& folder, std::chrono::milliseconds timeout,
                      const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, const BackendPtr& backend) {
  CheckerRun out;
  BackendPtr be = ResolveBackend(backend);
  platform::ProcessSpec spec;
  FileRestorePoint guard;
  // The host back-end gets an argument list that no shell parses, so nothing is quoted here.
  if (be->Name() == kHostBackendName) {
    spec.argv.push_back(program);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  } else {
    // Confined, the checker goes through the back-end's shell like any
    // command: the program by its full path, every argument quoted.
    auto exe = platform::LookPath(program);
    if (!exe) {
      out.output = exe.error().Wrap("start " + program).message();
      out.code = -1;
      return out;
    }
    // With exec the checker takes the shell's place, so the exit status and any signal are the
    // checker's own.
    std::string line = "exec " + ShellQuote(*exe);
    for (const auto& a : args) line += " " + ShellQuote(a);
    auto started = be->Start(line);
    spec = std::move(started.spec);
    guard = std::move(started.guard);
  }
  spec.cwd = folder;
  std::vector<std::string> env = base::ChildEnvironment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  spec.env = std::move(env);
  // Checkers may report problems on either stream; merging gives callers a single text to show.
  spec.merge_stderr = true;
  // The limit is 4 times 1048576, or 4194304 bytes.
  spec.max_output = 4u << 20;
  spec.end_group_at_exit = true;
  base::Context run_ctx = ctx.WithTimeout(timeout);
  auto r = platform::RunProcess(spec, run_ctx);
  // Restored before the result is examined, so a run that failed to start goes through this step
  // as well.
  guard.Restore();
  if (!r) {
    out.output = r.error().message();
    out.code = -1;
    return out;
  }
  out.output = std::move(r->out);
  if (r->cancelled || r->timed_out) {
    out.code = -1;
    // What the program printed before it was stopped is kept as it is; an explanation is written
    // only when there is no output. A limit of 60000 ms reads "gopls timed out after 60 s and was
    // stopped".
    if (out.output.empty())
      out.output = run_ctx.Err().Is(base::codes::kTimeout) || r->timed_out
                       ? fmt::format("{} timed out after {} s and was stopped", program,
                                     std::chrono::duration_cast<std::chrono::seconds>(timeout).count())
                       : program + " was cancelled";
    return out;
  }
  out.code = r->exit_code;  // -1 when ended by a signal
  return out;
}

// The first path with a known extension decides and later ones are not looked at, so a.py followed
// by b.go gives Python. Without such a path the project files are tried, go.mod first. Returning
// kLangAuto means that nothing was recognised.
std::string DetectLanguage(const std::string& folder, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::string ext = base::LowerExtension(p);
    if (ext == ".go") return std::string(kLangGo);
    if (ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx") return std::string(kLangTypeScript);
    if (ext == ".py") return std::string(kLangPython);
  }
  fs::path dir(folder);
  if (Exists(dir / "go.mod")) return std::string(kLangGo);
  if (Exists(dir / "tsconfig.json")) return std::string(kLangTypeScript);
  if (Exists(dir / "pyproject.toml") || Exists(dir / "setup.py")) return std::string(kLangPython);
  return std::string(kLangAuto);
}

// A package is a folder, so an existing file stands for the folder it lies in: pkg/a.go and
// pkg/b.go both give ./pkg, which is listed once. The leading ./ makes the go command read a
// folder path and not an import path.
std::vector<std::string> GoPackagePatterns(const std::string& folder, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    fs::path abs = Absolute(folder, p);
    std::error_code ec;
    fs::path target = abs;
    if (fs::exists(abs, ec) && !fs::is_directory(abs, ec)) target = abs.parent_path();
    fs::path rel = target.lexically_relative(fs::path(folder).lexically_normal());
    // An empty result means there is no relative form, as between an absolute and a relative path;
    // such a path is left out.
    if (rel.empty()) continue;
    std::string r = rel.generic_string();
    std::string pattern = r == "." ? "." : "./" + r;
    if (std::find(out.begin(), out.end(), pattern) == out.end()) out.push_back(pattern);
  }
  return out;
}

std::vector<std::string> CheckGo(const base::Context& ctx, const std::string& folder,
                                 const std::vector<std::string>& paths, const BackendPtr& backend) {
  // gopls is preferred, and go build below is used only when gopls is not on PATH. A failed gopls
  // run is reported and does not fall back to the build.
  if (platform::LookPath("gopls")) {
    // gopls checks files, not package patterns.
    std::vector<std::string> files = GoCheckFiles(folder, paths);
    if (files.empty()) return {"Go: no .go files were found to check."};
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), files.begin(), files.end());
    CheckerRun r = RunChecker(ctx, folder, 60s, "gopls", args, {std::string(kGoLocalToolchain)}, backend);
    std::string_view out = base::TrimSpace(r.output);
    // A zero status alone is not a pass: gopls can print problems and still exit with 0, so the
    // output must be empty too.
    if (r.code == 0 && out.empty()) return {Passed("Go (gopls check)", ", no problems found.")};
    if (r.code == 0) return {Failed("Go (gopls check)", out)};
    return {Failed(fmt::format("Go (gopls check, exit status {})", r.code), out)};
  }
  std::vector<std::string> patterns = paths.empty() ? std::vector<std::string>{} : GoPackagePatterns(folder, paths);
  // Having no paths, or none that gave a pattern, means every package below the folder.
  if (patterns.empty()) patterns = {"./..."};
  // Must live until the build has ended, since its destructor removes the folder. The slash put
  // after its path below tells go build that the target is a folder, which can take several
  // executables.
  Scratch scratch;
  std::vector<std::string> args = {"build"};
  // Executables of main packages go to the scratch folder, not the project.
  if (!scratch.path.empty()) args.insert(args.end(), {"-o", scratch.path + "/"});
  args.insert(args.end(), patterns.begin(), patterns.end());
  CheckerRun r = RunChecker(ctx, folder, 120s, "go", args, {std::string(kGoLocalToolchain)}, backend);
  if (r.code == 0) return {Passed("Go (go build)", ".")};
  return {Failed("Go (go build)", r.output)};
}

TypeScriptCompiler FindTypeScriptCompiler(const std::string& folder) {
  // A compiler on PATH wins over the project's own copy. The label says which one was chosen and
  // reaches the reader in the result; an empty program means neither was found.
  if (auto found = platform::LookPath("tsc")) return {*found, "TypeScript (tsc)"};
  if (fs::path local = fs::path(folder) / "node_modules" / ".bin" / "tsc"; Exists(local))
    return {local.string(), "TypeScript (node_modules/.bin/tsc)"};
  return {};
}

std::vector<std::string> CheckTypeScript(const base::Context& ctx, const std::string& folder,
                                         const std::vector<std::string>& paths, const BackendPtr& backend) {
  // --noEmit keeps compiled files out of the project, and --pretty false keeps colour codes out of
  // the text.
  std::vector<std::string> args = {"--noEmit", "--pretty", "false"};
  args.insert(args.end(), paths.begin(), paths.end());
  // tsc finds tsconfig.json by itself but not jsconfig.json, so the latter is named when it is the
  // only one. This is done only without paths, because tsc refuses -p together with source files.
  if (paths.empty() && !Exists(fs::path(folder) / "tsconfig.json") && Exists(fs::path(folder) / "jsconfig.json"))
    args.insert(args.end(), {"-p", "jsconfig.json"});
  TypeScriptCompiler tsc = FindTypeScriptCompiler(folder);
  if (tsc.program.empty()) {
    // Nothing is downloaded to check code: without an installed compiler
    // there is no TypeScript check.
    return {"TypeScript: no compiler was found (tsc on PATH or node_modules/.bin/tsc); nothing was checked. "
            "Install typescript to check TypeScript and JavaScript sources."};
  }
  CheckerRun r = RunChecker(ctx, folder, 120s, tsc.program, args, {}, backend);
  if (r.code == 0) return {Passed(tsc.label, ".")};
  return {Failed(tsc.label, r.output)};
}

std::vector<std::string> CheckPython(const base::Context& ctx, const std::string& folder,
                                     const std::vector<std::string>& paths, const BackendPtr& backend) {
  if (platform::LookPath("ruff")) {
    std::vector<std::string> args = {"check"};
    if (paths.empty())
      args.push_back(".");
    else
      args.insert(args.end(), paths.begin(), paths.end());
    CheckerRun r = RunChecker(ctx, folder, 60s, "ruff", args, {}, backend);
    if (r.code == 0) return {Passed("Python (ruff check)", ", no problems found.")};
    return {Failed("Python (ruff check)", r.output)};
  }
  // Without ruff each file is only compiled, which finds syntax errors and does not execute the
  // file's code.
  std::vector<std::string> files = paths;
  if (files.empty()) CollectPython(folder, folder, files);
  if (files.empty()) return {"Python: no .py files were found to check."};
  // Byte code goes to a scratch folder, never into the project. The
  // interpreter runs isolated (-I: no current folder, script folder, user
  // site or PYTHON* variables on its path) and without the site set-up, in
  // the scratch folder with absolute file names, so `-m py_compile` loads
  // the standard library's module and never a project's file of that name.
  Scratch scratch;
  std::vector<std::string> lead = {"-I", "-S"};
  if (!scratch.path.empty()) lead.insert(lead.end(), {"-X", "pycache_prefix=" + scratch.path});
  // If there is no scratch folder the root folder serves as the current one, so the run still does
  // not start in the project's folder.
  const std::string run_in = scratch.path.empty() ? std::string("/") : scratch.path;
  std::vector<std::string> failures;
  // One process per file lets the remaining files be checked after a failure. The limit of 10 s
  // holds for each file, not for the whole list.
  for (const auto& f : files) {
    std::vector<std::string> args = lead;
    const std::string abs = Absolute(folder, f).string();
    args.insert(args.end(), {"-m", "py_compile", abs});
    CheckerRun r = RunChecker(ctx, run_in, 10s, "python3", args, {}, backend);
    // The interpreter was given the absolute name, so its messages use it; putting f back shows
    // the caller's form. For folder /p, a message naming /p/a.py then names a.py.
    if (r.code != 0) failures.push_back(fmt::format("{}: {}", f, base::TrimSpace(base::ReplaceAll(r.output, abs, f))));
  }
  if (failures.empty()) return {Passed("Python (py_compile)", fmt::format(", {} files compiled.", files.size()))};
  return {Failed("Python (py_compile)", base::Join(failures, "\n"))};
}

std::vector<std::string> LanguagesToCheck(const std::string& folder, const std::vector<std::string>& paths,
                                          std::string_view language) {
  // Case and surrounding space do not matter, and the short forms ts, js and py are accepted.
  // JavaScript has no checker of its own and goes to the TypeScript compiler, so "JS" gives
  // kLangTypeScript.
  std::string lang = base::ToLower(base::TrimSpace(language));
  if (lang.empty() || lang == kLangAuto) lang = DetectLanguage(folder, paths);
  if (lang == kLangGo) return {std::string(kLangGo)};
  if (lang == "ts" || lang == "js" || lang == kLangTypeScript || lang == kLangJavaScript)
    return {std::string(kLangTypeScript)};
  if (lang == "py" || lang == kLangPython) return {std::string(kLangPython)};
  // Reached when detection recognised nothing or the given name is unknown. A folder whose only
  // project file is jsconfig.json is picked up here, since DetectLanguage does not look for that
  // file. An empty list makes Call answer that there is nothing to check.
  std::vector<std::string> out;
  fs::path dir(folder);
  if (Exists(dir / "go.mod")) out.emplace_back(kLangGo);
  if (Exists(dir / "tsconfig.json") || Exists(dir / "jsconfig.json")) out.emplace_back(kLangTypeScript);
  if (Exists(dir / "pyproject.toml") || Exists(dir / "setup.py")) out.emplace_back(kLangPython);
  return out;
}

// Repeats the preferences of the check functions: gopls before go, ruff before python3. A change
// of order there must be made here too, or the program named would not be the one that is run.
std::vector<std::string> CheckerPrograms(const std::string& folder, std::string_view lang) {
  std::vector<std::string> out;
  auto first_found = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (auto p = platform::LookPath(n)) {
        out.push_back(*p);
        return;
      }
  };
  if (lang == kLangGo) first_found({"gopls", "go"});
  if (lang == kLangPython) first_found({"ruff", "python3"});
  if (lang == kLangTypeScript)
    if (auto tsc = FindTypeScriptCompiler(folder); !tsc.program.empty()) out.push_back(tsc.program);
  return out;
}

// Decodes the same two arguments as Call and returns the checkers for them that lie inside the
// project, such as a compiler under node_modules. Nothing is run. Arguments that do not decode, or
// a folder that cannot be resolved, give an empty list.
std::vector<std::string> ProjectCheckerPrograms(const std::string& folder, std::string_view args_json) {
  std::vector<std::string> paths;
  std::string language;
  if (!tools::DecodeArgs(args_json, {{"paths", &paths}, {"language", &language}})) return {};
  std::error_code ec;
  // Links in the root are resolved because the programs are compared by their real paths below; a
  // root reached through a link would otherwise not contain its own files.
  fs::path root = fs::weakly_canonical(fs::absolute(folder.empty() ? "." : folder, ec), ec);
  if (ec) return {};
  std::vector<std::string> out;
  for (const auto& lang : LanguagesToCheck(root.string(), paths, language)) {
    for (const auto& program : CheckerPrograms(root.string(), lang)) {
      // Links count where they lead: a link on PATH into the project is the
      // project's program, a link in the project to an installed one is not.
      std::error_code ec2;
      auto real = fs::canonical(program, ec2);
      // The real path serves the comparison only; the list keeps the path under which the program
      // was found.
      if (!ec2 && IsWithin(root.string(), real.string())) out.push_back(program);
    }
  }
  return out;
}

// Takes the workspace's path first, then the resolver's root, then the current folder. The result
// is made absolute because it is both the checkers' working folder and the base against which
// paths are shortened. If that fails, the root is returned as it stands.
std::string DiagnosticsTool::WorkFolder() const {
  std::string root = resolver_.Workspace ? resolver_.Workspace->Path() : std::string();
  if (root.empty()) root = resolver_.Root;
  if (root.empty()) root = ".";
  std::error_code ec;
  auto abs = fs::absolute(root, ec);
  return ec ? root : abs.lexically_normal().string();
}

std::string DiagnosticsTool::Description() const {
  return "Check the project's code with its language's own tools and return their errors: gopls (or go build) "
         "for Go, tsc for TypeScript and JavaScript, ruff (or python3 compile checks) for Python. Run it after "
         "editing code, before reporting the work done. Without arguments it checks every language the project "
         "uses.";
}

base::Json DiagnosticsTool::Parameters() const {
  base::Json props = base::Json::object();
  props["paths"] = tools::StringArrayParam("Files or folders to check (relative to the workspace root). Default: the whole project.");
  props["language"] = tools::StringParam("go, typescript, javascript or python. Default: detected from the paths or the project files.");
  return tools::ObjectSchema(std::move(props));
}

base::Result<ToolResult> DiagnosticsTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                               const tools::Caller&) {
  std::vector<std::string> raw_paths;
  std::string language;
  PK_TRY(args.Decode({{"paths", &raw_paths}, {"language", &language}}));
  std::string folder = WorkFolder();

  // All paths are settled before a checker starts. One that does not resolve, or that names an
  // environment file, ends the call with an error instead of being dropped; blank entries are
  // skipped.
  std::vector<std::string> paths;
  for (const auto& p : raw_paths) {
    std::string_view t = base::TrimSpace(p);
    if (t.empty()) continue;
    auto resolved = resolver_.Resolve(t);
    if (!resolved) return ToolResult::Error(resolved.error().message());
    if (base::IsDotEnvFile(*resolved))
      return ToolResult::Error(fmt::format("{}: environment files are not checked", t));
    // The check functions put these strings on command lines unchanged, so the form made here is
    // what keeps a file name from being read as an option.
    paths.push_back(ArgPath(folder, *resolved));
  }

  std::vector<std::string> entries;
  auto append = [&](std::vector<std::string> more) { entries.insert(entries.end(), more.begin(), more.end()); };
  for (const auto& lang : LanguagesToCheck(folder, paths, language)) {
    if (lang == kLangGo)
      append(CheckGo(ctx, folder, paths, backend_));
    else if (lang == kLangTypeScript)
      append(CheckTypeScript(ctx, folder, paths, backend_));
    else if (lang == kLangPython)
      append(CheckPython(ctx, folder, paths, backend_));
  }
  // Each check function returns at least one line, even when it finds no files or no compiler, so
  // an empty list means that no language was picked.
  if (entries.empty()) return ToolResult::Ok(std::string(kNothingToCheck));

  std::string text(base::TrimSpace(base::Join(entries, kDiagnosticsSeparator)));
  // Redaction comes before clipping, since a secret cut in two at the limit might no longer be
  // recognised.
  text = base::utf8::Sanitize(base::RedactSecrets(text));
  // Decided on the whole text, before it is clipped, so a failure whose heading lies beyond the
  // limit still counts.
  bool is_error = text.find(kFailMarker) != std::string::npos || text.find("error:") != std::string::npos;
  // A failed heading holds kProblemsMarker, so this clears the flag only when something passed and
  // no such heading is present. "Go (go build): PASSED." joined with "TypeScript (tsc) FAILED,
  // problems:" therefore remains an error.
  if (is_error && text.find(kPassMarker) != std::string::npos && text.find(kProblemsMarker) == std::string::npos)
    is_error = false;
  ToolResult r;
  r.Text = tools::ClipText(text, kDiagnosticsTextLimit);
  r.IsError = is_error;
  return r;
}

}  // namespace pelkaris::shell
