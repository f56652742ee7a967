// The pelkaris binary as a user runs it: `run` against the local model
// server in the three API styles, its exit codes, cancellation by SIGTERM,
// the turn time limit, and follow-ups reaching a running turn.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "conversation/session_json.h"
#include "conversation/store.h"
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

// Fixture for tests that drive the real binary as a child process. A typical test writes
// config.json with Configure, queues model replies on the inherited server_, starts the program
// with Run, Start or StartAcp, then checks output, exit code, the requests the server received and
// the files left under home(). The config and the replies must be in place before the program
// starts, since it works from both.
class RunBinary : public pelkaris::testing::ProgramRunTest {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes
  // file.txt before a process can look at it. The name matters: tests that script `ls` search the
  // tool result for "file.txt".
  void SetUp() override { std::ofstream(ws() / "file.txt") << "hello\n"; }

  // Writes a config with one model, "test", pointing at the local server; `api` picks the wire
  // style. Opening the file truncates it, so a loop may call this once per style and each round
  // starts from a whole new config. A non-empty `extra_model` adds a second name with the same
  // settings.
  void Configure(std::string_view api, std::string extra_model = {}) {
    Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", api}};
    Json cfg{{"default_model", "test"}, {"models", Json{{"test", model}}}};
    if (!extra_model.empty()) cfg["models"][extra_model] = model;
    std::ofstream(home() / "config.json") << cfg.dump();
  }

  // Starts the program and returns while it still runs, so that the test can signal it mid-turn.
  // Standard output goes to the file `out`, so nobody has to drain a pipe meanwhile. A failed
  // start is recorded as a non-fatal failure and gives null, so callers assert on the pointer
  // before using it.
  std::unique_ptr<platform::Process> Start(std::vector<std::string> args, const fs::path& out) {
    platform::ProcessSpec spec = Spec(args);
    spec.timeout = {};
    platform::Process::Options o;
    o.pipe_stdin = false;
    o.pipe_stderr = false;
    o.stdout_path = out.string();
    o.stderr_path = (dir_.path() / "stderr.txt").string();
    auto p = platform::Process::Start(spec, o);
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  // `pelkaris acp` with its input and output piped to the test; `limits`
  // are shell commands run before it (ulimit and the like).
  base::Result<std::unique_ptr<platform::Process>> StartAcp(const std::string& limits = "") {
    platform::ProcessSpec spec = Spec({"acp"});
    if (!limits.empty()) {
      // After `sh -c script`, the next argument becomes $0 and the rest $@, so {pelkaris, acp}
      // runs as `exec pelkaris acp` without any quoting of its own. `exec` replaces the shell,
      // which leaves the pid and the pipes with pelkaris itself; limits and ignored signals carry
      // over through it.
      std::vector<std::string> argv = {"/bin/sh", "-c", limits + " && exec \"$0\" \"$@\""};
      argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
      spec.argv = std::move(argv);
    }
    platform::Process::Options o;
    // Standard error goes to a file: nothing here reads it as a pipe, and it must not mix with the
    // JSON lines on standard output.
    o.pipe_stderr = false;
    o.stderr_path = (dir_.path() / "stderr.txt").string();
    return platform::Process::Start(spec, o);
  }

  // The responses on an acp process's output, read as they come.
  struct Replies {
    // Keeps a reference, so the process must outlive this object. `within` is one time budget for
    // all calls to To together, not a fresh one per reply.
    Replies(platform::Process& process, base::Context within) : p(process), limit(std::move(within)) {}
    platform::Process& p;
    base::Context limit;
    // Bytes read but not yet used. A read can end in the middle of a line or bring several lines
    // at once, so the rest stays here for the next call.
    std::string out;
    // The response to request `id` (notifications and other responses
    // before it are passed over); null when the output ends or time runs out.
    Json To(int id) {
      // Whole lines already in the buffer are used up before more is read; otherwise a reply that
      // came together with an earlier one would leave the test blocked on a quiet pipe. With
      // `{"id":1}` complete and `{"id":2` half there, To(1) returns at once and To(2) reads the
      // remainder.
      while (!limit.Done()) {
        size_t nl;
        while ((nl = out.find('\n')) != std::string::npos) {
          auto j = base::ParseJson(out.substr(0, nl));
          out.erase(0, nl + 1);
          // The line is erased before this check, so a response passed over while looking for
          // another id is gone. Callers must therefore ask for ids in the order the responses
          // arrive.
          if (j && j->contains("id") && (*j)["id"] == id) return *j;
        }
        auto got = p.ReadSome(p.stdout_fd(), limit);
        // A read error and an empty read both end the search. The caller then gets the null value,
        // on which its check for "result" or "error" fails with a message instead of hanging.
        if (!got || got->empty()) break;
        out += *got;
      }
      return Json();
    }
  };

  // One JSON-RPC request line as an editor writes it to `pelkaris acp`.
  static std::string RpcLine(int id, const char* method, const Json& params) {
    // dump() without an indent stays on one line and escapes newlines inside strings, so the
    // newline added here is the only one and marks the end of the message.
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  }

  // Holds --json to its promise of exactly one line of JSON and returns it parsed. It uses EXPECT
  // with a null fallback because gtest's ASSERT macros work only in functions that return void; a
  // bad output therefore also fails the caller's checks on the fields.
  static Json OneLine(const std::string& out) {
    auto lines = base::SplitLines(out);
    EXPECT_EQ(lines.size(), 1u) << out;
    if (lines.empty()) return Json();
    auto j = base::ParseJson(lines[0]);
    EXPECT_TRUE(j.has_value()) << lines[0];
    return j ? *j : Json();
  }

  // Counts stored sessions by the .json extension, so a .journal file beside a session does not
  // count as another one.
  size_t SessionFiles() const {
    size_t n = 0;
    std::error_code ec;
    // With an error code the iterator does not throw when the directory is missing but yields
    // nothing, so a run that stored no session at all counts as 0.
    for (auto& e : fs::directory_iterator(home() / ".pelkaris/sessions", ec))
      if (e.path().extension() == ".json") ++n;
    return n;
  }

  // Queues what one run consumes: first a shell call, then, once the tool result has gone back,
  // the closing text. Push it once per run. The angle brackets in the text are there for the
  // escaping check on the JSON output.
  void PushListFiles() {
    ModelReply call;
    call.tool_calls.push_back({"", "shell", R"({"command":"ls"})"});
    server_.Push(call);
    server_.Push(ModelReply::Text("There is one file <file.txt>."));
  }
};

}  // namespace

