/*
 * Tests how a model's judgement of finished work is requested and read: the verdict parser, the
 * review and goal requests, and the shortened transcripts they carry. ScriptedClient plays the
 * model, so a case queues a reply, makes the call and then reads the recorded request. Long inputs
 * are built from runs of one letter, which lets a search for N and N + 1 letters pin the exact
 * place of a cut. The review feedback and goal continuation texts are also checked for the marks
 * that tell them from what a user typed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/goal.h"
#include "conversation/review.h"
#include "conversation/scripted_client.h"
#include "conversation/session.h"

namespace pelkaris::conversation {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A JSON object is found even inside prose. Where none can be read, the reply itself decides: "No.
// The {report is missing" has a brace but no object, so it means not done and the whole text
// becomes the reason. An empty reply is not done, and a blank or absent reason is replaced by some
// text.
TEST(ParseVerdictTest, ObjectsInProseAndFreeText) {
  struct Case {
    std::string reply;
    bool done;
    std::string reason;  // "*" : only check it is not empty
  } cases[] = {
      {"Here is my verdict: {\"deliverable\":\"x\",\"done\":true,\"reason\":\"ok\"} Thanks!", true, "ok"},
      {R"({"done": false, "reason": "  "})", false, "*"},
      {R"({"done": true})", true, "*"},
      {"", false, "*"},
      {"yes, it is all there", true, "yes, it is all there"},
      {"No. The {report is missing", false, "No. The {report is missing"},
      {R"({"done": "true", "reason": "quoted"})", false, "*"},  // a wrong type is free text
      {"I think \"done\": true but the JSON is broken {", true, "*"},
  };
  for (const auto& c : cases) {
    Verdict v = ParseVerdict(c.reply);
    EXPECT_EQ(v.Done, c.done) << c.reply;
    if (c.reason == "*") {
      EXPECT_FALSE(v.Reason.empty()) << c.reply;
    } else {
      EXPECT_EQ(v.Reason, c.reason) << c.reply;
    }
  }
  // Of 250 letters 200 are kept, the 150 a's and 50 of the b's, and the ellipsis is added on top.
  Verdict long_text = ParseVerdict(std::string(150, 'a') + std::string(100, 'b'));
  EXPECT_EQ(long_text.Reason, std::string(150, 'a') + std::string(50, 'b') + "…");
  // Replacing zero characters inserts the letter in front, giving 301 characters in 302 bytes. A
  // cut at 200 bytes would leave 199 characters, so 201 with the ellipsis shows that characters
  // are counted.
  Verdict runes = ParseVerdict(std::string(300, 'x').replace(0, 0, "é"));
  EXPECT_EQ(base::utf8::RuneCount(runes.Reason), 201u) << "200 characters and the ellipsis";
}

TEST(ReviewCompletionTest, BuildsTheRequestAndReadsTheVerdict) {
  testing::ScriptedClient client;
  client.Reply(R"(Verdict: {"done":false,"reason":"the README is missing"})");
  std::string request(5000, 'r');
  // 25000 letters against a limit of 24000: the Qs at the start are exactly what must go.
  std::string transcript = std::string(1000, 'Q') + std::string(24000, 't');
  auto v = ReviewCompletion(base::Context(), &client, "gpt-x", request, {"write tests", "update docs"}, "  ",
                            transcript);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->Done);
  EXPECT_EQ(v->Reason, "the README is missing");
  ASSERT_EQ(client.requests.size(), 1u);
  // This reference and content below point into the client's vector. The next call adds to it and
  // may move its elements, so neither may be used after that.
  const ChatRequest& req = client.requests[0];
  EXPECT_EQ(req.Model, "gpt-x");
  EXPECT_TRUE(req.Tools.empty());
  ASSERT_EQ(req.Messages.size(), 2u);
  EXPECT_TRUE(req.Messages[0].Content.starts_with(
      "You review whether an AI agent fully completed a user's request before it hands the turn back."));
  EXPECT_THAT(req.Messages[0].Content, HasSubstr("Reply with ONLY compact JSON, filling every field:"));
  const std::string& content = req.Messages[1].Content;
  // The newline right after 4000 letters, and no run of 4001, fix the cut of the request at 4000
  // with no ellipsis.
  EXPECT_NE(content.find(std::string(4000, 'r') + "\n"), std::string::npos);
  EXPECT_EQ(content.find(std::string(4001, 'r')), std::string::npos);
  EXPECT_THAT(content, HasSubstr("- write tests\n- update docs"));
  EXPECT_NE(content.find(std::string(24000, 't')), std::string::npos);
  EXPECT_EQ(content.find('Q'), std::string::npos) << "the transcript keeps its end";

  client.Reply(R"({"done":true,"reason":"ok"})");
  ASSERT_TRUE(ReviewCompletion(base::Context(), &client, "m", "do it", {}, "facts", "t"));
  // The list is the one empty input of this call, and it is written as "(none)" instead of leaving
  // a gap.
  EXPECT_THAT(client.requests[1].Messages[1].Content, HasSubstr("(none)"));
  EXPECT_THAT(client.requests[1].Messages[1].Content, HasSubstr("facts"));

  // A null client and a blank model name both give an error, not a verdict of done or not done.
  EXPECT_FALSE(ReviewCompletion(base::Context(), nullptr, "m", "x", {}, "", ""));
  EXPECT_FALSE(ReviewCompletion(base::Context(), &client, "  ", "x", {}, "", ""));
  client.Fail("provider down");
  auto failed = ReviewCompletion(base::Context(), &client, "m", "x", {}, "", "");
  ASSERT_FALSE(failed);
  // The client's own message is passed on unchanged.
  EXPECT_EQ(failed.error().message(), "provider down");
}

TEST(ReviewTranscriptTest, LinesPerRole) {
  // An assistant message with no text but two calls must give one line per call and no empty
  // "assistant:" line.
  Message a = NewTextMessage(roles::kAssistant, "");
  for (std::string name : {"read_file", "grep"}) {
    ToolCall c;
    c.Function = {name, "{\n  \"path\":   \"a\"\n}"};
    a.ToolCalls.push_back(c);
  }
  std::vector<Message> msgs = {
      NewTextMessage(roles::kUser, "please   fix\n\nthe bug"),
      NewTextMessage(roles::kUser, FormatLabelledNote("pdf", "skill body")),
      NewTextMessage(roles::kUser, ReviewFeedbackMessage("earlier feedback")),
      a,
      NewTextMessage(roles::kTool, "  line one\nline two  "),
      NewTextMessage(roles::kTool, std::string(kPrunedToolResult)),
      NewTextMessage(roles::kAssistant, "Done."),
      NewTextMessage(roles::kSystem, "ignored"),
  };
  // Eight messages make seven lines: the review feedback and the system message give none, the
  // message with two calls gives two. White space is collapsed within each line, in the call
  // arguments too.
  std::string t = ReviewTranscript(msgs, kReviewTranscriptLimit);
  EXPECT_EQ(t,
            "user: please fix the bug\n"
            "loaded pdf skill\n"
            "call read_file { \"path\": \"a\" }\n"
            "call grep { \"path\": \"a\" }\n"
            "  → line one line two\n"
            "  → (earlier output pruned)\n"
            "assistant: Done.");
}

TEST(ReviewTranscriptTest, LongTranscriptKeepsHeadAndTail) {
  std::vector<Message> msgs;
  // The letter changes from message to message, so a head or tail taken from the wrong place does
  // not match.
  for (int i = 0; i < 300; ++i) msgs.push_back(NewTextMessage(roles::kTool, std::string(300, 'a' + i % 26)));
  std::string full = ReviewTranscript(msgs, 1000000);
  ASSERT_GT(full.size(), 30000u);
  std::string cut = ReviewTranscript(msgs, 20000);
  // A third of the limit goes to the head, 20000 / 3 = 6666, and the remaining 13334 to the tail.
  std::string head = full.substr(0, 6666);
  std::string tail = full.substr(full.size() - 13334);
  ASSERT_TRUE(cut.starts_with(head));
  ASSERT_TRUE(cut.ends_with(tail));
  EXPECT_GT(cut.size(), 20000u) << "plus the marker";
  // The marker between the two parts comes on top of the limit and must stay under 100 bytes.
  EXPECT_LT(cut.size(), 20100u);
}

TEST(ReviewTextTest, CollapseAndCutAndFeedback) {
  EXPECT_EQ(CollapseAndCut("  a \n\t b  ", 10), "a b");
  EXPECT_EQ(CollapseAndCut("abcdef", 3), "abc…");
  // The limit counts bytes here, unlike in the verdict's reason. The text has 3 bytes, and cutting
  // at 2 would split the second letter, so the cut moves back to 1.
  EXPECT_EQ(CollapseAndCut("aé", 2), "a…") << "never half a character";
  std::string fb = ReviewFeedbackMessage("  tests missing ");
  EXPECT_TRUE(IsInjectedUserText(fb));
  // The whole feedback is one marked span, with the reason trimmed inside it.
  auto spans = ExtractMarkedSpans(fb);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_THAT(spans[0], HasSubstr("tests missing\n"));
}

TEST(GoalTest, BlankConditionIsMetWithoutAModelCall) {
  testing::ScriptedClient client;
  auto v = CheckGoal(base::Context(), &client, "m", "   ", "t");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Done);
  EXPECT_EQ(v->Reason, "no goal");
  // Nothing was queued either, so a call to the model would have come back as an error.
  EXPECT_TRUE(client.requests.empty());
  EXPECT_FALSE(CheckGoal(base::Context(), nullptr, "m", "goal", "t"));
  EXPECT_FALSE(CheckGoal(base::Context(), &client, "", "goal", "t"));
}

TEST(GoalTest, SendsTheConditionAndTheTranscriptTail) {
  testing::ScriptedClient client;
  client.Reply("  yes, the tests pass  ");
  std::string condition(4500, 'c');
  // The last 12000 letters are kept, which drops all the Qs; the condition is cut to its first
  // 4000.
  std::string transcript = std::string(8000, 'Q') + std::string(12000, 'n');
  auto v = CheckGoal(base::Context(), &client, "judge", condition, transcript);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Done);
  const std::string& content = client.requests[0].Messages[1].Content;
  EXPECT_NE(content.find(std::string(4000, 'c') + "\n"), std::string::npos);
  EXPECT_EQ(content.find(std::string(4001, 'c')), std::string::npos);
  EXPECT_NE(content.find(std::string(12000, 'n')), std::string::npos);
  EXPECT_EQ(content.find('Q'), std::string::npos);
  EXPECT_THAT(client.requests[0].Messages[0].Content, HasSubstr("\"done\""));
}

TEST(GoalTest, TranscriptTakesTheLastMessages) {
  std::vector<Message> msgs;
  for (int i = 0; i < 30; ++i) msgs.push_back(NewTextMessage(roles::kUser, "m" + std::to_string(i)));
  // The last 20 of m0 to m29 start at m10.
  std::string t20 = GoalTranscript(msgs, kGoalTranscriptCount);
  EXPECT_THAT(t20, HasSubstr("m10"));
  EXPECT_THAT(t20, Not(HasSubstr("m9\n")));
  // A count of zero does not mean no messages but a default of 16, so the first one kept is 30 -
  // 16 = m14.
  std::string t16 = GoalTranscript(msgs, 0);
  EXPECT_THAT(t16, HasSubstr("m14"));
  EXPECT_THAT(t16, Not(HasSubstr("m13")));

  Message calls = NewTextMessage(roles::kAssistant, "");
  for (std::string n : {"shell", "read_file"}) {
    ToolCall c;
    c.Function.Name = n;
    calls.ToolCalls.push_back(c);
  }
  // Asking for 5 of 2 messages takes both. Calls are listed by name only, and a message of 1600
  // letters is cut to 1500 and an ellipsis.
  std::string t = GoalTranscript({calls, NewTextMessage(roles::kTool, std::string(1600, 'z'))}, 5);
  EXPECT_THAT(t, HasSubstr("[called tools: shell, read_file]"));
  EXPECT_THAT(t, HasSubstr(std::string(1500, 'z') + "…"));
  EXPECT_THAT(t, Not(HasSubstr(std::string(1501, 'z'))));
}

TEST(GoalTest, ContinuationMessage) {
  std::string m = GoalContinuationMessage("  all tests pass ", "  ");
  EXPECT_TRUE(IsInjectedUserText(m));
  EXPECT_THAT(m, HasSubstr("all tests pass"));
  // A blank reason is replaced by words saying that none was given.
  EXPECT_THAT(m, HasSubstr("did not say"));
  EXPECT_THAT(GoalContinuationMessage("c", " two failures "), HasSubstr("two failures\n"));
  EXPECT_EQ(GoalAchievedNote("c", "r"), "⟪ Goal met: c · r ⟫");
}

}  // namespace
}  // namespace pelkaris::conversation
