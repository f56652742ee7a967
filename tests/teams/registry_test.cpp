// The subagent task registry: registration limits, lookups, stop and
// finish, notes per owner, and the small formatters of its texts.
#include "teams/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/utf8.h"

using namespace pelkaris;
using namespace pelkaris::teams;
using std::chrono::milliseconds;
using std::chrono::system_clock;

namespace {

// The record is shared with the registry, so a test can keep the pointer and look at fields such
// as Done after registering it.
RecordPtr Rec(std::string id, std::string agent, bool background,
              system_clock::time_point start = system_clock::now()) {
  auto r = std::make_shared<SubagentRecord>();
  r->ID = std::move(id);
  r->AgentName = std::move(agent);
  r->Background = background;
  r->StartedAt = start;
  return r;
}

}  // namespace

TEST(RegistryText, TokenCountElapsedAndStats) {
  // Values are rounded to the nearest unit, but the unit is picked from the raw number: 999600 is
  // below a million, so it stays in thousands and reads "1000k" and not "1.0M".
  struct {
    int64_t n;
    const char* want;
  } tokens[] = {{999, "999"}, {1499, "1k"}, {1500, "2k"}, {999600, "1000k"}, {2345678, "2.3M"}, {1500000, "1.5M"}};
  for (auto c : tokens) EXPECT_EQ(FormatTokenCount(c.n), c.want) << c.n;

  EXPECT_EQ(FormatElapsed(milliseconds(59400)), "59s");
  // Rounding to whole seconds comes before the split into minutes: 59.6 seconds become 60, shown
  // as "1m 0s" and never as "60s". Hours are not split off either.
  EXPECT_EQ(FormatElapsed(milliseconds(59600)), "1m 0s");
  EXPECT_EQ(FormatElapsed(std::chrono::seconds(187)), "3m 7s");
  EXPECT_EQ(FormatElapsed(std::chrono::hours(1)), "60m 0s");

  SubagentTask t;
  // The finish time lies 37 seconds in the future, so "42s" can only come from the difference
  // between the two stamps and not from the current clock.
  t.StartedAt = system_clock::now() - std::chrono::seconds(5);
  t.FinishedAt = t.StartedAt + std::chrono::seconds(42);
  t.ToolCalls = 1;
  EXPECT_EQ(t.Stats(), "1 tool call · 42s");
  // Zero tool calls are still shown, in the plural, while a token count of zero drops out of the
  // text altogether.
  t.ToolCalls = 0;
  t.Tokens = 1500;
  EXPECT_EQ(t.Stats(), "0 tool calls · 2k tokens · 42s");
  t.ToolCalls = 2;
  t.Tokens = 0;
  EXPECT_EQ(t.Stats(), "2 tool calls · 42s");
}

TEST(RegistryText, ActivityCutsOnACharacterBoundary) {
  agent::AgentEvent ev;
  ev.ToolName = "grep";
  EXPECT_EQ(ToolActivityText(ev), "grep");
  ev.Summary = "  pattern  ";
  EXPECT_EQ(ToolActivityText(ev), "grep pattern");
  ev.Summary = std::string(100, 'x');
  // The cut applies to the summary alone: 79 of its bytes and the ellipsis remain, and the tool
  // name in front is not counted.
  EXPECT_EQ(ToolActivityText(ev), "grep " + std::string(79, 'x') + "…");
  // "é" is two bytes; byte 79 falls inside one.
  ev.Summary = std::string(78, 'x') + "ééé";
  // The first "é" takes bytes 78 and 79, so a cut after 79 bytes would leave half of it. The cut
  // has to move back to 78.
  std::string got = ToolActivityText(ev);
  EXPECT_TRUE(base::utf8::IsValid(got)) << got;
  EXPECT_EQ(got, "grep " + std::string(78, 'x') + "…");
}

