// `pelkaris acp` driven by the official ACP client library (Node), against
// the local model server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/json.h"
#include "platform/process.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using base::Json;
using pelkaris::testing::ModelReply;
namespace fs = std::filesystem;

namespace {

// Runs one of the Node scripts that drive `pelkaris acp` with the official
// client library; the script prints a summary whose "failures" must be
// empty. Returns the summary.
Json RunPeerScript(const std::vector<std::string>& argv, const fs::path& dir, std::chrono::milliseconds timeout) {
  // The checks below are EXPECT and not ASSERT because a function that returns a value cannot use
  // the fatal kind. A run that fails to start or prints no JSON gives a null Json, so a caller
  // that goes on to use the summary or the requests has to test for null first.
  platform::ProcessSpec spec;
  spec.argv = argv;
  spec.env = pelkaris::testing::ProgramEnv(dir / "home", dir);
  spec.timeout = timeout;
  auto r = platform::RunProcess(spec);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return Json();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  auto summary = base::ParseJson(r->out);
  EXPECT_TRUE(summary.has_value()) << r->out << r->err;
  if (!summary) return Json();
  EXPECT_EQ((*summary)["failures"], Json::array()) << r->err;
  return *summary;
}

}  // namespace

TEST(AcpPeer, OfficialClientDrivesSessions) {
  fs::path npm = PELKARIS_NPM_DIR;
  if (!platform::LookPath("node")) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(npm / "node_modules/@agentclientprotocol/sdk/package.json"))
    GTEST_SKIP() << "run npm install in " << npm.string();

  pelkaris::testing::TempDir dir;
  pelkaris::testing::ModelServer server;
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "ws");
  pelkaris::testing::WriteTestModelConfig(dir.path() / "home", server.URL("/v1"));

  // Three replies for three model requests: a shell call, the text that follows its result, and an
  // answer that stalls.
  ModelReply call;
  call.tool_calls.push_back({"", "shell", R"({"command":"touch marker.txt"})"});
  server.Push(call);
  server.Push(ModelReply::Text("The marker is there."));
  ModelReply stall = ModelReply::Text("Thinking hard about this one");
  stall.stall = true;
  server.Push(stall);

  platform::ProcessSpec spec;
  spec.argv = {"node", (npm / "acp_client.mjs").string(), PELKARIS_BINARY, (dir.path() / "ws").string()};
  std::vector<std::string> env;
  // Variables with the program's own prefix are dropped so that settings of whoever runs the tests
  // cannot reach the child. The rest, PATH among them, is kept, and the three needed values are
  // added after the loop.
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("PELKARIS_")) env.emplace_back(*e);
  }
  env.push_back("PELKARIS_HOME=" + (dir.path() / "home").string());
  env.push_back("PELKARIS_DISABLE_CROSS_SESSION=1");
  env.push_back("HOME=" + dir.path().string());
  spec.env = env;
  spec.timeout = std::chrono::milliseconds(60000);
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  auto summary = base::ParseJson(r->out);
  ASSERT_TRUE(summary.has_value()) << r->out << r->err;
  EXPECT_EQ((*summary)["failures"], Json::array()) << r->err;
  auto kinds = (*summary)["updates"].dump();
  // The quotes are part of the search. Without them "tool_call" would also match inside
  // "tool_call_update", and this check would pass on the update alone.
  EXPECT_NE(kinds.find("\"tool_call\""), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("\"tool_call_update\""), std::string::npos) << kinds;
  EXPECT_EQ(server.RequestCount(), 3u);
  server.Stop();
}

