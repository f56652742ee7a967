#include "headless/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "config/home_paths.h"
#include "conversation/store.h"
#include "headless/run_command.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using namespace pelkaris::headless;
namespace fs = std::filesystem;

namespace {

class NoModel : public conversation::ChatClient {
 public:
  base::Result<conversation::ChatResponse> Chat(const base::Context&, const conversation::ChatRequest&) override {
    return base::Fail("no model in this test");
  }
  base::Status ChatStream(const base::Context&, const conversation::ChatRequest&,
                          const conversation::StreamSink&) override {
    return base::Fail("no model in this test");
  }
};

class RunSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws());
    std::ofstream(ws() / "inside.txt") << "x";
    svc_.Client = std::make_shared<NoModel>();
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    svc_.WarnFd = fd;
  }
  void TearDown() override { ::close(svc_.WarnFd); }
  static void WriteTo(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  fs::path ws() const { return dir_.path() / "ws"; }
  RunOptions Opts() const {
    RunOptions o;
    o.home = (dir_.path() / "home").string();
    o.cwd = ws().string();
    o.text = "hello";
    o.output_mode = OutputMode::kJson;
    return o;
  }
  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ScopedEnv no_peers_{"PELKARIS_DISABLE_CROSS_SESSION", "1"};
  RunServices svc_;
};

}  // namespace

TEST_F(RunSetUp, StatelessRunLeavesNoFilesBehind) {
  RunOptions o = Opts();
  o.stateless = true;
  auto r = SetUpRun(base::Context(), o, svc_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  (*r)->Close();
  fs::path sessions = dir_.path() / "home/.pelkaris/sessions";
  EXPECT_TRUE(!fs::exists(sessions) || fs::is_empty(sessions));
  // The default inbox folder is made by the first follow-up, not by a run.
  EXPECT_FALSE(fs::exists(ws() / ".pelkaris"));
  EXPECT_EQ((*r)->Agent->Wiring().Mode, config::WorkMode::kAgent);
}

TEST_F(RunSetUp, FailuresCarryTheirExitCodes) {
  struct Case { std::function<void(RunOptions&)> edit; int code; std::string needle; } cases[] = {
      {[](RunOptions& o) { o.cwd += "/nosuch"; }, 2, "nosuch"},
      {[](RunOptions& o) { o.agent = "reviewer"; }, 2, "reviewer"},
      {[](RunOptions& o) { o.approval = config::ApprovalMode::kAsk; }, 2, "ask"},
      {[](RunOptions& o) { o.resume_id = "nosuch"; }, 4, "nosuch"},
      {[](RunOptions& o) { o.stateless = true; o.resume_id = "x"; }, 2, "stateless"},
      {[](RunOptions& o) { o.tools = {"Bash", "frobnicate"}; }, 2, "frobnicate"},
      {[](RunOptions& o) { o.max_cost = 1; }, 2, "price"},
      // Both once only warned, and the run went on without its servers or
      // the folder's agents.
      {[this](RunOptions&) {
         WriteTo(dir_.path() / "home" / "config.json",
                 R"({"mcpServers": {"docs": {"command": "true", "credential": "nosuch"}}})");
       }, 2, "MCP servers"},
      {[this](RunOptions&) { WriteTo(ws() / ".pelkaris" / "agents", "not a folder"); }, 3, "agents"},
  };
  for (auto& c : cases) {
    RunOptions o = Opts();
    c.edit(o);
    auto r = SetUpRun(base::Context(), o, svc_);
    ASSERT_FALSE(r.has_value()) << c.needle;
    EXPECT_EQ(r.error().exit_code, c.code) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.needle), std::string::npos) << r.error().Text();
    fs::remove_all(dir_.path() / "home" / "config.json");
    fs::remove_all(ws() / ".pelkaris");
  }
}

TEST_F(RunSetUp, ToolListsNarrowTheRegistry) {
  RunOptions o = Opts();
  o.tools = {"Bash", "Read", "grep"};
  auto r = SetUpRun(base::Context(), o, svc_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto names = (*r)->Agent->Wiring().Tools->Names();
  std::erase(names, "load_tools");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"grep", "read_file", "shell"}));

  o = Opts();
  o.disallowed_tools = {"shell", "WebFetch"};
  r = SetUpRun(base::Context(), o, svc_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto all = (*r)->Agent->Wiring().Tools->Names();
  EXPECT_EQ(std::count(all.begin(), all.end(), "shell"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "web_fetch"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "read_file"), 1);
}

TEST_F(RunSetUp, PolicyKnowsTheWorkspace) {
  // In allowlist mode a read inside the workspace runs unasked and one
  // outside it does not: the policy was told where the workspace is.
  RunOptions o = Opts();
  o.approval = config::ApprovalMode::kAllowlist;
  auto r = SetUpRun(base::Context(), o, svc_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto& gate = *(*r)->Agent->Wiring().Policy;
  std::string inside = R"({"path":")" + (ws() / "inside.txt").string() + "\"}";
  EXPECT_EQ(gate.CurrentMode(), config::ApprovalMode::kAllowlist);
  EXPECT_TRUE(gate.Classify("read_file", inside) & agent::kMayRunUnasked);
  EXPECT_FALSE(gate.Classify("read_file", R"({"path":"/etc/hostname"})") & agent::kMayRunUnasked);
}

