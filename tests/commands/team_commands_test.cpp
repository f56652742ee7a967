// /team over a real team board, /peers over real peer hubs: this session's
// and a second one registered in the same program home, talking over their
// Unix-domain sockets.
#include "commands/team_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "commands/command_fixture.h"
#include "teams/board.h"
#include "teams/peer_hub.h"

namespace pelkaris::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

teams::PeerTimeouts Short() {
  teams::PeerTimeouts t;
  t.Connect = std::chrono::milliseconds(2000);
  t.Exchange = std::chrono::milliseconds(1500);
  t.Serve = std::chrono::milliseconds(1500);
  return t;
}

class PeersTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    std::filesystem::create_directories(ctx.paths.CliRoot());
  }
  void TearDown() override {
    for (auto& h : hubs_) h->Close();
  }
  std::shared_ptr<teams::PeerHub> Hub(const std::string& id, const std::string& name, const std::string& cwd,
                                      const std::string& policy = "") {
    auto h = teams::PeerHub::Make(ctx.paths.CliRoot(), id, name, cwd, policy, Short());
    auto st = h->Start();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    hubs_.push_back(h);
    return h;
  }
  CommandResult Run(const std::string& line) { return HandleSlashCommand(&ctx, line); }

  std::vector<std::shared_ptr<teams::PeerHub>> hubs_;
};

TEST_F(PeersTest, ListsTheOtherSessionAndThisOne) {
  // Without a hub of its own the chat still sees who else runs.
  CommandResult r = Run("/peers");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, "Sessions on this machine:\n  (no other sessions running)\nCross-session messaging is off in this chat.");

  auto other = Hub("bbbbbbbb-2", "other", "/work/other");
  auto mine = Hub(ctx.session->ID, "main", work.string());
  ctx.peers = mine;
  for (std::string line : {"/peers", "/list-agents", "/peers LIST", "/peer status"}) {
    SCOPED_TRACE(line);
    r = Run(line);
    ASSERT_TRUE(r.ok) << r.text;
    auto lines = base::Split(r.text, "\n");
    ASSERT_GE(lines.size(), 3u) << r.text;
    EXPECT_EQ(lines[0], "Sessions on this machine:");
    EXPECT_EQ(lines[1], "  other  id=bbbbbbbb-2  cwd=/work/other");
    EXPECT_EQ(lines[2], "This session: main  id=" + ctx.session->ID + "  socket=" + mine->SocketPath());
    EXPECT_THAT(r.text, HasSubstr("No held peer messages."));
    // The token that lets a peer talk to this session is never shown.
    EXPECT_THAT(r.text, Not(HasSubstr(mine->Self().token)));
    EXPECT_THAT(r.text, Not(HasSubstr(other->Self().token)));
  }

  // After /new, /fork or /resume the chat's session id changes, but the hub
  // it registered is still this chat: never listed as another session.
  const std::string registered = ctx.session->ID;
  ctx.session->ID = "switched-session";
  r = Run("/peers");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_THAT(r.text, Not(HasSubstr("  main  id=" + registered))) << r.text;
  EXPECT_THAT(r.text, HasSubstr("  other  id=bbbbbbbb-2")) << r.text;
  EXPECT_THAT(r.text, HasSubstr("This session: main  id=" + registered)) << r.text;
  ctx.session->ID = registered;

  ctx.info_text = [] { return std::string("from the chat"); };
  EXPECT_EQ(Run("/peers").text, "from the chat");
}

// Registration files are written by other processes; what they say is
// drawn only without its control sequences.
TEST_F(PeersTest, RegistrationTextIsSanitised) {
  auto other = Hub("bbbbbbbb-2", "other", "/work/other");
  base::Json reg = {{"id", "evil-1"},
                    {"name", "ev\x1b]52;c;aGk=\x07il"},
                    {"cwd", "/w\x1b[2J\x1b[Hx"},
                    {"socket", other->SocketPath()},
                    {"token", "t0ken"},
                    {"pid", static_cast<int64_t>(::getpid())},
                    {"started_at", "2026-01-01T00:00:00Z"}};
  std::ofstream(std::filesystem::path(ctx.paths.CliRoot()) / "peers" / "evil-1.json") << reg.dump();
  CommandResult r = Run("/peers");
  ASSERT_TRUE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("id=evil-1"));
  EXPECT_EQ(r.text.find('\x1b'), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find('\x07'), std::string::npos) << r.text;
  EXPECT_THAT(r.text, Not(HasSubstr("t0ken")));
}

TEST_F(PeersTest, HeldMessagesAcceptDenyRename) {
  auto other = Hub("bbbbbbbb-2", "other", "/work/other");
  EXPECT_FALSE(Run("/peers held").ok);  // no hub of this session yet
  auto mine = Hub(ctx.session->ID, "main", work.string(), "hold");
  ctx.peers = mine;

  EXPECT_THAT(Run("/peers accept").text, HasSubstr("Accepted 0 held messages."));
  for (std::string body : {"first", "second"}) {
    auto target = teams::ResolvePeer(ctx.paths.CliRoot(), other->Self().id, "main");
    ASSERT_TRUE(target) << target.error().message();
    ASSERT_TRUE(teams::SendPeerText(base::Context(), body, body, *target, other->Self(), Short()));
  }
  CommandResult r = Run("/peers Held");
  ASSERT_TRUE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("2 held peer messages"));
  EXPECT_THAT(Run("/peers accept").text, HasSubstr("Accepted 2 held messages."));
  EXPECT_EQ(mine->DrainEntries().size(), 2u);
  EXPECT_THAT(Run("/peers deny").text, HasSubstr("Refused 0 held messages."));

  r = Run("/peers rename");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("usage: /peers rename NAME"));
  r = Run("/peers rename Blue   Fox");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(mine->Name(), "Blue Fox");
  EXPECT_EQ(r.text, "This session is now called Blue Fox");
  // The other session sees the new name.
  auto seen = teams::ListLivePeers(ctx.paths.CliRoot(), other->Self().id);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "Blue Fox");

  EXPECT_FALSE(Run("/peers frobnicate").ok);
  EXPECT_TRUE(Run("/peers help").ok);
}

TEST_F(CommandTest, TeamStatusAndDismiss) {
  EXPECT_FALSE(TeamCommand(&ctx, {}).ok);
  ctx.team = std::make_shared<teams::TeamBoard>();
  // The board refuses to dismiss when there is no team; its text is the notice.
  CommandResult r = TeamCommand(&ctx, {"DISMISS"});
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("no such team"));

  auto team = ctx.team->Create("builders");
  ASSERT_TRUE(ctx.team->AddMember(team.id, "ana", "tests", "agent-1"));
  r = HandleSlashCommand(&ctx, "/teams");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, ctx.team->Summarize(""));
  EXPECT_THAT(r.text, HasSubstr("ana"));
  r = HandleSlashCommand(&ctx, "/team dismiss");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "Dismissed team " + team.id);
  EXPECT_EQ(ctx.team->ActiveID(), "");
  EXPECT_TRUE(TeamCommand(&ctx, {"?"}).ok);
  EXPECT_FALSE(TeamCommand(&ctx, {"recruit"}).ok);
}

}  // namespace
}  // namespace pelkaris::commands
