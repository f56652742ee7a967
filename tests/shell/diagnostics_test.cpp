/*
 * Runs the diagnostics tool on scratch projects and compares the text and the error flag it
 * returns. Language detection, Go package patterns and a single checker run are also tested
 * directly. Where a real checker may be absent or its output is hard to pin down, a shell script
 * of the same name takes its place on PATH or in the project, and records its arguments or prints
 * a fixed report. Changes to the environment last as long as their ScopedEnv objects, so those are
 * declared before the call they are meant to affect.
 */
#include "shell/diagnostics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "test_util.h"

using namespace pelkaris;
using namespace std::chrono_literals;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;
using shell::testutil::Call;
namespace fs = std::filesystem;

namespace {

// A scratch project and a tool rooted in it. The tool knows the folder by name, so the Project has
// to outlive the calls. Files may be written after Tool(), as most tests do, since a call looks at
// the folder as it is then.
struct Project {
  TempDir dir;
  shell::DiagnosticsTool Tool() {
    tools::PathResolver r;
    r.Root = dir.path().string();
    return shell::DiagnosticsTool(r);
  }
};

// Go tools that never download and never write outside the test.
struct GoEnv {
  // Must stay the first member: the variables below take their paths from it when they are set,
  // and destruction in reverse order restores them before the folder goes.
  TempDir cache;
  ScopedEnv flags{"GOFLAGS", "-mod=mod"};
  ScopedEnv proxy{"GOPROXY", "off"};
  ScopedEnv gocache{"GOCACHE", (cache.path() / "cache").c_str()};
  ScopedEnv gopath{"GOPATH", (cache.path() / "path").c_str()};
  ScopedEnv sumdb{"GONOSUMDB", "*"};
  ScopedEnv telemetry{"GOTELEMETRY", "off"};
};

void WriteGoModule(TempDir& d, bool broken) {
  d.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
  d.Write("main.go", "package main\n\nimport \"example.com/m/pkg\"\n\nfunc main() {\n\tpkg.Hello()\n}\n");
  d.Write("pkg/a.go", broken ? "package pkg\n\nfunc Hello() string { return 1 }\n"
                             : "package pkg\n\n// Hello says hi.\nfunc Hello() string { return \"hi\" }\n");
}

}  // namespace

TEST(DetectLanguage, ByFirstKnownExtensionThenProjectFiles) {
  TempDir d;
  EXPECT_EQ(shell::DetectLanguage(d.path().string(), {}), "auto");
  // README.md names no language, so the next path decides, and main.go after it no longer counts.
  EXPECT_EQ(shell::DetectLanguage(d.path().string(), {"README.md", "src/app.ts", "main.go"}), "typescript");
  // The dot in x.d/file belongs to the folder, so that path has no extension. The second path
  // shows that case is ignored.
  EXPECT_EQ(shell::DetectLanguage(d.path().string(), {"x.d/file", "a.PY"}), "python");
  d.Write("go.mod", "module m\n");
  // The listed path settles nothing, so the go.mod in the project root does.
  EXPECT_EQ(shell::DetectLanguage(d.path().string(), {"README.md"}), "go");
}

TEST(GoPackagePatterns, OnePatternPerFolder) {
  TempDir d;
  d.Write("cmd/x/main.go", "package main\n");
  // The file and its folder both give ./cmd/x, which is kept once. A path that does not exist is
  // taken as a folder, and the order of the input is kept.
  EXPECT_EQ(shell::GoPackagePatterns(d.path().string(), {"cmd/x/main.go", "cmd/x", ".", "missing/dir"}),
            (std::vector<std::string>{"./cmd/x", ".", "./missing/dir"}));
}

TEST(DiagnosticsTool, LanguageChoiceAndNothingToCheck) {
  Project p;
  auto tool = p.Tool();
  // Having nothing to check is an answer, not an error.
  auto none = Call(tool, {{"language", "rust"}});
  EXPECT_FALSE(none.IsError);
  EXPECT_TRUE(none.Text.starts_with("Nothing to check")) << none.Text;

  p.dir.Write("ok.py", "x = 1\n");
  // The name is trimmed and lowercased before it is matched, and py is accepted for python.
  auto py = Call(tool, {{"language", " PY "}});
  EXPECT_EQ(py.Text, "Python (py_compile): PASSED, 1 files compiled.");
  EXPECT_FALSE(py.IsError);
}

