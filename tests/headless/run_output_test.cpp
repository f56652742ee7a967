#include "headless/run_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/strings.h"
#include "conversation/message.h"

using namespace pelkaris;
using namespace pelkaris::headless;
using base::Json;

namespace {

// Captures what an emitter writes through a pipe.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_fd() const { return fds_[1]; }
  std::vector<Json> Lines() {
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    std::vector<Json> out;
    for (auto& line : base::SplitLines(all)) {
      auto j = base::ParseJson(line);
      EXPECT_TRUE(j.has_value()) << line;
      if (j) out.push_back(*j);
    }
    return out;
  }
  std::string Raw() {
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  int fds_[2];
};

agent::AgentEvent Ev(std::string_view kind, std::string text = {}) {
  agent::AgentEvent e;
  e.Kind = std::string(kind);
  e.Text = std::move(text);
  return e;
}
agent::AgentEvent ToolStart(std::string id, std::string name, std::string args) {
  auto e = Ev(agent::kinds::kToolStart);
  e.ToolCallID = std::move(id);
  e.ToolName = std::move(name);
  e.Arguments = std::move(args);
  return e;
}
agent::AgentEvent ToolEnd(std::string id, std::string name, std::string result) {
  auto e = Ev(agent::kinds::kToolEnd);
  e.ToolCallID = std::move(id);
  e.ToolName = std::move(name);
  // As the executor marks them.
  e.Outcome = result == "denied"                        ? agent::ToolOutcome::kDenied
              : conversation::IsToolFailureText(result) ? agent::ToolOutcome::kFailed
                                                        : agent::ToolOutcome::kDone;
  e.Summary = std::move(result);
  return e;
}
agent::AgentEvent Usage(int64_t prompt, int64_t completion, double cost, bool known) {
  auto e = Ev(agent::kinds::kUsage);
  e.PromptTokens = prompt;
  e.CompletionTokens = completion;
  e.CallCost = cost;
  e.CostKnown = known;
  return e;
}

}  // namespace

TEST(RunResult, KeyOrderNullsAndHtmlSafeText) {
  RunResult r;
  r.session_id = "s1";
  r.assistant_text = "a <b> & c\u2028";
  Json j = base::ParseJson(r.MarshalJSONStdout()).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "assistant_text", "tool_trace", "usage", "error"}));
  EXPECT_TRUE(j["tool_trace"].is_null());
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["assistant_text"], "a <b> & c\u2028");
  std::string line = r.MarshalJSONStdout();
  EXPECT_EQ(line.find('<'), std::string::npos);
  EXPECT_EQ(line.find('&'), std::string::npos);
  EXPECT_NE(line.find("\\u003cb\\u003e \\u0026 c\\u2028"), std::string::npos);

  // A priced zero cost is still written; an unset one is not.
  r.usage.cost_usd = 0.0;
  r.external_id = "ext";
  r.error = NewResultError("failed", "  boom\n");
  j = base::ParseJson(r.MarshalJSONStdout()).value();
  EXPECT_EQ(j["external_id"], "ext");
  EXPECT_EQ(j["usage"].dump(), R"({"prompt_tokens":0,"completion_tokens":0,"cost_usd":0.0})");
  EXPECT_EQ(j["error"].dump(), R"({"code":"failed","message":"boom"})");
  EXPECT_FALSE(NewResultError("", " \t\r\n").has_value());
}