namespace {
void WriteConfig(const fs::path& home, const std::string& text) {
  fs::create_directories(home);
  std::ofstream(home / "config.json") << text;
}
}  // namespace

TEST_F(RunSetUp, AConfiguredModelThatDoesNotResolveStopsTheRun) {
  // Each of these once sent the prompt to the public default endpoint instead.
  const std::string model = R"("default_model": "main", "models": {"main": {"endpoint": "http://127.0.0.1:9/v1", "model": "m1", "credential": "key"}})";
  struct Case { std::string credentials; std::string needle; } cases[] = {
      {R"({"kye": {"type": "bearer", "parameters": {"token": "sk-12345678"}}})", "credential \"key\", which is not configured"},
      {R"({"key": {"type": "bearer", "token": "sk-12345678"}})", "no \"parameters\""},
      {R"({"key": {"type": "api_key", "parameters": {"key": "k", "value": "v", "located_in": "body"}}})", "location \"body\""},
  };
  for (auto& c : cases) {
    WriteConfig(dir_.path() / "home", "{" + model + R"(, "credentials": )" + c.credentials + "}");
    auto r = SetUpRun(base::Context(), Opts(), svc_);
    ASSERT_FALSE(r.has_value()) << c.needle;
    EXPECT_EQ(r.error().exit_code, 2) << r.error().Text();
    EXPECT_NE(r.error().Text().find("model \"main\""), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.needle), std::string::npos) << r.error().Text();
  }
  // A legacy endpoint counts as configured too: it is used, not replaced.
  WriteConfig(dir_.path() / "home", R"({"base_url": "http://127.0.0.1:9/v1", "model": "m1"})");
  auto r = SetUpRun(base::Context(), Opts(), svc_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE((*r)->NoModelConfigured);
}

TEST_F(RunSetUp, OnlyAnEmptyConfigurationFallsBackAndSaysSo) {
  RunOptions o = Opts();
  auto r = SetUpRun(base::Context(), o, svc_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE((*r)->NoModelConfigured);
  (*r)->Close();
  // When the default model fails, the run says that no model is configured and where.
  TurnOutcome out = RunHeadlessTurn(base::Context(), o, nullptr, svc_);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->exit_code, 3);
  EXPECT_NE(out.error->Text().find("no model is configured in " + (dir_.path() / "home/config.json").string()),
            std::string::npos)
      << out.error->Text();
  ASSERT_TRUE(out.result.error.has_value());
  EXPECT_NE(out.result.error->message.find("no model is configured"), std::string::npos);
}

TEST_F(RunSetUp, AFailedSetUpLeavesNoSessionAndKeepsTheLastOne) {
  RunOptions o = Opts();
  auto first = SetUpRun(base::Context(), o, svc_);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  std::string id = (*first)->Session->ID;
  (*first)->Close();
  fs::path sessions = dir_.path() / "home/.pelkaris/sessions";
  auto count = [&] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(sessions))
      if (e.path().extension() == ".json") ++n;
    return n;
  };
  ASSERT_EQ(count(), 1u);
  o.tools = {"frobnicate"};  // fails late, after the session was named
  auto failed = SetUpRun(base::Context(), o, svc_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(count(), 1u);
  conversation::SessionStore store;
  store.Dir = sessions.string();
  EXPECT_EQ(store.LastID().value_or(""), id);
}

TEST_F(RunSetUp, TheProductStartUpInstallsTheBuiltInSkills) {
  auto r = SetUpRun(base::Context(), Opts(), svc_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  fs::path builtin = dir_.path() / "home/.pelkaris/skills-pelkaris";
  EXPECT_TRUE(fs::exists(builtin / "plan" / "SKILL.md"));
}

TEST(RunSetUpCodes, NotFoundIsTheCodeNotTheWording) {
  EXPECT_TRUE(IsNotFoundError(base::Error("no session matches \"x\"", std::string(base::codes::kNotFound))));
  EXPECT_TRUE(IsNotFoundError(base::Error("no saved sessions", std::string(conversation::kNoSessionsCode))));
  EXPECT_FALSE(IsNotFoundError(base::Error("read sessions: file not found in cache", std::string(base::codes::kIo))));
}

TEST_F(RunSetUp, PolicyJudgesShellLinesForTheShellAndTheDenyRules) {
  RunOptions o = Opts();
  o.approval = config::ApprovalMode::kAuto;
  std::string rules = config::NewHomePaths(o.home).PermissionsFile;
  fs::create_directories(fs::path(rules).parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(rules, R"J({"allow": [], "deny": ["Read(secrets/**)"]})J").has_value());
  fs::create_directories(ws() / "secrets");
  struct Row {
    const char* shell;
    const char* command;
    const char* want;
  } rows[] = {
      {"/bin/bash", "ls -la", "allow"},
      {"/bin/bash", "./cat inside.txt", "ask"},
      {"/bin/bash", "cat secr*/key", "ask"},
      {"/bin/bash", "rg TOP", "ask"},
      {"/usr/bin/zsh", "ls *(e:'touch x':)", "ask"},
      {"/usr/bin/zsh", "ls -la", "ask"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.shell) + ": " + row.command);
    pelkaris::testing::ScopedEnv shell("PELKARIS_SHELL", row.shell);
    auto r = SetUpRun(base::Context(), o, svc_);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ((*r)->Agent->Wiring().Policy->Decide("shell", base::DumpJson(base::Json{{"command", row.command}})), row.want);
  }
}
