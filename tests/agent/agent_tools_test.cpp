#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_tools.h"
#include "agent/builtin_tools.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace pelkaris::agent {
namespace {

namespace fs = std::filesystem;
using pelkaris::testing::TempDir;
using tools::ToolResult;

tools::Caller Answering(std::optional<std::string> reply, std::vector<std::string>* seen_options = nullptr) {
  tools::Caller c;
  c.ask_question = [reply, seen_options](const base::Context&, std::string_view, const std::vector<std::string>& o,
                                         bool) {
    if (seen_options) *seen_options = o;
    return reply;
  };
  return c;
}

ToolResult CallOnce(tools::Tool& t, const std::string& args, const tools::Caller& c = {}) {
  auto r = tools::CallTool(t, base::Context(), args, c);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : ToolResult::Error("decode failed");
}

TEST(AskUser, ValidatesOptionsAndReturnsTheAnswer) {
  AskUserTool t;
  std::vector<std::string> shown;
  auto ok = CallOnce(t, R"({"question":"Which one?","options":["a"," ","b","c","d","e","f","g","h","i"]})",
                Answering("b", &shown));
  EXPECT_FALSE(ok.IsError);
  EXPECT_EQ(ok.Text, "b");
  EXPECT_EQ(shown.size(), kAskUserMaxOptions);
  EXPECT_EQ(shown[1], "b");
  EXPECT_TRUE(CallOnce(t, R"({"question":"Which?","options":["a","  "]})", Answering("a")).IsError);
  EXPECT_TRUE(CallOnce(t, R"({"question":" ","options":["a","b"]})", Answering("a")).IsError);
  EXPECT_TRUE(CallOnce(t, R"({"question":"Q","options":["a","b"]})", Answering(std::nullopt)).IsError);
  EXPECT_TRUE(CallOnce(t, R"({"question":"Q","options":["a","b"]})").IsError);  // nobody to ask
}

TEST(PlanMode, ExitAnswersAreReadByOptionOrWholeWord) {
  struct Case {
    std::string answer;
    PlanExitChoice want;
  } cases[] = {
      {"Yes, carry out the plan", PlanExitChoice::kProceed},
      {"No, stay in plan mode", PlanExitChoice::kStay},
      {"Revise the plan", PlanExitChoice::kRevise},
      {"go ahead now", PlanExitChoice::kProceed},
      {"I know it is fine", PlanExitChoice::kProceed},
      {"nothing to add", PlanExitChoice::kProceed},
      {"no", PlanExitChoice::kStay},
      {"Let's stay here for now", PlanExitChoice::kStay},
      {"please revise step 2", PlanExitChoice::kRevise},
      {"NO!", PlanExitChoice::kStay},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadPlanExitAnswer(c.answer), c.want) << c.answer;
}

TEST(PlanMode, EnterAndExitSetTheMode) {
  std::vector<config::WorkMode> modes;
  ModeSetter set = [&](config::WorkMode m) { modes.push_back(m); };
  EnterPlanModeTool enter(set);
  ExitPlanModeTool exit(set);
  EXPECT_FALSE(CallOnce(enter, R"({"reason":"big change"})").IsError);
  EXPECT_FALSE(CallOnce(exit, R"({"plan_summary":"1. do"})", Answering("go ahead now")).IsError);
  EXPECT_FALSE(CallOnce(exit, R"({"plan_summary":"1. do"})", Answering("no")).IsError);
  EXPECT_FALSE(CallOnce(exit, R"({"plan_summary":"1. do","force":true})").IsError);
  using config::WorkMode;
  EXPECT_EQ(modes, (std::vector<WorkMode>{WorkMode::kPlan, WorkMode::kAgent, WorkMode::kAgent}));
  ExitPlanModeTool unbound(nullptr);
  EXPECT_TRUE(CallOnce(unbound, R"({"plan_summary":"x","force":true})").IsError);
}

std::string Git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.argv = {"git", "-C", dir.string()};
  for (auto& a : args) spec.argv.push_back(a);
  spec.merge_stderr = true;
  auto r = platform::RunProcess(spec);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->out : r.error().message());
  return r ? r->out : "";
}