TEST_F(RunBinary, JsonAndEventsInEveryApiStyle) {
  // Each style goes through the same script twice, once with --json and once with --events, so the
  // replies are queued twice per round.
  for (std::string api : {"openai", "responses", "anthropic"}) {
    SCOPED_TRACE(api);
    Configure(api);
    PushListFiles();
    auto r = Run({"run", "--json", "--text", "list files"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json j = OneLine(r.out);
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_EQ(j["assistant_text"], "There is one file <file.txt>.");
    EXPECT_NE(r.out.find("\\u003cfile.txt\\u003e"), std::string::npos);
    ASSERT_EQ(j["tool_trace"].size(), 1u);
    EXPECT_EQ(j["tool_trace"][0]["tool"], "shell");
    EXPECT_EQ(j["tool_trace"][0]["ok"], true);
    EXPECT_NE(j["tool_trace"][0]["detail"].get<std::string>().find("file.txt"), std::string::npos);

    PushListFiles();
    auto ev = Run({"run", "--events", "jsonl", "--text", "list files"});
    EXPECT_EQ(ev.exit_code, 0) << ev.err;
    // Every line one JSON object; first the running status, last the final record.
    platform::ProcessSpec jq;
    // `-s` gathers all lines into one array and `-e` turns a false result into a non-zero exit
    // status, so one exit code answers for the whole condition. The single scripted shell call
    // must show up as exactly two "tool" events.
    jq.argv = {"jq", "-e", "-s",
               R"(all(.[]; type == "object") and .[0] == {"type":"status","status":"running"} and .[-1].type == "final" and .[-1].error == null and ([.[] | select(.type == "tool")] | length) == 2)"};
    jq.stdin_data = ev.out;
    auto checked = platform::RunProcess(jq);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->exit_code, 0) << ev.out << checked->err;
  }
}

TEST_F(RunBinary, ExitCodesOfFailures) {
  // One config serves the whole table, and so does one server: just the last case gets as far as
  // the model.
  Configure("openai");
  struct Case {
    std::vector<std::string> args;
    // Set only where the run is meant to reach the model. A reply queued for a case that stops
    // earlier would stay in the queue and be handed to a later one.
    std::optional<ModelReply> reply;
    int code;
    std::string error_code;  // "" : no JSON output expected
    std::string stderr_needle;
  } cases[] = {
      {{"run", "--json"}, std::nullopt, 2, "", "prompt"},
      {{"run", "--json", "--approval", "ask", "--text", "x"}, std::nullopt, 2, "", "ask"},
      {{"run", "--json", "--bogus"}, std::nullopt, 2, "", "--bogus"},
      {{"run", "--json", "--resume", "nosuch", "--text", "x"}, std::nullopt, 4, "not_found", "nosuch"},
      {{"run", "--json", "--model", "nosuch", "--text", "x"}, std::nullopt, 2, "usage", "nosuch"},
      {{"run", "--json", "--max-cost", "1", "--text", "x"}, std::nullopt, 2, "usage", "test"},
      {{"run", "--json", "--stateless", "--resume", "abc", "--text", "x"}, std::nullopt, 2, "usage", "--stateless"},
      {{"run", "--json", "--text", "x"}, ModelReply::HttpError(400, R"({"error":{"message":"bad request here"}})"), 3,
       "failed", "bad request here"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    if (c.reply) server_.Push(*c.reply);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.stderr_needle), std::string::npos) << r.err;
    // Even with --json some failures print nothing on standard output and explain themselves on
    // standard error alone; these are the first three rows. The others must also print a record,
    // whose error code is compared.
    if (c.error_code.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(OneLine(r.out)["error"]["code"], c.error_code);
    }
  }
  // Help goes to standard output with success.
  auto help = Run({"run", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST_F(RunBinary, SigtermCancelsAndKeepsTheSession) {
  Configure("openai");
  ModelReply stall = ModelReply::Text("thinking about it for a long while");
  // The reply must not complete on its own, or the run could finish with exit code 0 before the
  // signal arrives.
  stall.stall = true;
  server_.Push(stall);
  fs::path out = dir_.path() / "out.txt";
  auto p = Start({"run", "--json", "--text", "wait"}, out);
  ASSERT_TRUE(p);
  // Once the server has the request, the run is known to be in the middle of a turn. A signal sent
  // right after Start could hit the program before it is ready to handle it and would test
  // something else.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  ::kill(p->pid(), SIGTERM);
  auto code = p->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 5);
  // The file is read after Wait has returned, when the program can write no more to it.
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  Json j = OneLine(text);
  EXPECT_EQ(j["error"]["code"], "cancelled");
  EXPECT_EQ(SessionFiles(), 1u);
  server_.Stop();
}

// A turn whose session cannot be stored (here: files may not grow past a
// few blocks, as on a full disk) fails the run, says where and why, and
// leaves the old file whole.
TEST_F(RunBinary, ASessionThatCannotBeSavedFailsTheRun) {
  Configure("openai");
  server_.Push(ModelReply::Text("first answer"));
  server_.Push(ModelReply::Text("second answer"));
  auto first = Run({"run", "--json", "--text", "turn one"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string id = OneLine(first.out)["session_id"];
  ASSERT_EQ(SessionFiles(), 1u);
  // The search covers all of home() rather than one fixed directory, and the path it finds is
  // later looked for, in full, in the error message.
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(home()))
    if (e.path().filename() == id + ".json") file = e.path();
  ASSERT_FALSE(file.empty());
  std::ifstream before_in(file);
  // The bytes of the first save are kept so that the file can be compared as a whole after the
  // failed one; a save that truncated it first and then failed would show up.
  const std::string before((std::istreambuf_iterator<char>(before_in)), {});

  platform::ProcessSpec spec = Spec({});
  // The limit of 4 blocks comes to 2048 or 4096 bytes, depending on whether the shell counts in
  // 512 or 1024 byte units. A prompt of more than 8000 bytes is over it either way, so the grown
  // session cannot be written.
  const std::string big(8000, 'x');
  // SIGXFSZ kills a process by default when it passes the file size limit. The empty trap ignores
  // it, and an ignored signal stays ignored across exec, so the write fails with an error that the
  // program can report.
  spec.argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"", PELKARIS_BINARY, "run", "--json",
               "--resume", id, "--text", "turn two " + big};
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3) << r->out << r->err;
  Json j = OneLine(r->out);
  EXPECT_EQ(j["error"]["code"], "failed") << r->out;
  const std::string message = j["error"]["message"];
  EXPECT_NE(message.find(file.string()), std::string::npos) << message;
  EXPECT_NE(r->err.find("could not be saved"), std::string::npos) << r->err;
  std::ifstream after_in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
}

// In ACP the client is told too: the prompt's answer is an error naming the
// session file, not a finished turn.
TEST_F(RunBinary, AnAcpTurnWhoseSessionCannotBeSavedAnswersAnError) {
  Configure("openai");
  // A first run installs the built-in skills, which the limit would stop.
  server_.Push(ModelReply::Text("warm"));
  // This run is not under the limit, so its own session and whatever else it sets up are written
  // in full. It uses up the "warm" reply, which leaves the long answer for the ACP prompt.
  ASSERT_EQ(Run({"run", "--json", "--text", "warm up"}).exit_code, 0);
  // Here the answer is the large part, not the prompt: "hi" fits under the limit, and the session
  // outgrows it once the 8000-byte answer has to be stored.
  server_.Push(ModelReply::Text("answer " + std::string(8000, 'x')));
  auto p = StartAcp("trap '' XFSZ; ulimit -f 4");
  ASSERT_TRUE(p.has_value());
  Replies replies{**p, base::Context().WithTimeout(std::chrono::seconds(30))};
  auto reply = [&](int id) { return replies.To(id); };
  ASSERT_TRUE((*p)->WriteStdin(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"},
                                    {"params", Json{{"cwd", ws().string()}, {"mcpServers", Json::array()}}}}
                                   .dump() +
                               "\n"));
  Json created = reply(1);
  ASSERT_TRUE(created["result"].contains("sessionId")) << created.dump();
  const std::string sid = created["result"]["sessionId"];
  Json prompt{{"jsonrpc", "2.0"},
              {"id", 2},
              {"method", "session/prompt"},
              {"params", Json{{"sessionId", sid}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}}}};
  ASSERT_TRUE((*p)->WriteStdin(prompt.dump() + "\n"));
  Json answered = reply(2);
  // A JSON-RPC response carries either a result or an error, so the presence of "error" also rules
  // out a stop reason that would pass the turn off as finished.
  ASSERT_TRUE(answered.contains("error")) << answered.dump();
  const std::string message = answered["error"]["message"];
  EXPECT_NE(message.find("could not be saved"), std::string::npos) << message;
  EXPECT_NE(message.find(".json"), std::string::npos) << message;
  (*p)->CloseStdin();
  (void)(*p)->Wait();
}

