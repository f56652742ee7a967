// Replies cut short or not answers at all, through `pelkaris run --events
// jsonl` against servers that write exact bytes: no cut-off argument
// reaches a tool, a 200 without events is an error after one retry, text
// mode sends a request strict endpoints take, and calls without usage are
// counted and priced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/program_run.h"
#include "support/wire_server.h"

namespace pelkaris::headless {
namespace {

using base::Json;
using pelkaris::testing::ModelReply;
using pelkaris::testing::WireServer;
namespace fs = std::filesystem;

// The blank line ends the event, so it must stay last. `dump()` writes compact JSON with line
// breaks escaped, which keeps the payload on a single data line.
std::string Sse(std::string_view type, const Json& data) {
  return "event: " + std::string(type) + "\ndata: " + data.dump() + "\n\n";
}

// Puts the whole body in one chunk, its size in hexadecimal (26 bytes give `1a`), then the
// zero-size chunk that ends the transfer. At the HTTP level the reply is therefore complete, and a
// cut can be seen only in the events themselves.
std::string Chunked(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return std::string(size) + std::string(body) + "\r\n0\r\n\r\n";
}

// Stops after a header line, without the blank line that ends the headers. Each use adds its own
// framing header and then that blank line.
constexpr std::string_view kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";

// An Anthropic stream whose write_file call is cut mid-string, before
// message_stop.
std::string CutAnthropicEvents() {
  // The `path` argument arrives whole and only `content` is cut, so a client that repaired the
  // JSON would have enough to write notes.txt. No `content_block_stop` follows either.
  return Sse("message_start", {{"type", "message_start"},
                               {"message", {{"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
         Sse("content_block_start", {{"type", "content_block_start"},
                                     {"index", 0},
                                     {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "write_file"}}}}) +
         Sse("content_block_delta",
             {{"type", "content_block_delta"},
              {"index", 0},
              {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"path":"notes.txt","content":"line one\nline)"}}}});
}

class CutReplies : public pelkaris::testing::ProgramRunTest {
 protected:
  void Configure(std::string_view api, const std::string& endpoint, Json extra = Json::object()) {
    pelkaris::testing::WriteTestModelConfig(home(), endpoint, std::string(api), extra);
  }

  // Lines that do not parse are dropped without a failure, so the result can be empty. Callers
  // assert that it is not before they use `back()`.
  static std::vector<Json> Events(const std::string& out) {
    std::vector<Json> events;
    for (const auto& line : base::SplitLines(out))
      if (auto j = base::ParseJson(line)) events.push_back(*j);
    return events;
  }

  // Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2, which gives 2. The
  // needle must not be empty, because the search moves on by its length.
  static int Count(const std::string& text, std::string_view needle) {
    int n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
  }
};

// The two cases differ in how the transfer ends. The chunked reply closes properly with its last
// chunk, while the other has only the closed connection to mark its end. Both must lead to the
// same error, since neither holds `message_stop`.
TEST_F(CutReplies, ACutAnthropicStreamRunsNoToolAndFailsAfterOneRetry) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"chunked, ended without message_stop",
       std::string(kStreamHead) + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(CutAnthropicEvents())},
      {"close-delimited, the connection dropped",
       std::string(kStreamHead) + "Connection: close\r\n\r\n" + CutAnthropicEvents()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same cut answer is queued twice, so the retry fails like the first attempt and the run
    // has to give up.
    WireServer server({{c.answer}, {c.answer}});
    Configure("anthropic", server.URL());
    // Approval is set to `auto` so that a missing notes.txt points to the cut call being held
    // back, not to an approval nobody gave.
    auto r = Run({"run", "--events", "jsonl", "--approval", "auto", "--text", "write the notes"});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_FALSE(fs::exists(ws() / "notes.txt")) << "a cut call wrote a file";
    EXPECT_EQ(server.Connections(), 2) << "one retry";
    EXPECT_EQ(Count(r.out, "retrying once"), 1) << r.out;
    // This is a search in the raw output, so it matches only compact JSON without a space after
    // the colon.
    EXPECT_EQ(r.out.find("\"type\":\"tool\""), std::string::npos) << r.out;
    auto events = Events(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "final");
    // Dumping the error first lets the search work whether `error` is a string or an object.
    EXPECT_NE(events.back()["error"].dump().find("before the answer was complete"), std::string::npos)
        << events.back().dump();
  }
}

// Unlike a dropped stream, this reply ends with a proper final event that says it is incomplete.
// The run therefore goes on: the call is held back, the model is told why in the second request,
// and its plain answer ends the run with exit code 0.
TEST_F(CutReplies, AResponsesReplyCutByTheOutputLimitRunsNoCall) {
  // The arguments lack their closing quote and brace. What is left reads as a shorter command that
  // would delete all of `out`, so running a repaired version would do more harm than the request
  // to clean the cache.
  Json call{{"type", "function_call"},
            {"id", "fc_1"},
            {"call_id", "call_1"},
            {"name", "shell"},
            {"arguments", R"({"command":"rm -rf out)"}};
  Json incomplete{{"type", "response.incomplete"},
                  {"response",
                   {{"status", "incomplete"},
                    {"incomplete_details", {{"reason", "max_output_tokens"}}},
                    {"output", Json::array({call})},
                    {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}}}}};
  Json message{{"type", "message"},
               {"role", "assistant"},
               {"content", Json::array({{{"type", "output_text"}, {"text", "I stopped."}}})}};
  Json completed{{"type", "response.completed"},
                 {"response",
                  {{"status", "completed"},
                   {"output", Json::array({message})},
                   {"usage", {{"input_tokens", 12}, {"output_tokens", 3}, {"total_tokens", 15}}}}}};
  // The event name is taken from the payload's own `type`, so the two cannot disagree. A single
  // event makes up the whole stream, with no deltas before it.
  auto answer = [](const Json& ev) {
    return std::string(kStreamHead) + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(Sse(ev["type"].get<std::string>(), ev));
  };
  // The folder has to exist before the run, or the later check that it survived would mean
  // nothing.
  fs::create_directories(ws() / "out" / "cache");
  WireServer server({{answer(incomplete)}, {answer(completed)}});
  Configure("responses", server.URL());
  auto r = Run({"run", "--events", "jsonl", "--approval", "auto", "--text", "clean the cache"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(ws() / "out" / "cache")) << "the cut command ran";
  EXPECT_NE(r.out.find("cut-off tool calls were not run"), std::string::npos) << r.out;
  // The size is asserted first because the next line indexes the second request. Exactly two also
  // shows that the incomplete reply was not retried on top of the follow-up.
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].find("cut off by the output limit"), std::string::npos) << server.Requests()[1];
}