TEST(RegistryText, StatusVerbsAndIds) {
  EXPECT_EQ(StatusVerb("error"), "failed");
  EXPECT_NE(StatusVerb("stopped"), StatusVerb("completed"));
  std::string id = NewSubagentID();
  // The id has the textual form of a UUID: groups of 8, 4, 4, 4 and 12 characters joined by
  // hyphens.
  ASSERT_EQ(id.size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
  EXPECT_NE(id, NewSubagentID());
}

TEST(SubagentRegistry, NinthBackgroundTaskIsRefused) {
  SubagentRegistry reg;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(reg.Register(Rec("b" + std::to_string(i), "general", true)));
  auto refused = reg.Register(Rec("b8", "general", true));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("8"), std::string::npos);
  EXPECT_FALSE(reg.Get("b8"));
  EXPECT_TRUE(reg.Register(Rec("f", "general", false)));  // foreground tasks are not counted
  // Nine tasks are running, but the count covers background ones only, the same ones the limit
  // applies to.
  EXPECT_EQ(reg.RunningCount(), 8u);
  // One finishing makes room.
  ASSERT_TRUE(reg.Finish("b0", "done", {}));
  EXPECT_TRUE(reg.Register(Rec("b9", "general", true)));
}

TEST(SubagentRegistry, ListOrderAndResolve) {
  SubagentRegistry reg;
  auto now = system_clock::now();
  ASSERT_TRUE(reg.Register(Rec("old", "reviewer", false, now - std::chrono::seconds(30))));
  ASSERT_TRUE(reg.Register(Rec("mid", "explore", false, now - std::chrono::seconds(20))));
  ASSERT_TRUE(reg.Register(Rec("new", "reviewer", false, now - std::chrono::seconds(10))));
  ASSERT_TRUE(reg.Finish("new", "x", {}));
  // Running tasks come first, then finished ones. Among the running, the latest start leads, so
  // "mid" precedes "old"; "new" started last of all but has finished and goes to the end.
  auto list = reg.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "mid");
  EXPECT_EQ(list[1].ID, "old");
  EXPECT_EQ(list[2].ID, "new");

  EXPECT_EQ((*reg.Resolve(" mid "))->ID, "mid");
  EXPECT_EQ((*reg.Resolve("EXPLORE"))->ID, "mid");
  // An unknown name is a success that holds a null pointer, while a blank one is an error. Callers
  // have to check for both.
  EXPECT_EQ(*reg.Resolve("nobody"), nullptr);
  EXPECT_FALSE(reg.Resolve("  "));
  // Finished tasks take part in the lookup too: "new" has ended but still makes the agent name
  // ambiguous.
  auto both = reg.Resolve("Reviewer");
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().message().find("new(reviewer), old(reviewer)"), std::string::npos) << both.error().message();
}

