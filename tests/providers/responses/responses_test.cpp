/*
 * Runs ResponsesClient against a test server and checks both directions: the JSON it sends and the
 * message, usage or error it makes of the reply. A networked test queues replies with Push before
 * it calls Chat or RunStream; they are used up in order, one per HTTP request, so a call that
 * resends needs several. Sent(i) then gives the body of request i, counted from zero across the
 * whole test, not per call. Streamed runs are judged by their joined deltas and by their last
 * event, which is either done or failed. The closing tests need no server: they call the body
 * builder and ResponsesFailure directly.
 */
#include "providers/responses/responses.h"

#include <gtest/gtest.h>

#include "providers/client_util.h"
#include "support/model_server.h"

namespace pelkaris::providers::responses {
namespace {

using base::Json;
using conversation::StreamEventKind;
using testing::ModelReply;
using testutil::RunStream;
using testutil::RunStreamCancelledAtFirstDelta;
using testutil::Tool;
using testutil::UserRequest;

// Gives each test its own client_ and server_ under the base path "/v1", to which the client adds
// "/responses". The hook is left empty, so these tests do not exercise authentication.
class ResponsesTest : public testutil::ClientTest<ResponsesClient> {
 protected:
  ResponsesTest() : ClientTest("/v1", AuthHook()) {}
};

TEST_F(ResponsesTest, PlainReplyKeepsEncryptedReasoning) {
  ModelReply r = ModelReply::Text("Four.");
  r.reasoning = "Two plus two.";
  r.encrypted = "ENC-BLOB";
  // Cached and reasoning tokens are parts of the input and output counts, not additions to them:
  // the total expected below is 40 + 20 = 60, with 32 and 15 reported beside it.
  r.usage = {.input = 40, .output = 20, .cached = 32, .cache_creation = 0, .reasoning = 15};
  server_.Push(r);
  auto req = UserRequest("2+2?");
  // Upper case on purpose: the body must carry "high", so the client has to normalise the effort
  // before sending it.
  req.Options.ReasoningEffort = "HIGH";
  req.Options.MaxTokens = 500;
  auto got = client_.Chat(base::Context(), req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Message.Content, "Four.");
  EXPECT_EQ(got->Message.Reasoning, "Two plus two.");
  ASSERT_EQ(got->Message.Thinking.size(), 1u);
  EXPECT_EQ(got->Message.Thinking[0].Encrypted, "ENC-BLOB");
  EXPECT_EQ(got->Message.Thinking[0].ID, "rs_pk1");
  EXPECT_EQ(got->FinishReason, "stop");
  EXPECT_EQ(got->Usage, (conversation::Usage{40, 20, 60, 32, 15}));

  Json sent = Sent(0);
  EXPECT_EQ(server_.Request(0).path, "/v1/responses");
  // The expected list is not alphabetical, so this pins the order in which keys are written as
  // well as their set. It also proves that a plain chat without tools sends neither "stream" nor
  // "tools".
  std::vector<std::string> keys;
  for (auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "input", "store", "include", "reasoning", "max_output_tokens"}));
  EXPECT_EQ(sent["store"], false);
  EXPECT_EQ(sent["include"], Json::array({"reasoning.encrypted_content"}));
  EXPECT_EQ(sent["reasoning"], (Json{{"effort", "high"}, {"summary", "auto"}}));
  // UserRequest puts a system message ahead of the user's text; it goes out with the role
  // "developer" and takes input[0], so the user's turn is at input[1].
  EXPECT_EQ(sent["input"][0], (Json{{"role", "developer"}, {"content", "You are terse."}}));
  EXPECT_EQ(sent["input"][1], (Json{{"role", "user"}, {"content", "2+2?"}}));
}