TEST(Worktrees, EnterMovesTheWorkspaceAndExitRemoves) {
  TempDir dir;
  pelkaris::testing::ScopedEnv name("GIT_AUTHOR_NAME", "t"), mail("GIT_AUTHOR_EMAIL", "t@example.com"),
      cname("GIT_COMMITTER_NAME", "t"), cmail("GIT_COMMITTER_EMAIL", "t@example.com");
  fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  Git(repo, {"init", "-q"});
  dir.Write("repo/a.txt", "a\n");
  Git(repo, {"add", "a.txt"});
  Git(repo, {"commit", "-q", "-m", "first"});

  auto ws = std::make_shared<tools::WorkspaceContext>(repo.string());
  tools::PathResolver paths;
  paths.Workspace = ws;
  EnterWorktreeTool enter(ws, paths);
  ExitWorktreeTool exit(ws);

  for (std::string bad : {R"({"name":"-rf"})", R"({"name":"a/b"})", R"({"name":"x","path":"/tmp/elsewhere"})",
                          R"({"name":"y","path":"../outside"})"}) {
    EXPECT_TRUE(CallOnce(enter, bad).IsError) << bad;
  }
  EXPECT_FALSE(ws->InWorktree());
  EXPECT_TRUE(CallOnce(exit, "{}").IsError);  // nothing entered

  auto r = CallOnce(enter, "{}");
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(ws->WorktreeName(), "wt-1");
  std::string wt = ws->Path();
  EXPECT_EQ(wt, (repo / ".pelkaris/worktrees/wt-1").string());
  EXPECT_TRUE(fs::exists(fs::path(wt) / "a.txt"));
  EXPECT_NE(Git(repo, {"worktree", "list"}).find("wt-1"), std::string::npos);

  auto back = CallOnce(exit, R"({"remove":true})");
  ASSERT_FALSE(back.IsError) << back.Text;
  EXPECT_EQ(ws->Path(), repo.string());
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(Git(repo, {"worktree", "list"}).find("wt-1"), std::string::npos);
  // The next unnamed worktree skips the branch that is still there.
  ASSERT_FALSE(CallOnce(enter, "{}").IsError);
  EXPECT_EQ(ws->WorktreeName(), "wt-2");
}

std::vector<std::string> Offered(const tools::ToolRegistry& reg) {
  std::vector<std::string> out;
  for (const auto& s : reg.ActiveSpecs({})) out.push_back(s.Name);
  return out;
}

class Named : public tools::Tool {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  base::Result<ToolResult> Call(const base::Context&, const tools::ToolArgs&, const tools::Caller&) override {
    return ToolResult::Ok(n_);
  }
  std::string Description() const override { return n_; }
  std::string Name() const override { return n_; }
  base::Json Parameters() const override { return tools::ObjectSchema(base::Json::object()); }

 private:
  std::string n_;
};

TEST(BuiltinTools, FixedOrderAndDeferredRareTools) {
  TempDir dir;
  BuiltinToolDeps deps;
  deps.Paths.Root = dir.path().string();
  deps.Workspace = std::make_shared<tools::WorkspaceContext>(dir.path().string());
  deps.Jobs = std::make_shared<shell::ShellJobManager>((dir.path() / "jobs").string());
  auto later = [](std::string n) { return [n] { return std::make_shared<Named>(n); }; };
  deps.Mcp = later("mcp");
  deps.Task = later("task");
  deps.SendMessage = later("send_message");
  deps.ListAgents = later("list_agents");
  deps.Team = later("team");

  auto full = BuildToolRegistry(deps, true, false);
  EXPECT_EQ(full->Names(),
            (std::vector<std::string>{"shell", "apply_patch", "write_file", "todo_write", "monitor", "enter_worktree",
                                      "exit_worktree", "read_file", "grep", "glob", "diagnostics", "lsp", "web_search",
                                      "web_fetch", "activate_skill", "ask_user", "enter_plan_mode", "exit_plan_mode",
                                      "mcp", "task", "send_message", "list_agents", "team", "load_tools"}));
  EXPECT_EQ(full->Deferred(), (std::vector<std::string>{"monitor", "enter_worktree", "exit_worktree", "lsp",
                                                        "send_message", "list_agents", "team"}));

  auto read_only = BuildToolRegistry(deps, false, true);
  auto offered = Offered(*read_only);
  EXPECT_EQ(offered.front(), "read_file");
  for (std::string gone : {"shell", "apply_patch", "write_file", "todo_write", "monitor", "enter_worktree", "task"}) {
    EXPECT_EQ(read_only->Get(gone), nullptr) << gone;
  }
  EXPECT_TRUE(read_only->IsDeferred("lsp"));
  EXPECT_EQ(read_only->Names().back(), "load_tools");

  auto headless = BuildHeadlessToolRegistry(deps, false);
  EXPECT_EQ(headless->Get("enter_plan_mode"), nullptr);
  // A headless lead runs teams too; the factory is given only with teams on.
  EXPECT_NE(headless->Get("team"), nullptr);
  BuiltinToolDeps no_team = deps;
  no_team.Team = nullptr;
  EXPECT_EQ(BuildHeadlessToolRegistry(no_team, false)->Get("team"), nullptr);
  EXPECT_NE(headless->Get("task"), nullptr);
  EXPECT_NE(headless->Get("list_agents"), nullptr);
  EXPECT_EQ(headless->Names().back(), "load_tools");

  // Without the later subsystems their steps are simply absent.
  BuiltinToolDeps bare;
  bare.Paths.Root = dir.path().string();
  bare.Jobs = deps.Jobs;
  auto plain = BuildToolRegistry(bare, true, false);
  EXPECT_EQ(plain->Get("mcp"), nullptr);
  EXPECT_EQ(plain->Deferred(), (std::vector<std::string>{"monitor", "enter_worktree", "exit_worktree", "lsp"}));
}

}  // namespace
}  // namespace pelkaris::agent