// Three APIs times two bodies give six runs, each with a new server. `Content-Length` matches the
// body exactly, 0 for the empty one, so the transfer itself is sound and only the missing events
// can be the error.
TEST_F(CutReplies, A200WithoutEventsIsRetriedOnceThenAnError) {
  struct Body {
    const char* name;
    std::string content_type;
    std::string body;
    // Words the final error must contain. For the page it is just the beginning of the body, so
    // the test still holds if the error quotes a shortened excerpt.
    std::string_view told;
  } bodies[] = {
      {"a gateway's sign-in page", "text/html", "<html><body>Sign in</body></html>", "<html><body>Sign in"},
      {"an empty body", "application/json", "", "the body is empty"},
  };
  for (std::string api : {"openai", "responses", "anthropic"}) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(api + ": " + b.name);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + b.content_type +
                           "\r\nContent-Length: " + std::to_string(b.body.size()) + "\r\n\r\n" + b.body;
      WireServer server({{answer}, {answer}});
      Configure(api, server.URL("/v1"));
      auto r = Run({"run", "--events", "jsonl", "--text", "hello"});
      EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
      EXPECT_EQ(server.Connections(), 2) << "one retry";
      EXPECT_EQ(Count(r.out, "held no answer; retrying once"), 1) << r.out;
      auto events = Events(r.out);
      ASSERT_FALSE(events.empty());
      // The expected words hold no quotes or backslashes, so they read the same after JSON
      // escaping.
      std::string error = events.back()["error"].dump();
      EXPECT_NE(error.find(b.content_type), std::string::npos) << error;
      EXPECT_NE(error.find(b.told), std::string::npos) << error;
    }
  }
}

// Both keys must be absent: `parallel_tool_calls` without a `tools` list is a combination that
// strict endpoints reject.
TEST_F(CutReplies, TextModeRequestsCarryNoToolFlag) {
  Configure("openai", server_.URL("/v1"), {{"tool_calls", "text"}});
  server_.Push(ModelReply::Text("hi"));
  auto r = Run({"run", "--json", "--text", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json& body = server_.Request(0).json;
  EXPECT_FALSE(body.contains("tools")) << body.dump();
  EXPECT_FALSE(body.contains("parallel_tool_calls")) << body.dump();
}

// The prices are high enough that the estimate for one short call already passes the 0.001 limit
// used in the second half.
TEST_F(CutReplies, CallsWithoutUsageAreCountedAndPricedByTheirSize) {
  Configure("openai", server_.URL("/v1"), {{"price", {{"input", 1000.0}, {"output", 1000.0}}}});
  // Replies without token counts: the server sends zeros, as one that
  // ignores include_usage leaves them out.
  ModelReply call;
  call.tool_calls.push_back({"", "read_file", R"({"path":"a.txt"})"});
  std::ofstream(ws() / "a.txt") << "four thousand words\n";
  server_.Push(call);
  server_.Push(ModelReply::Text("done"));
  auto r = Run({"run", "--json", "--text", "read a.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // With `--json` standard output is one document, parsed in one go, while `--events jsonl` needs
  // line-by-line parsing.
  Json usage = Json::parse(r.out)["usage"];
  EXPECT_EQ(usage["unmeasured_requests"], 2) << usage.dump();
  EXPECT_GT(usage.value("cost_usd", 0.0), 0.0) << usage.dump();

  // Under a spending limit the estimate counts: the second call is never made.
  server_.Push(call);
  server_.Push(ModelReply::Text("done"));
  // The server counts over both runs. The first run made two requests, so the count goes from 2 to
  // 3 here, and the queued "done" is never fetched.
  const size_t before = server_.RequestCount();
  auto limited = Run({"run", "--json", "--max-cost", "0.001", "--text", "read a.txt"});
  EXPECT_NE(limited.exit_code, 0) << limited.out << limited.err;
  EXPECT_EQ(Json::parse(limited.out)["error"]["code"], "spending_limit") << limited.out;
  EXPECT_EQ(server_.RequestCount(), before + 1);
}

}  // namespace
}  // namespace pelkaris::headless
