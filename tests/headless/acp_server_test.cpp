// The ACP server in process, over pipes, with a host written line by line:
// what the official client never does (unknown methods, failed permission
// answers) and what it cannot see (the exact records).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "headless/acp_server.h"
#include "platform/process.h"
#include "providers/factory/factory.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using namespace pelkaris::headless;
using base::Json;
using pelkaris::testing::ModelReply;
namespace fs = std::filesystem;

namespace {

// Runs the server on its own thread and lets the test play the host through two pipes. The test
// writes requests to to_agent_[1] and reads answers from to_host_[0]; the connection reads
// to_agent_[0] and writes to to_host_[1]. The model behind it is a local server that answers with
// the replies a test has pushed.
class AcpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests here start child processes. Without O_CLOEXEC a child could inherit the write end of
    // to_agent_ and keep the pipe open, and the end of input that TearDown relies on would not
    // come.
    ASSERT_EQ(::pipe2(to_agent_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(to_host_, O_CLOEXEC), 0);
    fs::create_directories(dir_.path() / "ws");
    Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
    fs::create_directories(dir_.path() / "home");
    // The settings are read when a session is set up and not here, so a test can still overwrite
    // this file before it sends session/new.
    std::ofstream(dir_.path() / "home/config.json") << Json{{"default_model", "t"}, {"models", Json{{"t", model}}}}.dump();
    RunOptions base;
    base.home = (dir_.path() / "home").string();
    // In ask mode a shell call leads to a permission request, which the tests below answer or
    // expect to be absent.
    base.approval = config::ApprovalMode::kAsk;
    RunServices svc;
    svc.NewClient = [](const config::ResolvedModel& m) -> base::Result<std::shared_ptr<conversation::ChatClient>> {
      return std::shared_ptr<conversation::ChatClient>(providers::factory::NewChatClient(m));
    };
    svc.WarnFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    warn_fd_ = svc.WarnFd;
    conn_ = std::make_unique<platform::RpcConnection>(to_host_[1]);
    // svc is a local of SetUp, so the lambda holds a copy; it is called later, on behalf of
    // sessions, when SetUp has long returned.
    server_obj_ = std::make_unique<StdioAgentServer>(
        conn_.get(), base, [svc](const base::Context& c, RunOptions o) { return SetUpRun(c, std::move(o), svc); });
    // The thread comes last because it uses conn_ and server_obj_ as soon as it runs.
    serve_ = std::thread([this] {
      (void)conn_->Serve(base::Context(), to_agent_[0], server_obj_->Methods());
    });
  }
  // The order matters. Closing the host's write end gives Serve its end of input, which lets the
  // thread finish; joining before that would wait forever. The server object and the other
  // descriptors are closed only after the join, when the thread no longer uses them.
  void TearDown() override {
    ::close(to_agent_[1]);
    serve_.join();
    server_obj_->Close();
    ::close(to_agent_[0]);
    ::close(to_host_[0]);
    ::close(to_host_[1]);
    ::close(warn_fd_);
  }

