/*
 * Exercises TextToolClient, which wraps a chat client and carries tool calls as marked text when
 * the API's own tools field is not used. On the way out TextModeRequest writes the tools and the
 * call history into plain messages; on the way back the marked bodies are parsed into ToolCalls. A
 * stream must also keep a half-received marker off the screen, the rule HoldBack is tested for
 * alone. In automatic mode the wrapper starts with native tools and changes to text once the
 * server refuses them.
 */
#include "providers/text_tools.h"

#include <gtest/gtest.h>

#include "providers/client_util.h"
#include "providers/openai/chat_completions.h"
#include "support/model_server.h"

namespace pelkaris::providers {
namespace {

using base::Json;
using conversation::StreamEventKind;
using testing::ModelReply;
using testing::ModelServer;
using testutil::RunStream;
using testutil::Tool;
using testutil::UserRequest;

// Builds one server-sent event holding a single content delta. The blank line at its end is what
// closes the event.
std::string Chunk(const std::string& content) {
  return "data: " + base::DumpJson(Json{{"choices", Json::array({Json{{"delta", {{"content", content}}}}})}}) + "\n\n";
}

class TextToolsTest : public ::testing::Test {
 protected:
  // The inner client's core is set up before the move, because inner is null afterwards. The flag
  // text_mode sets the starting mode; automatic allows a later switch.
  std::unique_ptr<TextToolClient> Make(bool text_mode, bool automatic) {
    auto inner = std::make_unique<openai::ChatCompletionsClient>(server_.URL("/v1"), "");
    testutil::FastCore(inner->core(), sleeper_);
    return std::make_unique<TextToolClient>(std::move(inner), text_mode, automatic);
  }
  conversation::ChatRequest WithTools() {
    auto req = UserRequest("check the file");
    req.Tools = {Tool("read_file")};
    return req;
  }

  // As fixture members the server and the sleeper outlive the clients, which the tests hold as
  // locals.
  ModelServer server_;
  testutil::RecordingSleeper sleeper_;
};

// Three marked bodies arrive: arguments as an object, arguments as a JSON string inside a code
// fence, and a broken one. The broken body is dropped without failing the reply and without using
// up a number, which is why the next reply starts at call_text_3.
TEST_F(TextToolsTest, ReplyWithMarkedCallsBecomesToolCalls) {
  auto client = Make(true, false);
  server_.Push(ModelReply::Text(
      "I'll check both.\n<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}\n</tool_call>"
      "<tool_call>```json\n{\"name\": \"read_file\", \"arguments\": \"{\\\"path\\\": \\\"b\\\"}\"}\n```</tool_call>"
      "<tool_call>{broken</tool_call>"));
  auto got = client->Chat(base::Context(), WithTools());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Message.Content, "I'll check both.");
  ASSERT_EQ(got->Message.ToolCalls.size(), 2u);
  EXPECT_EQ(got->Message.ToolCalls[0].ID, "call_text_1");
  EXPECT_EQ(got->Message.ToolCalls[1].ID, "call_text_2");
  // Object arguments are written out again in compact form, while string arguments keep their own
  // text, so the space after the colon survives only in the second call.
  EXPECT_EQ(got->Message.ToolCalls[0].Function.Arguments, R"({"path":"a"})");
  EXPECT_EQ(got->Message.ToolCalls[1].Function.Arguments, R"({"path": "b"})");
  EXPECT_EQ(got->FinishReason, "tool_calls");

  Json sent = server_.Request(0).json;
  // The native fields must be gone altogether, since the tools are now described in the system
  // message.
  EXPECT_FALSE(sent.contains("tools"));
  EXPECT_FALSE(sent.contains("parallel_tool_calls"));
  std::string system = sent["messages"][0]["content"];
  // Calling rfind with position 0 tests for a prefix. The prompt ends without a newline, so a
  // blank line is put between it and the instructions.
  EXPECT_EQ(system.rfind("You are terse.\n\n# Tools", 0), 0u) << system;
  EXPECT_NE(system.find("### read_file\nA tool.\nParameters (JSON schema): {\"type\":\"object\""), std::string::npos);

  // The counter lives as long as the wrapper.
  server_.Push(ModelReply::Text("<tool_call>{\"name\":\"read_file\"}</tool_call>"));
  got = client->Chat(base::Context(), WithTools());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message.ToolCalls[0].ID, "call_text_3");
  // A call without arguments gets an empty object, so a tool can still parse what it is given.
  EXPECT_EQ(got->Message.ToolCalls[0].Function.Arguments, "{}");
  EXPECT_EQ(got->Message.Content, "");
}

