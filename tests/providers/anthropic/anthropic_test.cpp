#include "providers/anthropic/anthropic.h"

#include <gtest/gtest.h>

#include "providers/client_util.h"
#include "support/model_server.h"

namespace pelkaris::providers::anthropic {
namespace {

using base::Json;
using conversation::StreamEventKind;
using testing::ModelReply;
using testutil::RunStream;
using testutil::RunStreamCancelledAtFirstDelta;
using testutil::Tool;
using testutil::UserRequest;

class AnthropicTest : public testutil::ClientTest<AnthropicClient> {
 protected:
  AnthropicTest() : ClientTest("", "sk-ant-test") {}
};

TEST_F(AnthropicTest, PlainReplyWithThinkingAndToolUse) {
  ModelReply r = ModelReply::Text("Let me look.");
  r.reasoning = "The user wants a file.";
  r.signature = "SIG123";
  r.tool_calls = {{"toolu_1", "read_file", R"({"path":"a.txt"})"}};
  r.usage = {.input = 100, .output = 40, .cached = 60, .cache_creation = 10, .reasoning = 0};
  server_.Push(r);
  auto req = UserRequest("read a.txt");
  req.Tools = {Tool("read_file")};
  auto got = client_.Chat(base::Context(), req);
  ASSERT_TRUE(got) << got.error().message();
  const auto& m = got->Message;
  EXPECT_EQ(m.Content, "Let me look.");
  EXPECT_EQ(m.Reasoning, "The user wants a file.");
  ASSERT_EQ(m.Thinking.size(), 1u);
  EXPECT_EQ(m.Thinking[0].Signature, "SIG123");
  ASSERT_EQ(m.ToolCalls.size(), 1u);
  EXPECT_EQ(m.ToolCalls[0].ID, "toolu_1");
  EXPECT_EQ(Json::parse(m.ToolCalls[0].Function.Arguments), (Json{{"path", "a.txt"}}));
  EXPECT_EQ(got->FinishReason, "tool_calls");
  // Prompt = uncached + written + read from the cache.
  EXPECT_EQ(got->Usage, (conversation::Usage{100, 40, 140, 60, 0}));

  auto sent = server_.Request(0);
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.Header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(sent.Header("anthropic-version"), std::string(kAPIVersion));
  EXPECT_EQ(sent.Header("Authorization"), "");
  EXPECT_FALSE(sent.json.contains("stream"));
  EXPECT_EQ(sent.json["max_tokens"], 32000);
}

TEST_F(AnthropicTest, StreamAssemblesBlocksAcrossPings) {
  ModelReply r = ModelReply::Text("Two calls.");
  r.reasoning = "Plan: two reads.";
  r.signature = "SIGXYZ";
  r.tool_calls = {{"toolu_a", "read_file", R"({"path":"a"})"}, {"toolu_b", "read_file", R"({"path":"b"})"}};
  r.usage = {.input = 30, .output = 12, .cached = 0, .cache_creation = 0, .reasoning = 0};
  server_.Push(r);
  auto req = UserRequest("go");
  req.Tools = {Tool("read_file")};
  auto run = RunStream(client_, req);
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Text(), "Two calls.");
  EXPECT_EQ(run.Reasoning(), "Plan: two reads.");
  auto deltas = run.ToolDeltas();
  ASSERT_FALSE(deltas.empty());
  EXPECT_EQ(deltas[0].ID, "toolu_a");
  EXPECT_EQ(deltas[0].Arguments, "");  // the block start
  ASSERT_TRUE(run.Done());
  EXPECT_EQ(run.Terminals(), 1);
  const auto& m = *run.Last().Message;
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0].Function.Arguments, R"({"path":"a"})");
  EXPECT_EQ(m.ToolCalls[1].Function.Arguments, R"({"path":"b"})");
  ASSERT_EQ(m.Thinking.size(), 1u);
  EXPECT_EQ(m.Thinking[0].Text, "Plan: two reads.");
  EXPECT_EQ(m.Thinking[0].Signature, "SIGXYZ");
  EXPECT_EQ(run.Last().FinishReason, "tool_calls");
  EXPECT_EQ(run.Last().Usage, (conversation::Usage{30, 12, 42, 0, 0}));
  EXPECT_EQ(Sent(0)["stream"], true);
}