TEST(DiagnosticsTool, PythonWalkCollectsAtMostFortyFiles) {
  // A stand-in python3 that records what it was asked to compile.
  TempDir bin;
  // The loop leaves the last argument in "last", and that one line is appended to the log. The
  // number of lines is therefore the number of interpreter runs, one for each file.
  bin.Write("python3", "#!/bin/sh\nfor a; do last=$a; done; echo \"$last\" >> \"$PY_LOG\"\n");
  fs::permissions(bin.path() / "python3", fs::perms(0755));
  std::string log = (bin.path() / "log").string();
  ScopedEnv pl("PY_LOG", log.c_str());
  std::string path = bin.path().string() + ":" + std::getenv("PATH");
  ScopedEnv pe("PATH", path.c_str());
  Project p;
  // Numbering from 100 keeps the names at three digits, so sorted order equals numeric order: m100
  // to m144, of which the first forty end at m139.
  for (int i = 0; i < 45; ++i) p.dir.Write("pkg/m" + std::to_string(100 + i) + ".py", "x = 1\n");
  // Would sort ahead of pkg and become the first logged file if the walk entered .venv. The
  // setup.py below sorts after pkg and so falls beyond the forty.
  p.dir.Write(".venv/lib/bad.py", "def (:\n");
  p.dir.Write("setup.py", "import os\n");
  auto tool = p.Tool();
  auto ok = Call(tool, {});
  EXPECT_FALSE(ok.IsError);
  EXPECT_EQ(ok.Text, "Python (py_compile): PASSED, 40 files compiled.");
  std::ifstream f(log);
  std::vector<std::string> compiled;
  for (std::string line; std::getline(f, line);) compiled.push_back(line);
  ASSERT_EQ(compiled.size(), 40u);
  // Absolute names: the interpreter runs outside the project.
  EXPECT_EQ(compiled.front(), (p.dir.path() / "pkg/m100.py").string());
  EXPECT_EQ(compiled.back(), (p.dir.path() / "pkg/m139.py").string());
}

TEST(DiagnosticsTool, PythonCompileChecks) {
  Project p;
  auto tool = p.Tool();
  p.dir.Write("pkg/good.py", "def f():\n    return 1\n");
  auto ok = Call(tool, {{"language", "python"}});
  EXPECT_FALSE(ok.IsError);
  EXPECT_EQ(ok.Text, "Python (py_compile): PASSED, 1 files compiled.");
  EXPECT_FALSE(fs::exists(p.dir.path() / "pkg/__pycache__")) << "checking writes nothing into the project";

  p.dir.Write("notes.txt", "not python at all (\n");
  p.dir.Write("outside_fn.py", "return 5\n");  // parses, but does not compile
  // A file that is named is compiled whatever its extension, so notes.txt fails as Python. The
  // failures come in the order of the paths, and the good file is not mentioned.
  auto bad = Call(tool, {{"paths", {"notes.txt", "pkg/good.py", "outside_fn.py"}}, {"language", "python"}});
  EXPECT_TRUE(bad.IsError);
  EXPECT_TRUE(bad.Text.starts_with("Python (py_compile) FAILED, problems:\nnotes.txt: ")) << bad.Text;
  EXPECT_NE(bad.Text.find("\noutside_fn.py: "), std::string::npos) << bad.Text;
  EXPECT_EQ(bad.Text.find("good.py:"), std::string::npos);
}

TEST(DiagnosticsTool, PathsAreContainedAndNeverOptions) {
  Project p;
  auto tool = p.Tool();
  TempDir other;
  other.Write("secret.py", "password = 'x'\n");
  auto outside = Call(tool, {{"paths", {(other.path() / "secret.py").string()}}});
  EXPECT_TRUE(outside.IsError);
  // The refusal must not quote anything from the file outside the project.
  EXPECT_EQ(outside.Text.find("password"), std::string::npos);
  auto up = Call(tool, {{"paths", {"../../etc/passwd"}}, {"language", "python"}});
  EXPECT_TRUE(up.IsError);
  p.dir.Write(".env", "TOKEN=1");
  // TOKEN=1 is valid Python, so an error here means that the path itself was refused although it
  // lies inside the project.
  EXPECT_TRUE(Call(tool, {{"paths", {".env"}}, {"language", "python"}}).IsError);

  // A file named like an option reaches python3 as a path.
  p.dir.Write("-h.py", "x = (\n");
  auto dash = Call(tool, {{"paths", {"-h.py"}}});
  EXPECT_TRUE(dash.IsError);
  // The ./ in front keeps python3 from reading the name as its -h option, which would print a
  // usage text instead of checking the file.
  EXPECT_NE(dash.Text.find("./-h.py: "), std::string::npos) << dash.Text;
  EXPECT_EQ(dash.Text.find("usage:"), std::string::npos);
}