  void Send(const Json& j) { SendLine(j.dump()); }
  // Takes raw text so that a test can also send a line that is not valid JSON. A failed ASSERT in
  // here leaves only this helper, not the test that called it.
  void SendLine(const std::string& text) {
    std::string line = text + "\n";
    ASSERT_EQ(::write(to_agent_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next message from the agent (a 20 s limit).
  Json Next() {
    // One read may bring several messages or only part of one. Whatever follows the first newline
    // stays in buf_ for the next call, and a line without its newline waits for more data.
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return base::ParseJson(line).value();
      }
      // The limit applies to each wait for data, not to the whole message: a partial line starts a
      // new 20 seconds.
      pollfd p{to_host_[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) {
        ADD_FAILURE() << "no message from the agent";
        return Json();
      }
      char b[65536];
      ssize_t n = ::read(to_host_[0], b, sizeof b);
      // End of input or a read error gives a null Json, which Until takes as the end of the
      // messages.
      if (n <= 0) return Json();
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Messages up to and including the response to id.
  std::vector<Json> Until(int id) {
    std::vector<Json> seen;
    for (;;) {
      Json m = Next();
      if (m.is_null()) return seen;
      seen.push_back(m);
      // The agent numbers its own requests, and one of those ids may equal ours. Only a message
      // without "method" is a response.
      if (m.contains("id") && m["id"] == id && !m.contains("method")) return seen;
      // Stops an endless stream of updates. In that case, as after a null message, the last
      // element is not the response, so callers check the list and then what back() holds.
      if (seen.size() > 200) return seen;
    }
  }
  std::string Ws() const { return (dir_.path() / "ws").string(); }

  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ScopedEnv no_peers_{"PELKARIS_DISABLE_CROSS_SESSION", "1"};
  pelkaris::testing::ModelServer server_;
  int to_agent_[2], to_host_[2];
  int warn_fd_ = -1;
  // The server object is given a raw pointer to the connection. Members are destroyed in reverse
  // order, so conn_ has to be declared first to outlive it.
  std::unique_ptr<platform::RpcConnection> conn_;
  std::unique_ptr<StdioAgentServer> server_obj_;
  std::thread serve_;
  std::string buf_;
};

}  // namespace

// The codes are those of JSON-RPC: -32601 for an unknown method, -32602 for bad parameters and
// -32603 for an internal error. Where a name or session id is at fault, the message has to repeat
// it.
TEST_F(AcpServer, ErrorsOfTheProtocol) {
  Send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/fly"}, {"params", Json::object()}});
  Json r = Next();
  EXPECT_EQ(r["error"]["code"], -32601);
  EXPECT_NE(r["error"]["message"].get<std::string>().find("session/fly"), std::string::npos);
  Send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/prompt"}, {"params", Json{{"sessionId", "nosuch"}}}});
  r = Next();
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_NE(r["error"]["message"].get<std::string>().find("nosuch"), std::string::npos);
  // session/new is a known method, so the missing parameters are what is reported.
  Send(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "session/new"}});  // no params
  EXPECT_EQ(Next()["error"]["code"], -32602);
  Send(Json{{"jsonrpc", "2.0"}, {"id", 6}, {"method", "session/fly"}});  // unknown, no params: the method decides
  EXPECT_EQ(Next()["error"]["code"], -32601);
  Send(Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "authenticate"}, {"params", Json::object()}});
  EXPECT_EQ(Next()["result"], Json::object());
  Send(Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "session/load"},
            {"params", Json{{"sessionId", "nosuch"}, {"cwd", Ws()}, {"mcpServers", Json::array()}}}});
  r = Next();
  // An unknown session is an internal error when loaded, but a parameter error when prompted, as
  // request 2 shows.
  EXPECT_EQ(r["error"]["code"], -32603);
  EXPECT_NE(r["error"]["message"].get<std::string>().find("nosuch"), std::string::npos);
}

// A permission answer that is an error, or that cannot even be read, denies
// the call at once: the turn goes on and the command does not run.
TEST_F(AcpServer, AFailedPermissionAnswerDeniesTheCall) {
  struct Case {
    const char* name;
    std::function<std::string(const Json& id)> answer;
  };
  const Case cases[] = {
      {"an error answer",
       [](const Json& id) {
         return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", -32000}, {"message", "host is busy"}}}}.dump();
       }},
      {"a broken answer",
       [](const Json& id) { return "{\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"result\":{\"outcome\": x}}"; }},
  };
  // Both cases share one connection, so the ids keep rising: 1 and 2 for the first case, 3 and 4
  // for the second.
  int next_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelReply call;
    call.tool_calls.push_back({"call-1", "shell", R"({"command":"touch marker.txt"})"});
    // The second reply is for the request that follows the denial, since the turn goes on and the
    // model is asked again.
    server_.Push(call);
    server_.Push(ModelReply::Text("I could not."));
    Send(Json{{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", "session/new"}, {"params", Json{{"cwd", Ws()}, {"mcpServers", Json::array()}}}});
    Json created = Next();
    std::string sid = created["result"]["sessionId"];
    ASSERT_FALSE(sid.empty()) << created.dump();

    const int prompt_id = next_id++;
    Send(Json{{"jsonrpc", "2.0"}, {"id", prompt_id}, {"method", "session/prompt"},
              {"params", Json{{"sessionId", sid}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "go"}}})}}}});
    // Updates until the permission request, which the host answers badly.
    Json ask;
    std::vector<Json> before;
    // The bound keeps a missing request from looping for good; ask then stays null and the check
    // after the loop ends the test.
    for (int i = 0; i < 50; ++i) {
      Json m = Next();
      if (m.value("method", "") == "session/request_permission") {
        ask = m;
        break;
      }
      before.push_back(m);
    }
    ASSERT_TRUE(ask.is_object());
    EXPECT_EQ(ask["params"]["toolCall"]["toolCallId"], "call-1");
    EXPECT_EQ(ask["params"]["toolCall"]["kind"], "execute");
    ASSERT_FALSE(before.empty());
    // The editor has to hear of the call, with its arguments, before it is asked about it, so the
    // pending update is the last message ahead of the request.
    EXPECT_EQ(before.back()["params"]["update"]["sessionUpdate"], "tool_call");
    EXPECT_EQ(before.back()["params"]["update"]["status"], "pending");
    EXPECT_EQ(before.back()["params"]["update"]["rawInput"]["command"], "touch marker.txt");
    // The id goes back exactly as it came, as JSON, so this works for a number and a string alike.
    SendLine(c.answer(ask["id"]));

    auto rest = Until(prompt_id);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back()["result"]["stopReason"], "end_turn");
    bool failed_seen = false;
    for (auto& m : rest) {
      // An answer to our own request is never answered back.
      EXPECT_FALSE(m.contains("error")) << m.dump();
      if (m.value("method", "") != "session/update") continue;
      const Json& u = m["params"]["update"];
      if (u["sessionUpdate"] == "tool_call_update" && u["toolCallId"] == "call-1") {
        EXPECT_EQ(u["status"], "failed");
        EXPECT_FALSE(u.contains("content"));  // a denied call shows nothing
        failed_seen = true;
      }
    }
    EXPECT_TRUE(failed_seen);
    // The status alone would not prove that nothing ran; the command would have left this file in
    // the workspace.
    EXPECT_FALSE(fs::exists(dir_.path() / "ws/marker.txt"));
  }
}

