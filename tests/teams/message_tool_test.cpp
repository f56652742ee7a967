// Recipient resolution, the notify_when_idle refusals and the summary cut
// of send_message, over a real board, task registry and peer hub.
#include <gtest/gtest.h>

#include "agent/runtime.h"
#include "support/temp_dir.h"
#include "teams/board.h"
#include "teams/message_tool.h"
#include "teams/peer_hub.h"
#include "teams/registry.h"
#include "teams/subagents.h"

using namespace pelkaris;
using namespace pelkaris::teams;

namespace {

// The board holds an older team (team-1, bob) and the active one (team-2, alice and a member
// called "lead"), the registry four finished runs, and two peer hubs share one directory so that
// each can reach the other. The tests rely on these ids and names, so changing one here changes
// the expected results below.
class MessageTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<SessionServices>();
    shared_->Board = std::make_shared<TeamBoard>();
    auto& board = *shared_->Board;
    Team old_team = board.Create("old");
    ASSERT_TRUE(board.AddMember(old_team.id, "bob", "", "agent-b").has_value());
    Team team = board.Create("now");
    ASSERT_TRUE(board.AddMember(team.id, "alice", "", "agent-a").has_value());
    ASSERT_TRUE(board.AddMember(team.id, "lead", "", "agent-l").has_value());
    Record("sub-1", "explorer", "", "");
    // This run belongs to team-9, which is not on the board, so it can be found only through the
    // registry.
    Record("sub-2", "general", "team-9", "carol");
    Record("sub-3", "twin", "", "");
    Record("sub-4", "twin", "", "");
    PeerTimeouts t;
    t.Exchange = std::chrono::milliseconds(2000);
    self_ = PeerHub::Make(dir_.path().string(), "self-session", "me", "/work/me", "", t);
    other_ = PeerHub::Make(dir_.path().string(), "peer-session", "peer-one", "/work/p", "", t);
    ASSERT_TRUE(self_->Start().has_value());
    ASSERT_TRUE(other_->Start().has_value());
    shared_->Peers = self_;
    auto hosted = SubagentHost::Start(agent::AgentWiring{}, shared_, {});
    rt_ = hosted.Agent;
    host_ = hosted.Host;
  }
  void TearDown() override { host_->Shutdown(); }

  void Record(std::string id, std::string agent, std::string team, std::string member) {
    auto r = std::make_shared<SubagentRecord>();
    r->ID = std::move(id);
    r->AgentName = std::move(agent);
    r->TeamID = std::move(team);
    r->MemberName = std::move(member);
    r->StartedAt = std::chrono::system_clock::now();
    // Finished runs stay addressable, so the records need no live child behind them.
    r->Status = std::string(status::kCompleted);
    ASSERT_TRUE(shared_->Registry->Register(r).has_value());
  }

  tools::ToolResult Send(base::Json args, tools::Caller caller = {}) {
    MessageTool tool;
    auto parsed = tools::ToolArgs::Parse(args.dump());
    EXPECT_TRUE(parsed.has_value());
    // The tool is built without arguments; the runtime it works for comes to it through the
    // binding in the context.
    auto ctx = agent::WithCallBinding(base::Context(), agent::CallBinding{rt_.get(), nullptr});
    auto r = tool.Call(ctx, *parsed, caller);
    EXPECT_TRUE(r.has_value());
    return r ? *r : tools::ToolResult{};
  }

  pelkaris::testing::TempDir dir_;
  std::shared_ptr<agent::AgentRuntime> rt_;
  std::shared_ptr<SessionServices> shared_;
  std::shared_ptr<SubagentHost> host_;
  std::shared_ptr<PeerHub> self_, other_;
};

}  // namespace