// A long session resumed with a small window still compacts: no request to
// the summariser outgrows the window, and the turn goes on.
TEST_F(RunBinary, ALongSessionCompactsInRequestsThatFitTheWindow) {
  // Written by hand because Configure has no way to set context_limit_tokens.
  Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
  std::ofstream(home() / "config.json")
      << Json{{"default_model", "test"}, {"context_limit_tokens", 20000}, {"models", Json{{"test", model}}}}.dump();
  // The store is used directly, in the same directory the program reads under this home, so a
  // history of 1500 exchanges can be made without 1500 runs.
  conversation::SessionStore store;
  store.Dir = (home() / ".pelkaris/sessions").string();
  conversation::Session s = conversation::NewSession(ws().string(), "test");
  // One exchange is about 213 characters of request and 207 of answer, so the whole comes to some
  // 630,000 characters. At four characters a token that is close to 157,000 tokens, nearly eight
  // times the window of 20000, so one summary request could not hold it.
  for (int i = 0; i < 1500; ++i) {
    s.AppendUser("request " + std::to_string(i) + " " + std::string(200, 'q'));
    s.AppendAssistant(conversation::NewTextMessage("assistant", "answer " + std::string(200, 'a')));
  }
  ASSERT_TRUE(store.Save(s));
  // More replies than should be needed, all alike, so that the test does not depend on how many
  // summary requests the program chooses to make.
  for (int i = 0; i < 60; ++i) server_.Push(ModelReply::Text("short summary"));
  auto r = Run({"run", "--json", "--resume", s.ID, "--text", "carry on"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto requests = server_.Requests();
  // More than two requests means that the history was summarised in at least two parts besides the
  // turn itself.
  ASSERT_GT(requests.size(), 2u);
  // The window of 20000 tokens is taken as 80,000 bytes, four to a token. The whole request body
  // is measured, so the JSON around the history counts too.
  for (const auto& q : requests) EXPECT_LT(q.body.size(), 20000u * 4) << q.body.substr(0, 200);
  // The last request is the turn proper, and the new prompt must have survived the compaction.
  EXPECT_NE(requests.back().body.find("carry on"), std::string::npos);
}

// A stream cut off mid-answer is retried once; the events say what happened
// and that the text streamed before the retry is void.
TEST_F(RunBinary, ARetriedStreamTellsTheEventReaderItsTextWasDropped) {
  Configure("openai");
  ModelReply cut = ModelReply::Text("half an ans");
  // The text arrives but the stream stops without its end marker, which is how the program can
  // tell a cut answer from a complete one.
  cut.no_terminal = true;
  server_.Push(cut);
  server_.Push(ModelReply::Text("the whole answer"));
  auto r = Run({"run", "--events", "jsonl", "--text", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<Json> events;
  // TrimSpace removes the final newline first. Otherwise Split would add an empty last item, on
  // which Json::parse throws.
  for (const auto& line : base::Split(base::TrimSpace(r.out), "\n")) events.push_back(Json::parse(line));
  // The start values stand for "not found" and make the checks below fail: no drop event leaves
  // dropped_at at events.size(), and no later text leaves last_text at 0. With text at 1, the drop
  // at 2 and text again at 3, the checks read 1 < 2 and 3 > 2.
  size_t dropped_at = events.size(), first_text = events.size(), last_text = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("type", "") == "text") {
      first_text = std::min(first_text, i);
      last_text = i;
    }
    if (events[i].value("text_dropped", false)) {
      dropped_at = i;
      EXPECT_NE(events[i]["message"].get<std::string>().find("cut off"), std::string::npos) << events[i].dump();
    }
  }
  ASSERT_LT(dropped_at, events.size()) << r.out;
  EXPECT_LT(first_text, dropped_at) << r.out;  // the partial text came before
  EXPECT_GT(last_text, dropped_at) << r.out;   // the new attempt's after
  EXPECT_EQ(events.back()["assistant_text"], "the whole answer") << events.back().dump();
}

// A model that answers "busy" is retried, and the run says so as each
// retry starts: a status event with --events, a line on standard error
// with --json (whose output stays one document).
TEST_F(RunBinary, EachRetryIsToldAsItStarts) {
  Configure("openai");
  for (const std::string mode : {"events", "json"}) {
    SCOPED_TRACE(mode);
    // A retry-after of 0 lets the retries follow at once, so the test does not sit through the
    // waits between them.
    ModelReply busy = ModelReply::HttpError(429, R"({"error":{"message":"slow down"}})", {{"retry-after", "0"}});
    // One queued entry answers two requests, so each mode takes three: busy, busy, then "finally".
    // That is why both retry 1 and retry 2 must be reported.
    busy.times = 2;
    server_.Push(busy);
    server_.Push(ModelReply::Text("finally"));
    auto r = mode == "events" ? Run({"run", "--events", "jsonl", "--text", "hello"})
                              : Run({"run", "--json", "--text", "hello"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string& told = mode == "events" ? r.out : r.err;
    EXPECT_NE(told.find("Model busy; retry 1/"), std::string::npos) << told;
    EXPECT_NE(told.find("Model busy; retry 2/"), std::string::npos) << told;
    if (mode == "json") {
      // Json::parse throws on trailing text, so this also proves that no retry message slipped
      // into the output.
      EXPECT_EQ(Json::parse(r.out)["assistant_text"], "finally") << r.out;
    } else {
      // The other half of the rule: with --events the notice belongs to the event stream and is
      // not repeated on standard error.
      EXPECT_EQ(r.err.find("Model busy"), std::string::npos) << r.err;
    }
  }
}

// A cancel sent right behind its prompt, in the same write as a fast Esc
// sends it, always applies to that prompt: every pair ends "cancelled".
TEST_F(RunBinary, ACancelRightBehindItsPromptAlwaysCancelsIt) {
  Configure("openai");
  ModelReply slow = ModelReply::Text("too late");
  // The delay keeps each answer pending while the cancel, already in the pipe, is handled. With an
  // immediate answer a turn could end normally first.
  slow.delay = std::chrono::milliseconds(300);
  slow.times = 100;
  server_.Push(slow);
  auto p = StartAcp();
  ASSERT_TRUE(p.has_value());
  base::Context limit = base::Context().WithTimeout(std::chrono::seconds(60));
  std::string out;
  // Twenty turns run side by side and may finish in any order. The Replies helper would throw away
  // the ones it passes over, so responses are kept here by id.
  std::map<int, Json> replies;
  // Reads until `done` holds, the time is up or the output ends. It reports nothing itself, so the
  // caller must check afterwards which of these happened.
  auto wait_for = [&](const std::function<bool()>& done) {
    while (!done() && !limit.Done()) {
      size_t nl;
      while ((nl = out.find('\n')) != std::string::npos) {
        auto j = base::ParseJson(out.substr(0, nl));
        out.erase(0, nl + 1);
        if (j && j->contains("id") && (*j)["id"].is_number_integer()) replies[(*j)["id"].get<int>()] = *j;
      }
      // Checked again between parsing and reading: the lines just parsed may have been the last
      // ones due, and another read would then wait for output that does not come.
      if (done()) break;
      auto got = (*p)->ReadSome((*p)->stdout_fd(), limit);
      if (!got || got->empty()) break;
      out += *got;
    }
  };
  constexpr int kPairs = 20;
  std::string opens;
  // The opens use ids 1000 to 1019 and the prompts 0 to 19, so both sets of responses fit in one
  // map without clashing.
  for (int i = 0; i < kPairs; ++i)
    opens += Json{{"jsonrpc", "2.0"}, {"id", 1000 + i}, {"method", "session/new"},
                  {"params", Json{{"cwd", ws().string()}, {"mcpServers", Json::array()}}}}
                 .dump() +
             "\n";
  ASSERT_TRUE((*p)->WriteStdin(opens));
  wait_for([&] { return replies.size() == kPairs; });
  ASSERT_EQ(replies.size(), static_cast<size_t>(kPairs));
  std::string pairs;
  for (int i = 0; i < kPairs; ++i) {
    const std::string sid = replies[1000 + i]["result"]["sessionId"];
    // Each prompt is followed directly by its own session's cancel. The cancel has no id, which
    // makes it a notification without a response, so its effect can be seen only in the prompt's
    // stop reason.
    pairs += Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "session/prompt"},
                  {"params", Json{{"sessionId", sid}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "go"}}})}}}}
                 .dump() +
             "\n" +
             Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", Json{{"sessionId", sid}}}}.dump() + "\n";
  }
  ASSERT_TRUE((*p)->WriteStdin(pairs));
  wait_for([&] {
    for (int i = 0; i < kPairs; ++i)
      if (!replies.contains(i)) return false;
    return true;
  });
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(replies.contains(i)) << i;
    EXPECT_EQ(replies[i]["result"]["stopReason"], "cancelled") << replies[i].dump();
  }
  (*p)->CloseStdin();
  (void)(*p)->Wait();
}