TEST(SubagentRegistry, StopFinishAndDismiss) {
  SubagentRegistry reg;
  auto r = Rec("a", "general", true);
  int cancelled = 0;
  // This cancel function only counts its calls. Stop merely asks the task to end; the record keeps
  // running until Finish is called.
  r->Cancel = [&] { ++cancelled; };
  ASSERT_TRUE(reg.Register(r));
  EXPECT_FALSE(reg.Stop("zz"));
  EXPECT_NE(reg.Stop("zz").error().message().find("zz"), std::string::npos);
  reg.Dismiss("a");  // running: stays
  ASSERT_TRUE(reg.Get("a"));
  ASSERT_TRUE(reg.Stop("a"));
  EXPECT_EQ(cancelled, 1);
  // A stopped task reaches Finish with an error like a failed one, but its status must read
  // stopped and not error.
  auto snap = reg.Finish("a", "", base::Fail("context canceled"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Status, status::kStopped);
  // Finish closes Done, which releases whoever waits on this run.
  EXPECT_TRUE(r->Done->Closed());
  EXPECT_FALSE(reg.Stop("a"));  // not running any more
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(reg.Finish("zz", "", {}));
  reg.Dismiss("a");
  EXPECT_FALSE(reg.Get("a"));
  EXPECT_EQ(reg.Background(), 0);
}

TEST(SubagentRegistry, FinishStatusAndNotes) {
  // A failure gives the status "error" only when there is no result text; with partial text the
  // task counts as completed, though the error text is kept. Notes are written for background
  // tasks outside a team.
  struct Case {
    const char* name;
    bool background;
    std::string team;
    const char* result;
    bool failed;
    const char* want_status;
    bool want_note;
  } cases[] = {
      {"fg ok", false, "", "answer", false, "completed", false},
      {"bg ok", true, "", " answer ", false, "completed", true},
      {"bg failed", true, "", "", true, "error", true},
      {"bg failed with text", true, "", "partial", true, "completed", true},
      {"team member", true, "team-1", "answer", false, "completed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubagentRegistry reg;
    auto r = Rec("x", "general", c.background);
    r->TeamID = c.team;
    r->Owner = "s1";
    ASSERT_TRUE(reg.Register(r));
    base::Status err = c.failed ? base::Status(base::Fail("boom")) : base::Status();
    auto snap = reg.Finish("x", c.result, err);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Status, c.want_status);
    EXPECT_EQ(snap->ErrorText, c.failed ? "boom" : "");
    EXPECT_EQ(reg.HasNotes("s1"), c.want_note);
    if (c.want_note) {
      auto notes = reg.TakeNotes("s1");
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find("x"), std::string::npos);
      if (c.failed) {
        EXPECT_NE(notes[0].find("Error: boom"), std::string::npos);
      }
      // Taking the notes removes them, so each is delivered once.
      EXPECT_FALSE(reg.HasNotes("s1"));
    }
  }
}

TEST(SubagentRegistry, NotesAreTakenPerOwnerInOrder) {
  SubagentRegistry reg;
  const char* owners[] = {"a", "b", "a"};
  for (int i = 0; i < 3; ++i) {
    auto r = Rec("t" + std::to_string(i), "general", true);
    r->Owner = owners[i];
    ASSERT_TRUE(reg.Register(r));
    ASSERT_TRUE(reg.Finish(r->ID, "result " + std::to_string(i), {}));
  }
  // Owner a gets results 0 and 2 in the order they finished. The note for b lies between them and
  // must be left in place.
  auto a = reg.TakeNotes("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NE(a[0].find("result 0"), std::string::npos);
  EXPECT_NE(a[1].find("result 2"), std::string::npos);
  EXPECT_TRUE(reg.HasNotes("b"));
  EXPECT_TRUE(reg.TakeNotes("a").empty());
}

TEST(SubagentRegistry, RecordEventFoldsCountersAndCopiesTranscript) {
  SubagentRegistry reg;
  auto r = Rec("x", "general", false);
  r->Session = std::make_shared<conversation::Session>();
  r->Session->AppendUser("hello");
  ASSERT_TRUE(reg.Register(r));
  agent::AgentEvent usage;
  usage.Kind = "usage";
  usage.PromptTokens = 100;
  usage.CompletionTokens = 20;
  EXPECT_FALSE(reg.RecordEvent(r, usage));
  // Without a total, the tokens are the sum of prompt and completion: 100 + 20 = 120. Now the
  // total is set and wins over the two parts, adding 5, which gives the 125 checked below.
  usage.TotalTokens = 5;
  EXPECT_FALSE(reg.RecordEvent(r, usage));
  // The session already holds a message, but usage events do not copy the transcript. The tool
  // start below does.
  EXPECT_TRUE(reg.Transcript("x").empty());
  agent::AgentEvent start;
  start.Kind = "tool_start";
  start.ToolName = "grep";
  start.Summary = "foo";
  EXPECT_TRUE(reg.RecordEvent(r, start));
  agent::AgentEvent delta;
  delta.Kind = "assistant_delta";
  EXPECT_FALSE(reg.RecordEvent(r, delta));
  auto snap = reg.Get("x");
  EXPECT_EQ(snap->Tokens, 125);
  EXPECT_EQ(snap->ToolCalls, 1);
  EXPECT_EQ(snap->Activity, "grep foo");
  EXPECT_EQ(reg.Transcript("x").size(), 1u);
  // Later events bring the new tail along; a compacted context is taken anew.
  r->Session->AppendUser("second");
  agent::AgentEvent end;
  end.Kind = "tool_end";
  EXPECT_TRUE(reg.RecordEvent(r, end));
  auto t = reg.Transcript("x");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].Content, "second");
  // The length grows from 2 to 3, which looks like one appended message. Copying just the tail
  // would give "hello", "second", "b", so the registry must notice that the earlier messages were
  // replaced.
  r->Session->Messages = {conversation::NewTextMessage("user", "summary"), conversation::NewTextMessage("user", "a"),
                          conversation::NewTextMessage("user", "b")};
  EXPECT_TRUE(reg.RecordEvent(r, end));
  t = reg.Transcript("x");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Content, "summary");
}