TEST_F(ResponsesTest, StreamWithToolCallsTakesTheDoneMessageFromTheFinalResponse) {
  ModelReply r;
  r.reasoning = "Need two files.";
  r.text = "Reading.";
  r.tool_calls = {{"call_1", "read_file", R"({"path":"a"})"}, {"call_2", "grep", R"({"q":"x"})"}};
  r.usage = {.input = 10, .output = 5, .cached = 0, .cache_creation = 0, .reasoning = 2};
  server_.Push(r);
  auto req = UserRequest("go");
  req.Tools = {Tool("read_file"), Tool("grep")};
  auto run = RunStream(client_, req);
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Text(), "Reading.");
  EXPECT_EQ(run.Reasoning(), "Need two files.");
  // Arguments may arrive in several pieces and the two calls may alternate, so the pieces are
  // joined per call ID. The map starts each ID with an empty string.
  std::map<std::string, std::string> args;
  for (const auto& d : run.ToolDeltas()) args[d.ID] += d.Arguments;
  EXPECT_EQ(args["call_1"], R"({"path":"a"})");
  EXPECT_EQ(args["call_2"], R"({"q":"x"})");
  // Must hold before Last().Message is dereferenced below, because a failed run need not carry a
  // message.
  ASSERT_TRUE(run.Done());
  EXPECT_EQ(run.Terminals(), 1);
  const auto& m = *run.Last().Message;
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[1].Function.Name, "grep");
  EXPECT_EQ(m.ToolCalls[1].Function.Arguments, R"({"q":"x"})");
  ASSERT_EQ(m.Thinking.size(), 1u);
  // The test sets no encrypted value of its own, so only its presence can be checked. Losing it
  // while streaming would leave later turns without the reasoning item they have to send back.
  EXPECT_FALSE(m.Thinking[0].Encrypted.empty());
  EXPECT_EQ(run.Last().FinishReason, "tool_calls");
  // 10 input + 5 output = 15; the 2 reasoning tokens are already inside the output.
  EXPECT_EQ(run.Last().Usage.TotalTokens, 15);
  Json sent = Sent(0);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["tools"][0], (Json{{"type", "function"},
                                    {"name", "read_file"},
                                    {"description", "A tool."},
                                    {"parameters", Tool("read_file").Function.Parameters},
                                    {"strict", false}}));
}

TEST_F(ResponsesTest, ReasoningFromTwoItemsIsSeparatedAndStrayEventsIgnored) {
  // Frames one JSON object as a server-sent event. The event name is the same "x" each time, so
  // the client can tell events apart only by the "type" inside the data.
  auto ev = [](const std::string& json) { return "event: x\ndata: " + json + "\n\n"; };
  // Traced in order: "first" and " part" share output_index 0 and join directly; index 2 opens a
  // new reasoning item. The arguments for index 7, the unknown type and the broken JSON are passed
  // over without ending the run. A completed event lacking its response does not end it either;
  // the next one does, and the text that follows it must not be delivered.
  server_.Push(ModelReply::Raw({
      ev(R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"first"})"),
      ev(R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":" part"})"),
      ev(R"({"type":"response.reasoning_summary_text.delta","output_index":2,"delta":"second"})"),
      ev(R"({"type":"response.function_call_arguments.delta","output_index":7,"delta":"{}"})"),  // never announced
      ev(R"({"type":"response.some_new_event","output_index":0})"),
      "data: {not json\n\n",
      ev(R"({"type":"response.completed"})"),  // no response object: go on
      ev(R"({"type":"response.completed","response":{"status":"completed","output":[],"incomplete_details":{"reason":"max_output_tokens"}}})"),
      ev(R"({"type":"response.output_text.delta","delta":"after the end"})"),
  }));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Done());
  // The blank line comes from the client, put in where the output index changes from 0 to 2.
  // Deltas of one item get no separator.
  EXPECT_EQ(run.Reasoning(), "first part\n\nsecond");
  EXPECT_TRUE(run.ToolDeltas().empty());
  EXPECT_EQ(run.Text(), "");
  // The status says "completed", yet the reason in incomplete_details wins: max_output_tokens
  // becomes "length" rather than "stop".
  EXPECT_EQ(run.Last().FinishReason, "length");
}