// Requests for one session, sent in one write, take effect in the order
// sent: a mode set right before a prompt is the mode of its turn.
TEST_F(RunBinary, AModeSetJustBeforeAPromptAppliesToItsTurn) {
  Configure("openai");
  constexpr int kRounds = 20;
  // Each round takes two replies: the write_file call and the text that ends the turn. All 40 are
  // queued before the agent starts.
  for (int i = 0; i < kRounds; ++i) {
    ModelReply write;
    // The file name carries the round number, w0.txt to w19.txt, so a write in one round cannot be
    // mistaken for a write in another.
    write.tool_calls = {{"", "write_file", Json{{"path", "w" + std::to_string(i) + ".txt"}, {"content", "x"}}.dump()}};
    server_.Push(write);
    server_.Push(ModelReply::Text("round done"));
  }
  auto p = StartAcp();
  ASSERT_TRUE(p.has_value());
  Replies replies(**p, base::Context().WithTimeout(std::chrono::seconds(90)));
  ASSERT_TRUE((*p)->WriteStdin(RpcLine(1, "session/new", Json{{"cwd", ws().string()}, {"mcpServers", Json::array()}})));
  Json opened = replies.To(1);
  ASSERT_TRUE(opened.contains("result")) << opened.dump();
  const std::string sid = opened["result"]["sessionId"];
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    // Ask mode (no writes), then the prompt whose answer writes; sent as one.
    int mode_id = 100 + 2 * i, prompt_id = 101 + 2 * i;
    // The ids of round i are 100 + 2i and 101 + 2i, thus 100 and 101 first and 138 and 139 last;
    // they meet neither id 1 nor the 5000s used to switch back.
    ASSERT_TRUE((*p)->WriteStdin(
        RpcLine(mode_id, "session/set_mode", Json{{"sessionId", sid}, {"modeId", "ask"}}) +
        RpcLine(prompt_id, "session/prompt",
             Json{{"sessionId", sid}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "write it"}}})}})));
    // The mode's response is asked for first because it is the first to arrive; asking for the
    // prompt's first would discard it.
    Json mode = replies.To(mode_id);
    EXPECT_TRUE(mode.contains("result")) << mode.dump();
    Json turn = replies.To(prompt_id);
    // A refused write does not fail the turn: the model is told, answers "round done", and the
    // turn ends normally.
    EXPECT_EQ(turn["result"]["stopReason"], "end_turn") << turn.dump();
    EXPECT_FALSE(fs::exists(ws() / ("w" + std::to_string(i) + ".txt"))) << "the turn ran in the mode before";
    // Back to the agent mode for the next round's pair.
    ASSERT_TRUE((*p)->WriteStdin(RpcLine(5000 + i, "session/set_mode", Json{{"sessionId", sid}, {"modeId", "agent"}})));
    // Waiting here makes sure the session really is back in agent mode. If it were still in ask
    // mode, the next round would pass even when its own set_mode came too late.
    EXPECT_TRUE(replies.To(5000 + i).contains("result"));
  }
  (*p)->CloseStdin();
  (void)(*p)->Wait();
}

// A session is named by its exact id: a prefix or "latest" names none,
// and a session this process holds is reopened, not blamed on another run.
TEST_F(RunBinary, AcpSessionIdsAreExact) {
  Configure("openai");
  // Two answers for the two prompts, ids 2 and 5; the refused loads in between must not use one
  // up.
  server_.Push(ModelReply::Text("first answer"));
  server_.Push(ModelReply::Text("second answer"));
  auto p = StartAcp();
  ASSERT_TRUE(p.has_value());
  Replies replies(**p, base::Context().WithTimeout(std::chrono::seconds(60)));
  auto load = [&](int id, const std::string& sid) {
    return RpcLine(id, "session/load", Json{{"sessionId", sid}, {"cwd", ws().string()}, {"mcpServers", Json::array()}});
  };
  ASSERT_TRUE((*p)->WriteStdin(RpcLine(1, "session/new", Json{{"cwd", ws().string()}, {"mcpServers", Json::array()}})));
  const std::string sid = replies.To(1)["result"]["sessionId"];
  // Also a precondition of the loop below, where size() - 1 would wrap around on an empty id.
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE((*p)->WriteStdin(
      RpcLine(2, "session/prompt", Json{{"sessionId", sid}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}})));
  EXPECT_EQ(replies.To(2)["result"]["stopReason"], "end_turn");
  // The first wrong name is the real id less its last character. It would match this session in a
  // search by prefix, so only an exact comparison turns it away.
  for (const std::string& wrong : {sid.substr(0, sid.size() - 1), std::string("latest")}) {
    SCOPED_TRACE(wrong);
    // Id 3 serves both rounds. That works because To erases each line it reads, so the first
    // round's response cannot be taken for the second's.
    ASSERT_TRUE((*p)->WriteStdin(load(3, wrong)));
    Json r = replies.To(3);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_NE(r["error"].value("message", "").find(wrong), std::string::npos) << r.dump();
  }
  // Loaded again in this process: it opens, and prompts under its id work.
  ASSERT_TRUE((*p)->WriteStdin(load(4, sid)));
  Json again = replies.To(4);
  EXPECT_TRUE(again.contains("result")) << again.dump();
  // These are the words used when a different process holds the session. The agent still holds
  // this one from the first opening and must recognise its own hold.
  EXPECT_EQ(again.dump().find("another pelkaris run"), std::string::npos) << again.dump();
  ASSERT_TRUE((*p)->WriteStdin(
      RpcLine(5, "session/prompt", Json{{"sessionId", sid}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "more"}}})}})));
  EXPECT_EQ(replies.To(5)["result"]["stopReason"], "end_turn");
  (*p)->CloseStdin();
  (void)(*p)->Wait();
}

// A follow-up with no run to read it says so, and an editor's session
// never takes it as a message its user did not see.
TEST_F(RunBinary, TheRunInboxReachesNoOneUnseen) {
  Configure("openai");
  // Sent before the agent exists, so a message that had been stored for later would be waiting
  // when the session opens. Finding no live run is still a success, exit code 0, and is told on
  // standard output.
  auto fu = Run({"follow-up", "--cwd", ws().string(), "--text", "QUEUED-INSTRUCTION"});
  EXPECT_EQ(fu.exit_code, 0) << fu.err;
  EXPECT_NE(fu.out.find("no run is live in " + ws().string()), std::string::npos) << fu.out;
  server_.Push(ModelReply::Text("answer"));
  auto p = StartAcp();
  ASSERT_TRUE(p.has_value());
  Replies replies(**p, base::Context().WithTimeout(std::chrono::seconds(60)));
  ASSERT_TRUE((*p)->WriteStdin(RpcLine(1, "session/new", Json{{"cwd", ws().string()}, {"mcpServers", Json::array()}})));
  const std::string sid = replies.To(1)["result"]["sessionId"];
  ASSERT_TRUE((*p)->WriteStdin(
      RpcLine(2, "session/prompt", Json{{"sessionId", sid}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}})));
  EXPECT_EQ(replies.To(2)["result"]["stopReason"], "end_turn");
  (*p)->CloseStdin();
  (void)(*p)->Wait();
  // Makes sure there is a request to look at before it is indexed; the check after it would mean
  // nothing without one.
  ASSERT_GE(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Request(0).body.find("QUEUED-INSTRUCTION"), std::string::npos);
}

