// Calls that would start a program the project itself ships are judged like
// any outside program: asked about, not let through as safe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "permissions/policy.h"
#include "support/temp_dir.h"

namespace pelkaris::permissions {
namespace {

namespace fs = std::filesystem;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;

void Executable(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\nexit 0\n";
  fs::permissions(p, fs::perms::owner_all);
}

TEST(ProjectPrograms, CheckersTheProjectShipsAreAskedAbout) {
  TempDir t;
  fs::path proj = t.path() / "proj";
  fs::path tools = t.path() / "installed";
  fs::create_directories(proj);
  fs::create_directories(tools);
  std::ofstream(proj / "tsconfig.json") << "{}";
  Executable(proj / "node_modules/.bin/tsc");
  Executable(proj / "bin/gopls");
  // Only the folders below are searched; neither holds tsc.
  ScopedEnv path("PATH", tools.c_str());

  auto policy = [&](config::ApprovalMode mode) {
    auto p = std::make_shared<PermissionPolicy>(mode);
    p->SetWorkspaceRoot([proj] { return proj.string(); });
    return p;
  };
  struct Case {
    const char* tool;
    const char* args;
    bool project_program;
  };
  const Case cases[] = {
      {"diagnostics", R"({"language":"ts"})", true},
      {"diagnostics", R"({})", true},  // detected from tsconfig.json
      {"diagnostics", R"({"paths":["src/a.ts"]})", true},
      {"diagnostics", R"({"language":"python"})", false},
      {"lsp", R"({"operation":"diagnostics","language":"ts"})", true},
      {"lsp", R"({"operation":"definition","path":"a.go","line":1})", false},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.tool) + " " + c.args;
    EXPECT_EQ(policy(config::ApprovalMode::kAsk)->Decide(c.tool, c.args), c.project_program ? "ask" : "allow") << what;
    EXPECT_EQ(policy(config::ApprovalMode::kAuto)->Decide(c.tool, c.args), c.project_program ? "ask" : "allow") << what;
    EXPECT_EQ(policy(config::ApprovalMode::kAllowlist)->Decide(c.tool, c.args), c.project_program ? "deny" : "allow") << what;
    EXPECT_EQ(policy(config::ApprovalMode::kYolo)->Decide(c.tool, c.args), "allow") << what;
    EXPECT_EQ(policy(config::ApprovalMode::kAsk)->Classify(c.tool, c.args).Has(kFlagSafe), !c.project_program) << what;
  }

  // An allow rule for the tool lets it run.
  auto ruled = policy(config::ApprovalMode::kAsk);
  ruled->AllowForRun("Diagnostics(*)");
  EXPECT_EQ(ruled->Decide("diagnostics", R"({"language":"ts"})"), "allow");

  // A PATH entry inside the project makes its programs the project's own.
  std::ofstream(proj / "go.mod") << "module x\n";
  EXPECT_EQ(policy(config::ApprovalMode::kAsk)->Decide("diagnostics", R"({"language":"go"})"), "allow") << "no gopls or go on PATH";
  ScopedEnv inside("PATH", (tools.string() + ":" + (proj / "bin").string()).c_str());
  EXPECT_EQ(policy(config::ApprovalMode::kAsk)->Decide("diagnostics", R"({"language":"go"})"), "ask");

  // An installed compiler outside the project is used first: nothing to ask.
  Executable(tools / "tsc");
  EXPECT_EQ(policy(config::ApprovalMode::kAsk)->Decide("diagnostics", R"({"language":"ts"})"), "allow");
}

}  // namespace
}  // namespace pelkaris::permissions
