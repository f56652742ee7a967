// The team board: teams, members, the shared task list with claims and
// dependencies, inboxes, and the texts built from a team.
#include "teams/board.h"

#include <gtest/gtest.h>

#include "base/strings.h"

using namespace pelkaris::teams;

// Letters are lowered, and every other character outside a-z, 0-9, '-' and '_' becomes a dash of
// its own, with no collapsing of runs: in "QA/Tester #2" the space and the '#' give two dashes.
// Dashes at the ends are then dropped, so "Ü" vanishes from "Über" while the underscores of
// "__x__" stay. A name with nothing left falls back to "member".
TEST(NormalizeMemberName, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Alice Smith  ", "alice-smith"},
      {"QA/Tester #2", "qa-tester--2"},
      {"Über", "ber"},
      {"a--b", "a--b"},
      {"__x__", "__x__"},
      {"!!!", "member"},
      {"", "member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeMemberName(c.in), c.want);
  }
}

// An empty team id stands for the active team, so with none active the lookups and changes that
// take it fail, and no team is made on the fly. The two texts differ: the overlay is empty, while
// the summary still has something to say.
TEST(TeamBoard, NewBoardHasNoTeam) {
  TeamBoard b;
  EXPECT_FALSE(b.Active());
  EXPECT_FALSE(b.Get(""));
  EXPECT_EQ(b.ActiveID(), "");
  EXPECT_FALSE(b.PostMessage("", "lead", "lead", "hi"));
  EXPECT_FALSE(b.AddTask("", "x", "", {}));
  EXPECT_FALSE(b.ClaimTask("", "a", ""));
  EXPECT_FALSE(b.Dismiss(""));
  EXPECT_EQ(b.OverlayForLead(), "");
  EXPECT_FALSE(b.Summarize("").empty());
}

TEST(TeamBoard, CreateMakesActiveAndKeepsOlderTeams) {
  TeamBoard b;
  // A blank name is replaced by the new team's id; any other is trimmed, as " Docs " shows below.
  Team t1 = b.Create("   ");
  EXPECT_EQ(t1.id, "team-1");
  EXPECT_EQ(t1.name, "team-1");
  Team t2 = b.Create(" Docs ");
  EXPECT_EQ(t2.id, "team-2");
  EXPECT_EQ(t2.name, "Docs");
  EXPECT_EQ(b.ActiveID(), "team-2");
  ASSERT_TRUE(b.Get("team-1"));
  // Task ids run on across teams.
  EXPECT_EQ(b.AddTask("team-1", "a", "", {})->id, "T1");
  EXPECT_EQ(b.AddTask("team-1", "b", "", {})->id, "T2");
  b.Create("third");
  // The counter belongs to the board, not to the team: T1 and T2 went to team-1, so the first task
  // of team-3 is T3.
  EXPECT_EQ(b.AddTask("", "c", "", {})->id, "T3");
  // Dismissing an inactive team leaves the active one.
  ASSERT_TRUE(b.Dismiss("team-1"));
  EXPECT_EQ(b.ActiveID(), "team-3");
  // The empty id dismisses team-3. team-2 was never dismissed, yet it is not made active in its
  // place, so the board ends with no active team.
  ASSERT_TRUE(b.Dismiss(""));
  EXPECT_EQ(b.ActiveID(), "");
  EXPECT_FALSE(b.Dismiss(""));
}

TEST(TeamBoard, MembersAreUniqueByNormalisedName) {
  TeamBoard b;
  Team t = b.Create("t");
  ASSERT_TRUE(b.AddMember(t.id, " Alice ", " reviewer ", "id-1"));
  // A name that normalises to a taken one is refused, and the error carries the normalised form
  // "alice", not the text passed in.
  auto again = b.AddMember(t.id, "ALICE", "", "id-2");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("alice"), std::string::npos);
  EXPECT_FALSE(b.AddMember("", "bob", "", "id-3"));  // the id is taken as given
  ASSERT_TRUE(b.AddMember(t.id, "?!", "", "id-4"));
  auto m = b.MemberByName(t.id, "Member");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->agent_id, "id-4");
  auto alice = b.MemberByName(t.id, "alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->role, "reviewer");
  EXPECT_EQ(alice->status, "running");
  b.SetMemberStatus(t.id, "ALICE", "idle");
  EXPECT_EQ(b.MemberByName(t.id, "alice")->status, "idle");
  b.SetMemberStatus("nope", "alice", "x");  // ignored
  // Found in an inactive team too.
  b.Create("other");
  auto by_id = b.MemberByAgentID("id-1");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->first, t.id);
  EXPECT_FALSE(b.MemberByAgentID("ID-1"));
}