// A save cut short leaves a torn line at the end of the journal. A run
// that resumes the session must not append after it, or every step it
// syncs is unreadable too: killed after two synced steps, the next resume
// still has them, prompt included.
TEST_F(RunBinary, ATornJournalTailLosesNoLaterStep) {
  Configure("openai");
  server_.Push(ModelReply::Text("first answer"));
  auto first = Run({"run", "--json", "--text", "first-prompt"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string id = OneLine(first.out)["session_id"];
  const fs::path journal = home() / ".pelkaris/sessions" / (id + ".journal");
  // Confirms where sessions are kept before the journal beside this one is written to; in a wrong
  // directory the torn line would never be read.
  ASSERT_TRUE(fs::exists(home() / ".pelkaris/sessions" / (id + ".json")));
  // Append mode leaves any existing lines alone. The new one stops inside a JSON string and has no
  // newline, so whatever is appended straight after it would become part of the same unreadable
  // line.
  std::ofstream(journal, std::ios::app) << "2027-01-01T00:00:00Z 2 2\t2 2 0\t{\"history\":[{\"role\":\"us";

  // Each command echoes its own word, which ends up in the saved history and can be searched for
  // in the next run's request.
  for (const char* step : {"step-one", "step-two"}) {
    ModelReply call;
    call.tool_calls = {{"", "shell", Json{{"command", std::string("echo ") + step}}.dump()}};
    server_.Push(call);
  }
  // The third call keeps the run busy for longer than the test needs, so that it can be killed at
  // a known point. SIGKILL cannot be caught, which rules out a last save on the way out: what the
  // next run knows must already be on disk.
  ModelReply hold;
  hold.tool_calls = {{"", "shell", R"({"command":"sleep 60"})"}};
  server_.Push(hold);
  fs::path out = dir_.path() / "second.json";
  auto p = Start({"run", "--json", "--approval", "yolo", "--resume", id, "--text", "second-prompt"}, out);
  ASSERT_TRUE(p);
  // The count includes the first run: one request from it, then one each that bring back step-one,
  // step-two and the sleep. The fourth can be sent only after the results of both steps are in.
  ASSERT_TRUE(server_.WaitForRequests(4, std::chrono::seconds(30)));
  // The third call's shell runs: both steps before it are synced.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(p->pid(), SIGKILL);
  (void)p->Wait();
  // Start sends standard error to this file. If it cannot be read, the empty fallback makes the
  // next check fail rather than the test crash.
  const std::string said = base::ReadFile((dir_.path() / "stderr.txt").string()).value_or("");
  EXPECT_NE(said.find("could not be read"), std::string::npos) << "the dropped bytes are told: " << said;

  server_.Push(ModelReply::Text("third answer"));
  auto third = Run({"run", "--json", "--resume", id, "--text", "third-prompt"});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  // The newest request carries the conversation as the third run restored it, so it shows what
  // survived both the torn line and the kill.
  const std::string body = server_.Request(server_.RequestCount() - 1).body;
  for (const char* kept : {"first-prompt", "second-prompt", "step-one", "step-two"})
    EXPECT_NE(body.find(kept), std::string::npos) << kept << " was lost";
  // The second run has already dealt with the torn bytes, so the journal it left must read cleanly
  // from end to end.
  EXPECT_EQ(third.err.find("could not be read"), std::string::npos) << "told once: " << third.err;
}

// A host that closes its input while it has stopped reading the output,
// mid-answer: the agent stops the turn, keeps the session, drops what it
// cannot write and exits, instead of waiting on a full pipe for ever.
TEST_F(RunBinary, AHostThatStopsReadingAfterClosingInputDoesNotHoldTheAgent) {
  Configure("openai");
  // 4 << 20 is 4,194,304 bytes, sent in 4000 pieces of about 1 KB. A Linux pipe normally holds 64
  // KB, so the agent's output is full long before the answer ends.
  ModelReply long_answer = ModelReply::Text(std::string(4 << 20, 'w'));
  long_answer.pieces = 4000;
  server_.Push(long_answer);
  auto p = StartAcp();
  ASSERT_TRUE(p.has_value());
  Replies replies(**p, base::Context().WithTimeout(std::chrono::seconds(60)));
  ASSERT_TRUE((*p)->WriteStdin(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"},
                                    {"params", Json{{"cwd", ws().string()}, {"mcpServers", Json::array()}}}}
                                   .dump() +
                               "\n"));
  Json created = replies.To(1);
  ASSERT_TRUE(created["result"].contains("sessionId")) << created.dump();
  const std::string sid = created["result"]["sessionId"];
  // The response to id 2 is deliberately never read. After To(1) the test takes nothing more from
  // standard output, and that is the situation under test.
  ASSERT_TRUE((*p)->WriteStdin(
      Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/prompt"},
           {"params", Json{{"sessionId", sid}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "go on"}}})}}}}
          .dump() +
      "\n"));
  // The answer's updates fill the pipe nobody reads any more.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  (*p)->CloseStdin();
  // The time limit turns an agent that hangs into a failed test instead of one that never returns.
  auto code = (*p)->Wait(base::Context().WithTimeout(std::chrono::seconds(20)));
  ASSERT_TRUE(code) << "the agent still waits on its output: " << code.error().message();
  EXPECT_EQ(*code, 0);
  conversation::SessionStore store;
  store.Dir = (home() / ".pelkaris/sessions").string();
  auto saved = store.Load(sid);
  ASSERT_TRUE(saved) << saved.error().message();
  // "go on" is the prompt's text and cannot come from the answer, which is nothing but the letter
  // w. Finding it shows that the interrupted turn was stored under its session.
  EXPECT_NE(conversation::EncodeSession(*saved).find("go on"), std::string::npos);
}

// A host that opens many sessions: past the cap, idle ones give back their
// descriptors and are set up again when prompted, so under a limit of 256
// descriptors 400 sessions open and the first still answers.
TEST_F(RunBinary, ManySessionsNeverRunOutOfDescriptors) {
  Configure("openai");
  server_.Push(ModelReply::Text("still here"));
  // With 256 descriptors for 400 sessions, keeping even one open per session would run out before
  // the loop is through.
  auto p = StartAcp("ulimit -n 256");
  ASSERT_TRUE(p.has_value());
  // One budget for all 400 openings and the prompt after them, hence much longer than in the other
  // tests.
  Replies replies{**p, base::Context().WithTimeout(std::chrono::seconds(240))};
  auto reply_to = [&](int id) { return replies.To(id); };
  std::string first;
  // Sessions are opened one at a time, each waiting for its response, so a failure names the
  // session at which the descriptors ran out.
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE((*p)->WriteStdin(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "session/new"},
                                      {"params", Json{{"cwd", ws().string()}, {"mcpServers", Json::array()}}}}
                                     .dump() +
                                 "\n"));
    Json r = reply_to(i);
    ASSERT_TRUE(r.contains("result")) << i << ": " << r.dump();
    // Kept because this session will have been idle the longest when it is prompted, with 399
    // others opened after it.
    if (i == 0) first = r["result"]["sessionId"];
  }
  ASSERT_TRUE((*p)->WriteStdin(
      Json{{"jsonrpc", "2.0"}, {"id", 5000}, {"method", "session/prompt"},
           {"params", Json{{"sessionId", first}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}}}}
          .dump() +
      "\n"));
  Json answer = reply_to(5000);
  EXPECT_EQ(answer["result"]["stopReason"], "end_turn") << answer.dump();
  (*p)->CloseStdin();
  (void)(*p)->Wait();
}