TEST(RunEvents, StreamTraceAndAnswers) {
  Pipe pipe;
  EventEmitter emitter(pipe.write_fd());
  RunResult result;
  RunEventHandler h(&emitter, &result);
  h.Handle(Ev(agent::kinds::kStatus, "Waiting"));
  h.Handle(Ev(agent::kinds::kAssistantDelta, ""));  // empty: no event
  h.Handle(Ev(agent::kinds::kAssistantDelta, "Hel"));
  h.Handle(Ev(agent::kinds::kAssistantDelta, " \n"));  // blanks between words are text
  h.Handle(ToolStart("c1", "shell", R"({"command":"ls"})"));
  h.Handle(ToolEnd("c1", "shell", "Exit status 0\nfile.txt"));
  h.Handle(ToolEnd("c2", "write_file", "denied"));
  h.Handle(ToolStart("c3", "mcp", R"({"action":"call","server":" gh ","tool":"issues","arguments":{"q":1}})"));
  h.Handle(ToolEnd("c3", "MCP", "ERROR: refused"));
  h.Handle(Ev(agent::kinds::kAssistantDone, " Done. "));
  h.Handle(Ev(agent::kinds::kAssistantDone, " "));  // blank answers keep the last one

  auto lines = pipe.Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].dump(), R"({"type":"status","status":"running","message":"Waiting"})");
  EXPECT_EQ(lines[1].dump(), R"({"type":"text","text":"Hel"})");
  EXPECT_EQ(lines[2].dump(), R"({"type":"text","text":" \n"})");
  lines.erase(lines.begin() + 2);
  EXPECT_EQ(lines[2].dump(),
            R"({"type":"tool","call_id":"c1","name":"shell","phase":"start","args":{"command":"ls"},"ok":null,"result":null})");
  EXPECT_EQ(lines[3].dump(),
            R"({"type":"tool","call_id":"c1","name":"shell","phase":"end","args":{"command":"ls"},"ok":true,"result":{"detail":"Exit status 0\nfile.txt"}})");
  EXPECT_EQ(lines[4].dump(), R"({"type":"tool","call_id":"c2","name":"write_file","phase":"error","ok":false,"result":{"detail":"denied"}})");
  EXPECT_EQ(lines[5]["server"], "gh");
  EXPECT_EQ(lines[5]["tool"], "issues");
  EXPECT_EQ(lines[5]["args"].dump(), R"({"action":"call","server":"gh","tool":"issues","arguments":{"q":1}})");
  EXPECT_EQ(lines[6]["phase"], "error");
  EXPECT_EQ(lines[6]["server"], "gh");

  EXPECT_EQ(result.assistant_text, " Done. ");
  ASSERT_TRUE(result.tool_trace);
  ASSERT_EQ(result.tool_trace->size(), 3u);
  EXPECT_TRUE((*result.tool_trace)[0].ok);
  EXPECT_EQ((*result.tool_trace)[0].detail, "Exit status 0\nfile.txt");
  EXPECT_FALSE((*result.tool_trace)[1].ok);
  EXPECT_EQ((*result.tool_trace)[2].server, "gh");
  EXPECT_EQ((*result.tool_trace)[2].name, "issues");

  // Questions and approvals never wait: deny once and empty answers.
  auto perm = Ev(agent::kinds::kPermission);
  perm.Approvals.resize(2);
  perm.Approvals[0].ID = "p1";
  perm.Approvals[0].Name = "shell";
  perm.Approvals[0].Arguments = R"({"command":"rm x"})";
  perm.Approvals[1].ID = "p2";
  perm.Approvals[1].Name = "write_file";
  perm.ApprovalReply = std::make_shared<agent::ApprovalReplyChannel>(1);
  h.Handle(perm);
  auto answers = perm.ApprovalReply->TryRecv();
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ((*answers)[1], (agent::ApprovalAnswer{"deny", "once"}));
  auto ask = Ev(agent::kinds::kAskUser);
  ask.Reply2 = std::make_shared<agent::TextReplyChannel>(1);
  h.Handle(ask);
  EXPECT_EQ(ask.Reply2->TryRecv(), std::optional<std::string>(""));
  auto pw = Ev(agent::kinds::kPassword);
  pw.Reply = std::make_shared<agent::TextReplyChannel>(1);
  h.Handle(pw);
  EXPECT_EQ(pw.Reply->TryRecv(), std::optional<std::string>(""));
  // Each call asked about shows as a tool event; the questions write nothing.
  auto asked = pipe.Lines();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].value("call_id", ""), "p1");
  EXPECT_EQ(asked[0].value("phase", ""), "start");
  EXPECT_EQ(asked[0]["args"].value("command", ""), "rm x");
  EXPECT_EQ(asked[1].value("call_id", ""), "p2");
}

TEST(RunEvents, SizeCapsKeepTheTraceWhole) {
  Pipe pipe;
  EventEmitter emitter(pipe.write_fd());
  RunResult result;
  RunEventHandler h(&emitter, &result);
  std::string big(9000, 'x');
  h.Handle(ToolStart("c1", "write_file", Json{{"path", "a"}, {"content", big}}.dump()));
  h.Handle(ToolEnd("c1", "write_file", big));
  auto lines = pipe.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (auto& l : lines) {
    EXPECT_FALSE(l.contains("args"));
    EXPECT_EQ(l["truncated"], true);
    EXPECT_TRUE(l["result"].is_null());
  }
  EXPECT_EQ((*result.tool_trace)[0].detail, big);
}

