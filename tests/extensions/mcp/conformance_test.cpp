// The client scenarios of the official MCP conformance suite, with
// pelkaris as the client: a headless run lists and calls the tools of each
// scenario's server over streamable HTTP. Elicitation (refused by the
// program) and the OAuth scenarios do not apply.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"

namespace pelkaris::extensions::mcp {
namespace {

namespace fs = std::filesystem;

TEST(McpConformance, ClientScenariosPass) {
  const fs::path npm = PELKARIS_NPM_DIR;
  const fs::path runner = npm / "node_modules/@modelcontextprotocol/conformance/dist/index.js";
  ASSERT_TRUE(fs::exists(runner)) << "run npm install in " << npm;
  const std::string client = (fs::path(PELKARIS_TEST_DATA) / "conformance_client.sh").string();
  for (const char* scenario : {"initialize", "tools_call", "sse-retry"}) {
    SCOPED_TRACE(scenario);
    platform::ProcessSpec spec;
    spec.argv = {"node", runner.string(), "client", "--command", client + " " + scenario, "--scenario", scenario};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("PELKARIS_")) env.emplace_back(*e);
    env.push_back("PELKARIS_BINARY=" PELKARIS_BINARY);
    env.push_back("PELKARIS_MODEL_SERVER=" PELKARIS_MODEL_SERVER);
    spec.env = env;
    spec.merge_stderr = true;
    spec.timeout = std::chrono::seconds(120);
    auto r = platform::RunProcess(spec);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 0) << r->out;
    EXPECT_NE(r->out.find("OVERALL: PASSED"), std::string::npos) << r->out;
  }
}

}  // namespace
}  // namespace pelkaris::extensions::mcp
