/*
 * Exercises the in-memory session without a store: ids made by several threads, prompt marks and
 * rewinding, repair and pruning of tool results, the goal, and the transcript derived from a
 * context. Two lists run through the tests: History is the transcript and Messages the model
 * context, and a history note joins just the first. A mark records how long the lists are when it
 * is made, so MarkPrompt has to come before its prompt is appended. The two helpers build the
 * sides of a tool exchange, which are paired by call id.
 */
#include "conversation/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "conversation/store.h"

namespace pelkaris::conversation {
namespace {

using ::testing::ElementsAre;

// Each pair is (call id, tool name). Empty ids and names go through unchanged, which the repair
// cases need.
Message Assistant(std::vector<std::pair<std::string, std::string>> calls, std::string text = "") {
  Message m = NewTextMessage(roles::kAssistant, text);
  for (auto& [id, name] : calls) {
    ToolCall c;
    c.ID = id;
    c.Type = "function";
    c.Function.Name = name;
    m.ToolCalls.push_back(c);
  }
  return m;
}

// The id is not checked against any call, so a result without a call can be built too.
Message ToolResult(std::string id, std::string content) {
  Message m = NewTextMessage(roles::kTool, content);
  m.ToolCallID = id;
  return m;
}

TEST(NewSessionTest, IdsAreUniqueAndSafeEvenWhenMadeTogether) {
  std::vector<std::string> ids;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Made outside the lock so that creations in the four threads can overlap; the mutex
        // guards the shared vector alone.
        Session s = NewSession("/w", "m");
        std::lock_guard lk(mu);
        ids.push_back(s.ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so equal sizes mean that 4 x 500 = 2000 ids are distinct.
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  for (const auto& id : ids) ASSERT_TRUE(IsValidSessionID(id)) << id;

  Session s = NewSession("/w", "gpt");
  EXPECT_EQ(s.CreatedAt, s.UpdatedAt);
  EXPECT_EQ(s.Cwd, "/w");
  EXPECT_FALSE(s.HasModelContext);
}

TEST(RewindTest, MarksNumberOnwardAndRewindCutsBothLists) {
  Session s = NewSession("/w", "m");
  std::string m1 = s.MarkPrompt("first");
  s.AppendUser("first");
  s.AppendAssistant(NewTextMessage("", "one"));
  std::string m2 = s.MarkPrompt("second");
  s.AppendUser("second");
  s.AppendHistoryNote("a note");
  EXPECT_EQ(m1, s.ID + "#1");
  EXPECT_EQ(m2, s.ID + "#2");

  // History holds 4 entries here and Messages 3, as the note stays out of the context. The mark m2
  // was made when both held 2, so both are cut back to 2.
  auto r = s.RewindTo(m2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Mark.Text, "second");
  EXPECT_THAT(r->Removed, ElementsAre(m2));
  EXPECT_EQ(s.History.size(), 2u);
  EXPECT_EQ(s.Messages.size(), 2u);
  EXPECT_EQ(s.MarkPrompt("again"), s.ID + "#3") << "mark numbers are never reused";

  std::string m3 = s.Rewinds.back().ID;
  // Rewinds now holds #1 and #3, because #2 went with the first rewind. Removed lists the target
  // mark and those after it, oldest first.
  auto all = s.RewindTo(m1);
  ASSERT_TRUE(all);
  EXPECT_THAT(all->Removed, ElementsAre(m1, m3));
  EXPECT_TRUE(s.Rewinds.empty());
  EXPECT_TRUE(s.History.empty());
  EXPECT_TRUE(s.HasModelContext) << "an emptied context is not a missing one";
  // A rewind uses up its own mark, so the same id is unknown the second time.
  auto again = s.RewindTo(m1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kUnknownMarkCode));
}

TEST(RewindTest, PastACompactionRebuildsTheContextFromTheTranscript) {
  Session s = NewSession("/w", "m");
  s.AppendUser("one");
  s.AppendAssistant(NewTextMessage("", "a1"));
  s.AppendHistoryNote("note kept out of the context");
  // Made at 3 transcript entries and 2 context messages; the note accounts for the difference.
  std::string mark = s.MarkPrompt("two");
  s.AppendUser("two");
  s.AppendAssistant(NewTextMessage("", "a2"));
  s.ReplaceModelContext({NewTextMessage(roles::kUser, "summary"), NewTextMessage(roles::kAssistant, "ok")},
                        "compacted");
  // Once the context is replaced, a length in the old one points at nothing, so it becomes -1. The
  // transcript length of the mark stays usable.
  EXPECT_EQ(s.Rewinds[0].Messages, -1);
  EXPECT_EQ(s.History.size(), 6u) << "the note of the compaction joined the transcript";

  // The transcript is cut to its first 3 entries and the context rebuilt from them without the
  // note, which gives "one" and "a1" instead of the summary.
  ASSERT_TRUE(s.RewindTo(mark));
  ASSERT_EQ(s.Messages.size(), 2u);
  EXPECT_EQ(s.Messages[0].Content, "one");
  EXPECT_EQ(s.Messages[1].Content, "a1");
  EXPECT_EQ(s.History.size(), 3u);
}

TEST(RewindTest, InconsistentMarkChangesNothing) {
  Session s = NewSession("/w", "m");
  s.AppendUser("one");
  std::string mark = s.MarkPrompt("two");
  // The transcript has 1 entry, so a mark at 5 lies past its end.
  s.Rewinds[0].History = 5;
  auto before = s;
  auto r = s.RewindTo(mark);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kInconsistentHistoryCode));
  EXPECT_EQ(s, before);
}