TEST(SubagentRegistry, ClaimRefusesARunningRecord) {
  SubagentRegistry reg;
  auto r = Rec("x", "general", true);
  ASSERT_TRUE(reg.Register(r));
  EXPECT_FALSE(reg.Claim(r, [] {}));
  ASSERT_TRUE(reg.Finish("x", "one", {}));
  // Kept because Claim gives the record a fresh, open Done. Waiters of the first run hold the old
  // one, which stays closed.
  auto old_done = r->Done;
  EXPECT_TRUE(reg.Claim(r, [] {}));
  EXPECT_FALSE(reg.Claim(r, [] {}));  // a second resume must wait
  EXPECT_EQ(reg.Get("x")->Status, "running");
  // The record was registered as a background task, but a claimed run counts as foreground.
  EXPECT_FALSE(reg.Get("x")->Background);
  EXPECT_NE(r->Done, old_done);
  EXPECT_FALSE(r->Done->Closed());
  // A resumed run is stoppable: Claim gave it a cancel function.
  EXPECT_TRUE(reg.Stop("x"));
}

TEST(SubagentRegistry, WaitReturnsWhenBackgroundWorkEnds) {
  SubagentRegistry reg;
  base::Context cancelled = base::Context().WithCancel();
  cancelled.Cancel();
  reg.Wait(cancelled);  // nothing running: at once
  ASSERT_TRUE(reg.Register(Rec("x", "general", true)));
  // The delay makes it likely that Wait is already blocked when the task ends. The twenty-second
  // timeout keeps a missed wake-up from hanging the test.
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(50));
    (void)reg.Finish("x", "ok", {});
  });
  reg.Wait(base::Context().WithTimeout(std::chrono::seconds(20)));
  // Checked before the join, so the zero is owed to Wait and not to the thread having been joined.
  EXPECT_EQ(reg.RunningCount(), 0u);
  t.join();
  // Ends with its context while work still runs.
  ASSERT_TRUE(reg.Register(Rec("y", "general", true)));
  reg.Wait(cancelled);
  EXPECT_EQ(reg.RunningCount(), 1u);
}

TEST(SubagentRegistry, PublishNeverBlocks) {
  SubagentRegistry reg;
  // Nobody is attached and the queue overflows by ten, so a Publish that waited for room would
  // hang here.
  for (size_t i = 0; i < kEventQueueCapacity + 10; ++i) reg.Publish(agent::AgentEvent{});
  EXPECT_FALSE(reg.Attached());
  auto q = reg.Attach();
  EXPECT_TRUE(reg.Attached());
  size_t n = 0;
  while (q->TryRecv()) ++n;
  // Events published before Attach are kept up to the capacity, and the surplus ten are dropped.
  EXPECT_EQ(n, kEventQueueCapacity);
}
