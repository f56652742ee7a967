// `pelkaris run` holding to its permission rules against a model that tries
// to slip past them: a call whose arguments spell a key twice, and a page
// that redirects web_fetch to a host a deny rule names.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using base::Json;
using pelkaris::testing::ModelReply;
using pelkaris::testing::ModelServer;
namespace fs = std::filesystem;

namespace {

// Fixture that runs the real program as a child process against a scripted model server. SetUp
// points the program's config at that server, a test may then write rules, and RunOneCall does the
// rest.
class RunGuard : public pelkaris::testing::ProgramRunTest {
 protected:
  void SetUp() override { pelkaris::testing::WriteTestModelConfig(home(), server_.URL("/v1")); }

  // Call before RunOneCall, which starts the program and gets its exit code before returning. The
  // temporary stream closes at the end of the statement, so the file is complete by then.
  void Rules(Json allow, Json deny) {
    std::ofstream(home() / "permissions.json") << Json{{"allow", allow}, {"deny", deny}}.dump();
  }

  // One tool call, then a closing text; returns the run's tool trace.
  Json RunOneCall(const std::string& tool, const std::string& args, std::vector<std::string> flags) {
    ModelReply call;
    call.tool_calls.push_back({"", tool, args});
    // Replies are queued in the order the run asks for them: the tool call first, then the text
    // that ends the run once the tool result has gone back.
    server_.Push(call);
    server_.Push(ModelReply::Text("done"));
    std::vector<std::string> argv = {"run", "--json"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--text", "go"});
    auto r = platform::RunProcess(Spec(argv));
    EXPECT_TRUE(r.has_value());
    // EXPECT_TRUE records a failure but carries on, so this return keeps the lines below from
    // dereferencing an empty result.
    if (!r) return Json();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    auto lines = base::SplitLines(r->out);
    EXPECT_EQ(lines.size(), 1u) << r->out;
    // Empty output becomes a null Json that counts as parsed; the line count check above has
    // already reported that failure.
    auto j = lines.empty() ? base::Result<Json>(Json()) : base::ParseJson(lines[0]);
    EXPECT_TRUE(j.has_value()) << r->out;
    return j ? (*j)["tool_trace"] : Json();
  }
};

}  // namespace

TEST_F(RunGuard, ACallThatSpellsAKeyTwiceIsRefusedAndNothingRuns) {
  // The two keys differ only in case, and both ls and touch are allowed by the flags, so the
  // refusal can't come from a missing allow rule.
  Json trace = RunOneCall("shell", R"({"command":"ls","COMMAND":"touch PWNED"})",
                          {"--approval", "allowlist", "--allow", "Shell(ls)", "--allow", "Shell(touch)"});
  ASSERT_EQ(trace.size(), 1u) << trace.dump();
  EXPECT_EQ(trace[0]["ok"], false);
  EXPECT_EQ(trace[0]["detail"], "denied");
  EXPECT_FALSE(fs::exists(ws() / "PWNED"));
  // The model was told why, in the tool result it reads next.
  ASSERT_EQ(server_.RequestCount(), 2u);
  // Requests count from zero, so this is the second one, sent after the tool call was handled.
  EXPECT_NE(server_.Request(1).body.find("ambiguous"), std::string::npos);
}

TEST_F(RunGuard, WebFetchDoesNotFollowARedirectToADeniedHost) {
  httplib::Server web;
  int port = web.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::string secret_url = "http://localhost:" + std::to_string(port) + "/secret";
  web.Get("/start", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(secret_url, 302); });
  web.Get("/secret", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><p>SECRET-PAGE-TEXT</p></body></html>", "text/html");
  });
  std::thread loop([&] { web.listen_after_bind(); });
  while (!web.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Rules(Json::array(), Json::array({"WebFetch(localhost)"}));
  std::string start = "http://127.0.0.1:" + std::to_string(port) + "/start";
  Json trace = RunOneCall("web_fetch", Json{{"url", start}}.dump(),
                          {"--approval", "allowlist", "--allow", "WebFetch(127.0.0.1)"});
  // Stop and join come before the ASSERT lines, because a failed ASSERT returns at once and
  // destroying a thread that is still joinable ends the whole test process.
  web.stop();
  loop.join();
  ASSERT_EQ(trace.size(), 1u) << trace.dump();
  std::string detail = trace[0]["detail"];
  // Missing page text alone would also fit a fetch that failed for some other reason, so the next
  // two checks want the denied host and the refusal named.
  EXPECT_EQ(detail.find("SECRET-PAGE-TEXT"), std::string::npos) << detail;
  EXPECT_NE(detail.find("localhost"), std::string::npos) << detail;
  EXPECT_NE(detail.find("refused"), std::string::npos) << detail;
}
