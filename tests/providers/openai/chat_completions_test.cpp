#include "providers/openai/chat_completions.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>

#include "base/secrets.h"
#include "providers/client_util.h"
#include "support/model_server.h"

namespace pelkaris::providers::openai {
namespace {

using base::Json;
using conversation::StreamEventKind;
using testing::ModelReply;
using testutil::RunStream;
using testutil::RunStreamCancelledAtFirstDelta;
using testutil::Tool;
using testutil::UserRequest;

class ChatCompletionsTest : public testutil::ClientTest<ChatCompletionsClient> {
 protected:
  ChatCompletionsTest() : ClientTest("/v1/", "sk-test-key") {}
};

TEST_F(ChatCompletionsTest, PlainReplyWithReasoningAndUsage) {
  ModelReply r = ModelReply::Text("Hello there.");
  r.reasoning = "Thinking it over.";
  r.usage = {.input = 120, .output = 30, .cached = 100, .cache_creation = 0, .reasoning = 12};
  server_.Push(r);
  auto got = client_.Chat(base::Context(), UserRequest("hi"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Message.Role, "assistant");
  EXPECT_EQ(got->Message.Content, "Hello there.");
  EXPECT_EQ(got->Message.Reasoning, "Thinking it over.");
  EXPECT_EQ(got->FinishReason, "stop");
  EXPECT_EQ(got->Usage, (conversation::Usage{120, 30, 150, 100, 12}));

  auto req = server_.Request(0);
  EXPECT_EQ(req.path, "/v1/chat/completions");  // trailing "/" of the base dropped
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test-key");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  std::vector<std::string> keys;
  for (auto& [k, v] : req.json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream"}));
  EXPECT_EQ(req.json["stream"], false);
  EXPECT_EQ(req.json["messages"][1], (Json{{"role", "user"}, {"content", "hi"}}));
}

TEST_F(ChatCompletionsTest, StreamedReplyArrivesAsDeltasThenDone) {
  ModelReply r = ModelReply::Text("The quick brown fox.");
  r.reasoning = "Let me see.";
  r.pieces = 4;
  r.usage = {.input = 50, .output = 8, .cached = 0, .cache_creation = 0, .reasoning = 3};
  server_.Push(r);
  auto run = RunStream(client_, UserRequest("go"));
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Text(), "The quick brown fox.");
  EXPECT_EQ(run.Reasoning(), "Let me see.");
  EXPECT_GE(run.events.size(), 9u);  // pieces, not one lump
  // Reasoning comes before content.
  EXPECT_EQ(run.events.front().Kind, StreamEventKind::kReasoningDelta);
  ASSERT_TRUE(run.Done());
  EXPECT_EQ(run.Terminals(), 1);
  EXPECT_EQ(run.Last().Message->Content, "The quick brown fox.");
  EXPECT_EQ(run.Last().Message->Reasoning, "Let me see.");
  EXPECT_EQ(run.Last().FinishReason, "stop");
  EXPECT_EQ(run.Last().Usage, (conversation::Usage{50, 8, 58, 0, 3}));
  auto sent = Sent(0);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"], (Json{{"include_usage", true}}));
}

TEST_F(ChatCompletionsTest, ParallelToolCallsAreAssembledFromFragments) {
  ModelReply r;
  r.text = "Reading both.";
  r.tool_calls = {{"call_a", "read_file", R"({"path":"a.txt"})"}, {"call_b", "read_file", R"({"path":"b.txt"})"}};
  server_.Push(r);
  auto req = UserRequest("read a and b");
  req.Tools = {Tool("read_file")};
  auto run = RunStream(client_, req);
  ASSERT_TRUE(run.Done());
  const auto& m = *run.Last().Message;
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0].ID, "call_a");
  EXPECT_EQ(m.ToolCalls[0].Type, "function");
  EXPECT_EQ(m.ToolCalls[0].Function.Arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(m.ToolCalls[1].ID, "call_b");
  EXPECT_EQ(m.ToolCalls[1].Function.Arguments, R"({"path":"b.txt"})");
  EXPECT_EQ(run.Last().FinishReason, "tool_calls");
  // Fragments carry the id and name known so far and only their own piece.
  std::map<int64_t, std::string> joined;
  for (const auto& d : run.ToolDeltas()) {
    EXPECT_EQ(d.Name, "read_file");
    joined[d.Index] += d.Arguments;
  }
  EXPECT_EQ(joined[0], R"({"path":"a.txt"})");
  EXPECT_EQ(joined[1], R"({"path":"b.txt"})");
  auto sent = Sent(0);
  EXPECT_EQ(sent["parallel_tool_calls"], true);
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "read_file");
}

TEST_F(ChatCompletionsTest, OutOfOrderIndexesAndOddLinesFromTheServer) {
  server_.Push(ModelReply::Raw({
      ": keep-alive comment\n",
      "event: message\n",
      "data:{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c2\",\"function\":{\"name\":\"g\",\"arguments\":\"{\\\"b\\\"\"}}]}}]}\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"},\"extra_content\":{\"k\":1}}]}}]}\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\":2}\"},\"extra_content\":null}]}}]}\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"tr",  // a chunk cut in the middle of a line...
      "unc\"}}]}\n",                                    // ...and completed by the next one
      "data: {\"choices\":[{\"delta\":{\"content\":\"bad \xff\xfe utf8\"}}]}\n",
      "data: {\"choices\": [ {\"delta\": \n",          // truncated JSON: skipped
      "data: {\"type\":\"unknown.event\"}\n",
      "data: [1,2,3]\n",
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n",
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2,\"total_tokens\":11,\"prompt_cache_hit_tokens\":4}}\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}",  // no final newline: never processed
  }));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.status);
  ASSERT_TRUE(run.Done());  // no [DONE], but a finish reason: done
  const auto& m = *run.Last().Message;
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0].ID, "c1");
  EXPECT_EQ(m.ToolCalls[0].ExtraContent, (Json{{"k", 1}}));
  EXPECT_EQ(m.ToolCalls[1].ID, "c2");
  EXPECT_EQ(m.ToolCalls[1].Function.Arguments, R"({"b":2})");
  EXPECT_EQ(m.Content, "trunc" "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8");
  EXPECT_EQ(run.Last().Usage.CachedTokens, 4);  // falls back to prompt_cache_hit_tokens
  EXPECT_EQ(run.Last().Usage.TotalTokens, 11);
}