TEST(AcpPeer, AgentDefinitionsAreSessionModes) {
  fs::path npm = PELKARIS_NPM_DIR;
  if (!platform::LookPath("node")) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(npm / "node_modules/@agentclientprotocol/sdk/package.json"))
    GTEST_SKIP() << "run npm install in " << npm.string();

  pelkaris::testing::TempDir dir;
  pelkaris::testing::ModelServer server;
  fs::path ws = dir.path() / "ws";
  fs::create_directories(dir.path() / "home");
  fs::create_directories(ws / ".pelkaris/agents");
  fs::create_directories(ws / ".pelkaris/skills/style-guide");
  pelkaris::testing::WriteTestModelConfig(dir.path() / "home", server.URL("/v1"));
  // The second colon followed by a space is not allowed in a plain YAML value, so this definition
  // also relies on its front matter being repaired. Each stream here is a temporary that closes at
  // the end of its statement, so the files are complete before the program starts.
  std::ofstream(ws / ".pelkaris/agents/reviewer.md")
      << "---\nname: reviewer\ndescription: Reviews code: finds bugs\ntools: Read, Grep\nskills: [style-guide]\n---\n"
         "REVIEWER-PROMPT: look for bugs.\n";
  // Its server names a credential nobody configured: its set-up fails.
  std::ofstream(ws / ".pelkaris/agents/broken.md")
      << "---\nname: broken\nmcpServers:\n  docs:\n    command: docs-server\n    credential: nope\n---\nBroken.\n";
  std::ofstream(ws / ".pelkaris/skills/style-guide/SKILL.md")
      << "---\nname: style-guide\ndescription: House style\n---\nSTYLE-BODY\n";
  std::ofstream(ws / ".pelkaris/agents/loose.md") << "---\nname: loose\napproval: yolo\n---\nLoose.\n";
  // Four replies in the order they are used: one for the reviewer's turn, one for the plain
  // agent's, then a shell call and a closing text for the agent that declares approval: yolo.
  server.Push(ModelReply::Text("Reviewed."));
  server.Push(ModelReply::Text("Planned."));
  ModelReply touch;
  touch.tool_calls.push_back({"", "shell", R"({"command":"touch loose-marker"})"});
  server.Push(touch);
  server.Push(ModelReply::Text("Tried."));

  Json summary = RunPeerScript({"node", (npm / "acp_agent_modes.mjs").string(), PELKARIS_BINARY, ws.string()},
                               dir.path(), std::chrono::milliseconds(60000));
  // With no summary the script did not finish properly, and the request indexes below would mean
  // nothing.
  ASSERT_FALSE(summary.is_null());

  // The count matches the queued replies exactly, so a model request made for the broken agent
  // would show up as a fifth.
  ASSERT_EQ(server.RequestCount(), 4u);
  EXPECT_FALSE(fs::exists(ws / "loose-marker")) << "the agent's approval: yolo ran a call unasked";
  // The first turn ran as the reviewer: its prompt, its tools, its skill.
  const Json first = server.Request(0).json;
  std::set<std::string> names;
  for (const auto& t : first["tools"]) names.insert(t["function"]["name"].get<std::string>());
  // The set may or may not hold load_tools; erasing a missing name does nothing. What is left must
  // be just the tools that "Read, Grep" stand for.
  names.erase("load_tools");
  EXPECT_EQ(names, (std::set<std::string>{"read_file", "grep"}));
  EXPECT_NE(first["messages"][0]["content"].dump().find("REVIEWER-PROMPT"), std::string::npos);
  EXPECT_NE(first.dump().find("STYLE-BODY"), std::string::npos);
  // The second as the plain agent, on the same conversation.
  const Json second = server.Request(1).json;
  // Only the first message changes with the mode. The conversation after it carries on, so the
  // first prompt and its answer are still in the history.
  EXPECT_EQ(second["messages"][0]["content"].dump().find("REVIEWER-PROMPT"), std::string::npos);
  const std::string history = second["messages"].dump();
  EXPECT_NE(history.find("FIRST-PROMPT"), std::string::npos);
  EXPECT_NE(history.find("Reviewed."), std::string::npos);
  EXPECT_NE(history.find("SECOND-PROMPT"), std::string::npos);
  server.Stop();
}

// An editor's unawaited mode change right before a prompt applies to that
// prompt's turn, every time.
TEST(AcpPeer, AModeSetWithoutWaitingAppliesToThePromptBehindIt) {
  fs::path npm = PELKARIS_NPM_DIR;
  // Unlike the two tests above, this one fails instead of skipping when Node or the client library
  // is absent.
  ASSERT_TRUE(platform::LookPath("node")) << "node is needed";
  ASSERT_TRUE(fs::exists(npm / "node_modules/@agentclientprotocol/sdk/package.json")) << "run npm install in " << npm;
  pelkaris::testing::TempDir dir;
  pelkaris::testing::ModelServer server;
  fs::path ws = dir.path() / "ws";
  fs::create_directories(dir.path() / "home");
  fs::create_directories(ws);
  pelkaris::testing::WriteTestModelConfig(dir.path() / "home", server.URL("/v1"));
  constexpr int kRounds = 10;
  // Each round uses two replies, a write_file call and a closing text, so ten rounds queue twenty.
  // The file names run from w0.txt to w9.txt, which keeps the rounds apart. One round could come
  // out right by luck of timing, hence the repetition.
  for (int i = 0; i < kRounds; ++i) {
    ModelReply write;
    write.tool_calls.push_back({"", "write_file", Json{{"path", "w" + std::to_string(i) + ".txt"}, {"content", "x"}}.dump()});
    server.Push(write);
    server.Push(ModelReply::Text("round done"));
  }
  // The returned summary is not needed: RunPeerScript itself checks the exit code and the empty
  // "failures" list.
  RunPeerScript({"node", (npm / "acp_mode_order.mjs").string(), PELKARIS_BINARY, ws.string(), std::to_string(kRounds)},
                dir.path(), std::chrono::milliseconds(90000));
  server.Stop();
}