TEST(RepairToolResultsTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<std::string> want_tool_ids;  // ids of the tool messages, in order
    int inserted;
  } cases[] = {
      {"second call answered by insertion",
       {Assistant({{"a", "read"}, {"b", "grep"}}), ToolResult("a", "ok")}, {"a", "b"}, 1},
      {"empty id gets nothing", {Assistant({{"", "read"}})}, {}, 0},
      {"duplicate missing id inserted once", {Assistant({{"x", "read"}, {"x", "read"}})}, {"x"}, 1},
      {"orphan result left alone", {ToolResult("z", "stray"), NewTextMessage("user", "hi")}, {"z"}, 0},
      {"inserted after the existing results",
       {Assistant({{"a", "r"}, {"b", "r"}}), ToolResult("b", "ok"), NewTextMessage("user", "next")}, {"b", "a"}, 1},
  };
  for (const auto& c : cases) {
    // The result is a pair: the repaired list and the number of results added to it.
    auto [out, n] = RepairToolResults(c.in);
    EXPECT_EQ(n, c.inserted) << c.name;
    std::vector<std::string> ids;
    for (const auto& m : out)
      if (m.Role == roles::kTool) ids.push_back(m.ToolCallID);
    EXPECT_EQ(ids, c.want_tool_ids) << c.name;
  }
  // The content of an inserted result names the tool that was called; with an empty name it must
  // still contain the word "tool".
  auto [out, n] = RepairToolResults({Assistant({{"a", "read_file"}})});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_THAT(out[1].Content, ::testing::HasSubstr("read_file"));
  auto [out2, n2] = RepairToolResults({Assistant({{"a", ""}})});
  EXPECT_THAT(out2[1].Content, ::testing::HasSubstr("tool"));
}

TEST(PruneToolResultsTest, KeepsNewestSmallAndMarkedResults) {
  Session s = NewSession("/w", "m");
  const std::string big(5000, 'x');
  s.AppendTool(ToolResult("old-big", big));
  s.AppendTool(ToolResult("old-small", std::string(999, 'y')));
  s.AppendTool(ToolResult("old-marked", std::string(markers::kMarkedNote) + std::string(2000, 'z')));
  for (int i = 0; i < 6; ++i) s.AppendTool(ToolResult("new" + std::to_string(i), big));

  // Nine results, of which the newest 6 are protected. Of the other three, one is below the size
  // limit and one starts with a marker, so a single result is replaced.
  PruneResult r = PruneToolResults(s, 6);
  EXPECT_EQ(r.Replaced, 1);
  // The saving is net: 5000 bytes less the length of the placeholder put in their place.
  EXPECT_EQ(r.BytesSaved, static_cast<int64_t>(big.size() - kPrunedToolResult.size()));
  EXPECT_EQ(s.Messages[0].Content, kPrunedToolResult);
  EXPECT_EQ(s.Messages[1].Content.size(), 999u);
  for (size_t i = 3; i < 9; ++i) EXPECT_EQ(s.Messages[i].Content, big);
  EXPECT_EQ(s.History[0].Content, big) << "the transcript keeps the full result";
  ASSERT_TRUE(IsHistoryNote(s.History.back()));
  EXPECT_THAT(s.History.back().Content, ::testing::HasSubstr("1"));

  size_t history = s.History.size();
  EXPECT_EQ(PruneToolResults(s, 6).Replaced, 0) << "an already pruned result stays";
  EXPECT_EQ(s.History.size(), history) << "no note when nothing changed";
}

TEST(SessionGoalTest, SetClearAndActive) {
  Session s = NewSession("/w", "m");
  s.SetGoal("  tests pass  ");
  ASSERT_TRUE(s.Goal);
  EXPECT_EQ(s.Goal->Condition, "tests pass");
  EXPECT_EQ(s.Goal->Turns, 0);
  EXPECT_FALSE(s.Goal->StartedAt.IsZero());
  EXPECT_TRUE(s.Goal->AchievedAt.IsZero());
  EXPECT_EQ(s.ActiveGoal(), "tests pass");
  s.SetGoal("   ");
  EXPECT_FALSE(s.Goal) << "blank text removes the goal";
  EXPECT_EQ(s.ActiveGoal(), "");
}

TEST(SessionListsTest, UIMessagesDerivesTheTranscriptOfOldSessions) {
  Session s;
  s.Messages = {NewTextMessage(roles::kUser, "hi"), NewTextMessage(roles::kAssistant, "hello")};
  // The default-built session has a context but an empty transcript; this call also fills History,
  // not just the returned list.
  auto ui = s.UIMessages();
  ASSERT_EQ(ui.size(), 2u);
  EXPECT_EQ(s.History, s.Messages);

  Session n = NewSession("/w", "m");
  n.AppendUserMessage(NewTextMessage(roles::kAssistant, "role is forced"));
  n.AppendHistoryNote("only in the transcript");
  EXPECT_EQ(n.Messages.back().Role, "user");
  EXPECT_EQ(n.Messages.size(), 1u);
  EXPECT_EQ(n.History.size(), 2u);
  // Going back from transcript to context drops the note, so one message is left of two.
  EXPECT_THAT(ModelContextFromHistory(n.History), ElementsAre(n.Messages[0]));
}

}  // namespace
}  // namespace pelkaris::conversation