// A body cut off with neither "[DONE]" nor a finish reason, or one that
// held nothing readable, is an interrupted stream, never the answer.
TEST_F(ChatCompletionsTest, ACutOffStreamIsInterrupted) {
  const std::vector<std::vector<std::string>> bodies = {
      {"data: {\"choices\":[{\"delta\":{\"content\":\"half an ans\"}}]}\n"},
      {"data: \xff\xfe\xfd not json\n", "data: {{{{\n", "data: [DONE]\n"},
  };
  for (const auto& body : bodies) {
    server_.Push(ModelReply::Raw(body));
    auto run = RunStream(client_, UserRequest("x"));
    ASSERT_TRUE(run.status);
    EXPECT_FALSE(run.Done()) << body.front();
    ASSERT_TRUE(run.Failed()) << body.front();
    EXPECT_TRUE(providers::IsStreamInterrupted(run.Last().Err)) << run.Last().Err.message();
  }
}

TEST_F(ChatCompletionsTest, ErrorChunkMidStreamEndsWithErrorOnly) {
  ModelReply r = ModelReply::Text("partial answer here");
  r.stream_error = "The server is overloaded";
  server_.Push(r);
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.status);
  ASSERT_TRUE(run.Failed());
  EXPECT_EQ(run.Terminals(), 1);
  EXPECT_NE(run.Last().Err.message().find("The server is overloaded"), std::string::npos);
  EXPECT_FALSE(run.Text().empty());
}