TEST_F(AnthropicTest, StreamEndings) {
  struct Case {
    const char* name;
    ModelReply reply;
    bool done;
    std::string_view code;  // for errors
  } cases[] = {
      {"overloaded error event",
       [] {
         ModelReply r = ModelReply::Text("some text here");
         r.stream_error = "Overloaded";
         return r;
       }(),
       false, codes::kProviderError},
      // A body that ends cleanly before message_stop is a cut reply: its
      // last block may be cut too.
      {"cut before message_stop", [] {
         ModelReply r = ModelReply::Text("some text here");
         r.no_terminal = true;
         return r;
       }(),
       false, codes::kStreamInterrupted},
      {"dropped connection", [] {
         ModelReply r = ModelReply::Text("some text here");
         r.drop = true;
         return r;
       }(),
       false, codes::kStreamInterrupted},
      {"stalled stream", [] {
         ModelReply r = ModelReply::Text("some text here");
         r.stall = true;
         return r;
       }(),
       false, codes::kStreamIdle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Push(c.reply);
    auto run = RunStream(client_, UserRequest("x"));
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.Terminals(), 1);
    if (c.done) {
      ASSERT_TRUE(run.Done());
      EXPECT_EQ(run.Last().Message->Content, "some text here");
    } else {
      ASSERT_TRUE(run.Failed());
      EXPECT_EQ(run.Last().Err.code(), c.code) << run.Last().Err.message();
    }
  }
  EXPECT_NE(RunStream(client_, UserRequest("x")).status.error().message().find("no scripted reply"), std::string::npos);
}

TEST_F(AnthropicTest, MalformedLinesAreSkipped) {
  auto ev = [](const std::string& type, const std::string& json) { return "event: " + type + "\ndata: " + json + "\n\n"; };
  server_.Push(ModelReply::Raw({
      ev("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":1}}})"),
      ev("content_block_delta", R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"ghost"}})"),
      ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi \xc3\"}}\n\n",
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_de",
      "lta\",\"text\":\"there\"}}\n\n",
      ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"future_delta","x":1}})"),
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":\n\n",
      ev("brand_new", R"({"type":"brand_new"})"),
      ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":7}})"),
      "data: {\"type\":\"message_stop\"}",  // the last line, without a newline
  }));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Done());
  EXPECT_EQ(run.Last().Message->Content, "Hi \xEF\xBF\xBDthere");
  EXPECT_EQ(run.Last().FinishReason, "length");
  EXPECT_EQ(run.Last().Usage.CompletionTokens, 7);
  EXPECT_EQ(run.Last().Usage.PromptTokens, 5);
}

TEST_F(AnthropicTest, OverloadedServerIsRetriedThenAnswers) {
  int hooks = 0;
  client_.SetRetryHook([&](int, int, std::chrono::nanoseconds, const base::Error& e) {
    ++hooks;
    EXPECT_EQ(HttpStatusOf(e), 529);
  });
  server_.Push(ModelReply::HttpError(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  server_.Push(ModelReply::Text("here"));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Done());
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(*sleeper_.waits, std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(800)});
}

TEST_F(AnthropicTest, CancellingMidStream) {
  ModelReply r = ModelReply::Text("a long answer");
  r.stall = true;
  client_.core().IdleTimeout = std::chrono::minutes(10);
  server_.Push(r);
  auto run = RunStreamCancelledAtFirstDelta(client_, UserRequest("x"));
  ASSERT_TRUE(run.Failed());
  EXPECT_EQ(run.Last().Err.code(), base::codes::kCancelled);
}

conversation::Message ToolResult(std::string id, std::string content) {
  auto m = conversation::NewTextMessage("tool", content);
  m.ToolCallID = std::move(id);
  return m;
}

TEST_F(AnthropicTest, OddEventsFromProxiesAndGateways) {
  server_.Push(ModelReply::Raw({
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":4}}}\n\n",
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
      // Half a surrogate pair: the event stays, the half becomes U+FFFD.
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"cut \\ud83d here\"}}\n\n",
      // A whole input up front and no delta after it.
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"read_file\",\"input\":{\"path\":\"a.txt\"}}}\n\n",
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":9}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
  }));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Done()) << run.status.error().message();
  EXPECT_EQ(run.Text(), "cut \xEF\xBF\xBD here");
  const auto& m = *run.Last().Message;
  ASSERT_EQ(m.ToolCalls.size(), 1u);
  EXPECT_EQ(m.ToolCalls[0].Function.Arguments, R"({"path":"a.txt"})");
}

