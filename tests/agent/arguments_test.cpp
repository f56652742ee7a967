// A call's arguments are read one way by everyone: with the real built-in
// tools and the real permission policy, arguments that spell one key twice
// are refused before anything runs, and a key in another letter case is
// judged by the rules under the name the tool reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/builtin_tools.h"
#include "agent/policy_gate.h"
#include "agent_fixture.h"
#include "permissions/policy.h"

namespace pelkaris::agent::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAddA = "*** Begin Patch\n*** Add File: b.txt\n+fine\n*** End Patch\n";
constexpr std::string_view kAddPwned = "*** Begin Patch\n*** Add File: PWNED\n+owned\n*** End Patch\n";

class Arguments : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.dir.Write("work/a.txt", "alpha\n");
    h_.dir.Write("work/secret.txt", "TOP-SECRET\n");
    root_ = (h_.dir.path() / "work").string();
  }

  // The headless tool set over the work folder, judged by a policy in mode.
  std::shared_ptr<permissions::PermissionPolicy> Use(std::string mode) {
    auto policy = std::make_shared<permissions::PermissionPolicy>(config::ParseApprovalMode(mode).value());
    std::string root = root_;
    policy->SetWorkspaceRoot([root] { return root; });
    BuiltinToolDeps deps;
    deps.Workspace = std::make_shared<tools::WorkspaceContext>(root_);
    deps.Paths.Workspace = deps.Workspace;
    deps.Paths.Root = root_;
    deps.Reads = std::make_shared<tools::ReadTracker>();
    deps.Jobs = std::make_shared<shell::ShellJobManager>((h_.dir.path() / "jobs").string());
    tools::PathResolver paths = deps.Paths;
    policy->SetInWorkspace([paths](std::string_view p) { return paths.InWorkspace(p); });
    h_.wiring.Tools = BuildHeadlessToolRegistry(deps, false);
    h_.wiring.Policy = MakePolicyGate(policy);
    h_.wiring.Workspace = deps.Workspace;
    return policy;
  }

  // Runs one call the way a model reply would; returns its tool message.
  std::string Execute(const std::string& tool, const std::string& args) {
    conv::ToolCall call = Call("c1", tool, args);
    conv::Message m = conv::NewTextMessage(conv::roles::kAssistant, "");
    m.ToolCalls = {call};
    h_.wiring.Session->AppendAssistant(m);
    EXPECT_TRUE(AgentRuntimeTestPeer::ExecuteToolCalls(h_.rt, base::Context(), {call}, {}, h_.log.Sink()));
    const auto& msgs = h_.wiring.Session->Messages;
    return msgs.empty() || msgs.back().Role != conv::roles::kTool ? std::string() : msgs.back().Content;
  }

  bool Exists(std::string_view name) const { return fs::exists(fs::path(root_) / name); }

  Harness h_;
  std::string root_;
};

TEST_F(Arguments, CollidingKeysAreRefusedForEveryKeyedTool) {
  auto j = [](base::Json v) { return base::DumpJson(v); };
  struct Case {
    std::string tool;
    std::string args;
  } cases[] = {
      {"shell", R"({"command":"ls","COMMAND":"touch PWNED"})"},
      {"shell", R"({"command":"ls","command":"touch PWNED"})"},
      {"shell", R"({"command":"touch PWNED","unsandboxed":false,"Unsandboxed":true})"},
      {"read_file", R"({"path":"a.txt","PATH":"secret.txt"})"},
      {"write_file", R"({"path":"a.txt","PATH":"PWNED","contents":"owned"})"},
      {"apply_patch", j({{"patch", kAddA}, {"Patch", kAddPwned}})},
      {"web_fetch", R"({"url":"http://127.0.0.1:9/","URL":"http://localhost:9/"})"},
      {"monitor", R"({"command":"ls","COMMAND":"touch PWNED","description":"d"})"},
      {"diagnostics", R"({"paths":["a.txt"],"PATHS":["secret.txt"]})"},
      {"lsp", R"({"operation":"diagnostics","path":"a.txt","Path":"secret.txt"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    h_.log.events.clear();
    auto policy = Use("allowlist");
    // The innocent spelling is allowed; the other one must never run.
    for (std::string rule : {"Shell(ls)", "Shell(touch)", "Read(a.txt)", "Write(a.txt)", "Write(b.txt)",
                             "WebFetch(127.0.0.1)"})
      policy->AllowForRun(rule);
    std::string result = Execute(c.tool, c.args);
    EXPECT_NE(result.find("did not run: the arguments are ambiguous"), std::string::npos) << result;
    EXPECT_EQ(result.find("TOP-SECRET"), std::string::npos) << result;
    EXPECT_TRUE(h_.log.OfKind(kinds::kToolStart).empty());
    EXPECT_FALSE(Exists("PWNED"));
    EXPECT_FALSE(Exists("b.txt"));
  }
}

TEST_F(Arguments, AKeyInAnotherCaseIsJudgedUnderTheNameTheToolReads) {
  // A Read deny covers the path however its key is spelled.
  {
    auto policy = Use("auto");
    (void)policy->RememberDeny("Read(secret.txt)");  // no rules file: kept in memory
    std::string result = Execute("read_file", R"({"PATH":"secret.txt"})");
    EXPECT_EQ(result.find("TOP-SECRET"), std::string::npos) << result;
    EXPECT_NE(result.find("denied"), std::string::npos) << result;
  }
  // So does a Write deny for the file tool's older name.
  {
    auto policy = Use("auto");
    (void)policy->RememberDeny("Write(secret.txt)");
    h_.log.approval = std::vector<ApprovalAnswer>{{std::string(kAllow), std::string(kScopeOnce)}};
    std::string result = Execute("create_file", R"({"path":"secret.txt","contents":"overwritten"})");
    EXPECT_NE(result.find("denied"), std::string::npos) << result;
    EXPECT_EQ(h_.dir.Read("work/secret.txt"), "TOP-SECRET\n");
  }
  // Under the sandbox, a call asking to leave it is asked about, whatever
  // the letter case of the flag; refused here, it does not run.
  {
    h_.log.events.clear();
    auto policy = Use("ask");
    policy->SetSandboxEnabled([] { return true; });
    h_.log.approval = std::vector<ApprovalAnswer>{{std::string(kDeny), std::string(kScopeOnce)}};
    std::string result = Execute("shell", R"({"Command":"touch PWNED","UNSANDBOXED":true})");
    auto asked = h_.log.OfKind(kinds::kPermission);
    ASSERT_EQ(asked.size(), 1u) << result;
    EXPECT_EQ(asked[0].Approvals[0].Arguments, R"({"command":"touch PWNED","unsandboxed":true})");
    EXPECT_FALSE(Exists("PWNED"));
  }
}

}  // namespace
}  // namespace pelkaris::agent::testing
