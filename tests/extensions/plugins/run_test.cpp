// An installed plugin as a `pelkaris run` sees it: its hooks run with the
// plugin folder in place of the placeholder, its skills and agents are
// known to the model, and a disabled plugin adds nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "extensions/plugins/store.h"
#include "platform/process.h"
#include "plugin_fixture.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/program_run.h"

using namespace pelkaris;
using base::Json;
using pelkaris::testing::ModelReply;
using pelkaris::testing::TempDir;
namespace fs = std::filesystem;
namespace plugins = pelkaris::extensions::plugins;

namespace {

class PluginRun : public pelkaris::testing::ProgramRunTest {
 protected:
  void SetUp() override {
    pelkaris::testing::WriteTestModelConfig(home(), server_.URL("/v1"));
    // The plugin: a session-start hook reading a file of its own folder, a
    // skill and an agent.
    fs::path src = pelkaris::testing::WritePlugin(dir_, "src/kit", "kit");
    dir_.Write("src/kit/context.txt", "PLUGIN-CONTEXT-7\n");
    Json hook{{"type", "command"}, {"command", "cat ${PELKARIS_PLUGIN_ROOT}/context.txt"}};
    dir_.Write("src/kit/hooks/hooks.json",
               Json{{"hooks", {{"SessionStart", Json::array({Json{{"matcher", ""}, {"hooks", Json::array({hook})}}})}}}}
                   .dump());
    dir_.Write("src/kit/skills/kit-skill/SKILL.md",
               "---\nname: kit-skill\ndescription: PLUGIN-SKILL-DESCRIPTION\n---\nUse the kit.\n");
    dir_.Write("src/kit/agents/kit-agent.md",
               "---\nname: kit-agent\ndescription: PLUGIN-AGENT-DESCRIPTION\n---\nAGENT-PROMPT-9\n");
    auto f = Manager().Fetch(base::Context(), src.string(), "");
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(Manager().Install(*f));
  }
  // The store of the home the binary uses.
  plugins::PluginManager Manager() const { return plugins::PluginManager((home() / ".pelkaris/plugins").string()); }

  platform::ProcessResult Run(std::vector<std::string> args) {
    auto r = platform::RunProcess(Spec(args));
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::ProcessResult{};
  }
};

}  // namespace

TEST_F(PluginRun, EnabledPluginContributesHooksSkillsAndAgents) {
  server_.Push(ModelReply::Text("ok"));
  auto r = Run({"run", "--json", "--text", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server_.RequestCount(), 1u);
  std::string body = server_.Request(0).body;
  EXPECT_NE(body.find("PLUGIN-CONTEXT-7"), std::string::npos);
  EXPECT_NE(body.find("PLUGIN-SKILL-DESCRIPTION"), std::string::npos);
  EXPECT_NE(body.find("PLUGIN-AGENT-DESCRIPTION"), std::string::npos);

  // The plugin's agent runs by name, with its own instructions.
  server_.Push(ModelReply::Text("ok"));
  auto agent = Run({"run", "--json", "--agent", "kit-agent", "--text", "hello"});
  ASSERT_EQ(agent.exit_code, 0) << agent.err;
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_NE(server_.Request(1).body.find("AGENT-PROMPT-9"), std::string::npos);
}

TEST_F(PluginRun, DisabledPluginAddsNothing) {
  ASSERT_TRUE(Manager().SetEnabled("kit", false));
  server_.Push(ModelReply::Text("ok"));
  auto r = Run({"run", "--json", "--text", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server_.RequestCount(), 1u);
  std::string body = server_.Request(0).body;
  EXPECT_EQ(body.find("PLUGIN-CONTEXT-7"), std::string::npos);
  EXPECT_EQ(body.find("PLUGIN-SKILL-DESCRIPTION"), std::string::npos);
  EXPECT_EQ(body.find("kit-agent"), std::string::npos);
  EXPECT_EQ(Run({"run", "--agent", "kit-agent", "--text", "hello"}).exit_code, 2);
}

// The built-in marketplace comes with the program: listing and searching it
// reaches no server (a proxy that records every request sees none), and
// reports nothing failed.
TEST_F(PluginRun, TheBuiltInMarketplaceFetchesNothing) {
  std::vector<std::string> proxy;
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY"})
    proxy.push_back(std::string(v) + "=" + server_.URL());
  auto spec = Spec({"plugin", "market", "list"});
  spec.env->insert(spec.env->end(), proxy.begin(), proxy.end());
  auto list = platform::RunProcess(spec);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->exit_code, 0) << list->err;
  EXPECT_NE(list->out.find("pelkaris  built-in  "), std::string::npos) << list->out;
  EXPECT_NE(list->out.find("share/pelkaris/marketplace"), std::string::npos) << list->out;
  spec = Spec({"plugin", "search", "anything"});
  spec.env->insert(spec.env->end(), proxy.begin(), proxy.end());
  auto search = platform::RunProcess(spec);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->exit_code, 0) << search->err;
  EXPECT_EQ(search->err, "") << "no marketplace failed";
  EXPECT_EQ(search->out, "No plugins found.\n");
  EXPECT_EQ(server_.RequestCount(), 0u) << "the built-in catalogue was fetched from somewhere";
}

// A clone interrupted by the user ends at once and leaves no folder: the
// server accepts the connection and never answers.
TEST_F(PluginRun, AnInterruptedCloneLeavesNoFolder) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  auto spec = Spec({"plugin", "market", "add", "git://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/m.git"});
  spec.env->push_back("TMPDIR=" + tmp.string());
  platform::Process::Options o;
  o.pipe_stdin = false;
  auto p = platform::Process::Start(spec, o);
  ASSERT_TRUE(p) << p.error().message();
  auto staged = [&] {
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("pelkaris-plugin-")) return true;
    return false;
  };
  for (int i = 0; i < 500 && !staged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(staged()) << "the clone did not start";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill((*p)->pid(), SIGINT);
  auto code = (*p)->Wait();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_FALSE(staged()) << "the interrupted clone left its folder";
  ::close(fd);
}