TEST(DiagnosticsTool, TypeScriptWithTheInstalledCompiler) {
  if (!platform::LookPath("tsc")) GTEST_SKIP() << "no tsc";
  Project p;
  auto tool = p.Tool();
  // The project's own settings ask for output, so the missing app.js below shows that the tool
  // overrides them.
  p.dir.Write("tsconfig.json", R"({"compilerOptions":{"strict":true,"noEmit":false},"include":["src"]})");
  p.dir.Write("src/app.ts", "export const n: number = 1;\n");
  auto ok = Call(tool, {});
  EXPECT_EQ(ok.Text, "TypeScript (tsc): PASSED.") << ok.Text;
  EXPECT_FALSE(ok.IsError);
  EXPECT_FALSE(fs::exists(p.dir.path() / "src/app.js")) << "nothing is emitted";

  p.dir.Write("src/bad.ts", "export const s: string = 42;\n");
  auto bad = Call(tool, {{"language", "TS"}});
  EXPECT_TRUE(bad.IsError);
  EXPECT_TRUE(bad.Text.starts_with("TypeScript (tsc) FAILED, problems:\n"));
  // "export const " is 13 characters long, so the name s, where the compiler reports the mismatch,
  // stands in column 14.
  EXPECT_NE(bad.Text.find("src/bad.ts(1,14): error TS2322"), std::string::npos) << bad.Text;
}