TEST_F(AnthropicTest, AStreamAnsweredWithAWholeReplyOrAnErrorObject) {
  ModelReply whole;
  whole.body = R"({"type":"message","role":"assistant","content":[{"type":"text","text":"Whole."},
      {"type":"tool_use","id":"toolu_9","name":"f","input":{"k":1}}],"stop_reason":"tool_use",
      "usage":{"input_tokens":3,"output_tokens":2}})";
  server_.Push(whole);
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Done()) << run.status.error().message();
  EXPECT_EQ(run.Text(), "Whole.");
  ASSERT_EQ(run.Last().Message->ToolCalls.size(), 1u);
  EXPECT_EQ(run.Last().Message->ToolCalls[0].Function.Arguments, R"({"k":1})");
  EXPECT_EQ(run.Last().FinishReason, "tool_calls");

  ModelReply err;
  err.body = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  server_.Push(err);
  run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Failed());
  EXPECT_EQ(run.Last().Err.message(), "model provider error: overloaded_error: Overloaded");
}

TEST(AnthropicBody, ToolInputThatIsNotAnObjectIsSentEmpty) {
  AnthropicClient client("http://127.0.0.1:1", "");
  conversation::ChatRequest req;
  req.Model = "claude-sonnet-4-5";
  for (std::string args : {"[1,2]", "\"text\"", "42", "not json", "{\"a\":1}"}) {
    auto assistant = conversation::NewTextMessage("assistant", "");
    conversation::ToolCall call;
    call.ID = "toolu_1";
    call.Function = {"f", args};
    assistant.ToolCalls = {call};
    req.Messages = {conversation::NewUserMessage("x"), assistant};
    Json body = client.BuildBody(req);
    Json want = args == "{\"a\":1}" ? Json{{"a", 1}} : Json::object();
    EXPECT_EQ(body["messages"][1]["content"][0]["input"], want) << args;
  }
}

TEST(AnthropicEndpoint, PathGoesBeforeTheQuery) {
  pelkaris::testing::ModelServer server;
  for (std::string suffix : {"/v1?key=1", "?key=1"}) {
    AnthropicClient client(server.URL(suffix), "");
    server.Push(ModelReply::Text("ok"));
    ASSERT_TRUE(client.Chat(base::Context(), UserRequest("x")));
    EXPECT_EQ(server.Requests().back().target, "/v1/messages?key=1") << suffix;
  }
}