TEST_F(AcpServer, HostMcpServerIsStartedForItsSession) {
  fs::path fixture = fs::path(PELKARIS_TEST_DATA).parent_path().parent_path() / "extensions/mcp/data/fixture_server.mjs";
  // The listing first, so the policy knows echo is read-only; then the call,
  // which the ask mode lets through without a question.
  ModelReply list;
  list.tool_calls.push_back({"call-1", "mcp", R"({"action":"list","server":"fx"})"});
  server_.Push(list);
  ModelReply call;
  call.tool_calls.push_back({"call-2", "mcp", R"({"action":"call","server":"fx","tool":"echo","arguments":{"text":"from-host-server"}})"});
  server_.Push(call);
  server_.Push(ModelReply::Text("done"));

  Send(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", Json{{"protocolVersion", 1}}}});
  Json init = Next();
  EXPECT_EQ(init["result"]["agentCapabilities"]["mcpCapabilities"], (Json{{"http", true}, {"sse", false}})) << init.dump();

  // The server is described only in session/new and is not in the settings file, so the "fx" calls
  // can work only if the host's list is used.
  Json servers = Json::array({Json{{"name", "fx"}, {"command", "node"}, {"args", Json::array({fixture.string()})},
                                   {"env", Json::array()}}});
  Send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"}, {"params", Json{{"cwd", Ws()}, {"mcpServers", servers}}}});
  std::string sid = Next()["result"]["sessionId"];
  ASSERT_FALSE(sid.empty());
  Send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/prompt"},
            {"params", Json{{"sessionId", sid}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "go"}}})}}}});
  auto rest = Until(2);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["result"]["stopReason"], "end_turn") << rest.back().dump();
  bool asked = false;
  for (auto& m : rest) asked = asked || m.value("method", "") == "session/request_permission";
  EXPECT_FALSE(asked);
  // The tool result went back to the model.
  ASSERT_GE(server_.RequestCount(), 3u);
  // Request 0 carries the prompt, request 1 the listing, and request 2 is the one sent after the
  // echo call.
  EXPECT_NE(server_.Request(2).body.find("from-host-server"), std::string::npos);
}

