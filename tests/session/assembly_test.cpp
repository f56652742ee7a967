#include "session/assembly.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/secrets.h"
#include "config/home_paths.h"
#include "conversation/session.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using namespace pelkaris::session;
namespace fs = std::filesystem;

namespace {

class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws());
    paths_ = config::NewHomePaths((dir_.path() / "home").string());
    cfg_.AutoMemoryEnabled = false;
  }
  fs::path ws() const { return dir_.path() / "ws"; }

  base::Result<SessionParts> Build(const std::function<void(AssemblyInputs&)>& edit = {}) {
    auto ext = DiscoverExtensions(paths_, ws().string(), config::ProjectTrust::kNotAsked);
    if (!ext) return base::Fail(std::move(ext.error()));
    found_ = std::move(*ext);
    auto policy = permissions::LoadPermissionPolicy(paths_.PermissionsFile, config::ApprovalMode::kAllowlist);
    if (!policy) return base::Fail(std::move(policy.error()));
    AssemblyInputs in;
    in.Paths = paths_;
    in.Workspace = ws().string();
    in.Settings = &cfg_;
    in.Found = &found_;
    in.Policy = *policy;
    in.Session = std::make_shared<conversation::Session>(conversation::NewSession(ws().string(), "m"));
    in.PeerName = "ws";
    if (edit) edit(in);
    return AssembleSession(in);
  }

  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ScopedEnv peers_on_{"PELKARIS_DISABLE_CROSS_SESSION", nullptr};
  config::HomePaths paths_;
  config::Config cfg_;
  Extensions found_;
};

}  // namespace