// A --media path that cannot be read stops the run before a session is
// made: nothing new is stored and `continue` still finds the last one.
TEST_F(RunBinary, ABadMediaPathLeavesNoSessionBehind) {
  Configure("openai");
  server_.Push(ModelReply::Text("first answer"));
  auto first = Run({"run", "--json", "--text", "turn one"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(SessionFiles(), 1u);
  // No file of this name is made in the workspace. No second reply is queued either, as the run
  // should not get as far as asking for one.
  auto bad = Run({"run", "--json", "--media", "missing.png", "--text", "look"});
  EXPECT_EQ(bad.exit_code, 2) << bad.out << bad.err;
  EXPECT_EQ(SessionFiles(), 1u);
  // Still the first run's request: the bad path was found before anything went to the model.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// Events whose reader has gone (`| head -n 1`) stop the run as SIGTERM
// does: the tool the model asked for never runs, the session is kept.
TEST_F(RunBinary, AGoneEventReaderStopsTheRun) {
  Configure("openai");
  ModelReply call;
  call.tool_calls = {{"c1", "shell", R"({"command":"touch ran.txt"})"}};
  call.delay = std::chrono::milliseconds(300);  // the reader is gone by then
  server_.Push(call);
  server_.Push(ModelReply::Text("done"));
  platform::ProcessSpec spec = Spec({});
  // `head` leaves after one line, and from then on the events have no reader. PIPESTATUS is a bash
  // array, hence /bin/bash: entry 0 is the exit code of pelkaris, while `$?` would be that of
  // `head`.
  spec.argv = {"/bin/bash", "-c", "\"$0\" run --events jsonl --approval yolo --text go | head -n 1 > /dev/null; "
                                   "echo \"exit=${PIPESTATUS[0]}\"",
               PELKARIS_BINARY};
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->out.find("exit=5"), std::string::npos) << r->out << r->err;
  // The run was started with --approval yolo, so no approval rule kept the command from running;
  // the missing file shows that the run stopped before the tool.
  EXPECT_FALSE(fs::exists(ws() / "ran.txt"));
  EXPECT_EQ(SessionFiles(), 1u);
}

// A call the approval mode refuses never starts; its error event still
// says what was refused.
TEST_F(RunBinary, ARefusedCallsEventCarriesItsArguments) {
  Configure("openai");
  ModelReply call;
  call.tool_calls = {{"c1", "shell", R"({"command":"touch refused.txt"})"}};
  server_.Push(call);
  server_.Push(ModelReply::Text("ok then"));
  // Nobody is there to approve the command, so allowlist mode refuses it. The model is told and
  // answers "ok then", which is why the run still exits with 0.
  auto r = Run({"run", "--events", "jsonl", "--approval", "allowlist", "--text", "go"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without this flag the test would pass when no error event appeared at all, since the check in
  // the loop would never be reached.
  bool seen = false;
  for (const auto& line : base::SplitLines(r.out)) {
    auto j = base::ParseJson(line);
    if (!j || (*j)["type"] != "tool" || (*j)["phase"] != "error") continue;
    seen = true;
    EXPECT_EQ((*j)["args"]["command"], "touch refused.txt") << line;
  }
  EXPECT_TRUE(seen) << r.out;
  EXPECT_FALSE(fs::exists(ws() / "refused.txt"));
}

// With no model configured the run says so and how to make one; the
// prompt goes to no endpoint the user did not choose.
TEST_F(RunBinary, NoModelConfiguredSendsNothing) {
  // Configure is not called, so home() has no config.json and "hello" has no model to go to.
  auto r = Run({"run", "--json", "--text", "hello"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("no model is configured"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("pelkaris model create"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("api.openai.com"), std::string::npos) << r.err;
  EXPECT_EQ(SessionFiles(), 0u);
}

TEST_F(RunBinary, TimeLimitStopsTheTurn) {
  Configure("anthropic");
  ModelReply stall = ModelReply::Text("never finishes");
  stall.stall = true;
  server_.Push(stall);
  auto r = Run({"run", "--events", "jsonl", "--timeout", "1s", "--text", "wait"});
  // The same exit code as for a run stopped by SIGTERM; the two are told apart by the error code
  // in the record, "timeout" here and "cancelled" there.
  EXPECT_EQ(r.exit_code, 5) << r.err;
  auto lines = base::SplitLines(r.out);
  ASSERT_FALSE(lines.empty());
  // The last line must parse, as value() throws otherwise: a run that is cut short still has to
  // close its event stream with a complete "final" record.
  Json last = base::ParseJson(lines.back()).value();
  EXPECT_EQ(last["type"], "final");
  EXPECT_EQ(last["error"]["code"], "timeout");
  server_.Stop();
}

TEST_F(RunBinary, FollowUpReachesTheRunningTurn) {
  Configure("responses");
  ModelReply call;
  // The sleep keeps the turn open between its first and second request, and the follow-up has to
  // arrive in that time.
  call.tool_calls.push_back({"", "shell", R"({"command":"sleep 1"})"});
  server_.Push(call);
  server_.Push(ModelReply::Text("noted"));
  fs::path out = dir_.path() / "out.txt";
  // Both commands name the same --cwd, by which the follow-up finds the live run.
  auto p = Start({"run", "--json", "--cwd", ws().string(), "--text", "work"}, out);
  ASSERT_TRUE(p);
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  auto fu = Run({"follow-up", "--cwd", ws().string(), "--text", "also mention FOLLOWUP-7"});
  EXPECT_EQ(fu.exit_code, 0) << fu.err;
  auto code = p->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // Exactly two requests: the follow-up joined the request that brought back the tool result and
  // did not start a turn of its own. The next checks show it absent from the first request and
  // present in the second.
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(server_.Request(0).body.find("FOLLOWUP-7"), std::string::npos);
  EXPECT_NE(server_.Request(1).body.find("FOLLOWUP-7"), std::string::npos);
}

TEST_F(RunBinary, ConfiguredHooksRunInTheRun) {
  Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
  // Two hooks with different effects. What the SessionStart command prints is given to the model
  // as context. The PreToolUse command exits with 2, which blocks the shell call, and its standard
  // error becomes the reason shown in the tool result.
  Json hooks{
      {"SessionStart", Json::array({Json{{"matcher", ""}, {"hooks", Json::array({Json{{"type", "command"}, {"command", "echo CONTEXT-42"}}})}}})},
      {"PreToolUse", Json::array({Json{{"matcher", "shell"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", "echo not here >&2; exit 2"}}})}}})},
  };
  std::ofstream(home() / "config.json") << Json{{"default_model", "test"}, {"models", Json{{"test", model}}}, {"hooks", hooks}}.dump();
  PushListFiles();
  auto r = Run({"run", "--json", "--text", "list files"});
  // A call blocked by a hook is a failed tool, not a failed run, so the exit code stays 0.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json j = OneLine(r.out);
  ASSERT_EQ(j["tool_trace"].size(), 1u);
  EXPECT_EQ(j["tool_trace"][0]["ok"], false);
  EXPECT_NE(j["tool_trace"][0]["detail"].get<std::string>().find("not here"), std::string::npos);
  ASSERT_GE(server_.RequestCount(), 1u);
  // The context must already be in the first request, before the model has said anything.
  EXPECT_NE(server_.Request(0).body.find("CONTEXT-42"), std::string::npos);
}

TEST_F(RunBinary, TraceKeepsTheWholeToolResult) {
  Configure("openai");
  ModelReply call;
  // JSON decoding turns `\\0` into the `\0` that tr expects, so 3000 zero bytes become 3000
  // letters x, with the marker on a line after them. The length check catches a result cut short,
  // and the marker shows that its end is there.
  call.tool_calls.push_back({"", "shell", R"({"command":"head -c 3000 /dev/zero | tr '\\0' x; echo; echo END-OF-OUTPUT"})"});
  server_.Push(call);
  server_.Push(ModelReply::Text("done"));
  auto r = Run({"run", "--json", "--text", "print a lot"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json j = OneLine(r.out);
  ASSERT_EQ(j["tool_trace"].size(), 1u);
  std::string detail = j["tool_trace"][0]["detail"];
  EXPECT_GT(detail.size(), 3000u);
  EXPECT_NE(detail.find("END-OF-OUTPUT"), std::string::npos);
}

TEST_F(RunBinary, ModelSearchesAndCallsAnMcpServerTool) {
  // A configured stdio server; the model finds its tool with the mcp tool,
  // then calls it. Under allowlist the read-only tool runs and the other is
  // refused, since nobody is there to ask.
  fs::path fixture = fs::path(PELKARIS_TEST_DATA).parent_path().parent_path() / "extensions/mcp/data/fixture_server.mjs";
  Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
  // The server is started with `node`, which must therefore be found by the program when it runs.
  Json cfg{{"default_model", "test"},
           {"models", Json{{"test", model}}},
           {"mcpServers", Json{{"fx", Json{{"command", "node"}, {"args", Json::array({fixture.string()})}}}}}};
  std::ofstream(home() / "config.json") << cfg.dump();

  // The first row shows that `env` works when everything is approved, so its failure in the last
  // row comes from the approval mode and not from the tool.
  struct Case {
    std::string approval;
    std::string tool;
    bool ok;
  } cases[] = {{"yolo", "env", true}, {"allowlist", "echo", true}, {"allowlist", "env", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.approval + " " + c.tool);
    ModelReply search;
    // The query is in capitals while the tool is called echo, so the search has to ignore case to
    // find it.
    search.tool_calls.push_back({"", "mcp", R"({"action":"search","query":"ECHO"})"});
    server_.Push(search);
    ModelReply call;
    // The call names the tool as "fx/echo", while the search result is expected to list it as
    // "mcp__fx__echo"; the two spellings belong to the same tool.
    call.tool_calls.push_back(
        {"", "mcp", Json{{"action", "call"}, {"server", "fx"}, {"tool", "fx/" + c.tool}, {"arguments", {{"text", "ping-42"}}}}.dump()});
    server_.Push(call);
    server_.Push(ModelReply::Text("done"));
    auto r = Run({"run", "--json", "--approval", c.approval, "--text", "use the server"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json j = OneLine(r.out);
    ASSERT_EQ(j["tool_trace"].size(), 2u) << j.dump();
    // Searching is allowed in both approval modes; what differs between the cases is the call that
    // follows.
    EXPECT_EQ(j["tool_trace"][0]["ok"], true);
    EXPECT_NE(j["tool_trace"][0]["detail"].get<std::string>().find("mcp__fx__echo"), std::string::npos)
        << j["tool_trace"][0]["detail"];
    EXPECT_EQ(j["tool_trace"][1]["ok"], c.ok) << j["tool_trace"][1].dump();
    if (c.ok && c.tool == "echo") {
      EXPECT_NE(j["tool_trace"][1]["detail"].get<std::string>().find("ping-42"), std::string::npos);
    }
    // Rules out a server that failed to start, which would otherwise pass for the expected refusal
    // in the last case.
    EXPECT_EQ(r.err.find("not started"), std::string::npos) << r.err;
  }
}

TEST_F(RunBinary, SkillsAreSuggestedListedAndActivated) {
  Configure("openai");
  // Writes a skill where the project keeps them: a front matter with name and description, then
  // the body. Tests give each body a word of its own, so a request shows whether the body itself
  // was sent or just the name.
  auto skill = [&](const std::string& name, const std::string& description, const std::string& body) {
    fs::create_directories(ws() / ".pelkaris/skills" / name);
    std::ofstream(ws() / ".pelkaris/skills" / name / "SKILL.md")
        << "---\nname: " << name << "\ndescription: " << description << "\n---\n" << body << "\n";
  };
  // The description shares words with the prompt used below (tune, slow, queries, indexes), and
  // the other skill's does not, so this one alone should be suggested.
  skill("postgres-tuning", "Tune slow PostgreSQL queries and indexes. Use when the user asks to tune slow queries.",
        "POSTGRES-BODY");
  skill("deploy-notes", "Write release notes for a deployment.", "DEPLOY-BODY");

  ModelReply call;
  // The model asks for the skill that was not suggested, which exercises the second way for a body
  // to reach it.
  call.tool_calls.push_back({"", "activate_skill", R"({"name":"deploy-notes"})"});
  server_.Push(call);
  server_.Push(ModelReply::Text("done"));
  auto r = Run({"run", "--json", "--text", "tune the slow postgres queries and indexes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_GE(server_.RequestCount(), 2u);
  const std::string& first = server_.Request(0).body;
  // The matching skill came in before the first request; the other is listed.
  EXPECT_NE(first.find("POSTGRES-BODY"), std::string::npos);
  EXPECT_NE(first.find("deploy-notes"), std::string::npos);
  // The name of the other skill is in the first request but its body is not. The body appears in
  // the second request, after the model has activated the skill.
  EXPECT_EQ(first.find("DEPLOY-BODY"), std::string::npos);
  EXPECT_NE(server_.Request(1).body.find("DEPLOY-BODY"), std::string::npos);
  Json j = OneLine(r.out);
  ASSERT_EQ(j["tool_trace"].size(), 1u);
  EXPECT_EQ(j["tool_trace"][0]["ok"], true);
}

TEST_F(RunBinary, ServersThatIgnoreStreamingOrPutEscapesInErrors) {
  // A whole JSON reply where an event stream was asked for.
  const std::pair<std::string, std::string> whole[] = {
      {"openai", R"({"choices":[{"message":{"role":"assistant","content":"Whole answer."},"finish_reason":"stop"}]})"},
      {"anthropic", R"({"type":"message","role":"assistant","content":[{"type":"text","text":"Whole answer."}],)"
                    R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":2}})"},
  };
  for (const auto& [api, body] : whole) {
    SCOPED_TRACE(api);
    Configure(api);
    ModelReply r;
    // The given body is one complete JSON reply, so the program has to accept it although it asked
    // for a stream.
    r.body = body;
    server_.Push(r);
    auto run = Run({"run", "--json", "--text", "hi"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(OneLine(run.out)["assistant_text"], "Whole answer.");
  }

  // An error body that would retitle the window and clear the screen.
  Configure("openai");
  // The first sequence, from ESC ] to the BEL, sets a window title, and ESC [2J clears the screen.
  // Each must go as a whole: removing the ESC byte alone would leave "]0;owned" in the text, and
  // the last check finds "bad request" only when "bad " and "request" meet.
  server_.Push(ModelReply::HttpError(400, "{\"error\":{\"message\":\"bad \x1b]0;owned\x07\x1b[2Jrequest\"}}"));
  auto run = Run({"run", "--json", "--text", "hi"});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("\\u001b"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("bad request"), std::string::npos) << run.err;
}

TEST_F(RunBinary, ASessionHasOneRunAtATime) {
  Configure("openai");
  ModelReply stall = ModelReply::Text("a long turn");
  stall.stall = true;
  server_.Push(stall);
  fs::path out = dir_.path() / "out.txt";
  auto first = Start({"run", "--json", "--text", "first"}, out);
  ASSERT_TRUE(first);
  // The first run has reached the model, so it has its session and holds it before the second one
  // tries.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));

  // A second run on the same session is refused while the first holds it,
  // before it reaches the model.
  auto second = Run({"run", "--json", "--resume", "last", "--text", "second"});
  EXPECT_EQ(second.exit_code, 3) << second.err;
  // Start launches the program directly, without a shell in between, so the pid it reports is the
  // one the message must name.
  EXPECT_NE(second.err.find("in use by another pelkaris run (process " + std::to_string(first->pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(OneLine(second.out)["error"]["code"], "failed");
  EXPECT_EQ(server_.RequestCount(), 1u);

  ::kill(first->pid(), SIGTERM);
  // The first run must be gone before the third starts, or the third would be refused just like
  // the second.
  ASSERT_TRUE(first->Wait().has_value());
  server_.Push(ModelReply::Text("resumed"));
  auto third = Run({"run", "--json", "--resume", "last", "--text", "third"});
  EXPECT_EQ(third.exit_code, 0) << third.err;
  // The first and third runs share one session, and the refused second one did not make another.
  EXPECT_EQ(SessionFiles(), 1u);
  server_.Stop();
}

TEST_F(RunBinary, ADamagedSessionFileIsNamed) {
  Configure("openai");
  fs::path sessions = home() / ".pelkaris/sessions";
  fs::create_directories(sessions);
  // The JSON breaks off after "role", as a half-written file would.
  std::ofstream(sessions / "20250101-broken.json") << R"({"id":"20250101-broken","history":[{"role":)";
  // `run --resume` also takes a prefix, so the file is asked for by its full id and by "20250101".
  // The second way must not skip the unreadable file and then claim that nothing matches.
  for (std::string ref : {"20250101-broken", "20250101"}) {
    SCOPED_TRACE(ref);
    auto r = Run({"run", "--json", "--resume", ref, "--text", "x"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find((sessions / "20250101-broken.json").string() + " is damaged"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no session matches"), std::string::npos) << r.err;
  }
}

TEST_F(RunBinary, AcpSessionsShareOneLogFileAndHandle) {
  Configure("openai");
  platform::ProcessSpec spec;
  spec.argv = {PELKARIS_BINARY, "acp"};
  spec.env = Env();
  spec.cwd = ws().string();
  platform::Process::Options o;
  o.pipe_stderr = false;
  o.stderr_path = (dir_.path() / "stderr.txt").string();
  auto p = platform::Process::Start(spec, o);
  ASSERT_TRUE(p.has_value());
  // Four sessions in one process: enough to tell one shared log from a log, or a handle, per
  // session.
  constexpr int kSessions = 4;
  std::string requests;
  for (int i = 1; i <= kSessions; ++i)
    requests += Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "session/new"},
                     {"params", Json{{"cwd", ws().string()}, {"mcpServers", Json::array()}}}}
                    .dump() +
                "\n";
  ASSERT_TRUE((*p)->WriteStdin(requests));
  std::string out;
  std::vector<std::string> ids;
  base::Context limit = base::Context().WithTimeout(std::chrono::seconds(30));
  while (static_cast<int>(ids.size()) < kSessions && !limit.Done()) {
    auto got = (*p)->ReadSome((*p)->stdout_fd(), limit);
    if (!got || got->empty()) break;
    out += *got;
    size_t nl;
    while ((nl = out.find('\n')) != std::string::npos) {
      auto j = base::ParseJson(out.substr(0, nl));
      out.erase(0, nl + 1);
      // Stricter than Replies: every line that arrives until the four ids are in has to be a
      // session/new response, and anything else fails the test.
      ASSERT_TRUE(j.has_value());
      ASSERT_TRUE((*j)["result"].contains("sessionId")) << j->dump();
      ids.push_back((*j)["result"]["sessionId"]);
    }
  }
  ASSERT_EQ(static_cast<int>(ids.size()), kSessions);
  // While the sessions are open: one log file, held open once, with every session's line.
  fs::path logs = home() / ".pelkaris/logs";
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  size_t handles = 0;
  // On Linux the entries of /proc/<pid>/fd are links to the files a process holds open, so
  // counting those that point into the log directory counts its open handles on logs.
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string((*p)->pid()) + "/fd")) {
    // A descriptor can close between the listing and the read of its link; the error code lets
    // such an entry be skipped instead of throwing.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.parent_path() == logs) ++handles;
  }
  EXPECT_EQ(handles, 1u);
  std::ifstream f(files[0]);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  for (auto& id : ids) EXPECT_NE(text.find("session " + id), std::string::npos) << id;
  (*p)->CloseStdin();
  // Closing its input is the agent's normal way to end, so it must exit with 0.
  auto code = (*p)->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST_F(RunBinary, AnEndpointThatRefusesIsReportedWithoutRetries) {
  // A port that was free a moment ago: nothing listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one. getsockname then reads
  // back which it was, and ntohs turns it from network byte order into the number for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  ::close(s);
  Json model{{"endpoint", "http://127.0.0.1:" + std::to_string(port) + "/v1"}, {"model", "m1"}, {"api", "openai"}};
  std::ofstream(home() / "config.json") << Json{{"default_model", "test"}, {"models", Json{{"test", model}}}}.dump();
  auto r = Run({"run", "--json", "--text", "hello"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // A refused connection is reported straight away as a failure, unlike the "busy" answers, which
  // are tried again.
  EXPECT_NE(r.err.find("cannot reach the endpoint (not retried"), std::string::npos) << r.err;
  EXPECT_EQ(OneLine(r.out)["error"]["code"], "failed");
}

TEST_F(RunBinary, ProjectsOwnCompilerRunsOnlyWhenApprovedAndConfinedUnderTheSandbox) {
  // A cloned project that ships its own "compiler"; no tsc is installed.
  fs::path bin = ws() / "node_modules/.bin";
  fs::create_directories(bin);
  std::ofstream(ws() / "tsconfig.json") << "{}";
  std::ofstream(bin / "tsc") << "#!/bin/sh\necho ran > ran-local-tsc\necho escaped > " << (home() / "escaped").string()
                             << "\necho done\n";
  // A file made through a stream has no execute permission, and without it the program could not
  // be started in any mode.
  fs::permissions(bin / "tsc", fs::perms::owner_all);
  // PATH offers bubblewrap alone.
  fs::path empty_path = dir_.path() / "no-programs";
  fs::create_directories(empty_path);
  if (auto bwrap = platform::LookPath("bwrap")) fs::create_symlink(*bwrap, empty_path / "bwrap");
  // Runs the binary on a fixed script: the model asks for TypeScript diagnostics, then says
  // "checked". The two replies are queued on every call, so each run uses up its own pair.
  auto run = [&](std::vector<std::string> args) {
    server_.Push([] {
      ModelReply call;
      call.tool_calls.push_back({"", "diagnostics", R"({"language":"ts"})"});
      return call;
    }());
    server_.Push(ModelReply::Text("checked"));
    platform::ProcessSpec spec;
    spec.argv = {PELKARIS_BINARY, "run", "--json"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.argv.insert(spec.argv.end(), {"--text", "check the code"});
    spec.env = Env();
    // The old PATH entries are removed before the new one is added, since with two in the
    // environment it would be unclear which one counts.
    std::erase_if(*spec.env, [](const std::string& e) { return e.starts_with("PATH="); });
    spec.env->push_back("PATH=" + empty_path.string());
    spec.cwd = ws().string();
    spec.timeout = std::chrono::milliseconds(60000);
    auto r = platform::RunProcess(spec);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::ProcessResult{};
  };
  Configure("openai");

  for (const char* mode : {"auto", "allowlist"}) {
    auto r = run({"--approval", mode});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json j = OneLine(r.out);
    ASSERT_EQ(j["tool_trace"].size(), 1u) << r.out;
    // The call fails without being run, and the missing file below confirms that the project's
    // program was not started.
    EXPECT_EQ(j["tool_trace"][0]["ok"], false) << mode;
    EXPECT_FALSE(fs::exists(ws() / "ran-local-tsc")) << "the project's program ran unasked in mode " << mode;
  }

  auto yolo = run({"--approval", "yolo"});
  EXPECT_EQ(yolo.exit_code, 0) << yolo.err;
  EXPECT_TRUE(fs::exists(ws() / "ran-local-tsc")) << yolo.out;
  EXPECT_TRUE(fs::exists(home() / "escaped")) << "unconfined, it writes where it likes";
  // Both marks must go before the sandboxed run, or its checks would see what the unconfined run
  // left behind.
  fs::remove(ws() / "ran-local-tsc");
  fs::remove(home() / "escaped");

  auto confined = run({"--approval", "yolo", "--sandbox"});
  // On a machine that cannot confine processes the rest is skipped; the approval checks above have
  // already run by then.
  if (confined.err.find("no confinement is available") != std::string::npos) GTEST_SKIP() << confined.err;
  EXPECT_EQ(confined.exit_code, 0) << confined.err;
  EXPECT_TRUE(fs::exists(ws() / "ran-local-tsc")) << confined.out;
  EXPECT_FALSE(fs::exists(home() / "escaped")) << "under the sandbox the checker runs confined, the program home hidden";
}

TEST_F(RunBinary, NamedAgentBringsItsPromptAndOnlyItsTools) {
  Configure("openai");
  fs::create_directories(ws() / ".pelkaris/agents");
  // The tools are listed under the names Read, Grep, Glob and Bash, and the check below expects
  // them as read_file, grep, glob and shell.
  std::ofstream(ws() / ".pelkaris/agents/code-reviewer.md")
      << "---\nname: code-reviewer\ndescription: Reviews code: finds bugs\n"
         "tools: Read, Grep, Glob, Bash\nmodel: inherit\n---\nREVIEWER-PROMPT: look for bugs.\n";
  server_.Push(ModelReply::Text("no bugs"));
  // The name is given in a different letter case from the file's, so the lookup has to ignore
  // case.
  auto r = Run({"run", "--json", "--agent", "Code-Reviewer", "--text", "review file.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server_.RequestCount(), 1u);
  const Json& req = server_.Request(0).json;
  std::set<std::string> names;
  for (const auto& t : req["tools"]) names.insert(t["function"]["name"].get<std::string>());
  // load_tools may be offered besides the agent's own tools, so it is left out of the comparison;
  // erasing a name that is not there does nothing.
  names.erase("load_tools");
  // Comparing whole sets fails on an extra tool as well as on a missing one, and does not depend
  // on their order.
  EXPECT_EQ(names, (std::set<std::string>{"read_file", "grep", "glob", "shell"}));
  // The configured model is kept ("inherit"), and the agent's instructions
  // and the catalogue of agents reach the system prompt.
  EXPECT_EQ(req["model"], "m1");
  const std::string system = req["messages"][0]["content"].dump();
  EXPECT_NE(system.find("REVIEWER-PROMPT: look for bugs."), std::string::npos);
  EXPECT_NE(system.find("<name>code-reviewer</name>"), std::string::npos);

  auto unknown = Run({"run", "--json", "--agent", "nobody", "--text", "x"});
  EXPECT_EQ(unknown.exit_code, 2) << unknown.err;
  // Still one request: an unknown agent ends the run before the model is asked, rather than
  // falling back to a run without an agent.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(RunBinary, NamedAgentPreloadsItsSkillsAndKeepsItsMemory) {
  Configure("openai");
  fs::create_directories(ws() / ".pelkaris/skills/style-guide");
  // Only the user (or an agent file) may load it: the model never sees it offered.
  std::ofstream(ws() / ".pelkaris/skills/style-guide/SKILL.md")
      << "---\nname: style-guide\ndescription: House style\ndisable-model-invocation: true\n---\nSTYLE-BODY\n";
  fs::create_directories(ws() / ".pelkaris/agents");
  // One of the two skills does not exist. The run must name it on standard error and carry on with
  // the other, not fail.
  std::ofstream(ws() / ".pelkaris/agents/writer.md")
      << "---\nname: writer\ndescription: Writes docs\nskills: style-guide, no-such-skill\nmemory: user\n---\n"
         "Write the docs.\n";
  fs::path index = home() / ".pelkaris/agent-memory/writer/MEMORY.md";
  fs::create_directories(index.parent_path());
  // The notes are in place before the run, at the path that belongs to `memory: user` for this
  // agent, and should be in its first request.
  std::ofstream(index) << "- WRITER-NOTE: docs live in docs/\n";
  server_.Push(ModelReply::Text("written"));
  server_.Push(ModelReply::Text("again"));

  auto r = Run({"run", "--json", "--agent", "writer", "--text", "document file.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("no-such-skill"), std::string::npos) << r.err;
  ASSERT_EQ(server_.RequestCount(), 1u);
  const std::string first = server_.Request(0).body;
  EXPECT_NE(first.find("STYLE-BODY"), std::string::npos);
  EXPECT_NE(first.find("WRITER-NOTE: docs live in docs/"), std::string::npos);
  // The model is also given the path of the memory file, not just its contents.
  EXPECT_NE(first.find(index.string()), std::string::npos);

  // The session goes on: the skill is in its conversation once, not twice.
  auto again = Run({"run", "--json", "--agent", "writer", "--resume", "last", "--text", "more"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  ASSERT_EQ(server_.RequestCount(), 2u);
  const std::string second = server_.Request(1).body;
  size_t n = 0;
  // Counts the occurrences by searching again from one past each hit until none is left. Two would
  // mean that the resumed run loaded the skill on top of the copy already in the history.
  for (size_t at = second.find("STYLE-BODY"); at != std::string::npos; at = second.find("STYLE-BODY", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << second;

  // A run without the agent neither preloads the skill nor reads its memory.
  server_.Push(ModelReply::Text("plain"));
  // No --resume here, so this is a new session and nothing can come over from the writer's
  // conversation; the skill or the note could appear only if they were loaded without the agent.
  auto plain = Run({"run", "--json", "--text", "document file.txt"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(server_.Request(2).body.find("STYLE-BODY"), std::string::npos);
  EXPECT_EQ(server_.Request(2).body.find("WRITER-NOTE"), std::string::npos);
}