// The client is in text mode, but the request offers no tools. Neither the system prompt nor a
// marker in the reply may then be touched, so text that merely shows the marker stays plain.
TEST_F(TextToolsTest, WithoutToolsNothingChanges) {
  auto client = Make(true, false);
  server_.Push(ModelReply::Text("Plain <tool_call>{\"name\":\"x\"}</tool_call>"));
  auto got = client->Chat(base::Context(), UserRequest("hi"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Message.ToolCalls.empty());
  EXPECT_EQ(server_.Request(0).json["messages"][0]["content"], "You are terse.");
}

// The first chunk ends in the middle of the marker: "abc" is shown and the rest is held. The
// second chunk completes the marker, and from there on nothing is shown, not even the text after
// the closing mark. The parsed call arrives with the final message.
TEST_F(TextToolsTest, StreamHoldsBackThePossibleMarker) {
  auto client = Make(true, false);
  server_.Push(ModelReply::Raw({Chunk("abc<tool"), Chunk("_call>{\"name\":\"read_file\",\"arguments\":{}}"),
                                Chunk("</tool_call> trailing"), "data: [DONE]\n\n"}));
  auto run = RunStream(*client, WithTools());
  ASSERT_TRUE(run.Done());
  std::vector<std::string> deltas;
  for (const auto& e : run.events) {
    EXPECT_NE(e.Kind, StreamEventKind::kToolCallDelta);
    if (e.Kind == StreamEventKind::kDelta) deltas.push_back(e.Text);
  }
  EXPECT_EQ(deltas, std::vector<std::string>{"abc"});
  ASSERT_EQ(run.Last().Message->ToolCalls.size(), 1u);
  EXPECT_EQ(run.Last().Message->Content, "abc");
  EXPECT_EQ(run.Last().FinishReason, "tool_calls");

  // A tail that only looked like the marker is shown before done.
  server_.Push(ModelReply::Raw({Chunk("so: <too"), "data: [DONE]\n\n"}));
  run = RunStream(*client, WithTools());
  ASSERT_TRUE(run.Done());
  // The vector is reused, so the delta of the first stream has to go.
  deltas.clear();
  for (const auto& e : run.events)
    if (e.Kind == StreamEventKind::kDelta) deltas.push_back(e.Text);
  // Two deltas, because "so: " could be shown at once while the four bytes after it had to wait
  // for the end of the stream.
  EXPECT_EQ(deltas, (std::vector<std::string>{"so: ", "<too"}));
  EXPECT_TRUE(run.Last().Message->ToolCalls.empty());
}

// One Chat call makes two requests: the first offers native tools and is refused, the second
// repeats the turn in text mode. The caller sees just the second answer. The switch lasts, so the
// later stream leaves the tools field out at its first try and uses the third queued reply.
TEST_F(TextToolsTest, AutomaticModeSwitchesAfterAnUnsupportedToolsRefusal) {
  auto client = Make(false, true);
  server_.Push(ModelReply::HttpError(400, R"({"error":{"message":"registry.ollama.ai/library/gemma:2b does not support tools"}})"));
  server_.Push(ModelReply::Text("<tool_call>{\"name\":\"read_file\",\"arguments\":{\"path\":\"x\"}}</tool_call>"));
  server_.Push(ModelReply::Text("streamed"));
  auto got = client->Chat(base::Context(), WithTools());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(client->TextMode());
  ASSERT_EQ(got->Message.ToolCalls.size(), 1u);
  EXPECT_TRUE(server_.Request(0).json.contains("tools"));
  EXPECT_FALSE(server_.Request(1).json.contains("tools"));
  auto run = RunStream(*client, WithTools());
  ASSERT_TRUE(run.Done());
  EXPECT_FALSE(server_.Request(2).json.contains("tools"));

  // Another refusal is passed on; a wrapper that is not automatic never switches.
  auto fixed = Make(false, false);
  server_.Push(ModelReply::HttpError(400, R"({"error":{"message":"model does not support tools"}})"));
  EXPECT_FALSE(fixed->Chat(base::Context(), WithTools()));
  EXPECT_FALSE(fixed->TextMode());
}

TEST(TextModeRequest, HistoryIsRewrittenAsText) {
  // Nothing is sent here; the inner client is needed just to construct the wrapper.
  TextToolClient client(std::make_unique<openai::ChatCompletionsClient>("http://127.0.0.1:1", ""), true, false);
  conversation::ChatRequest req;
  req.Model = "m";
  auto sys = conversation::NewTextMessage("system", "Base prompt.\n\n");
  // A nonzero prefix length is set so that its reset to 0 can be seen once the system text has
  // changed.
  sys.CachePrefixLen = 5;
  auto assistant = conversation::NewTextMessage("assistant", "  Let me look. ");
  conversation::ToolCall call;
  call.ID = "c1";
  // Arguments that are not JSON turn into an empty object in the rewritten history.
  call.Function = {"read_file", "not json"};
  assistant.ToolCalls = {call};
  auto result = conversation::NewTextMessage("tool", "file body");
  result.ToolCallID = "c1";
  // No call has the id "zz", so the tool's name cannot be looked up. The result is kept with an
  // empty name instead of being lost.
  auto stray = conversation::NewTextMessage("tool", "orphan");
  stray.ToolCallID = "zz";
  req.Messages = {sys, conversation::NewUserMessage("hi"), assistant, result, stray};
  req.Tools = {Tool("read_file")};

  auto out = client.TextModeRequest(req);
  EXPECT_TRUE(out.Tools.empty());
  ASSERT_EQ(out.Messages.size(), 5u);
  // The prompt already ends in a blank line and must not get a second one.
  EXPECT_EQ(out.Messages[0].Content, "Base prompt.\n\n" + TextToolInstructions(req.Tools));
  EXPECT_EQ(out.Messages[0].CachePrefixLen, 0);
  EXPECT_EQ(out.Messages[2].Content, "Let me look.\n<tool_call>\n{\"name\":\"read_file\",\"arguments\":{}}\n</tool_call>");
  EXPECT_TRUE(out.Messages[2].ToolCalls.empty());
  // The result becomes a user message, and its tool name is found by matching ToolCallID "c1" with
  // the assistant's call.
  EXPECT_EQ(out.Messages[3].Role, "user");
  EXPECT_EQ(out.Messages[3].Content, "<tool_result name=\"read_file\">\nfile body\n</tool_result>");
  EXPECT_EQ(out.Messages[4].Content, "<tool_result name=\"\">\norphan\n</tool_result>");

  // What the model is told to write, the wrapper reads back.
  conversation::Message echo = conversation::NewTextMessage("assistant", out.Messages[2].Content);
  std::string finish;
  // Works on the message in place: the marked text in Content is turned into ToolCalls.
  client.ExtractTextToolCalls(echo, finish);
  ASSERT_EQ(echo.ToolCalls.size(), 1u);
  EXPECT_EQ(echo.ToolCalls[0].Function.Name, "read_file");

  // With the system message gone, one has to be inserted in front to carry the instructions.
  req.Messages.erase(req.Messages.begin());
  out = client.TextModeRequest(req);
  EXPECT_EQ(out.Messages[0].Role, "system");
  EXPECT_EQ(out.Messages[0].Content, TextToolInstructions(req.Tools));
}

// The name decides whether a body is a call: without it parsing fails. Arguments are treated more
// leniently: a string holding JSON is unpacked, "parameters" is accepted in place of "arguments",
// and a missing or unreadable value becomes an empty object. A code fence is removed with or
// without a language word.
TEST(ParseTextToolCall, Bodies) {
  struct Case {
    std::string body, name, args;
    bool ok;
  } cases[] = {
      {R"({"name":"f","arguments":{"a":1}})", "f", R"({"a":1})", true},
      {"```json\n{\"name\":\"f\",\"arguments\":{\"a\":1}}\n```", "f", R"({"a":1})", true},
      {"```\n{\"name\":\"f\"}\n```", "f", "{}", true},
      {R"({"name":"f","arguments":"{\"a\":2}"})", "f", R"({"a":2})", true},
      {R"({"name":"f","parameters":{"b":3}})", "f", R"({"b":3})", true},
      {R"({"name":"f","arguments":"not json"})", "f", "{}", true},
      {R"({"arguments":{}})", "", "", false},
      {"not json", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = ParseTextToolCall(c.body);
    ASSERT_EQ(bool(r), c.ok) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->first, c.name);
    EXPECT_EQ(r->second, c.args) << c.body;
  }
}

// Push returns what may be shown now and keeps a tail that could still grow into the marker. When
// "ing is fun" follows the held tail, the marker is ruled out and both parts come out together.
// Once the full marker is seen, the text before it is returned and later input is swallowed for
// good.
TEST(HoldBack, ShowsWhatCannotBeTheMarker) {
  HoldBack h;
  EXPECT_EQ(h.Push("abc<tool"), "abc");
  EXPECT_EQ(h.Held(), "<tool");
  EXPECT_EQ(h.Push("ing is fun"), "<tooling is fun");
  EXPECT_EQ(h.Push(" <tool_call> x"), " ");
  EXPECT_TRUE(h.Suppressed());
  EXPECT_EQ(h.Push("more"), "");
  EXPECT_EQ(h.Held(), "");
  // A new object is needed because h stays suppressed. The marker is eleven bytes long, so an
  // unfinished one has at most ten; the piece pushed here has nine.
  HoldBack g;
  EXPECT_EQ(g.Push("<tool_cal"), "");  // ten bytes held at most
  EXPECT_EQ(g.Held(), "<tool_cal");
}

// Servers word this refusal differently, so several phrasings must match, with "tools" in either
// letter case.
TEST(UnsupportedTools, Messages) {
  for (const char* yes : {"registry.ollama.ai/library/gemma:2b does not support tools",
                          "Tools are not supported for this model", "tool calling is not supported",
                          "\"auto\" tool choice requires --enable-auto-tool-choice and --tool-call-parser to be set"})
    EXPECT_TRUE(IsUnsupportedToolsError(yes)) << yes;
  // Ordinary failures must not match, or a rate limit would be taken for a model that lacks tools.
  for (const char* no : {"status 500: internal error", "Rate limit reached", "invalid api key"})
    EXPECT_FALSE(IsUnsupportedToolsError(no)) << no;
}

}  // namespace
}  // namespace pelkaris::providers