TEST(TeamBoard, MessagesAndInboxDrain) {
  TeamBoard b;
  Team t = b.Create("t");
  ASSERT_TRUE(b.AddMember(t.id, "alice", "", "a1"));
  // The recipient is normalised and the body trimmed before the message is stored, so it holds the
  // member's one spelling.
  auto m = b.PostMessage("", "lead", "ALICE", " review T1 ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to, "alice");
  EXPECT_EQ(m->body, "review T1");
  EXPECT_FALSE(b.PostMessage("", "alice", "Lead", "x"));  // "lead" is exact
  ASSERT_TRUE(b.PostMessage("", "alice", "lead", "done"));
  ASSERT_TRUE(b.PostMessage("", "alice", "lead", "also done"));
  EXPECT_FALSE(b.PostMessage("", "alice", "lead", "   "));
  auto unknown = b.PostMessage("", "alice", " carol ", "x");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("\"carol\""), std::string::npos);

  std::string summary = b.Summarize("");
  EXPECT_NE(summary.find("2"), std::string::npos);
  auto first = b.DrainInbox("", "lead");
  ASSERT_EQ(first.size(), 2u);
  // The returned copies are already marked delivered, and the same drain empties the inbox: a
  // second call gets nothing.
  EXPECT_TRUE(first[0].delivered);
  EXPECT_EQ(first[0].body, "done");
  EXPECT_TRUE(b.DrainInbox("", "lead").empty());
  // Alice's message is still waiting.
  auto alice = b.DrainInbox("", "Alice");
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_TRUE(b.DrainInbox("nope", "lead").empty());
}

TEST(TeamBoard, ClaimFollowsStatusAssigneeAndDependencies) {
  TeamBoard b;
  Team t = b.Create("t");
  auto t1 = b.AddTask("", " write ", "", {});
  auto t2 = b.AddTask("", "test", "", {"T1"});
  auto t3 = b.AddTask("", "bob's", " bob ", {});
  // A dependency on an id that does not exist is accepted here; as T99 never completes, T4 can
  // never be claimed.
  auto t4 = b.AddTask("", "never", "", {"T99"});
  ASSERT_TRUE(t1 && t2 && t3 && t4);
  EXPECT_EQ(t1->content, "write");
  EXPECT_EQ(t3->assignee, "bob");

  // The steps share one board and run in order, the later ones relying on the claims before them.
  // T1 is free until the third step takes it, which is why the fourth finds it in_progress and the
  // fifth finds nothing left for Alice.
  struct Step {
    const char* member;
    const char* task;
    const char* want_id;     // claimed task, or "" for a failure
    const char* error_part;  // part of the failure's text
  } steps[] = {
      {"Alice", "T2", "", "T2"},      // blocked by T1
      {"Alice", "T3", "", "bob"},     // assigned to bob
      {"Alice", "", "T1", ""},        // the first claimable one
      {"Alice", "T1", "", "in_progress"},
      {"Alice", "", "", "no task"},   // T2 blocked, T3 bob's, T4 never ready
      {"BOB", "", "T3", ""},          // pre-assigned to the claimer
      {"bob", "T77", "", "no task"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.member) + " " + s.task);
    auto r = b.ClaimTask("", s.member, s.task);
    if (*s.want_id) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->id, s.want_id);
      EXPECT_EQ(r->status, task_status::kInProgress);
      EXPECT_EQ(r->assignee, NormalizeMemberName(s.member));
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(s.error_part), std::string::npos) << r.error().message();
    }
  }
  // Completing T1 unblocks T2.
  ASSERT_TRUE(b.UpdateTask("", "T1", std::string(task_status::kCompleted), ""));
  auto next = b.ClaimTask("", "alice", "");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, "T2");
  EXPECT_FALSE(b.ClaimTask("", "alice", "T4"));
}

