/*
 * Checks two decisions made during a turn: when the session is compacted, and when a finished
 * answer is sent to a judge. The compaction tests either call the check directly with a token
 * estimate or let a scripted model error force it. The review tests run whole turns from scripted
 * model replies, with a fake judge that records each prompt and returns preset verdicts. Replies
 * are consumed in the order they were pushed, so the number of client calls shows how far a turn
 * went.
 */
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace pelkaris::agent::testing {
namespace {

using tools::ToolResult;

std::shared_ptr<FuncTool> Noop(std::string name) {
  return std::make_shared<FuncTool>(name, [](auto&, auto&, auto&) { return ToolResult::Ok("done"); });
}

// Ids are the prefix plus an index, such as c0 and c1. Use another prefix for each round of a turn
// to keep the ids in the session distinct.
std::vector<conv::ToolCall> Calls(int n, std::string tool = "noop", std::string prefix = "c") {
  std::vector<conv::ToolCall> out;
  for (int i = 0; i < n; ++i) out.push_back(Call(prefix + std::to_string(i), tool, "{}"));
  return out;
}

// ---- Compaction triggers ----

struct CompactionCase {
  std::string name;
  size_t messages;
  // Share of the context limit at which compaction starts; 0 selects the default of 0.85.
  double at;
  int64_t estimate;
  int seconds_since_last;  // < 0: never compacted
  bool want;
};

// With a limit of 1000 the default threshold is 850, so 849 is left alone and 850 compacts. Eight
// messages are too few even at 999. A recent compaction suppresses the next one until the estimate
// reaches 950, or until the cool-down has passed.
TEST(Compaction, ThresholdsAndCoolDown) {
  const CompactionCase cases[] = {
      {"below default threshold", 9, 0, 849, -1, false},
      {"at default threshold", 9, 0, 850, -1, true},
      {"eight messages never", 8, 0, 999, -1, false},
      {"1.5 acts as 0.85", 9, 1.5, 850, -1, true},
      {"0.5 lowers the threshold", 9, 0.5, 500, -1, true},
      {"cool-down holds below 95%", 9, 0, 900, 60, false},
      {"cool-down gives way at 95%", 9, 0, 950, 60, true},
      {"cool-down over", 9, 0, 900, 130, true},
  };
  for (const auto& c : cases) {
    Harness h;
    int compacts = 0;
    h.wiring.Conv.Compact = [&](const base::Context&, conv::ChatClient&, std::string_view, conv::Session&, int64_t)
        -> base::Result<bool> {
      ++compacts;
      return true;
    };
    auto hooks = std::make_shared<ScriptedHooks>();
    h.wiring.Hooks = hooks;
    h.wiring.ContextLimit = 1000;
    h.wiring.AutoCompactAt = c.at;
    for (size_t i = 0; i < c.messages; ++i) h.wiring.Session->AppendUser("m" + std::to_string(i));
    if (c.seconds_since_last >= 0) {
      // Backdates the last compaction instead of sleeping. 60 seconds falls inside the cool-down
      // and 130 outside it.
      AgentRuntimeTestPeer::LastCompaction(h.rt) = std::chrono::steady_clock::now() - std::chrono::seconds(c.seconds_since_last);
    }
    auto got = AgentRuntimeTestPeer::CheckCompaction(h.rt, base::Context(), c.estimate, h.log.Sink());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(compacts, c.want ? 1 : 0) << c.name;
    if (c.want) {
      EXPECT_EQ(hooks->pre_compacts, std::vector<std::string>{"auto"}) << c.name;
      EXPECT_EQ(h.log.OfKind(kinds::kCompacted).size(), 1u) << c.name;
      // The old prompt size no longer describes the compacted session, so it has to be cleared.
      EXPECT_EQ(AgentRuntimeTestPeer::LastPromptTokens(h.rt), 0) << c.name;
    }
  }
}

// The estimate of 9000 is over the default threshold of 8500, so the check acts. Dropping old tool
// output is tried before the summarising step, and here it makes that step unnecessary.
TEST(Compaction, PruningAloneCanBeEnough) {
  Harness h;
  int compacts = 0;
  h.wiring.Conv.Compact = [&](auto&, auto&, auto, auto&, int64_t) -> base::Result<bool> {
    ++compacts;
    return true;
  };
  h.wiring.ContextLimit = 10000;
  // Eight large old tool results and a few newer ones: pruning frees enough.
  for (int i = 0; i < 14; ++i) {
    conv::Message a = conv::NewTextMessage(conv::roles::kAssistant, "");
    a.ToolCalls = {Call("t" + std::to_string(i), "read_file", "{}")};
    h.wiring.Session->AppendAssistant(a);
    conv::Message t = conv::NewTextMessage(conv::roles::kTool, std::string(4000, 'x'));
    t.ToolCallID = "t" + std::to_string(i);
    h.wiring.Session->AppendTool(t);
  }
  auto got = AgentRuntimeTestPeer::CheckCompaction(h.rt, base::Context(), 9000, h.log.Sink());
  ASSERT_TRUE(got);
  // Pruning alone still counts as a compaction: the check returns true and one event is emitted,
  // although the summariser was not called.
  EXPECT_TRUE(*got);
  EXPECT_EQ(compacts, 0);
  ASSERT_EQ(h.log.OfKind(kinds::kCompacted).size(), 1u);
}

// The overflow is recognised from the text of the model's error. It forces one compaction and one
// retry, so two requests are made. In the second half the retry overflows too, and the turn then
// fails instead of compacting and retrying again.
TEST(Compaction, ContextOverflowForcesOneCompactionAndRetries) {
  Harness h;
  int compacts = 0;
  h.wiring.Conv.Compact = [&](auto&, auto&, auto, auto&, int64_t) -> base::Result<bool> {
    ++compacts;
    return true;
  };
  Script overflow;
  overflow.error = base::Error("400: This model's maximum context length is 8192 tokens");
  h.client->Push(overflow);
  h.client->Push(TextReply("fits now"));
  ASSERT_TRUE(h.Run("hi"));
  EXPECT_EQ(compacts, 1);
  EXPECT_EQ(h.client->Calls(), 2u);

  Harness again;
  again.wiring.Conv.Compact = [](auto&, auto&, auto, auto&, int64_t) -> base::Result<bool> { return true; };
  again.client->Push(overflow);
  again.client->Push(overflow);
  auto st = again.Run("hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(again.client->Calls(), 2u);
}

// ---- Completion review ----

struct ReviewHarness : Harness {
  std::vector<std::string> judged;  // the prompts the judge saw
  std::vector<bool> verdicts;       // passed flags, in order (the last repeats)
  std::vector<tools::TodoItem> todos;

  ReviewHarness() {
    wiring.ReviewEnabled = true;
    UseTools({Noop("noop"), Noop("todo_write")});
    gate->safe = {"noop", "todo_write"};
    gate->decide = {{"noop", "allow"}, {"todo_write", "allow"}};
    wiring.TodoSnapshot = [this] { return todos; };
    wiring.Conv.JudgeCompletion = [this](const base::Context&, conv::ChatClient&, std::string_view,
                                     const CompletionReviewInput& in) -> base::Result<JudgeVerdict> {
      judged.push_back(in.Prompt);
      // The prompt was recorded just before, so the count is at least 1 and the index cannot go
      // below zero. With one verdict, the second review computes min(2, 1) - 1 = 0 and reuses it.
      // With no verdicts each review passes.
      bool passed = verdicts.empty() ? true : verdicts[std::min(judged.size(), verdicts.size()) - 1];
      return JudgeVerdict{passed, passed ? "all done" : "tests missing"};
    };
  }
};

// Two tool calls are too few for a review; three are enough.
TEST(Review, RunsAtTheFinalAnswerAfterThreeCalls) {
  for (int calls : {2, 3}) {
    ReviewHarness h;
    h.client->Push(ToolReply(Calls(calls)));
    h.client->Push(TextReply("finished"));
    ASSERT_TRUE(h.Run("build it"));
    EXPECT_EQ(h.judged.size(), calls >= 3 ? 1u : 0u) << calls;
  }
}

// The requests are the tool round and then "finished 0", "finished 1" and "finished 2". The first
// two answers are judged and rejected, and each rejection puts a note in the session. The third is
// accepted without a judge. One more reply is queued, so a turn that ran on would show up as a
// fifth request.
TEST(Review, TwoFailedReviewsThenTheTurnEnds) {
  ReviewHarness h;
  h.verdicts = {false};
  h.client->Push(ToolReply(Calls(3)));
  for (int i = 0; i < 4; ++i) h.client->Push(TextReply("finished " + std::to_string(i)));
  ASSERT_TRUE(h.Run("build it"));
  EXPECT_EQ(h.judged.size(), 2u);
  EXPECT_EQ(h.client->Calls(), 4u);
  int notes = 0;
  for (const auto& m : h.wiring.Session->Messages) notes += m.Content.find("tests missing") != std::string::npos;
  EXPECT_EQ(notes, 2);
}

TEST(Review, PassedReviewRepeatsOnlyForAQuestion) {
  for (std::string second : {"done again", "Done.\n\nShall I also update the docs?"}) {
    ReviewHarness h;
    int drains = 0;
    h.wiring.InboxDrain = [&](const base::Context&) -> base::Result<std::vector<conv::Message>> {
      // The third drain delivers a new user message, which keeps the turn going after the first
      // answer has already passed its review. This is what brings a second final answer about.
      if (++drains == 3) return std::vector<conv::Message>{conv::NewUserMessage("one more thing")};
      return std::vector<conv::Message>{};
    };
    h.client->Push(ToolReply(Calls(3)));
    h.client->Push(TextReply("done"));
    h.client->Push(TextReply(second));
    ASSERT_TRUE(h.Run("build it"));
    EXPECT_EQ(h.client->Calls(), 3u);
    // No tool ran between the two answers, so the earlier pass still holds for "done again". An
    // answer that closes with a question is judged afresh.
    EXPECT_EQ(h.judged.size(), second.find('?') != std::string::npos ? 2u : 1u) << second;
  }
}

// A compaction in the middle of the turn: the review's slice starts at the
// turn's prompt where it survived, at the summary exchange where it was
// folded in; never past the end or part-way through the turn.
TEST(Review, TheTranscriptFollowsTheTurnThroughACompaction) {
  struct Case {
    std::string name;
    // At the compaction the turn consists of four messages: the prompt, the assistant message and
    // two tool results. Keeping 5 retains the prompt, while keeping 2 leaves only the tool
    // results.
    size_t kept;  // messages the fake compaction keeps from the end
    std::string first;
  } cases[] = {{"prompt kept", 5, "build it"}, {"prompt folded", 2, "summary"}};
  for (const auto& c : cases) {
    ReviewHarness h;
    for (int i = 0; i < 12; ++i) h.wiring.Session->AppendUser("earlier " + std::to_string(i));
    h.wiring.ContextLimit = 10;  // every request is over it
    int asked = 0;
    bool compacted = false;
    h.wiring.Conv.Compact = [&](auto&, auto&, auto, conv::Session& s, int64_t) -> base::Result<bool> {
      if (++asked != 2) return false;  // before the turn's second request only
      compacted = true;
      std::vector<conv::Message> next = {conv::NewUserMessage("summary"),
                                         conv::NewTextMessage(conv::roles::kAssistant, "ok")};
      next.insert(next.end(), s.Messages.end() - static_cast<long>(c.kept), s.Messages.end());
      // Assigned only after the tail has been copied, because the copied range points into the old
      // vector.
      s.Messages = std::move(next);
      return true;
    };
    std::string first_seen;
    h.wiring.Conv.ReviewTranscript = [&](const std::vector<conv::Message>& m, size_t begin, size_t) {
      // A stale start index is turned into a marker text, so the test fails on the comparison
      // instead of reading out of bounds.
      first_seen = begin < m.size() ? m[begin].Content : "<past the end>";
      return std::string("transcript");
    };
    // The prompt and one round of two calls before the compaction, one
    // more round after it.
    h.client->Push(ToolReply(Calls(2, "noop", "a")));
    // Two calls before the compaction and one after make three, just enough for the review to run.
    h.client->Push(ToolReply(Calls(1, "noop", "b")));
    h.client->Push(TextReply("finished"));
    ASSERT_TRUE(h.Run("build it")) << c.name;
    EXPECT_TRUE(compacted) << c.name;
    EXPECT_EQ(first_seen, c.first) << c.name;
  }
}

// Only the last paragraph counts, but the question mark may stand anywhere in it, so "Want me to
// run it? Or not" qualifies. The full-width question mark counts as well.
TEST(Review, AnswerEndsWithQuestion) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {{"Should I go on?", true},
               {"Done？", true},
               {"Any question?\n\nAll finished.", false},
               {"Finished.\n\nWant me to run it? Or not", true},
               {"  done  ", false}};
  for (const auto& c : cases) EXPECT_EQ(AnswerEndsWithQuestion(c.text), c.want) << c.text;
}

TEST(Review, FinishedTodoListTriggersAReviewAfterTheRound) {
  for (std::string last_status : {"completed", "pending"}) {
    ReviewHarness h;
    // With "completed" the whole list is done, and the review follows the tool round. With
    // "pending" it waits for the final answer, where the three calls are enough to trigger it.
    // Either way there is one review.
    h.todos = {{"1", "write code", "completed"}, {"2", "test", last_status}};
    h.client->Push(ToolReply({Call("a", "noop", "{}"), Call("b", "noop", "{}"), Call("t", "todo_write", "{}")}));
    h.client->Push(TextReply("finished"));
    ASSERT_TRUE(h.Run("build it"));
    // With every item done the review runs after the round and again (as
    // not-yet-reviewed state) never: the final answer sees a passed review
    // at the same call count.
    EXPECT_EQ(h.judged.size(), 1u) << last_status;
    if (last_status == "completed") {
      // The review came before the final answer was asked for.
      size_t review_status = 0, final_done = 0;
      for (size_t i = 0; i < h.log.events.size(); ++i) {
        if (h.log.events[i].Text.starts_with("Reviewing")) review_status = i;
        if (h.log.events[i].Kind == kinds::kAssistantDone && h.log.events[i].Text == "finished") final_done = i;
      }
      EXPECT_LT(review_status, final_done);
    }
  }
}

// Nine calls are past both the review threshold of three and the reminder threshold of eight, so
// only the setup of each case can explain the silence.
TEST(Review, NeverRunsWhereItDoesNotBelong) {
  struct Case {
    std::string name;
    std::function<void(ReviewHarness&)> setup;
    std::string prompt = "build it";
  } cases[] = {
      {"plan mode", [](ReviewHarness& h) { h.wiring.Mode = config::WorkMode::kPlan; }},
      {"ask mode", [](ReviewHarness& h) { h.wiring.Mode = config::WorkMode::kAsk; }},
      {"subagent", [](ReviewHarness& h) { h.wiring.SpawnDepth = 1; }},
      {"team member", [](ReviewHarness& h) { h.wiring.TeamMember = "dev"; }},
      {"goal", [](ReviewHarness& h) { h.wiring.Session->SetGoal("tests pass"); }},
      {"marked prompt", [](ReviewHarness&) {}, conv::WrapNote("internal follow-up")},
      {"switched off", [](ReviewHarness& h) { h.wiring.ReviewEnabled = false; }},
  };
  for (const auto& c : cases) {
    ReviewHarness h;
    c.setup(h);
    h.client->Push(ToolReply(Calls(9)));
    h.client->Push(TextReply("finished"));
    ASSERT_TRUE(h.Run(c.prompt)) << c.name;
    EXPECT_TRUE(h.judged.empty()) << c.name;
    for (const auto& m : h.wiring.Session->Messages) {
      EXPECT_EQ(m.Content.find("todo_write so the user"), std::string::npos) << c.name;
    }
  }
}

TEST(Review, TodoNudgeOnceAfterEightCalls) {
  struct Case {
    int calls;
    std::vector<tools::TodoItem> todos;
    bool want;
  } cases[] = {{7, {}, false}, {8, {}, true}, {8, {{"1", "x", "pending"}}, false}};
  for (const auto& c : cases) {
    ReviewHarness h;
    h.todos = c.todos;
    h.client->Push(ToolReply(Calls(c.calls)));
    h.client->Push(TextReply("finished"));
    ASSERT_TRUE(h.Run("build it"));
    int nudges = 0;
    for (const auto& m : h.wiring.Session->Messages) nudges += m.Content.find("todo_write so the user") != std::string::npos;
    EXPECT_EQ(nudges, c.want ? 1 : 0) << c.calls;
  }
}

}  // namespace
}  // namespace pelkaris::agent::testing