// Each case sends some text first and then breaks off. The code depends on the cause: a
// server-side error type gives kStreamFailed, a refused request kProviderError, and a stream that
// merely stops kStreamInterrupted.
TEST_F(ResponsesTest, StreamFailuresEndWithOneError) {
  struct Case {
    const char* name;
    ModelReply reply;
    std::string_view code;
  } cases[] = {
      {"error event of an overloaded server",
       [] {
         ModelReply r = ModelReply::Text("partial words");
         r.stream_error = "Overloaded";
         r.stream_error_type = "server_error";
         return r;
       }(),
       codes::kStreamFailed},
      {"failed response",
       [] {
         ModelReply r = ModelReply::Text("partial words");
         r.stream_error = "The model timed out";
         r.stream_error_type = "timeout";
         // Delivers the error inside a failed response instead of a separate error event; both
         // forms must lead to the same code.
         r.stream_error_as_failed = true;
         return r;
       }(),
       codes::kStreamFailed},
      {"error event of a refused request",
       [] {
         ModelReply r = ModelReply::Text("partial words");
         r.stream_error = "bad input";
         r.stream_error_type = "invalid_prompt";
         return r;
       }(),
       codes::kProviderError},
      {"end of body without a final response",
       [] {
         ModelReply r = ModelReply::Text("partial words");
         r.no_terminal = true;
         return r;
       }(),
       codes::kStreamInterrupted},
      {"dropped connection",
       [] {
         ModelReply r = ModelReply::Text("partial words");
         r.drop = true;
         return r;
       }(),
       codes::kStreamInterrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Push(c.reply);
    auto run = RunStream(client_, UserRequest("x"));
    // The status stays good even though the run failed: once a stream is under way, the failure is
    // reported through its last event. Callers that look only at the status would miss it.
    ASSERT_TRUE(run.status);
    ASSERT_TRUE(run.Failed());
    // Exactly one closing event, so a consumer neither waits for an end that does not come nor
    // handles the failure twice.
    EXPECT_EQ(run.Terminals(), 1);
    EXPECT_EQ(run.Last().Err.code(), c.code) << run.Last().Err.message();
  }
}

// The first Chat makes three requests. Request 0 has both settings, request 1 goes without the
// summary, and request 2 also without the encrypted content. The client keeps what it learned, so
// the second Chat starts at request 3 with both already off.
TEST_F(ResponsesTest, RefusedReasoningSettingsAreSwitchedOffForGood) {
  server_.Push(ModelReply::HttpError(
      400, R"({"error":{"message":"Your organization must be verified to generate reasoning summaries.","param":"reasoning.summary"}})"));
  server_.Push(ModelReply::HttpError(
      400, R"({"error":{"message":"Encrypted content is not supported with this model.","param":"include"}})"));
  server_.Push(ModelReply::Text("ok"));
  server_.Push(ModelReply::Text("ok again"));
  auto req = UserRequest("x");
  conversation::Message past = conversation::NewTextMessage("assistant", "earlier");
  conversation::ThinkingBlock t;
  t.ID = "rs_old";
  t.Encrypted = "OLD";
  past.Thinking = {t};
  // Placed after the system message, so the old assistant turn becomes input[1] once its reasoning
  // item is left out.
  req.Messages.insert(req.Messages.begin() + 1, past);
  ASSERT_TRUE(client_.Chat(base::Context(), req));
  ASSERT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(Sent(0)["reasoning"], (Json{{"summary", "auto"}}));
  EXPECT_FALSE(Sent(1)["reasoning"].contains("summary"));
  EXPECT_FALSE(Sent(1).contains("reasoning"));  // nothing left in it
  EXPECT_TRUE(Sent(1).contains("include"));
  EXPECT_FALSE(Sent(2).contains("include"));
  // Turning off encrypted content must also strip it from the history. Sending the old "rs_old"
  // block would put back the very content the model has just refused.
  EXPECT_EQ(Sent(2)["input"][1], (Json{{"role", "assistant"}, {"content", "earlier"}}));  // no reasoning item
  ASSERT_TRUE(client_.Chat(base::Context(), req));
  EXPECT_FALSE(Sent(3).contains("include"));
  EXPECT_EQ(client_.Features(), (ResponsesFeatures{false, false}));

  // A 400 naming nothing known is returned as it is.
  server_.Push(ModelReply::HttpError(400, R"({"error":{"message":"bad","param":"temperature"}})"));
  // The parameter "temperature" matches no setting that can be switched off, so there is nothing
  // to change and resend; the caller gets the 400 itself.
  auto bad = client_.Chat(base::Context(), req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(HttpStatusOf(bad.error()), 400);
}

TEST_F(ResponsesTest, TransientRefusalsAreRetriedUsageLimitsAreNot) {
  std::vector<int> attempts;
  // Records retries for both calls below. The list is not cleared in between, so its staying at
  // {1} after the second call shows that no further retry took place.
  client_.SetRetryHook([&](int attempt, int, std::chrono::nanoseconds, const base::Error&) { attempts.push_back(attempt); });
  server_.Push(ModelReply::HttpError(503, "busy"));
  server_.Push(ModelReply::Text("ok"));
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Done());
  EXPECT_EQ(attempts, std::vector<int>{1});

  // A 429 is normally worth another try; the code "insufficient_quota" marks it as a limit that
  // waiting briefly will not lift.
  server_.Push(ModelReply::HttpError(429, R"({"error":{"message":"You exceeded your current quota.","code":"insufficient_quota"}})"));
  auto got = client_.Chat(base::Context(), UserRequest("x"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(conversation::IsProviderUnavailable(got.error()));
  EXPECT_NE(got.error().message().find("usage limit"), std::string::npos);
  EXPECT_EQ(attempts, std::vector<int>{1});  // no retry for a used-up quota
}

TEST_F(ResponsesTest, CancellingMidStream) {
  ModelReply r = ModelReply::Text("a long answer");
  r.stall = true;
  // Set far beyond the length of a test run, so that the stalled stream can end only through the
  // cancel and not through the idle timeout, which would give another result.
  client_.core().IdleTimeout = std::chrono::minutes(10);
  server_.Push(r);
  auto run = RunStreamCancelledAtFirstDelta(client_, UserRequest("x"));
  ASSERT_TRUE(run.Failed());
  EXPECT_EQ(run.Last().Err.code(), base::codes::kCancelled);
}

TEST_F(ResponsesTest, HalfASurrogatePairDoesNotLoseTheEvent) {
  // Half a surrogate pair is legal in JSON's escape syntax but has no UTF-8 form, and a strict
  // parser rejects the whole event. Each lone half must become U+FFFD with the text around it
  // kept: "a", the lone half and "b" give three characters.
  server_.Push(ModelReply::Raw({
      "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"delta\":\"a\\udc00b\"}\n\n",
      "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"delta\":\" \\ud83d\\ude00 \\\\ud800 \\ud800\"}\n\n",
      "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"output\":[{\"type\":\"message\","
      "\"content\":[{\"type\":\"output_text\",\"text\":\"a\\ud800\"}]}]}}\n\n",
  }));
  auto run = RunStream(client_, UserRequest("x"));
  // In the expected text the literal is split before "b" because a hex escape takes as many hex
  // digits as follow, and "b" is one of them.
  ASSERT_TRUE(run.Done()) << run.status.error().message();
  // A pair stays a pair; an escaped backslash is no escape.
  EXPECT_EQ(run.Text(), "a\xEF\xBF\xBD" "b \xF0\x9F\x98\x80 \\ud800 \xEF\xBF\xBD");
  // The final message is read from the completed event, not from the deltas, so the repair has to
  // work there too.
  EXPECT_EQ(run.Last().Message->Content, "a\xEF\xBF\xBD");
}

TEST_F(ResponsesTest, AStreamAnsweredWithAWholeResponse) {
  ModelReply whole;
  // The request asks for a stream but the reply is one plain JSON object. The client must still
  // deliver its text as a delta and close with a done event, so callers need no second path.
  whole.body = R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Whole."}]}],
      "usage":{"input_tokens":2,"output_tokens":1,"total_tokens":3}})";
  server_.Push(whole);
  auto run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Done()) << run.status.error().message();
  EXPECT_EQ(run.Text(), "Whole.");
  EXPECT_EQ(run.Last().Usage.TotalTokens, 3);

  // An error object in such a body must end as a failure that keeps the server's message, not as
  // an empty but successful answer.
  ModelReply err;
  err.body = R"({"error":{"type":"invalid_request_error","code":"model_not_found","message":"no such model"}})";
  server_.Push(err);
  run = RunStream(client_, UserRequest("x"));
  ASSERT_TRUE(run.Failed());
  EXPECT_NE(run.Last().Err.message().find("no such model"), std::string::npos) << run.Last().Err.message();
}

