// MCP servers that misbehave or go away, met through `pelkaris run` against
// the scripted model: a fault server over stdio (tests/support/bin), and
// server-everything over stdio and streamable HTTP, restarted mid-run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "platform/process.h"
#include "support/free_port.h"
#include "support/program_run.h"

namespace pelkaris::extensions::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using pelkaris::testing::ModelReply;

const fs::path kNpm = PELKARIS_NPM_DIR;
// Three steps up from the data directory reach the tests directory that holds support/bin; moving
// the data directory to another depth breaks this path.
const fs::path kFaultServer = fs::path(PELKARIS_TEST_DATA).parent_path().parent_path().parent_path() / "support/bin/mcp_fault_server.py";
const fs::path kEverything = kNpm / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";


// Runs the whole program once per test. Configure writes the servers into the config, Call and Mcp
// queue the model's tool calls in order, and Run starts the program; a call queued after Run has
// no effect on that run.
class McpRun : public pelkaris::testing::ProgramRunTest {
 protected:
  void Configure(const Json& servers) {
    Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
    std::ofstream(home() / "config.json") << Json{{"default_model", "test"},
                                                  {"completion_review", false},
                                                  {"models", Json{{"test", model}}},
                                                  {"mcpServers", servers}}
                                                 .dump();
  }
  // Queues one model reply with a single tool call, so the nth Call is step n of the trace, from
  // 0. The arguments travel as a JSON string.
  void Call(const std::string& tool, const Json& args) {
    ModelReply r;
    r.tool_calls.push_back({"", tool, args.dump()});
    server_.Push(r);
  }
  void Mcp(const Json& args) { Call("mcp", args); }
  // Queues the closing text last, as a reply without tool calls ends the run. EXPECT is used
  // because ASSERT cannot return from a function with a value; on failure the result is a null
  // Json.
  Json Run() {
    server_.Push(ModelReply::Text("done"));
    auto r = platform::RunProcess(Spec({"run", "--json", "--text", "use the servers"}));
    EXPECT_TRUE(r.has_value());
    if (!r) return Json();
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    auto j = base::ParseJson(r->out);
    EXPECT_TRUE(j.has_value()) << r->out << r->err;
    return j ? *j : Json();
  }
  // Leaves ok untouched when the step is missing, so callers start it at the opposite of the first
  // value they expect.
  static std::string Step(const Json& final, size_t i, bool* ok = nullptr) {
    const Json& t = final["tool_trace"];
    if (!t.is_array() || i >= t.size()) return "(no step " + std::to_string(i) + ")";
    if (ok) *ok = t[i].value("ok", false);
    return t[i].value("detail", "");
  }
};