TEST_F(MessageTargets, ResolutionOrder) {
  // The order matters where a name fits twice: "LEAD" is the lead although a member has that name,
  // and "carol" is a member although her record is a subagent run. Names ignore case and outer
  // blanks, while ids must match in case.
  struct Case {
    const char* to;
    std::string_view kind;  // "" for an error
    const char* id;
    const char* team;
    const char* error_part;
  };
  const Case cases[] = {
      {"LEAD", target_kind::kLead, "", "", ""},  // even with a member named "lead"
      {" Alice ", target_kind::kMember, "agent-a", "team-2", ""},
      {"agent-b", target_kind::kMember, "agent-b", "team-1", ""},  // any team, by exact id
      {"AGENT-A", "", "", "", "no agent named \"AGENT-A\""},        // ids match exactly
      {"Explorer", target_kind::kSubagent, "sub-1", "", ""},
      {"carol", target_kind::kMember, "sub-2", "team-9", ""},  // a member's run, without the team active
      {"twin", "", "", "", "sub-3"},                           // the registry's ambiguity error
      {"PEER-ONE", target_kind::kPeer, "peer-session", "", ""},
      {"me", "", "", "", "no agent named"},  // this session is no peer of itself
      {"   ", "", "", "", "no recipient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto t = ResolveSendTarget(host_.get(), c.to);
    if (c.kind.empty()) {
      ASSERT_FALSE(t.has_value());
      EXPECT_NE(t.error().message().find(c.error_part), std::string::npos) << t.error().message();
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->Kind, c.kind);
    EXPECT_EQ(t->ID, c.id);
    EXPECT_EQ(t->TeamID, c.team);
  }
  // The unknown-recipient error lists who can be reached, peers included.
  auto unknown = ResolveSendTarget(host_.get(), "nobody");
  ASSERT_FALSE(unknown.has_value());
  // The three parts come from different sources: the board, the subagent registry and the peer
  // hub.
  for (const char* part : {"alice (member, id agent-a)", "explorer (subagent, id sub-1)", "peer-one (peer session"})
    EXPECT_NE(unknown.error().message().find(part), std::string::npos) << unknown.error().message();
}

TEST_F(MessageTargets, NotifyWhenIdleRefusals) {
  struct Case {
    const char* name;
    base::Json args;
    tools::Caller caller;
    const char* error_part;  // "" when delivered
  };
  // A depth above zero makes the caller a subagent, a set agent_name makes it a team member. The
  // recipient is a valid peer in both cases, so the refusal is due to the caller alone.
  tools::Caller sub;
  sub.depth = 1;
  tools::Caller member;
  member.agent_name = "alice";
  const Case cases[] = {
      {"from a subagent", {{"to", "peer-one"}, {"notify_when_idle", true}}, sub, "top-level agent"},
      {"from a member", {{"to", "peer-one"}, {"notify_when_idle", true}}, member, "Team members"},
      {"towards a member", {{"to", "alice"}, {"notify_when_idle", true}}, {}, "only for peer sessions"},
      {"blank message without notify", {{"to", "peer-one"}, {"message", "  "}}, {}, "empty"},
      {"top level to a peer, no message", {{"to", "peer-one"}, {"notify_when_idle", true}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.args, c.caller);
    EXPECT_EQ(r.IsError, *c.error_part != '\0') << r.Text;
    if (*c.error_part) {
      EXPECT_NE(r.Text.find(c.error_part), std::string::npos) << r.Text;
    } else {
      EXPECT_NE(r.Text.find("will tell you when it is idle"), std::string::npos) << r.Text;
      // A request to be told when idle may go out without a message; then there is no body to
      // display.
      EXPECT_EQ(r.Display.Body, "");
    }
  }
}

TEST_F(MessageTargets, PeerMessageArrivesLabelledAndConfirmsInParts) {
  auto r = Send({{"to", "peer-one"}, {"message", "build is green"}, {"summary", "status"}, {"notify_when_idle", true}});
  ASSERT_FALSE(r.IsError) << r.Text;
  // The confirmation joins its parts in this order: delivery, idle notice, summary. The message
  // body is not repeated in it.
  EXPECT_EQ(r.Text, "Message delivered to peer-one (peer-session) · peer-one will tell you when it is idle · summary: status");
  auto got = other_->Drain();
  ASSERT_EQ(got.size(), 1u);
  // The receiver sees the sending hub's name, and the summary on a line of its own above the body.
  EXPECT_EQ(got[0].From, "me");
  EXPECT_NE(got[0].Text.find("Summary: status\nbuild is green"), std::string::npos) << got[0].Text;
}

TEST_F(MessageTargets, MemberToLeadPostsToTheLeadsInbox) {
  tools::Caller member;
  // The sender is taken from the caller, not from the arguments, which name only the recipient and
  // the text.
  member.agent_name = "alice";
  auto r = Send({{"to", "LEAD"}, {"message", "done with part one"}}, member);
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(r.Text, "Sent to the lead from alice: done with part one");
  auto inbox = shared_->Board->DrainInbox("", "lead");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].from, "alice");
}

TEST_F(MessageTargets, ListAgentsNamesSubagentsAndPeers) {
  std::string text = ListAgentsText(host_.get());
  EXPECT_NE(text.find("- subagent explorer (id sub-1)"), std::string::npos) << text;
  EXPECT_NE(text.find("- peer session peer-one (id peer-session) in /work/p"), std::string::npos) << text;
  // This session's own hub shares the directory but must not be listed as a peer.
  EXPECT_EQ(text.find("self-session"), std::string::npos);
  EXPECT_EQ(ListAgentsText(nullptr), "Agent listing is not available in this session.");
}

TEST(MessageSummary, ShortenMessageSummary) {
  std::string long250(250, 'a');
  // A given summary wins over the message, otherwise the first line that is not blank is used;
  // runs of blanks become one space. The limit is 200 code points: 200 stay whole, 201 become 199
  // and the ellipsis. The last case has 201 code points, "é", 199 x and "ü", so it keeps "é" and
  // 198 x.
  struct Case {
    std::string summary, message, want;
  } cases[] = {
      {"  given  ", "body", "given"},
      {"", "\n  \n  two    words  \nmore", "two words"},
      {"", "   ", ""},
      {"a\t\tb\n c", "", "a b c"},
      {long250, "", std::string(199, 'a') + "…"},
      {std::string(200, 'b'), "", std::string(200, 'b')},
      {std::string(201, 'e') , "", std::string(199, 'e') + "…"},
      {"é" + std::string(199, 'x') + "ü", "", "é" + std::string(198, 'x') + "…"},  // code points, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary.substr(0, 20) + "|" + c.message.substr(0, 20));
    EXPECT_EQ(ShortenMessageSummary(c.summary, c.message), c.want);
  }
}

TEST(MessageBoard, MarkDeliveredTakesOnlyThatMessage) {
  TeamBoard board;
  Team t = board.Create("x");
  ASSERT_TRUE(board.AddMember(t.id, "ann", "", "id-1").has_value());
  auto from_lead = board.PostMessage("", "lead", "ann", "from the lead");
  // The sender "bo" was never added to the team: only the recipient has to be a member.
  auto from_peer = board.PostMessage("", "bo", "ann", "from another member");
  ASSERT_TRUE(from_lead && from_peer);
  EXPECT_TRUE(board.MarkDelivered(t.id, *from_lead));
  // A message can be marked once; the false tells the caller that it was already delivered.
  EXPECT_FALSE(board.MarkDelivered(t.id, *from_lead));
  auto left = board.DrainInbox("", "ann");
  // The marked message no longer comes out of the drain, so ann does not get it twice.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].body, "from another member");
}
