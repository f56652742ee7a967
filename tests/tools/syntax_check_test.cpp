/*
 * Feeds small sources to CheckSyntax and reads its reply: an empty string means accepted, anything
 * else is the message. JSON is parsed in process, while Go, Python and JavaScript depend on
 * programs found through PATH, so the tests skip what is not installed or point PATH at a folder
 * of fake shell scripts. A checker that is absent or cannot run counts as acceptance; one that
 * hangs or rejects gives a message.
 */
#include "tools/syntax_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace pelkaris::tools {
namespace {

namespace fs = std::filesystem;

bool Have(const char* prog) { return platform::LookPath(prog).has_value(); }

// A folder on PATH holding one fake program.
std::string FakeProgram(const testing::TempDir& dir, const std::string& name, const std::string& script) {
  auto p = dir.Write("bin/" + name, "#!/bin/sh\n" + script);
  // Without the execute bits the script could not be started as a program.
  fs::permissions(p, fs::perms(0755));
  return (dir.path() / "bin").string();
}

TEST(CheckSyntaxTest, KindsByExtension) {
  // Kinds that are not examined pass whatever they hold.
  for (const char* path : {"a.ts", "b.jsx", "c.tsx", "dir.json/file", "README", "x.txt"})
    EXPECT_EQ(CheckSyntax(path, "{{{ ((( not code"), "") << path;
  // The upper-case extension in x.JSON still selects the JSON check. Empty text and two values in
  // a row are both refused.
  const std::pair<std::string, bool> json[] = {
      {"{}", true}, {"  [1, {\"a\": null}] \n", true}, {"{", false}, {"", false}, {"1 2", false}};
  for (const auto& [text, ok] : json) EXPECT_EQ(CheckSyntax("x.JSON", text).empty(), ok) << text;
}

TEST(CheckSyntaxTest, Go) {
  if (!Have("gofmt")) GTEST_SKIP() << "gofmt not installed";
  EXPECT_EQ(CheckSyntax("main.GO", "package main\nfunc main() {}\n"), "");
  std::string msg = CheckSyntax("/src/pkg/main.go", "package main\nfunc main() {\n x := \n}\nvar = 3\n");
  EXPECT_NE(msg.find("main.go:4:1: "), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with(" more errors)")) << msg;
}

TEST(CheckSyntaxTest, PythonAndNode) {
  if (Have("python3")) {
    EXPECT_EQ(CheckSyntax("a.py", "def f():\n    return 1\n"), "");
    std::string msg = CheckSyntax("a.py", "def f(:\n");
    EXPECT_NE(msg.find("line 1"), std::string::npos) << msg;
  }
  if (Have("node")) {
    EXPECT_EQ(CheckSyntax("a.mjs", "export const a = 1;\n"), "");
    EXPECT_NE(CheckSyntax("a.js", "function (\n"), "");
  }
}

TEST(CheckSyntaxTest, MissingCheckersAccept) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_EQ(CheckSyntax("a.py", "def f(:\n"), "");
  EXPECT_EQ(CheckSyntax("a.js", "function (\n"), "");
  EXPECT_EQ(CheckSyntax("a.go", "package\n"), "");
  EXPECT_NE(CheckSyntax("a.json", "{"), "");  // checked in process
}

TEST(CheckSyntaxTest, HangingAndVerboseCheckers) {
  testing::TempDir tmp, tmpdir;
  std::string bin = FakeProgram(tmp, "node", "sleep 30\n");
  FakeProgram(tmp, "python3", "head -c 1000 /dev/zero | tr '\\0' 'e' >&2\nexit 3\n");
  // The system folders stay on PATH behind the fakes, because the scripts themselves need sleep,
  // head and tr.
  testing::ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
  testing::ScopedEnv t("TMPDIR", tmpdir.path().c_str());
  std::string hung = CheckSyntax("x.cjs", "1;\n");
  EXPECT_NE(hung.find("timed out"), std::string::npos) << hung;
  EXPECT_TRUE(fs::is_empty(tmpdir.path()));  // the temporary copy is gone

  // The fake prints 1000 letters; a run of 400 is found and one of 401 is not, so the output is
  // cut at 400.
  std::string verbose = CheckSyntax("x.py", "whatever");
  EXPECT_NE(verbose.find(std::string(400, 'e')), std::string::npos);
  EXPECT_EQ(verbose.find(std::string(401, 'e')), std::string::npos);
}

TEST(CheckSyntaxTest, BrokenInterpreterIsNoChecker) {
  testing::TempDir tmp;
  // A version-manager shim with no interpreter behind it.
  std::string bin = FakeProgram(tmp, "python3", "echo 'shim: python3: command not found' >&2\nexit 127\n");
  // 126 is the shell's status for a program found but not executable, 127 for one not found. Both
  // are read as no checker, unlike the 3 used above.
  FakeProgram(tmp, "node", "echo 'node: cannot execute' >&2\nexit 126\n");
  testing::ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(CheckSyntax("ok.py", "x = 1\n"), "");
  EXPECT_EQ(CheckSyntax("ok.js", "let x = 1;\n"), "");
}

}  // namespace
}  // namespace pelkaris::tools