// The limit of 2 s applies to the hanging call, and the later calls show that neither it nor an
// oversized reply makes the server unusable. The same arguments serve the four tools; add uses a
// and b, hence 2 + 3 = 5.
TEST_F(McpRun, AFaultyServerNeverHoldsTheRunAndEveryReplyIsAccountedFor) {
  Configure({{"fault", {{"command", "python3"}, {"args", {kFaultServer.string()}}, {"timeout", 2}}}});
  for (const char* tool : {"hang", "surrogate", "huge", "add"})
    Mcp({{"action", "call"}, {"server", "fault"}, {"tool", tool}, {"arguments", {{"a", 2}, {"b", 3}, {"path", "."}}}});
  Json final = Run();
  bool ok = true;
  std::string hang = Step(final, 0, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(hang.find("no answer within 2 s"), std::string::npos) << hang;
  std::string surrogate = Step(final, 1, &ok);
  EXPECT_TRUE(ok) << surrogate;
  // The three bytes are U+FFFD in UTF-8: the character that cannot be encoded is replaced, and the
  // rest of the name is kept.
  EXPECT_NE(surrogate.find("report-\xEF\xBF\xBD.txt"), std::string::npos) << surrogate;
  std::string huge = Step(final, 2, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(huge.find("reply larger than 16 MiB"), std::string::npos) << huge.substr(0, 500);
  std::string add = Step(final, 3, &ok);
  EXPECT_TRUE(ok) << add;
  EXPECT_EQ(add, "5");
}

TEST_F(McpRun, TheModelSeesEveryPageWithArgumentsAndACappedResult) {
  Configure({{"fault", {{"command", "python3"}, {"args", {kFaultServer.string()}}}}});
  Mcp({{"action", "list"}, {"server", "fault"}});
  Mcp({{"action", "call"}, {"server", "fault"}, {"tool", "big"}, {"arguments", Json::object()}});
  Json final = Run();
  std::string list = Step(final, 0);
  // An optional argument is marked with "?", and an object shows the names of its fields. The huge
  // line must end right after its description, while hang says "no arguments", so the two cases
  // stay apart.
  for (const char* line : {"- mcp__fault__add: Add two numbers — args: a: number, b: number, note?: string",
                           "- mcp__fault__hang: Never answers — no arguments",
                           "- mcp__fault__surrogate: A file name that is not UTF-8 — args: path: string",
                           "- mcp__fault__huge: Twenty mebibytes of text\n",
                           "- mcp__fault__big: Three million bytes of text — args: opts?: object{depth, mode}, "
                           "tags?: string[]"})
    EXPECT_NE(list.find(line), std::string::npos) << line << "\n" << list;
  EXPECT_NE(list.find("5 MCP tools"), std::string::npos) << "three pages, all of them" << list;
  // What the model got back from the 3,000,000-byte answer.
  ASSERT_GE(server_.RequestCount(), 3u);
  // Request 0 carries the prompt, 1 the listing and 2 the result of big, which is the last message
  // there. The trace is not enough here, since the cap concerns what the model receives.
  const Json messages = server_.Request(2).json["messages"];
  std::string result = messages.back().value("content", "");
  EXPECT_LT(result.size(), 50000u);
  EXPECT_NE(result.find("bytes) omitted"), std::string::npos) << result.substr(0, 300);
  EXPECT_NE(result.find("line 0000000 of a long answer"), std::string::npos);
}

TEST_F(McpRun, ErrorsAndBadFramesAreHandledLikeResults) {
  // A time limit far above what a failed frame may take.
  Configure({{"fault", {{"command", "python3"}, {"args", {kFaultServer.string()}}, {"timeout", 30}}}});
  for (const char* tool : {"bigerror", "nan", "deep", "add"})
    Mcp({{"action", "call"}, {"server", "fault"}, {"tool", tool}, {"arguments", {{"a", 2}, {"b", 3}}}});
  auto start = std::chrono::steady_clock::now();
  Json final = Run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool ok = true;
  ASSERT_GE(server_.RequestCount(), 2u);
  // The error text is cut as a result of that size would be.
  std::string err = server_.Request(1).json["messages"].back().value("content", "");
  EXPECT_LT(err.size(), 50000u);
  EXPECT_NE(err.find("bytes) omitted"), std::string::npos) << err.substr(0, 300);
  // Steps 1 and 2 are the nan and deep calls. Their frames must fail the call they belong to, and
  // the add after them must still get its answer.
  for (size_t i : {1, 2}) {
    std::string step = Step(final, i, &ok);
    EXPECT_FALSE(ok) << step;
    EXPECT_NE(step.find("not valid JSON"), std::string::npos) << step.substr(0, 300);
  }
  EXPECT_EQ(Step(final, 3), "5");
  // One call that waited for its limit would take 30 s by itself, so a run under 20 s shows that
  // none did.
  EXPECT_LT(seconds, 20) << "a bad frame held its call to the time limit";
}

// The server hands out the same cursor again, so paging must stop there instead of looping, and a
// tool met twice must be listed once. The second search starts just past the first match to find a
// duplicate.
TEST_F(McpRun, ARepeatedCursorListsEachToolOnce) {
  Configure({{"fault", {{"command", "python3"}, {"args", {kFaultServer.string(), "--repeat-cursor"}}}}});
  Mcp({{"action", "list"}, {"server", "fault"}});
  Json final = Run();
  std::string list = Step(final, 0);
  EXPECT_NE(list.find("2 MCP tools"), std::string::npos) << list;
  size_t first = list.find("mcp__fault__add");
  ASSERT_NE(first, std::string::npos) << list;
  EXPECT_EQ(list.find("mcp__fault__add", first + 1), std::string::npos) << list;
}

TEST_F(McpRun, ARestartedOrRefusingServerIsReachedAgainWithinTheRun) {
  ASSERT_TRUE(fs::exists(kEverything)) << "run npm install in " << kNpm;
  const int port = pelkaris::testing::PortOutsideEphemeralRange();
  const fs::path pidfile = dir_.path() / "server.pid";
  // Starts (or restarts) server-everything over streamable HTTP on the port.
  std::ofstream(dir_.path() / "restart.sh")
      << "[ -f " << pidfile << " ] && kill $(cat " << pidfile << ") 2>/dev/null && sleep 0.3\n"
      << "PORT=" << port << " setsid node " << kEverything << " streamableHttp >/dev/null 2>&1 </dev/null &\n"
      << "echo $! > " << pidfile << "\n"
      << "for i in $(seq 200); do (echo > /dev/tcp/127.0.0.1/" << port << ") 2>/dev/null && exit 0; sleep 0.05; done\n";
  // Run through bash by name, since /dev/tcp is a bash feature that a plain sh may lack. The
  // script kills the process in the pid file if there is one, starts a new one in its own session,
  // and polls the port up to 200 times, 50 ms apart.
  const std::string restart = "bash " + (dir_.path() / "restart.sh").string();
  const std::string stop = "kill $(cat " + pidfile.string() + ")";
  ASSERT_EQ(std::system(restart.c_str()), 0);
  // The stdio one writes its pid, so a step can end its process.
  const fs::path stdio_pid = dir_.path() / "stdio.pid";
  // exec replaces the shell and keeps its pid, so the number written is that of the node process.
  // A later start overwrites the file.
  Configure({{"web", {{"type", "http"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}}},
             {"local",
              {{"command", "sh"},
               {"args", {"-c", "echo $$ > " + stdio_pid.string() + "; exec node " + kEverything.string() + " stdio"}}}}});
  const Json echo_web = {{"action", "call"}, {"server", "web"}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}};
  const Json echo_local = {{"action", "call"}, {"server", "local"}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}};
  // The numbers on the right are trace indexes used by the checks below, so a call added in
  // between shifts them. Both servers are called before and after they are replaced, within one
  // program run.
  Mcp(echo_web);                                      // 0
  Mcp(echo_local);                                    // 1
  Call("shell", {{"command", restart}});              // 2: the server forgets the session
  Call("shell", {{"command", "kill $(cat " + stdio_pid.string() + ")"}});  // 3
  Mcp(echo_web);                                      // 4
  Mcp(echo_local);                                    // 5
  Call("shell", {{"command", stop}});                 // 6: connections refused
  // Has to fail while the port is closed; the status step then reports that failure, and step 10
  // shows that it does not stick once the server is back.
  Mcp(echo_web);                                      // 7
  Mcp({{"action", "status"}});                        // 8
  Call("shell", {{"command", restart}});              // 9
  Mcp(echo_web);                                      // 10
  Json final = Run();
  // The web server runs in its own session and outlives the program, so it is ended here, before
  // the checks.
  std::system(stop.c_str());
  bool ok = false;
  for (size_t i : {0, 1, 4, 5, 10}) {
    std::string text = Step(final, i, &ok);
    EXPECT_TRUE(ok) << "step " << i << ": " << text;
    EXPECT_NE(text.find("Echo: hi"), std::string::npos) << "step " << i << ": " << text;
  }
  Step(final, 7, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(Step(final, 8).find("web (http) failed: "), std::string::npos) << Step(final, 8);
}

}  // namespace
}  // namespace pelkaris::extensions::mcp