// The ways a stream breaks after it started; none is retried.
TEST_F(ChatCompletionsTest, BrokenStreamsEndWithOneErrorEvent) {
  struct Case {
    const char* name;
    bool drop, stall;
    std::string_view code;
  } cases[] = {
      {"dropped connection", true, false, codes::kStreamInterrupted},
      {"stalled stream", false, true, codes::kStreamIdle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelReply r = ModelReply::Text("some words to stream");
    r.drop = c.drop;
    r.stall = c.stall;
    server_.Push(r);
    size_t before = server_.RequestCount();
    auto run = RunStream(client_, UserRequest("x"));
    ASSERT_TRUE(run.status);
    ASSERT_TRUE(run.Failed());
    EXPECT_EQ(run.Terminals(), 1);
    EXPECT_EQ(run.Last().Err.code(), c.code) << run.Last().Err.message();
    EXPECT_EQ(server_.RequestCount(), before + 1);
  }
}

TEST_F(ChatCompletionsTest, CancellingMidStreamEndsPromptlyWithTheContextsError) {
  ModelReply r = ModelReply::Text("a long answer that never finishes");
  r.stall = true;
  client_.core().IdleTimeout = std::chrono::minutes(10);
  server_.Push(r);
  auto run = RunStreamCancelledAtFirstDelta(client_, UserRequest("x"));
  ASSERT_TRUE(run.status);
  ASSERT_TRUE(run.Failed());
  EXPECT_EQ(run.Last().Err.code(), base::codes::kCancelled);
}

TEST_F(ChatCompletionsTest, RefusedParametersFallBack) {
  const std::string parallel =
      R"({"error":{"message":"Unknown parameter: 'parallel_tool_calls'.","type":"invalid_request_error","param":"parallel_tool_calls"}})";
  const std::string effort =
      R"({"error":{"message":"Unrecognized request argument supplied: reasoning_effort","type":"invalid_request_error"}})";
  server_.Push(ModelReply::HttpError(400, parallel));
  server_.Push(ModelReply::HttpError(400, effort));
  server_.Push(ModelReply::Text("ok"));
  server_.Push(ModelReply::Text("again"));
  auto req = UserRequest("x");
  req.Tools = {Tool("f")};
  req.Options.ReasoningEffort = "high";
  auto got = client_.Chat(base::Context(), req);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(Sent(0)["parallel_tool_calls"], true);
  EXPECT_EQ(Sent(0)["reasoning_effort"], "high");
  EXPECT_FALSE(Sent(1).contains("parallel_tool_calls"));
  EXPECT_TRUE(Sent(1).contains("reasoning_effort"));
  EXPECT_FALSE(Sent(2).contains("parallel_tool_calls"));
  EXPECT_FALSE(Sent(2).contains("reasoning_effort"));
  EXPECT_TRUE(sleeper_.waits->empty());  // fallbacks are not retries

  // The next call: parallel_tool_calls is tried again, reasoning_effort never.
  req.Options.ReasoningEffort = "low";
  ASSERT_TRUE(client_.Chat(base::Context(), req));
  EXPECT_EQ(Sent(3)["parallel_tool_calls"], true);
  EXPECT_FALSE(Sent(3).contains("reasoning_effort"));
  EXPECT_TRUE(client_.ReasoningEffortRejected());
}

TEST_F(ChatCompletionsTest, PaymentRefusalLowersTheTokenCap) {
  auto afford = [](int n) {
    return R"({"error":{"message":"This request requires more credits, or fewer max_tokens. You requested up to 8000 tokens, but can only afford )" +
           std::to_string(n) + R"(.","code":402}})";
  };
  server_.Push(ModelReply::HttpError(402, afford(2000)));
  server_.Push(ModelReply::Text("fits"));
  auto req = UserRequest("x");
  req.Options.MaxTokens = 8000;
  ASSERT_TRUE(client_.Chat(base::Context(), req));
  EXPECT_EQ(Sent(0)["max_tokens"], 8000);
  EXPECT_EQ(Sent(1)["max_tokens"], 1900);
  EXPECT_EQ(client_.MaxTokensCap(), 1900);

  // Affordable 2000 again: the cap does not go up, and the refusal stands.
  server_.Push(ModelReply::HttpError(402, afford(2000)));
  auto again = client_.Chat(base::Context(), req);
  ASSERT_FALSE(again);
  EXPECT_EQ(HttpStatusOf(again.error()), 402);
  EXPECT_NE(again.error().message().find("payment required: This request requires more credits"), std::string::npos);
  EXPECT_EQ(Sent(2)["max_tokens"], 1900);

  // 1000 affordable would give a cap of 950, below 1024: refused as is.
  ChatCompletionsClient fresh(server_.URL("/v1"), "");
  server_.Push(ModelReply::HttpError(402, afford(1000)));
  auto low = fresh.Chat(base::Context(), req);
  ASSERT_FALSE(low);
  EXPECT_EQ(HttpStatusOf(low.error()), 402);
  EXPECT_EQ(fresh.MaxTokensCap(), 0);
}

