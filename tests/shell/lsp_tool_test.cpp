#include "shell/lsp_tool.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "shell/diagnostics.h"
#include "support/temp_dir.h"
#include "test_util.h"

using namespace pelkaris;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;
using shell::testutil::Call;

namespace {

// A tiny module made at test time; Go is told never to download anything.
class GoModule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::LookPath("gopls")) GTEST_SKIP() << "no gopls";
    dir_.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
    dir_.Write("main.go",
               "package main\n\nimport \"example.com/m/pkg\"\n\nfunc main() {\n\tpkg.Hello()\npkg.Hello()\n}\n");
    dir_.Write("pkg/a.go", "package pkg\n\n// Hello says hi.\nfunc Hello() string { return \"hi\" }\n");
    dir_.Write("notes.py", "x = 1\n");
  }
  shell::LspTool Tool() {
    tools::PathResolver r;
    r.Root = dir_.path().string();
    return shell::LspTool(r);
  }
  std::string Root() const { return dir_.path().string(); }

  TempDir dir_;
  TempDir cache_;
  ScopedEnv flags_{"GOFLAGS", "-mod=mod"};
  ScopedEnv proxy_{"GOPROXY", "off"};
  ScopedEnv gocache_{"GOCACHE", (cache_.path() / "cache").c_str()};
  ScopedEnv gopath_{"GOPATH", (cache_.path() / "path").c_str()};
};

}  // namespace

TEST_F(GoModule, DefinitionAndHoverShowTheDeclaration) {
  auto tool = Tool();
  auto def = Call(tool, {{"operation", "definition"}, {"path", "main.go"}, {"line", 6}, {"character", 6}});
  EXPECT_FALSE(def.IsError) << def.Text;
  EXPECT_TRUE(def.Text.starts_with("gopls definition at main.go:6:6:\n")) << def.Text;
  EXPECT_NE(def.Text.find("pkg/a.go:4:6"), std::string::npos) << "paths relative to the root: " << def.Text;
  EXPECT_EQ(def.Text.find(Root() + "/"), std::string::npos);

  auto hover = Call(tool, {{"operation", "  HOVER "}, {"path", "main.go"}, {"line", 6}, {"character", 7}});
  EXPECT_FALSE(hover.IsError) << hover.Text;
  EXPECT_NE(hover.Text.find("Hello says hi."), std::string::npos) << "the documentation comes along: " << hover.Text;

  auto first = Call(tool, {{"operation", "goto_definition"}, {"path", "main.go"}, {"line", 7}, {"character", -3}});
  EXPECT_TRUE(first.Text.starts_with("gopls definition at main.go:7:1:\n")) << "column below 1 is sent as 1: " << first.Text;
  EXPECT_NE(first.Text.find("package pkg"), std::string::npos) << first.Text;
}

TEST_F(GoModule, ReferencesListEveryUse) {
  auto tool = Tool();
  auto refs = Call(tool, {{"operation", "find_references"}, {"path", "pkg/a.go"}, {"line", 4}, {"character", 7}});
  EXPECT_FALSE(refs.IsError) << refs.Text;
  EXPECT_TRUE(refs.Text.starts_with("gopls references at pkg/a.go:4:7:\n"));
  EXPECT_NE(refs.Text.find("main.go:6:"), std::string::npos) << refs.Text;
  EXPECT_NE(refs.Text.find("main.go:7:"), std::string::npos) << refs.Text;
}

TEST_F(GoModule, BadRequestsStartNoProcess) {
  auto tool = Tool();
  struct Case {
    base::Json args;
    const char* text;
  };
  TempDir other;
  other.Write("x.go", "package x\n");
  const Case cases[] = {
      {{{"operation", "rename"}, {"path", "main.go"}, {"line", 1}}, "unknown operation \"rename\""},
      {{{"operation", "definition"}, {"path", " "}, {"line", 1}}, "path is required"},
      {{{"operation", "definition"}, {"path", "main.go"}, {"line", 0}}, "line must be 1 or more"},
      {{{"operation", "definition"}, {"path", "notes.py"}, {"line", 1}}, "definition works on Go sources only, not on \".py\" files"},
      {{{"operation", "definition"}, {"path", (other.path() / "x.go").string()}, {"line", 1}}, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(tool, c.args);
    EXPECT_TRUE(r.IsError) << c.args.dump();
    EXPECT_NE(r.Text.find(c.text), std::string::npos) << r.Text;
    EXPECT_EQ(r.Text.find("gopls"), std::string::npos) << r.Text;
  }
}

TEST_F(GoModule, GoplsFailureIsReportedWithItsCommand) {
  auto tool = Tool();
  auto r = Call(tool, {{"operation", "definition"}, {"path", "main.go"}, {"line", 2}, {"character", 1}});
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.Text.starts_with("gopls definition: ")) << r.Text;
}

TEST_F(GoModule, DiagnosticsOperationIsTheDiagnosticsTool) {
  auto tool = Tool();
  tools::PathResolver res;
  res.Root = Root();
  shell::DiagnosticsTool diag(res);
  base::Json args = {{"paths", {"main.go"}}, {"language", "go"}};
  auto direct = Call(diag, args);
  base::Json via = args;
  via["operation"] = "diagnostics";
  auto r = Call(tool, via);
  EXPECT_EQ(r.Text, direct.Text);
  EXPECT_EQ(r.IsError, direct.IsError);
}

TEST(RelativizeOutput, RootPrefixAndBareRoot) {
  EXPECT_EQ(shell::RelativizeOutput("/work/proj", "/work/proj/pkg/a.go:3:5\n/work/proj\n/work/projx/b.go\nother"),
            "pkg/a.go:3:5\n.\n/work/projx/b.go\nother");
  EXPECT_EQ(shell::RelativizeOutput("/", "/etc/x.go:1:1"), "/etc/x.go:1:1");
  EXPECT_EQ(shell::GoplsLocationLabel("/work/proj/pkg/a.go", "/work/proj", 3, 5), "pkg/a.go:3:5");
  EXPECT_EQ(shell::GoplsLocationLabel("/work/proj/pkg/a.go", "", 3, 5), "/work/proj/pkg/a.go:3:5");
  EXPECT_EQ(shell::GoplsSubcommand("references"), "references");
  EXPECT_EQ(shell::GoplsSubcommand("goto_definition"), "definition");
}
