// Configured secrets and command output, through `pelkaris run` with
// scripted calls: what every tool result and the session file hold, and
// when a background job counts as ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "platform/process.h"
#include "support/program_run.h"

namespace pelkaris::headless {
namespace {

using base::Json;
using pelkaris::testing::ModelReply;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string SessionFiles(const fs::path& home) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.is_regular_file() && e.path().parent_path().filename() == "sessions") all += ReadAll(e.path());
  return all;
}

class RunSecrets : public pelkaris::testing::ProgramRunTest {};

// A 7-byte password, a 6-byte API key value and a 7-byte secret-named
// variable are secrets like any other: the shell, the file reader and the
// search hand the model the marker, and the session keeps no piece of them.
// A custom credential's plain number stays as it is, and standard error
// names it.
TEST_F(RunSecrets, ShortSecretsAreRedactedInEveryToolResult) {
  Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
  Json creds{{"site", {{"type", "basic"}, {"parameters", {{"username", "me"}, {"password", "pw7only"}}}}},
             {"svc", {{"type", "api_key"}, {"parameters", {{"key", "X-Key"}, {"value", "k6abcd"}}}}},
             {"port", {{"type", "custom"}, {"parameters", {{"port", "4711"}}}}}};
  Json cfg{{"default_model", "test"},        {"models", Json{{"test", model}}}, {"credentials", creds},
           {"env", {{"MY_TOKEN", "tok7abc"}}}, {"completion_review", false}};
  std::ofstream(home() / "config.json") << cfg.dump();
  std::ofstream(ws() / "notes.txt") << "password pw7only key k6abcd token tok7abc port 4711\n";
  PushToolCall("shell", R"({"command":"cat notes.txt; printf 'env %s\\n' \"$MY_TOKEN\""})");
  PushToolCall("read_file", R"({"path":"notes.txt"})");
  PushToolCall("grep", R"({"pattern":"password","path":"."})");
  server_.Push(ModelReply::Text("read them"));
  auto r = Run({"run", "--json", "look at the notes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server_.RequestCount(), 4u);
  const std::string last = server_.Request(3).body;
  for (const char* secret : {"pw7only", "k6abcd", "tok7abc"}) {
    EXPECT_EQ(last.find(secret), std::string::npos) << secret << " reached the model";
    EXPECT_EQ(SessionFiles(home()).find(secret), std::string::npos) << secret << " is in the session file";
  }
  EXPECT_NE(last.find("port 4711"), std::string::npos) << "a plain number is not blanked";
  EXPECT_NE(r.err.find("parameter \"port\" of credential \"port\" is not redacted from output"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("4711"), std::string::npos) << r.err;
}

// A background job is over when its shell is: one that leaves a child
// behind (holding its output) and exits 4 is reported ended with status 4,
// and the child is ended with it.
TEST_F(RunSecrets, AJobEndsWhenItsShellExits) {
  Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
  std::ofstream(home() / "config.json")
      << Json{{"default_model", "test"}, {"models", Json{{"test", model}}}, {"completion_review", false}}.dump();
  PushToolCall("load_tools", R"({"names":["monitor"]})");
  PushToolCall("monitor", R"({"command":"(sleep 3031 &); echo started; exit 4","pattern":"never printed","timeout_ms":20000})");
  server_.Push(ModelReply::Text("done"));
  auto r = Run({"run", "--json", "start it"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server_.RequestCount(), 3u);
  const std::string body = server_.Request(2).body;
  EXPECT_NE(body.find("the job ended with exit status 4"), std::string::npos) << body.substr(body.rfind("Monitor"), 300);
  platform::ProcessSpec pgrep;
  pgrep.argv = {"pgrep", "-f", "sleep 3031"};
  auto left = platform::RunProcess(pgrep);
  ASSERT_TRUE(left);
  EXPECT_NE(left->exit_code, 0) << "left running: " << left->out;
}

}  // namespace
}  // namespace pelkaris::headless