TEST(AnthropicBody, SystemCacheSplitToolResultsAndMarkers) {
  AnthropicClient client("http://127.0.0.1:1", "");
  conversation::ChatRequest req;
  req.Model = "claude-sonnet-4-5";
  auto sys = conversation::NewTextMessage("system", "STABLE PART|volatile part");
  sys.CachePrefixLen = 12;
  auto assistant = conversation::NewTextMessage("assistant", "");
  conversation::ThinkingBlock signed_block, unsigned_block, redacted;
  signed_block.Text = "because";
  signed_block.Signature = "S1";
  unsigned_block.Text = "dropped";
  redacted.Redacted = "OPAQUE";
  assistant.Thinking = {signed_block, unsigned_block, redacted};
  conversation::ToolCall a, b;
  a.ID = "t1";
  a.Function = {"f", R"({"x":1})"};
  b.ID = "t2";
  b.Function = {"g", "not json"};
  assistant.ToolCalls = {a, b};
  req.Messages = {sys, conversation::NewUserMessage("do it"), assistant, ToolResult("t1", "ERROR: failed"),
                  ToolResult("t2", "  "), conversation::NewUserMessage("and then?")};
  req.Tools = {Tool("f"), Tool("g")};
  Json body = client.BuildBody(req);

  const Json cache = {{"type", "ephemeral"}};
  EXPECT_EQ(body["system"], (Json::array({Json{{"type", "text"}, {"text", "STABLE PART|"}, {"cache_control", cache}},
                                         Json{{"type", "text"}, {"text", "volatile part"}}})));
  const Json& msgs = body["messages"];
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1]["content"], (Json::array({
                                    Json{{"type", "thinking"}, {"thinking", "because"}, {"signature", "S1"}},
                                    Json{{"type", "redacted_thinking"}, {"data", "OPAQUE"}},
                                    Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "f"}, {"input", {{"x", 1}}}},
                                    Json{{"type", "tool_use"}, {"id", "t2"}, {"name", "g"}, {"input", Json::object()}},
                                })));
  // Two tool results and the user's text travel as one user message.
  EXPECT_EQ(msgs[2]["role"], "user");
  EXPECT_EQ(msgs[2]["content"], (Json::array({
                                    Json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ERROR: failed"}, {"is_error", true}},
                                    Json{{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", std::string(kEmptyToolResult)}},
                                    Json{{"type", "text"}, {"text", "and then?"}, {"cache_control", cache}},
                                })));
  EXPECT_FALSE(body["tools"][0].contains("cache_control"));
  EXPECT_EQ(body["tools"][1]["cache_control"], cache);
  EXPECT_EQ(body["tools"][1]["input_schema"], Tool("g").Function.Parameters);
  EXPECT_FALSE(body.contains("thinking"));
}

TEST(AnthropicBody, ThinkingBudgetAndOutputLimit) {
  struct Case {
    std::string model, effort;
    int64_t max_tokens;
    std::optional<double> temperature;
    int64_t want_max, want_budget;
    bool want_temperature;
  } cases[] = {
      {"claude-opus-4", "HIGH", 0, 0.5, 32000, 24576, false},
      {"claude-opus-4", "low", 1000, 0.5, 6144, 2048, false},
      {"claude-3-5-haiku", "", 0, 0.7, 8192, 0, true},
      {"claude-3-5-haiku", "medium", 0, std::nullopt, 12288, 8192, false},
      {"claude-opus-4", "extreme", 500, 0.2, 500, 0, true},
  };
  for (const auto& c : cases) {
    AnthropicClient client("http://127.0.0.1:1", "");
    auto req = UserRequest("x", c.model);
    req.Options.ReasoningEffort = c.effort;
    req.Options.MaxTokens = c.max_tokens;
    req.Options.Temperature = c.temperature;
    Json body = client.BuildBody(req);
    SCOPED_TRACE(c.model + " " + c.effort);
    EXPECT_EQ(body["max_tokens"], c.want_max);
    EXPECT_EQ(body.contains("temperature"), c.want_temperature);
    if (c.want_budget) {
      EXPECT_EQ(body["thinking"], (Json{{"type", "enabled"}, {"budget_tokens", c.want_budget}}));
    } else {
      EXPECT_FALSE(body.contains("thinking"));
    }
  }
}

TEST(AnthropicBody, ThinkingIsDroppedWhenTheLastToolTurnHasNoThinkingFirst) {
  AnthropicClient client("http://127.0.0.1:1", "");
  auto req = UserRequest("x");
  auto assistant = conversation::NewTextMessage("assistant", "calling");
  conversation::ToolCall c;
  c.ID = "t";
  c.Function = {"f", "{}"};
  assistant.ToolCalls = {c};
  req.Messages.push_back(assistant);
  req.Messages.push_back(ToolResult("t", "done"));
  req.Options.ReasoningEffort = "high";
  req.Options.Temperature = 1.0;
  Json body = client.BuildBody(req);
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["max_tokens"], 32000);
}

TEST(AnthropicImages, SourcesFromURLs) {
  EXPECT_EQ(ImageSourceFromURL("data:image/png;base64,AAAA"),
            (Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", "AAAA"}}));
  EXPECT_EQ(ImageSourceFromURL("data:image/gif,BBBB"), (Json{{"type", "base64"}, {"media_type", "image/gif"}, {"data", "BBBB"}}));
  EXPECT_TRUE(ImageSourceFromURL("data:image/png;base64").is_null());
  EXPECT_EQ(ImageSourceFromURL("https://x.test/a.png"), (Json{{"type", "url"}, {"url", "https://x.test/a.png"}}));
  EXPECT_TRUE(ImageSourceFromURL("/tmp/a.png").is_null());
  EXPECT_TRUE(ImageSourceFromURL("file:///tmp/a.png").is_null());
}

}  // namespace
}  // namespace pelkaris::providers::anthropic