TEST(TeamBoard, UpdateKeepsBlankFields) {
  TeamBoard b;
  b.Create("t");
  auto t = b.AddTask("", "x", "", {});
  // An empty argument means no change: the status stays "pending" while the assignee is set.
  auto u = b.UpdateTask("", t->id, "", "carol");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, "pending");
  EXPECT_EQ(u->assignee, "carol");
  // Not strictly greater, because both calls may fall on the same clock reading.
  EXPECT_GE(u->updated, t->updated);
  auto missing = b.UpdateTask("", "T9", "completed", "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("T9"), std::string::npos);
}

TEST(TeamBoard, CopiesDoNotChangeTheBoard) {
  TeamBoard b;
  Team t = b.Create("t");
  ASSERT_TRUE(b.AddMember(t.id, "a", "", "1"));
  auto copy = b.Get(t.id);
  copy->members.clear();
  EXPECT_EQ(b.Get(t.id)->members.size(), 1u);
}

TEST(TeamTexts, SummaryOfAnEmptyTeam) {
  TeamBoard b;
  Team t = b.Create("Docs");
  std::string s = b.Summarize(t.id);
  EXPECT_NE(s.find("Docs"), std::string::npos);
  EXPECT_NE(s.find("team-1"), std::string::npos);
  // The task heading is printed even with no tasks, whereas the unread line appears only when
  // there is something to count.
  EXPECT_NE(s.find("Tasks:\n"), std::string::npos);
  EXPECT_NE(s.back(), '\n');
  EXPECT_EQ(s.find("Unread"), std::string::npos);
}

TEST(TeamTexts, SummaryTaskLinesAndUnreadCount) {
  TeamBoard b;
  Team t = b.Create("t");
  ASSERT_TRUE(b.AddMember(t.id, "bob", "", "b1"));
  (void)b.AddTask("", "plain task", "", {});
  (void)b.AddTask("", "bob task", "bob", {});
  (void)b.PostMessage("", "bob", "lead", "one");
  (void)b.PostMessage("", "bob", "lead", "two");
  (void)b.PostMessage("", "lead", "bob", "for bob");
  std::string s = b.Summarize("");
  // An unassigned task has no @ part; an assigned one has it between status and content.
  EXPECT_NE(s.find("T1 [pending] plain task\n"), std::string::npos) << s;
  EXPECT_NE(s.find("T2 [pending] @bob bob task\n"), std::string::npos) << s;
  // Three messages are waiting, but the one addressed to bob is left out of the count.
  EXPECT_NE(s.find("messages for the lead: 2"), std::string::npos) << s;
  (void)b.DrainInbox("", "lead");
  EXPECT_EQ(b.Summarize("").find("messages for the lead"), std::string::npos);

  std::string overlay = b.OverlayForLead();
  EXPECT_NE(overlay.find(b.Summarize(t.id)), std::string::npos);
}

TEST(TeamTexts, BriefingRosterComesFromTheCopy) {
  TeamBoard b;
  Team created = b.Create("t");
  EXPECT_EQ(FormatMemberBriefing(std::nullopt, "alice"), "");
  // created was taken before anyone joined and is not updated by the board, so its roster is empty
  // and the text ends right after the colon.
  std::string empty = FormatMemberBriefing(created, "alice");
  EXPECT_NE(empty.find("\"alice\""), std::string::npos);
  EXPECT_EQ(empty.substr(empty.size() - 3), ": \n");
  for (const char* n : {"alice", "bob", "carol"}) ASSERT_TRUE(b.AddMember(created.id, n, "", n));
  // A fresh Get sees the three members. The roster includes alice herself, the one being briefed.
  std::string full = FormatMemberBriefing(b.Get(created.id), "alice");
  EXPECT_NE(full.find("alice, bob, carol\n"), std::string::npos) << full;
}

TEST(TeamTexts, InboxText) {
  EXPECT_EQ(FormatTeamInbox({}), "");
  TeamMessage m{"bob", "lead", "hello", {}, true};
  std::string s = FormatTeamInbox({m});
  EXPECT_NE(s.find("bob"), std::string::npos);
  EXPECT_NE(s.find("hello"), std::string::npos);
  EXPECT_EQ(s, std::string(pelkaris::base::TrimSpace(s)));
}