TEST_F(ChatCompletionsTest, TransientFailuresAreRetriedAndReported) {
  std::vector<int> attempts;
  client_.SetRetryHook([&](int attempt, int limit, std::chrono::nanoseconds, const base::Error&) {
    attempts.push_back(attempt);
    EXPECT_EQ(limit, 5);
  });
  server_.Push(ModelReply::HttpError(500, R"({"error":{"message":"boom"}})"));
  server_.Push(ModelReply::HttpError(429, R"({"error":{"message":"Rate limit reached, try again in 2s"}})"));
  server_.Push(ModelReply::Text("finally"));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Text(), "finally");
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));

  // Used up: six attempts, then an error naming the limit.
  ModelReply unavailable = ModelReply::HttpError(503, "unavailable");
  unavailable.times = 6;
  server_.Push(unavailable);
  auto got = client_.Chat(base::Context(), UserRequest("x"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(conversation::IsProviderUnavailable(got.error()));
  EXPECT_NE(got.error().message().find("5 retries"), std::string::npos);
  EXPECT_EQ(server_.Pending(), 0u);
}

TEST_F(ChatCompletionsTest, RefusalNamesEndpointAndStatusWithoutTheKey) {
  server_.Push(ModelReply::HttpError(
      401, R"({"error":{"message":"Incorrect API key provided: sk-test-key. You can find your API key at ...","type":"invalid_request_error"}})"));
  base::RegisterSecretValues("sk-test-key");  // as the program does for configured credentials
  auto got = client_.Chat(base::Context(), UserRequest("x"));
  ASSERT_FALSE(got);
  const std::string& msg = got.error().message();
  EXPECT_NE(msg.find(server_.URL("/v1/chat/completions")), std::string::npos) << msg;
  EXPECT_NE(msg.find("401"), std::string::npos);
  EXPECT_EQ(msg.find("sk-test-key"), std::string::npos) << msg;
  EXPECT_EQ(server_.RequestCount(), 1u);  // 401 is not retried
}

TEST_F(ChatCompletionsTest, ToolCallsWithoutIndexAreToldApartByTheirIds) {
  // Some endpoints send each call whole, without "index".
  server_.Push(ModelReply::Raw({
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"a\\\"}\"}}]}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c2\",\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\"\"}},{\"function\":{\"arguments\":\":\\\"b\\\"}\"}}]}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c3\",\"function\":{\"name\":\"grep\",\"arguments\":\"{}\"}},{\"id\":\"c3\",\"function\":{\"arguments\":\"\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n",
      "data: [DONE]\n\n",
  }));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Done()) << run.status.error().message();
  const auto& calls = run.Last().Message->ToolCalls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].ID, "c1");
  EXPECT_EQ(calls[0].Function.Arguments, R"({"path":"a"})");
  EXPECT_EQ(calls[1].ID, "c2");
  EXPECT_EQ(calls[1].Function.Arguments, R"({"path":"b"})");
  EXPECT_EQ(calls[2].ID, "c3");
  EXPECT_EQ(calls[2].Function.Name, "grep");
  EXPECT_EQ(calls[2].Function.Arguments, "{}");
}

