// An installed plugin as a `pelkaris run` sees it: its hooks run with the
// plugin folder in place of the placeholder, its skills and agents are
// known to the model, and a disabled plugin adds nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