TEST(ResponsesBody, HistoryBecomesInputItems) {
  // Nothing is sent here; the address only fills the constructor's argument.
  ResponsesClient client("http://127.0.0.1:1/v1", {});
  conversation::ChatRequest req;
  req.Model = "m";
  // Holds only white space, so it must yield no input item at all; the expected list starts with
  // the user's image.
  conversation::Message sys = conversation::NewTextMessage("system", "  \n ");
  conversation::Message img_only = conversation::NewUserMessage("", {conversation::ContentPart::MakeImage("data:image/png;base64,AA", "high")});
  conversation::Message assistant = conversation::NewTextMessage("assistant", "Looking.");
  // Only the block with encrypted content can be sent back as a reasoning item. The plain one has
  // none and is dropped.
  conversation::ThinkingBlock with, without;
  with.ID = "rs_1";
  with.Text = "summary";
  with.Encrypted = "E1";
  without.Text = "plain";
  assistant.Thinking = {with, without};
  conversation::ToolCall call;
  call.ID = "call_9";
  // Blank arguments are sent as "{}", so that the field still holds a valid JSON object.
  call.Function = {"read_file", "  "};
  assistant.ToolCalls = {call};
  conversation::Message result = conversation::NewTextMessage("tool", "");
  result.ToolCallID = "call_9";
  req.Messages = {sys, img_only, assistant, result};
  conversation::ToolSpec bare;
  bare.Function.Name = "bare";
  req.Tools = {bare};

  Json body = client.BuildBody(req, ResponsesFeatures{});
  // Order matters: one assistant message spreads into reasoning, text and function call, in that
  // sequence, and the tool's result follows its call with the same call_id. The empty result is
  // replaced by kEmptyToolOutput.
  Json want = Json::array({
      Json{{"role", "user"}, {"content", Json::array({Json{{"type", "input_image"}, {"image_url", "data:image/png;base64,AA"}}})}},
      Json{{"type", "reasoning"}, {"id", "rs_1"}, {"encrypted_content", "E1"},
           {"summary", Json::array({Json{{"type", "summary_text"}, {"text", "summary"}}})}},
      Json{{"role", "assistant"}, {"content", "Looking."}},
      Json{{"type", "function_call"}, {"call_id", "call_9"}, {"name", "read_file"}, {"arguments", "{}"}},
      Json{{"type", "function_call_output"}, {"call_id", "call_9"}, {"output", std::string(kEmptyToolOutput)}},
  });
  EXPECT_EQ(body["input"], want);
  EXPECT_EQ(body["tools"][0]["parameters"], (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_EQ(body["tools"][0]["strict"], false);
  EXPECT_EQ(body["reasoning"], (Json{{"summary", "auto"}}));  // no effort: summary only
  EXPECT_FALSE(body.contains("stream"));

  // With the first flag off, "include" and "reasoning" both vanish although the second is still
  // on; this request names no effort that would keep "reasoning" alive. The history loses its
  // reasoning item as well, which moves the assistant's text from input[2] to input[1].
  body = client.BuildBody(req, ResponsesFeatures{false, true});
  EXPECT_FALSE(body.contains("include"));
  EXPECT_FALSE(body.contains("reasoning"));
  EXPECT_EQ(body["input"][1], (Json{{"role", "assistant"}, {"content", "Looking."}}));
}

TEST(ResponsesFailureText, KindsAndWrapping) {
  struct Case {
    std::string type, code, message, raw;
    std::string want_text;
    bool stream_failed;
  } cases[] = {
      {"", "server_error", "boom", "", "stream failed: server_error: boom", true},
      {"invalid_request_error", "", "bad field", "", "model provider error: invalid_request_error: bad field", false},
      {"", "", "just text", "", "stream failed: just text", true},
      {"", "", "", "", std::string("stream failed: ") + std::string(kGenericFailure), true},
      {"", "", "", std::string(400, 'r'), std::string("stream failed: ") + std::string(kGenericFailure) + ": " +
                                               std::string(300, 'r') + "…",
       true},
  };
  // The label comes from the type or the code, whichever is filled in. With type, code and message
  // all empty, the generic text stands in and the raw reply is added, cut to 300 characters: 400
  // times "r" becomes 300 and an ellipsis. Only the invalid request counts as a provider error;
  // unlabelled failures count as stream failures.
  for (const auto& c : cases) {
    auto e = ResponsesFailure(c.type, c.code, c.message, c.raw);
    EXPECT_EQ(e.message(), c.want_text);
    EXPECT_EQ(IsStreamFailed(e), c.stream_failed) << c.want_text;
  }
}

}  // namespace
}  // namespace pelkaris::providers::responses
