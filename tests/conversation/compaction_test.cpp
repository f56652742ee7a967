/*
 * Checks how a long conversation is shortened: a cut index is chosen, the messages before it go to
 * a summarizer as a transcript, and the session's Messages become the summary plus the kept tail.
 * History only gains a note. The helpers build short messages and a session whose two lists start
 * out equal, and a recorder or lambda plays the model so that its input can be inspected. Failures
 * must leave the session as it was.
 */
#include "conversation/compaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conversation/scripted_client.h"

namespace pelkaris::conversation {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Message U(std::string t) { return NewTextMessage(roles::kUser, t); }
Message A(std::string t) { return NewTextMessage(roles::kAssistant, t); }
// Builds an assistant message with no text and one call per name, with the ids c0, c1 and so on. R
// answers c0, the first of them.
Message Calls(std::vector<std::string> names) {
  Message m = A("");
  for (size_t i = 0; i < names.size(); ++i) {
    ToolCall c;
    c.ID = "c" + std::to_string(i);
    c.Type = "function";
    c.Function.Name = names[i];
    m.ToolCalls.push_back(c);
  }
  return m;
}
Message R(std::string t) {
  Message m = NewTextMessage(roles::kTool, t);
  m.ToolCallID = "c0";
  return m;
}

// Fills History and Messages alike, so a test can tell which of the two a compaction touched.
Session WithContext(std::vector<Message> msgs) {
  Session s = NewSession("/w", "m");
  for (auto& m : msgs) {
    s.History.push_back(m);
    s.Messages.push_back(m);
  }
  s.HasModelContext = true;
  return s;
}

// A summarizer that records what it was given.
struct Recorder {
  std::string transcript;
  int calls = 0;
  // The returned function holds a pointer to this recorder, which must outlive it; the reply is
  // copied in.
  Summarizer Fn(std::string reply = "the summary") {
    return [this, reply](const base::Context&, std::string_view t) -> base::Result<std::string> {
      ++calls;
      transcript = std::string(t);
      return reply;
    };
  }
};

TEST(CompactionCutTest, KeepsToolExchangesWhole) {
  struct Case {
    const char* name;
    std::vector<Message> msgs;
    // The tail aimed for, in messages; the cut may move back from there and keep more.
    int keep;
    // Index of the first message kept, or 0 for no cut.
    int want;
  } cases[] = {
      {"cut at the user before the tail", {U("1"), A("1"), U("2"), A("2"), U("3"), A("3"), U("4"), A("4")}, 2, 6},
      {"cut at the last user before the tail",
       {U("1"), A("1"), U("2"), Calls({"read"}), R("r"), R("r2"), A("done"), A("more")}, 3, 2},
      {"tail starting inside a tool exchange moves back before its call",
       {U("1"), A("a"), A("b"), A("c"), Calls({"read"}), R("r"), A("d"), A("e")}, 3, 3},
      {"only user at index 0 uses the tail start",
       {U("1"), A("a"), A("b"), A("c"), A("d"), A("e"), A("f")}, 3, 4},
      {"no cut when everything after the start is one exchange",
       {U("1"), Calls({"a"}), R("x"), R("y"), R("z")}, 3, 0},
      {"too short", {U("1"), A("1")}, 6, 0},
  };
  // In the second case eight messages with keep 3 put the tail start at 5, and the cut moves back
  // to the user at 2. In the third, 5 is a tool result whose call is at 4, so the cut lands at 3
  // and call and result stay together. In the fifth, the same move back reaches 0, which means no
  // cut.
  for (const auto& c : cases) EXPECT_EQ(CompactionCut(c.msgs, c.keep), c.want) << c.name;
}

TEST(CompactSessionTest, ReplacesTheContextAndKeepsTheTranscript) {
  // With ten messages and keep 6 the tail starts at index 4, the user message "second", so the cut
  // is 4.
  std::vector<Message> msgs = {U("first request"), Calls({"read_file", "grep"}), R("result"),
                               A(std::string(2500, 'y')), U("second"), A("a2"), U("third"),
                               A("a3"), U("fourth"), A("a4")};
  Session s = WithContext(msgs);
  const size_t history = s.History.size();
  Recorder rec;
  CompactResult r = CompactSession(base::Context(), s, rec.Fn("  the summary  "), 6);
  ASSERT_TRUE(r.Status) << r.Status.error().message();
  int cut = CompactionCut(msgs, 6);
  ASSERT_EQ(cut, 4);
  EXPECT_EQ(r.Before, 10);
  // Two new messages, a user one with the summary and an assistant one, stand before the six kept,
  // which makes 8.
  EXPECT_EQ(r.After, 2 + (10 - cut));
  EXPECT_EQ(r.Summary, "the summary");
  ASSERT_EQ(s.Messages.size(), static_cast<size_t>(r.After));
  EXPECT_EQ(s.Messages[0].Role, "user");
  EXPECT_THAT(s.Messages[0].Content, HasSubstr("the summary"));
  EXPECT_EQ(s.Messages[1].Role, "assistant");
  EXPECT_EQ(s.Messages[2].Content, "second");
  EXPECT_EQ(s.History.size(), history + 1) << "one note, nothing removed";

  EXPECT_THAT(rec.transcript, HasSubstr("first request"));
  EXPECT_THAT(rec.transcript, HasSubstr("[called tools: read_file, grep]"));
  // The answer of 2500 letters reaches the summarizer as its first 2000 and an ellipsis, so one
  // long message cannot fill the transcript.
  EXPECT_THAT(rec.transcript, HasSubstr(std::string(2000, 'y') + "…"));
  EXPECT_THAT(rec.transcript, Not(HasSubstr(std::string(2001, 'y'))));
  // "second" sits at the cut and is kept word for word, so it is not summarised as well.
  EXPECT_THAT(rec.transcript, Not(HasSubstr("second")));
}

// A long context goes to the summariser in requests under the cap, each
// carrying the summary so far, and every message is seen once.
TEST(CompactSessionTest, ALongContextIsSummarisedInStretchesUnderTheCap) {
  std::vector<Message> msgs;
  // Makes 800 messages of a little over 300 bytes, about 240 KB in all, which needs well over ten
  // requests at 16 KiB each.
  for (int i = 0; i < 400; ++i) {
    msgs.push_back(U("request " + std::to_string(i) + " " + std::string(300, 'q')));
    msgs.push_back(A("answer " + std::to_string(i) + " " + std::string(300, 'a')));
  }
  Session s = WithContext(msgs);
  constexpr size_t kCap = 16 * 1024;
  std::vector<std::string> requests;
  Summarizer fn = [&](const base::Context&, std::string_view t) -> base::Result<std::string> {
    requests.emplace_back(t);
    // This reply is longer than the cap by itself, so it has to be shortened before it is carried
    // into the next request. The number comes first so that it survives the shortening.
    return "summary " + std::to_string(requests.size()) + " " + std::string(20000, 's');  // wordy
  };
  CompactResult r = CompactSession(base::Context(), s, fn, 6, kCap);
  ASSERT_TRUE(r.Status) << r.Status.error().message();
  ASSERT_GT(requests.size(), 10u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_LE(requests[i].size(), kCap) << "request " << i;
    if (i > 0) {
      // The reply to request i-1 numbered itself i, since requests are counted from one there;
      // request 3 must therefore carry "summary 3 ".
      EXPECT_THAT(requests[i], HasSubstr("summary " + std::to_string(i) + " ")) << "request " << i;
    }
  }
  std::string all;
  for (const auto& q : requests) all += q;
  const int cut = CompactionCut(msgs, 6);
  // Each round added two messages, so cut / 2 requests lie before the cut. The blank after the
  // number keeps "request 1 " from matching "request 10 ".
  for (int i = 0; i < cut / 2; ++i) EXPECT_THAT(all, HasSubstr("request " + std::to_string(i) + " ")) << i;
  EXPECT_THAT(s.Messages[0].Content, HasSubstr("summary " + std::to_string(requests.size()) + " "));
  EXPECT_LT(s.Messages.size(), msgs.size());
}

TEST(CompactSessionTest, FailuresLeaveTheSessionUnchanged) {
  std::vector<Message> eight = {U("1"), A("1"), U("2"), A("2"), U("3"), A("3"), U("4"), A("4")};
  // With keep 6, eight messages are refused and one more is enough, so nine is the shortest list
  // here that reaches the summarizer.
  std::vector<Message> nine = eight;
  nine.push_back(U("5"));
  Recorder rec;
  struct Case {
    const char* name;
    std::vector<Message> msgs;
    Summarizer fn;
    // Expected in both Before and After: the message count when there was nothing to compact, 0
    // for the other failures.
    int before;
    // Whether the error is the special "nothing to compact" one. It is told apart by more than its
    // text, as the case with the same phrase in a model error shows.
    bool nothing;
  } cases[] = {
      {"no summarizer", nine, nullptr, 0, false},
      {"eight messages are not compacted", eight, rec.Fn(), 8, true},
      {"summarizer error", nine,
       [](const base::Context&, std::string_view) -> base::Result<std::string> { return base::Fail("model down"); },
       0, false},
      // A failure that only reads like the phrase is a failure.
      {"summariser error with the phrase", nine,
       [](const base::Context&, std::string_view) -> base::Result<std::string> {
         return base::Fail("upstream: nothing to compact, says the proxy");
       },
       0, false},
      {"blank summary", nine, rec.Fn("   "), 0, false},
      {"no valid cut", {U("1"), Calls({"a"}), R("1"), R("2"), R("3"), R("4"), R("5"), R("6"), R("7")}, rec.Fn(), 9,
       true},
  };
  for (auto& c : cases) {
    Session s = WithContext(c.msgs);
    // A full copy taken beforehand lets one comparison cover the whole session, its history
    // included.
    Session before = s;
    CompactResult r = CompactSession(base::Context(), s, c.fn, 6);
    ASSERT_FALSE(r.Status) << c.name;
    EXPECT_EQ(r.Before, c.before) << c.name;
    EXPECT_EQ(r.After, c.before) << c.name;
    EXPECT_EQ(IsNothingToCompact(r.Status.error()), c.nothing) << c.name << ": " << r.Status.error().message();
    EXPECT_EQ(s, before) << c.name;
  }
  Session s = WithContext(nine);
  EXPECT_TRUE(CompactSession(base::Context(), s, rec.Fn(), 0).Status) << "keep 0 means 6; nine can be compacted";
}

TEST(CompactSessionTest, CarriesSkillBlocksTheTailNoLongerHolds) {
  std::string pdf = FormatLabelledNote("pdf", "read PDFs like this");
  std::string pdf_again = FormatLabelledNote("pdf", "a second copy");
  std::string xlsx = FormatLabelledNote("xlsx", "sheets");
  std::vector<Message> dropped = {U("start"), NewTextMessage(roles::kTool, pdf), U(pdf_again),
                                  NewTextMessage(roles::kTool, xlsx), A(FormatLabelledNote("assistant", "no"))};
  std::vector<Message> kept = {U("x " + xlsx)};
  // The first pdf block is carried. The second copy is a duplicate name, xlsx is still in the kept
  // tail, and the last block sits in an assistant message, which is not searched.
  std::string carried = CarriedSkillBlocks(dropped, kept);
  EXPECT_THAT(carried, HasSubstr(pdf + "\n"));
  EXPECT_THAT(carried, Not(HasSubstr("a second copy")));
  EXPECT_THAT(carried, Not(HasSubstr("sheets")));
  EXPECT_THAT(carried, Not(HasSubstr("\"assistant\"")));
  EXPECT_EQ(CarriedSkillBlocks({U("plain")}, {}), "");
}

TEST(ChatSummarizerTest, SendsOneToollessRequest) {
  testing::ScriptedClient client;
  client.Reply("summary text");
  auto fn = ChatSummarizer(client, "gpt-x");
  auto r = fn(base::Context(), "transcript body");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "summary text");
  ASSERT_EQ(client.requests.size(), 1u);
  const ChatRequest& req = client.requests[0];
  EXPECT_EQ(req.Model, "gpt-x");
  EXPECT_TRUE(req.Tools.empty());
  ASSERT_EQ(req.Messages.size(), 2u);
  EXPECT_EQ(req.Messages[0].Role, "system");
  EXPECT_EQ(req.Messages[1].Content, "transcript body");
  // Queued after fn was made and still takes effect, so fn uses this client rather than a copy and
  // must not outlive it.
  client.Fail("quota");
  EXPECT_FALSE(fn(base::Context(), "t"));
}

}  // namespace
}  // namespace pelkaris::conversation