// The differences between front ends, each by its named input.
TEST_F(Assembly, NamedDifferencesDecideMemoryAndPeers) {
  struct Case {
    std::string name;
    bool memory_setting, follows, stateless;
    bool store_on, tools_see_memory, hub;
  } cases[] = {
      {"run, memory off", false, false, false, false, false, true},
      {"run, memory on", true, false, false, true, true, true},
      {"stateless run", true, false, true, false, false, false},
      // The chat's tools hold the store, which stays off (its tool not
      // offered) until /memory on switches it.
      {"chat, memory off for now", false, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    cfg_.AutoMemoryEnabled = c.memory_setting;
    auto parts = Build([&](AssemblyInputs& in) {
      in.MemoryFollowsSetting = c.follows;
      in.Stateless = c.stateless;
    });
    ASSERT_TRUE(parts) << c.name << ": " << parts.error().message();
    EXPECT_EQ(parts->Memory->Enabled(), c.store_on) << c.name;
    EXPECT_EQ(parts->Tools.Memory != nullptr, c.tools_see_memory) << c.name;
    EXPECT_EQ(parts->Peers != nullptr, c.hub) << c.name;
    EXPECT_EQ(parts->Services->Peers, parts->Peers) << c.name;
    if (parts->Peers) parts->Peers->Close();
    parts->Mcp->Close();
  }
}

TEST_F(Assembly, AServerListThatDoesNotResolveEndsTheStart) {
  config::McpServerConfig server;
  server.Command = "true";
  server.Credential = "nosuch";
  cfg_.McpServerEntries["docs"] = server;
  auto parts = Build();
  ASSERT_FALSE(parts);
  EXPECT_NE(parts.error().message().find("credential \"nosuch\""), std::string::npos) << parts.error().message();
}

TEST_F(Assembly, AnAgentsFolderThatCannotBeListedEndsTheStart) {
  fs::create_directories(ws() / ".pelkaris");
  std::ofstream(ws() / ".pelkaris" / "agents") << "not a folder";
  auto ext = DiscoverExtensions(paths_, ws().string(), config::ProjectTrust::kNotAsked);
  ASSERT_FALSE(ext);
  EXPECT_NE(ext.error().message().find("agents"), std::string::npos) << ext.error().message();
}

// The runtime's shared fields come from the parts and the settings; a child
// of it starts from the same record.
TEST_F(Assembly, WiringTakesThePartsAndTheSettings) {
  cfg_.Stream = false;
  cfg_.Effort = "high";
  cfg_.MaxTurns = 7;
  auto parts = Build([](AssemblyInputs& in) { in.PeerName.clear(); });
  ASSERT_TRUE(parts) << parts.error().message();
  auto session = std::make_shared<conversation::Session>(conversation::NewSession(ws().string(), "m"));
  RuntimeInputs in;
  in.Parts = &*parts;
  in.Settings = &cfg_;
  in.Session = session;
  in.Tools = RegisterRunTools(parts->Tools);
  in.Builder = parts->Builder;
  agent::AgentWiring w = WireAgent(in);
  EXPECT_FALSE(CheckWiring(w)) << "no client yet";
  EXPECT_EQ(w.Mode, config::WorkMode::kAgent);
  EXPECT_FALSE(w.Stream);
  EXPECT_EQ(w.Effort, "high");
  EXPECT_EQ(w.MaxTurns, 7);
  EXPECT_EQ(w.Reads, parts->Tools.Reads);
  EXPECT_EQ(w.Workspace, parts->Tools.Workspace);
  EXPECT_EQ(w.Session, session);
  // Who can be asked is the front end's named difference: a run has nobody,
  // and its children neither.
  EXPECT_FALSE(w.NobodyToAsk);
  in.NobodyToAsk = true;
  EXPECT_TRUE(WireAgent(in).NobodyToAsk);
  EXPECT_TRUE(agent::InheritedWiring(WireAgent(in)).NobodyToAsk);
  // An editor's sessions stream though the settings say not to.
  in.AlwaysStream = true;
  EXPECT_TRUE(WireAgent(in).Stream);
  in.AlwaysStream = false;
  // What only some front ends have arrives through the named inputs too:
  // none of it by default; the spend counter is one for a run and all its
  // children, while a front end's callbacks stay with the top agent.
  EXPECT_FALSE(w.Spend || w.RouteModel || w.InboxDrain || w.AutoReviewer || w.OnModeChange);
  EXPECT_TRUE(w.ExtraContext.empty());
  in.Spend = std::make_shared<agent::SpendMeter>(2.5);
  in.RouteModel = [](const agent::RouteRequest&) -> base::Result<agent::RouteDecision> { return agent::RouteDecision{}; };
  in.InboxDrain = [](const base::Context&) -> base::Result<std::vector<conversation::Message>> { return {}; };
  in.AutoReviewer = [](const base::Context&, const agent::ReviewerRequest&) -> base::Result<agent::ReviewerAnswer> {
    return agent::ReviewerAnswer{};
  };
  in.OnModeChange = [](config::WorkMode) {};
  in.ExtraContext = "started in the docs folder";
  agent::AgentWiring chat = WireAgent(in);
  EXPECT_EQ(chat.Spend, in.Spend);
  EXPECT_TRUE(chat.RouteModel && chat.InboxDrain && chat.AutoReviewer && chat.OnModeChange);
  EXPECT_EQ(chat.ExtraContext, "started in the docs folder");
  agent::AgentWiring child = agent::InheritedWiring(chat);
  EXPECT_EQ(child.Spend, in.Spend);
  EXPECT_FALSE(child.InboxDrain || child.OnModeChange);
  auto started = StartRuntime(std::move(w), *parts);
  EXPECT_EQ(started.Agent->Wiring().Links.get(), started.Subagents.get());
  // Each turn holds the lock a subtask's fork waits for; a child never does.
  EXPECT_EQ(started.Agent->Wiring().TurnLock, parts->Services->SessionMu);
  EXPECT_EQ(agent::InheritedWiring(started.Agent->Wiring()).TurnLock, nullptr);
  if (parts->Peers) parts->Peers->Close();
  started.Subagents->Shutdown();
  parts->Mcp->Close();
}

// A warning may carry outside text: it reaches the terminal without its
// control sequences and with registered secrets hidden.
TEST(WarnLine, StripsControlsAndRedactsSecrets) {
  ASSERT_TRUE(base::RegisterSecretValues("sk-warnline-4242-secret"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  WarnLine(fds[1], "server said \x1b]0;owned\x07\x1b[2Jkey sk-warnline-4242-secret");
  ::close(fds[1]);
  char buf[512];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  std::string out(buf, static_cast<size_t>(n));
  EXPECT_TRUE(out.starts_with("pelkaris: warning: server said ")) << out;
  EXPECT_TRUE(out.ends_with("\n")) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find("sk-warnline-4242-secret"), std::string::npos) << out;
}