TEST_F(AcpServer, ASessionHeldByAnotherRunIsNotLoaded) {
  // Another pelkaris process runs a turn in the session.
  ModelReply stall = ModelReply::Text("a long turn");
  // The stalled reply keeps the other process inside its turn, and so keeps its hold on the
  // session, until it is killed.
  stall.stall = true;
  server_.Push(stall);
  platform::ProcessSpec spec;
  spec.argv = {PELKARIS_BINARY, "run", "--json", "--text", "first"};
  spec.env = pelkaris::testing::ProgramEnv(dir_.path() / "home", dir_.path());
  spec.cwd = Ws();
  // Output goes to files because nobody reads it while the process runs; a pipe could fill up and
  // block it.
  platform::Process::Options o;
  o.pipe_stdin = false;
  o.pipe_stderr = false;
  o.stdout_path = (dir_.path() / "out.txt").string();
  o.stderr_path = (dir_.path() / "err.txt").string();
  auto other = platform::Process::Start(spec, o);
  ASSERT_TRUE(other.has_value());
  // A first model request shows that the other process has begun its turn, so its session should
  // be on disk by now.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  std::string sid;
  // The id is the name of the session's file without .json, found by looking for a "sessions"
  // folder anywhere under the home.
  for (auto& e : fs::recursive_directory_iterator(dir_.path() / "home"))
    if (e.path().extension() == ".json" && e.path().parent_path().filename() == "sessions") sid = e.path().stem();
  ASSERT_FALSE(sid.empty());

  Json load{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/load"},
            {"params", Json{{"sessionId", sid}, {"cwd", Ws()}, {"mcpServers", Json::array()}}}};
  Send(load);
  Json r = Next();
  EXPECT_EQ(r["error"]["code"], -32603) << r.dump();
  EXPECT_NE(r["error"]["message"].get<std::string>().find("in use"), std::string::npos) << r.dump();

  ::kill((*other)->pid(), SIGTERM);
  // SIGTERM only asks the process to end. Waiting for its exit makes sure that the hold is gone
  // before the next load.
  ASSERT_TRUE((*other)->Wait().has_value());
  // Free now; and loading it again while this server has it open replaces
  // the open one instead of tripping over its own hold.
  for (int id : {2, 3}) {
    // A new id for each load lets Until tell the second answer from the first.
    load["id"] = id;
    Send(load);
    auto seen = Until(id);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().contains("result")) << seen.back().dump();
  }
  server_.Stop();
}

TEST_F(AcpServer, ASessionWithAModelThatDoesNotResolveIsRefused) {
  Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"credential", "missing"}};
  // Replaces the settings from SetUp with a model whose credential is defined nowhere.
  std::ofstream(dir_.path() / "home/config.json") << Json{{"default_model", "t"}, {"models", Json{{"t", model}}}}.dump();
  Send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"}, {"params", Json{{"cwd", Ws()}, {"mcpServers", Json::array()}}}});
  Json r = Next();
  ASSERT_TRUE(r.contains("error")) << r.dump();
  std::string msg = r["error"]["message"];
  EXPECT_NE(msg.find("model \"t\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("credential \"missing\""), std::string::npos) << msg;
  // The refusal comes from session/new itself, before anything is sent to the model.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// An editor's session streams whatever the settings say, and a switch of
// work mode the agent makes itself (a plan approved with "go") reaches the
// editor as the session's mode update.
TEST_F(AcpServer, TheAgentsOwnModeSwitchReachesTheEditorAndTheAnswerStreams) {
  Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
  std::ofstream(dir_.path() / "home/config.json")
      << Json{{"default_model", "t"}, {"models", Json{{"t", model}}}, {"stream", false}}.dump();
  server_.Push(ModelReply::Text("Carrying out the plan."));
  Send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"}, {"params", Json{{"cwd", Ws()}, {"mcpServers", Json::array()}}}});
  std::string sid = Next()["result"]["sessionId"];
  ASSERT_FALSE(sid.empty());
  Send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/set_mode"}, {"params", Json{{"sessionId", sid}, {"modeId", "plan"}}}});
  // Reading up to this response first keeps messages about the editor's own change to "plan" out
  // of the list collected below.
  auto set = Until(2);
  ASSERT_FALSE(set.empty());
  EXPECT_TRUE(set.back().contains("result")) << set.back().dump();
  Send(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "session/prompt"},
            {"params", Json{{"sessionId", sid}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "go"}}})}}}});
  auto rest = Until(3);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["result"]["stopReason"], "end_turn");
  std::vector<std::string> modes;
  for (auto& m : rest)
    if (m.value("method", "") == "session/update" && m["params"]["update"]["sessionUpdate"] == "current_mode_update") {
      EXPECT_EQ(m["params"]["sessionId"], sid);
      modes.push_back(m["params"]["update"]["currentModeId"]);
    }
  // Exactly one update is expected, for the agent's own switch from plan back to agent.
  EXPECT_EQ(modes, std::vector<std::string>{"agent"});
  ASSERT_GE(server_.RequestCount(), 1u);
  // A missing "stream" key counts as false here, so the request has to ask for streaming outright,
  // although the settings turn it off.
  EXPECT_EQ(server_.Request(0).json.value("stream", false), true) << server_.Request(0).json.dump().substr(0, 300);
}