TEST(DiagnosticsTool, TypeScriptWithoutACompilerDownloadsNothing) {
  Project p;
  auto tool = p.Tool();
  p.dir.Write("src/app.ts", "export const n = 1;\n");
  // A PATH with node tools but no tsc: an npx here would fetch code.
  TempDir bin;
  bin.Write("npx", "#!/bin/sh\necho ran > \"$NPX_MARK\"\n");
  fs::permissions(bin.path() / "npx", fs::perms(0755));
  std::string mark = (bin.path() / "ran").string();
  ScopedEnv m("NPX_MARK", mark.c_str());
  ScopedEnv path("PATH", (bin.path().string() + ":/usr/local/sbin:/sbin").c_str());
  auto r = Call(tool, {{"language", "ts"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_TRUE(r.Text.starts_with("TypeScript: no compiler was found")) << r.Text;
  EXPECT_FALSE(fs::exists(mark));
}

TEST(DiagnosticsTool, GoWithGoplsAndWithTheGoCommand) {
  if (!platform::LookPath("gopls") || !platform::LookPath("go")) GTEST_SKIP() << "no Go tools";
  GoEnv env;
  Project p;
  auto tool = p.Tool();
  WriteGoModule(p.dir, false);
  auto ok = Call(tool, {{"language", " Go "}});
  EXPECT_EQ(ok.Text, "Go (gopls check): PASSED, no problems found.") << ok.Text;

  WriteGoModule(p.dir, true);
  // No language is given, so go.mod decides.
  auto bad = Call(tool, {});
  EXPECT_TRUE(bad.IsError);
  EXPECT_TRUE(bad.Text.starts_with("Go (gopls check) FAILED, problems:\n")) << bad.Text;
  EXPECT_NE(bad.Text.find("pkg/a.go:3:"), std::string::npos) << bad.Text;

  // Without gopls on PATH the go command builds, into a scratch folder.
  TempDir bin;
  // Has to come before PATH is replaced, because LookPath searches the current PATH. Linking go
  // alone leaves gopls out of reach even if both share a folder.
  fs::create_symlink(*platform::LookPath("go"), bin.path() / "go");
  ScopedEnv path("PATH", bin.path().c_str());
  // The fault is in pkg/a.go, not in the named file. It is found because building the root package
  // also compiles what main.go imports.
  auto built = Call(tool, {{"paths", {"main.go"}}});
  EXPECT_TRUE(built.IsError);
  EXPECT_TRUE(built.Text.starts_with("Go (go build) FAILED, problems:\n")) << built.Text;
  WriteGoModule(p.dir, false);
  auto passed = Call(tool, {});
  EXPECT_EQ(passed.Text, "Go (go build): PASSED.") << passed.Text;
  // By default go build names the executable after the last part of the module path, here m.
  EXPECT_FALSE(fs::exists(p.dir.path() / "m")) << "no executable left in the project";
}

TEST(DiagnosticsTool, ReportsOfSeveralLanguagesAreJoinedAndFlagged) {
  Project p;
  auto tool = p.Tool();
  p.dir.Write("pyproject.toml", "[project]\nname='x'\n");
  p.dir.Write("a.py", "x = 1\n");
  p.dir.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
  p.dir.Write("main.go", "package main\nfunc main() { undefined() }\n");
  GoEnv env;
  if (!platform::LookPath("gopls") && !platform::LookPath("go")) GTEST_SKIP() << "no Go tools";
  // The name matches no language, so both languages found in the project are checked.
  auto r = Call(tool, {{"language", "everything"}});
  auto sep = r.Text.find("\n\n---\n\n");
  ASSERT_NE(sep, std::string::npos) << r.Text;
  EXPECT_TRUE(r.Text.starts_with("Go ("));
  // The separator is two newlines, three dashes and two newlines, 7 characters, so the second
  // report starts at sep + 7.
  EXPECT_EQ(r.Text.substr(sep + 7), "Python (py_compile): PASSED, 1 files compiled.");
  EXPECT_TRUE(r.IsError) << "one failing language flags the whole report";
}

TEST(RunChecker, TimeoutKeepsWhatWasWrittenAndSecretsAreRedacted) {
  TempDir d;
  // The script prints at once and then sleeps far beyond the 300 ms limit. The output so far is
  // kept, and the code is -1, the same as for a program that cannot be started.
  auto r = shell::RunChecker(base::Context(), d.path().string(), 300ms, "sh", {"-c", "echo partial; sleep 30"});
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.output, "partial\n");
  auto missing = shell::RunChecker(base::Context(), d.path().string(), 1s, "no-such-checker", {});
  EXPECT_EQ(missing.code, -1);
  EXPECT_NE(missing.output.find("no-such-checker"), std::string::npos);

  base::RegisterSecretValues("diag-secret-value-77");
  Project p;
  // A Python syntax error normally quotes the offending line, which would carry the registered
  // value into the report unless it is redacted.
  p.dir.Write("bad.py", "x = 'diag-secret-value-77' (\n");
  auto tool = p.Tool();
  auto rep = Call(tool, {{"paths", {"bad.py"}}});
  EXPECT_TRUE(rep.IsError);
  EXPECT_EQ(rep.Text.find("diag-secret-value-77"), std::string::npos) << rep.Text;
}

TEST(DiagnosticsTool, LongReportsAreCutAtACharacterBoundary) {
  Project p;
  std::string many;
  for (int i = 0; i < 30000; ++i) many += "é";
  p.dir.Write("bad.py", "x = (\n# " + many + "\n");
  // A checker stand-in that prints a 100 kB report.
  TempDir bin;
  // A line is three two-byte letters and a newline, 7 bytes, so 20000 lines make 140000 bytes.
  // Most byte offsets in a line fall next to or inside a two-byte letter, so a cut by bytes alone
  // could split one.
  bin.Write("ruff", "#!/bin/sh\ni=0; while [ $i -lt 20000 ]; do printf 'ééé\\n'; i=$((i+1)); done; exit 1\n");
  fs::permissions(bin.path() / "ruff", fs::perms(0755));
  std::string path = bin.path().string() + ":" + std::getenv("PATH");
  ScopedEnv pe("PATH", path.c_str());
  auto tool = p.Tool();
  auto r = Call(tool, {{"language", "python"}});
  EXPECT_TRUE(r.IsError);
  // The marker is added after the cut, so the text may exceed the limit by the marker's length.
  EXPECT_LE(r.Text.size(), shell::kDiagnosticsTextLimit + tools::kClipMarker.size());
  EXPECT_TRUE(r.Text.ends_with(tools::kClipMarker));
  EXPECT_TRUE(base::utf8::IsValid(r.Text));
}

TEST(DiagnosticsTool, StandInCheckersGetTheirArgumentsAndShapeTheReport) {
  // Checkers that are not installed here (ruff, a project-local tsc) as
  // stand-ins that record their arguments and pass or fail on request.
  struct Case {
    const char* language;
    const char* program;  // where the stand-in goes, relative to the project
    int exit_code;
    const char* args;
    const char* text;
    bool is_error;
  };
  const Case cases[] = {
      {"python", "bin/ruff", 0, "check .", "Python (ruff check): PASSED, no problems found.", false},
      {"python", "bin/ruff", 1, "check .", "Python (ruff check) FAILED, problems:\nreport line", true},
      {"js", "node_modules/.bin/tsc", 0, "--noEmit --pretty false",
       "TypeScript (node_modules/.bin/tsc): PASSED.", false},
      {"typescript", "node_modules/.bin/tsc", 2, "--noEmit --pretty false",
       "TypeScript (node_modules/.bin/tsc) FAILED, problems:\nreport line", true},
  };
  for (const auto& c : cases) {
    Project p;
    std::string log = (p.dir.path() / "args.log").string();
    p.dir.Write(c.program, "#!/bin/sh\necho \"$@\" > \"$ARGS_LOG\"\necho report line\nexit " +
                               std::to_string(c.exit_code) + "\n");
    fs::permissions(p.dir.path() / c.program, fs::perms(0755));
    ScopedEnv al("ARGS_LOG", log.c_str());
    // Only the stand-ins' folder: no real tsc or ruff.
    std::string path = (p.dir.path() / "bin").string();
    // The script still runs, since its interpreter has an absolute path and echo is built into the
    // shell. In the tsc cases this folder does not exist at all, so nothing is found through PATH.
    ScopedEnv pe("PATH", path.c_str());
    auto tool = p.Tool();
    auto r = Call(tool, {{"language", c.language}});
    EXPECT_EQ(r.Text, c.text) << c.program;
    EXPECT_EQ(r.IsError, c.is_error) << c.program;
    EXPECT_EQ(p.dir.Read("args.log"), std::string(c.args) + "\n") << c.program;
  }
}

TEST(DiagnosticsTool, WithTheSandboxOnCheckersRunConfined) {
  if (!shell::testutil::ConfinementAvailable()) GTEST_SKIP() << "bwrap cannot confine commands here";
  fs::path base = shell::testutil::FixtureRoot("diagnostics-sandbox");
  fs::create_directories(base / "proj/node_modules/.bin");
  fs::create_directories(base / "outside");
  std::ofstream(base / "proj/tsconfig.json") << "{}";
  fs::path tsc = base / "proj/node_modules/.bin/tsc";
  // The script tries a write outside the project, an ordinary one inside it and one to protected
  // settings. It exits with 1 because its output appears in the report only on failure. The stream
  // closes at the end of the statement, as Linux refuses to execute a file still open for writing.
  std::ofstream(tsc) << "#!/bin/sh\necho x > ../outside/planted || echo blocked\necho '{}' > .git-config-try\n"
                        "/bin/mkdir -p .pelkaris && echo '{}' > .pelkaris/config.json || echo protected\nexit 1\n";
  fs::permissions(tsc, fs::perms(0755));
  // No installed tsc (the project's own runs, as in an approved call); PATH
  // offers bubblewrap alone.
  TempDir bin;
  // The link is made while the old PATH can still find bwrap. The new one has no mkdir, which is
  // why the script calls it by its full path.
  if (auto b = platform::LookPath("bwrap")) fs::create_symlink(*b, bin.path() / "bwrap");
  ScopedEnv pe("PATH", bin.path().c_str());
  shell::SandboxOptions so;
  so.project_root = (base / "proj").string();
  so.enabled = true;
  auto sel = shell::NewSandboxSelector(so);
  ASSERT_TRUE(sel->Enabled()) << sel->Status().note;
  tools::PathResolver r;
  r.Root = so.project_root;
  shell::DiagnosticsTool tool(r, sel);
  auto res = Call(tool, {{"language", "ts"}});
  EXPECT_NE(res.Text.find("blocked"), std::string::npos) << res.Text;
  EXPECT_NE(res.Text.find("protected"), std::string::npos) << res.Text;
  EXPECT_FALSE(fs::exists(base / "outside/planted"));
  EXPECT_FALSE(fs::exists(base / "proj/.pelkaris/config.json"));
  // The name begins with .git but is an ordinary file, so the protection must not go by that
  // prefix.
  EXPECT_TRUE(fs::exists(base / "proj/.git-config-try")) << "the project itself stays writable";

  // The tool was built with this selector and is not rebuilt, so the switch has to take effect on
  // its next call.
  ASSERT_TRUE(sel->SetEnabled(false));
  auto host = Call(tool, {{"language", "ts"}});
  // The same script now succeeds in writing outside, which shows that the confinement stopped it
  // before.
  EXPECT_TRUE(fs::exists(base / "outside/planted")) << "the host run is not confined: " << host.Text;
  std::error_code ec;
  fs::remove_all(base, ec);
}