TEST_F(ChatCompletionsTest, AStreamAnsweredWithAWholeReplyOrAnErrorObject) {
  const std::string whole = R"({"choices":[{"message":{"role":"assistant","content":"All at once.",
      "tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},
      "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})";
  struct Case {
    std::string body, content_type;
  } cases[] = {{whole, ""}, {whole, "text/plain"}};
  for (const auto& c : cases) {
    ModelReply r;
    r.body = c.body;
    r.content_type = c.content_type;
    server_.Push(r);
    auto run = RunStream(client_, UserRequest("x"));
    ASSERT_TRUE(run.status) << run.status.error().message();
    ASSERT_TRUE(run.Done()) << c.content_type;
    EXPECT_EQ(run.Text(), "All at once.");
    EXPECT_EQ(run.Last().Message->Content, "All at once.");
    ASSERT_EQ(run.Last().Message->ToolCalls.size(), 1u);
    EXPECT_EQ(run.Last().Message->ToolCalls[0].ID, "c1");
    EXPECT_EQ(run.Last().FinishReason, "tool_calls");
    EXPECT_EQ(run.Last().Usage.TotalTokens, 8);
  }

  ModelReply err;
  err.body = R"({"error":{"message":"model not found: gpt-9","type":"invalid_request_error"}})";
  server_.Push(err);
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Failed());
  EXPECT_EQ(run.Terminals(), 1);
  EXPECT_TRUE(run.Last().Err.Is(codes::kProviderError));
  EXPECT_NE(run.Last().Err.message().find("model not found: gpt-9"), std::string::npos);
}

TEST(ChatCompletionsConnections, StreamedCallsShareOneConnection) {
  pelkaris::testing::ModelServerOptions o;
  o.keep_alive_seconds = 30;  // the client below closes its connections before the server stops
  pelkaris::testing::ModelServer server(o);
  std::optional<ChatCompletionsClient> client;
  client.emplace(server.URL("/v1"), "");
  for (int i = 0; i < 3; ++i) {
    server.Push(ModelReply::Text("answer " + std::to_string(i)));
    auto run = RunStream(*client, UserRequest("x"));
    ASSERT_TRUE(run.Done());
  }
  std::set<int> ports;
  for (const auto& r : server.Requests()) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);
  client.reset();
}

TEST_F(ChatCompletionsTest, RetryAfterIsWaitedUpToAMinute) {
  server_.Push(ModelReply::HttpError(503, "busy", {{"Retry-After", "7"}}));
  server_.Push(ModelReply::HttpError(429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "3600"}}));
  server_.Push(ModelReply::Text("ok"));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Done()) << run.status.error().message();
  ASSERT_EQ(sleeper_.waits->size(), 2u);
  EXPECT_EQ((*sleeper_.waits)[0], std::chrono::seconds(7));
  EXPECT_EQ((*sleeper_.waits)[1], std::chrono::seconds(60));

  // The non-streamed call reads it too; a short one leaves the back-off as is.
  server_.Push(ModelReply::HttpError(503, "busy", {{"Retry-After", "9"}}));
  server_.Push(ModelReply::HttpError(503, "busy", {{"Retry-After", "0"}}));
  server_.Push(ModelReply::Text("ok"));
  ASSERT_TRUE(client_.Chat(base::Context(), UserRequest("x")));
  ASSERT_EQ(sleeper_.waits->size(), 4u);
  EXPECT_EQ((*sleeper_.waits)[2], std::chrono::seconds(9));
  EXPECT_EQ((*sleeper_.waits)[3], RetryDelay(2));
}