TEST(RunEvents, UsageCostDisappearsAfterAnUnpricedRequest) {
  RunResult result;
  RunEventHandler h(nullptr, &result);  // --json: no emitter, totals only
  h.Handle(Usage(0, 0, 0, false));     // the request estimate counts nothing
  h.Handle(Usage(100, 10, 0.5, true));
  EXPECT_EQ(result.usage.cost_usd, std::optional<double>(0.5));
  h.Handle(Usage(50, 5, 0, false));
  h.Handle(Usage(20, 2, 0.25, true));
  EXPECT_EQ(result.usage.prompt_tokens, 170);
  EXPECT_EQ(result.usage.completion_tokens, 17);
  EXPECT_FALSE(result.usage.cost_usd.has_value());
  EXPECT_EQ(result.usage.unpriced_requests, 1);
  h.Handle(Ev(agent::kinds::kError, " provider said no "));
  EXPECT_EQ(result.error->code, "failed");
  EXPECT_EQ(result.error->message, "provider said no");
}

TEST(RunExit, CodesAndCancellation) {
  base::Context live = base::Context().WithCancel();
  base::Context done = base::Context().WithCancel();
  done.Cancel();
  struct Case { int code; std::string err_code; bool cancelled_ctx; int want; } cases[] = {
      {2, "", true, 2}, {4, "", true, 4}, {5, "", false, 5},
      {3, "", false, 3}, {3, "", true, 5}, {3, "cancelled", false, 5},
  };
  for (auto& c : cases) {
    RunError e{c.code, base::Error("x", c.err_code), {}};
    EXPECT_EQ(ExitCodeFor(c.cancelled_ctx ? done : live, &e), c.want) << c.code << " " << c.err_code;
  }
  EXPECT_EQ(ExitCodeFor(done, nullptr), 0);
}

TEST(RunDriver, FinalRecordAndDiagnostics) {
  struct Case {
    OutputMode mode;
    std::optional<RunError> error;
    std::optional<ResultError> result_error;
    bool cancel;
    int want_code;
    std::string want_error_code;
    bool want_stderr;
  } cases[] = {
      {OutputMode::kJson, std::nullopt, std::nullopt, false, 0, "", false},
      {OutputMode::kEvents, RunError{3, base::Error("model down"), {}}, std::nullopt, false, 3, "failed", true},
      {OutputMode::kJson, RunError{5, base::Error("t", "timeout"), {}}, ResultError{"timeout", "late"}, false, 5, "timeout", false},
      {OutputMode::kEvents, RunError{3, base::Error("stopped", "cancelled"), {}}, std::nullopt, true, 5, "cancelled", false},
      {OutputMode::kJson, RunError{4, base::Error("session nosuch not found"), {}}, std::nullopt, false, 4, "not_found", true},
      {OutputMode::kEvents, RunError{2, base::Error("unknown tool"), {}}, std::nullopt, false, 2, "usage", true},
  };
  for (auto& c : cases) {
    Pipe out, err;
    RunOptions opts;
    opts.output_mode = c.mode;
    base::Context ctx = base::Context().WithCancel();
    int code = ExecuteRun(ctx, "run", opts, out.write_fd(), err.write_fd(), [&](const base::Context&, EventEmitter*) {
      if (c.cancel) ctx.Cancel();
      TurnOutcome o;
      o.result.session_id = "s";
      o.result.error = c.result_error;
      o.error = c.error;
      return o;
    });
    EXPECT_EQ(code, c.want_code);
    auto lines = out.Lines();
    ASSERT_FALSE(lines.empty());
    if (c.mode == OutputMode::kEvents) {
      EXPECT_EQ(lines.front().dump(), R"({"type":"status","status":"running"})");
      EXPECT_EQ(lines.back()["type"], "final");
      EXPECT_EQ(lines.back()["session_id"], "s");
    } else {
      EXPECT_EQ(lines.size(), 1u);
    }
    const Json& last = lines.back();
    if (c.want_error_code.empty()) {
      EXPECT_TRUE(last["error"].is_null());
    } else {
      EXPECT_EQ(last["error"]["code"], c.want_error_code);
    }
    EXPECT_EQ(!err.Raw().empty(), c.want_stderr);
  }
}