TEST_F(ChatCompletionsTest, TheRetryHookCanBeReplacedWhileARequestUsesIt) {
  // The running exchange keeps the hook it started with; the next one
  // takes the new hook.
  std::vector<std::string> log;
  std::string first_tag(40, 'a');  // on the heap: freed with the hook that holds it
  client_.SetRetryHook([this, &log, first_tag](int, int, std::chrono::nanoseconds, const base::Error&) {
    client_.SetRetryHook([&log](int, int, std::chrono::nanoseconds, const base::Error&) { log.push_back("second"); });
    log.push_back(first_tag);
  });
  ModelReply busy = ModelReply::HttpError(503, "busy");
  busy.times = 2;
  server_.Push(busy);
  server_.Push(ModelReply::Text("ok"));
  server_.Push(ModelReply::HttpError(503, "busy"));
  server_.Push(ModelReply::Text("ok"));
  ASSERT_TRUE(RunStream(client_, UserRequest("x")).Done());
  ASSERT_TRUE(RunStream(client_, UserRequest("x")).Done());
  EXPECT_EQ(log, (std::vector<std::string>{first_tag, first_tag, "second"}));
}

TEST_F(ChatCompletionsTest, ServerTextInErrorsCannotDriveTheTerminal) {
  server_.Push(ModelReply::HttpError(400, "bad request \x1b]0;owned\x07\x1b[2Jhere"));
  auto got = client_.Chat(base::Context(), UserRequest("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find('\x1b'), std::string::npos) << got.error().message();
  EXPECT_NE(got.error().message().find("bad request here"), std::string::npos);

  server_.Push(ModelReply::Raw({"data: {\"error\":{\"message\":\"over\\u001b[31mloaded\\u0007\"}}\n\n"}));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Failed());
  EXPECT_EQ(run.Last().Err.message(), "model provider error: overloaded");
}

TEST_F(ChatCompletionsTest, HugeNumbersFromTheServerAreClamped) {
  server_.Push(ModelReply::Raw({
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n",
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1e300,\"completion_tokens\":-1e300,"
      "\"total_tokens\":18446744073709551615}}\n\n",
      "data: [DONE]\n\n",
  }));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Done());
  EXPECT_EQ(run.Last().Usage.PromptTokens, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(run.Last().Usage.CompletionTokens, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(run.Last().Usage.TotalTokens, std::numeric_limits<int64_t>::max());
}

TEST(ChatCompletionsEndpoint, PathGoesBeforeTheQuery) {
  pelkaris::testing::ModelServer server;
  ChatCompletionsClient client(server.URL("/openai/v1/?api-version=2024-10-01"), "");
  server.Push(ModelReply::Text("ok"));
  ASSERT_TRUE(client.Chat(base::Context(), UserRequest("x")));
  EXPECT_EQ(server.Request(0).target, "/openai/v1/chat/completions?api-version=2024-10-01");
}

TEST(ChatCompletionsBody, TokenLimitKeyAndCap) {
  struct Case {
    std::string base;
    int64_t max_tokens;
    std::string key;  // "" for none
    int64_t want;
  } cases[] = {
      {"http://127.0.0.1:1/v1", 3000, "max_tokens", 3000},
      {"https://api.openai.com/v1", 3000, "max_completion_tokens", 3000},
      {"https://x.openai.azure.com/openai", 3000, "max_completion_tokens", 3000},
      {"http://127.0.0.1:1/v1", 0, "", 0},
  };
  for (const auto& c : cases) {
    ChatCompletionsClient client(c.base, "");
    auto req = UserRequest("x");
    req.Options.MaxTokens = c.max_tokens;
    auto body = client.BuildBody(req);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->contains("max_tokens"), c.key == "max_tokens") << c.base;
    EXPECT_EQ(body->contains("max_completion_tokens"), c.key == "max_completion_tokens") << c.base;
    if (!c.key.empty()) {
      EXPECT_EQ((*body)[c.key], c.want);
    }
  }
}

TEST(ChatCompletionsBody, MessagesOnTheWire) {
  conversation::ChatRequest req;
  req.Model = "m";
  conversation::Message blank_user = conversation::NewTextMessage("user", "   ");
  conversation::Message assistant = conversation::NewTextMessage("assistant", "");
  assistant.Reasoning = "hidden";
  conversation::ThinkingBlock thought;
  thought.Text = "t";
  thought.Signature = "s";
  assistant.Thinking = {thought};
  conversation::ToolCall call;
  call.ID = "c1";
  call.Type = "function";
  call.Function = {"f", "{}"};
  call.ExtraContent = Json{{"google", {{"thought_signature", "abc"}}}};
  assistant.ToolCalls = {call};
  conversation::Message image = conversation::NewUserMessage(
      "look", {conversation::ContentPart::MakeImage("data:image/png;base64,AAAA", "high", "/tmp/a.png")});
  req.Messages = {blank_user, assistant, image};

  ChatCompletionsClient plain("http://127.0.0.1:1/v1", "");
  auto body = plain.BuildBody(req);
  ASSERT_TRUE(body);
  const Json& msgs = (*body)["messages"];
  EXPECT_EQ(msgs[0], (Json{{"role", "user"}, {"content", ""}}));
  // No reasoning, no thinking, and no extra_content on an ordinary host.
  EXPECT_EQ(msgs[1], (Json{{"role", "assistant"},
                           {"content", ""},
                           {"tool_calls", Json::array({Json{{"id", "c1"}, {"type", "function"},
                                                            {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}}));
  EXPECT_EQ(msgs[2]["content"], (Json::array({Json{{"type", "text"}, {"text", "look"}},
                                             Json{{"type", "image_url"},
                                                  {"image_url", {{"url", "data:image/png;base64,AAAA"}, {"detail", "high"}}}}})));

  // The extra-content host keeps stored values, and gives a call list
  // without any a placeholder on its first call only.
  ChatCompletionsClient gemini("https://generativelanguage.googleapis.com/v1beta/openai", "");
  body = gemini.BuildBody(req);
  EXPECT_EQ((*body)["messages"][1]["tool_calls"][0]["extra_content"], call.ExtraContent);
  req.Messages[1].ToolCalls.push_back(call);
  req.Messages[1].ToolCalls[0].ExtraContent = nullptr;
  req.Messages[1].ToolCalls[1].ExtraContent = nullptr;
  body = gemini.BuildBody(req);
  EXPECT_EQ((*body)["messages"][1]["tool_calls"][0]["extra_content"], Json::parse(kExtraContentPlaceholder));
  EXPECT_FALSE((*body)["messages"][1]["tool_calls"][1].contains("extra_content"));
}

TEST(ChatCompletionsReply, ContentText) {
  EXPECT_EQ(ContentText(Json("plain")), "plain");
  EXPECT_EQ(ContentText(Json(nullptr)), "");
  EXPECT_EQ(ContentText(Json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"  "},{"type":"image_url"},{"type":"text","text":"b"}])")),
            "a\nb");
  EXPECT_EQ(ContentText(Json::parse(R"({"odd": true})")), R"({"odd":true})");
}

TEST(ChatCompletionsRejections, PhraseTables) {
  EXPECT_TRUE(IsParallelToolCallsRejection(400, "Unknown parameter: parallel_tool_calls"));
  EXPECT_FALSE(IsParallelToolCallsRejection(422, "Unknown parameter: parallel_tool_calls"));
  EXPECT_TRUE(IsParallelToolCallsRejection(400, "'parallel_tool_calls' is only allowed when 'tools' are specified."));
  EXPECT_FALSE(IsParallelToolCallsRejection(400, "parallel_tool_calls must be a boolean"));
  EXPECT_TRUE(IsReasoningEffortRejection(400, "reasoning_effort is not supported with this model"));
  EXPECT_TRUE(IsReasoningEffortRejection(400, "Extra inputs are not permitted: reasoning_effort"));
  EXPECT_FALSE(IsReasoningEffortRejection(400, "temperature is not supported"));
  EXPECT_EQ(PaymentErrorText(R"({"error":{"message":"no money"}})"), "payment required: no money");
  EXPECT_EQ(PaymentErrorText("plain text"), "payment required: plain text");
}

}  // namespace
}  // namespace pelkaris::providers::openai
