// The chat's background commands and their text helpers: notifications,
// retry status, one-line summaries, messages from other sessions and the
// /loop tick.
#include "chat/background.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chat/turn_fixture.h"
#include "permissions/hooks.h"
#include "teams/peer_hub.h"
#include "tui/run_cmd.h"
#include "views/task_panel.h"

namespace pelkaris::chat {
namespace {

using pelkaris::testing::ModelReply;
using testing::ChatTurnTest;

TEST(Notifications, CarryOneSanitisedLineInsideOneSequence) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain", "turn done", "turn done"},
      {"lines and blanks fold", "line one\n\n  line\ttwo  ", "line one line two"},
      // A BEL or ESC would end the sequence early and let the rest drive
      // the terminal (a title change here).
      {"controls removed", "done\a\x1b]0;owned\a tail", "done tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seq = NotificationSequence(c.text);
    ASSERT_TRUE(seq.starts_with("\x1b]9;"));
    ASSERT_TRUE(seq.ends_with("\a"));
    std::string body = seq.substr(4, seq.size() - 5);
    EXPECT_EQ(body.find_first_of("\a\x1b\n"), std::string::npos);
    EXPECT_TRUE(body.ends_with(c.want)) << body;
  }
  std::string longer(1000, 'x');
  EXPECT_LE(NotificationSequence(longer).size(), static_cast<size_t>(kNotificationTextLimit) + 20);
}

TEST(BackgroundTexts, RetryWaitAndOneLineSummary) {
  using std::chrono::milliseconds;
  EXPECT_EQ(agent::RetryStatusText(1, 5, milliseconds(1250)), "Model busy; retry 1/5 in 1.3s");
  EXPECT_EQ(agent::RetryStatusText(2, 5, milliseconds(40)), "Model busy; retry 2/5 in 0.0s");
  EXPECT_EQ(agent::RetryStatusText(3, 5, std::chrono::seconds(12)), "Model busy; retry 3/5 in 12.0s");

  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"  ls -la  ", "ls -la"},
                                         {"  first line  \nsecond", "first line …"},
                                         {"\n", ""}}) {
    EXPECT_EQ(OneLineSummary(c.in), c.want) << c.in;
  }
}

using BackgroundTest = ChatTurnTest;

TEST_F(BackgroundTest, MessagesFromAnotherSessionGoToTheAgentAsOnePromptNeverAsACommand) {
  std::string home = (dir_.path() / "peers-home").string();
  std::filesystem::create_directories(home);
  auto mine = teams::PeerHub::Make(home, "session-a", "alpha", root_, "accept");
  auto other = teams::PeerHub::Make(home, "session-b", "bravo", root_, "accept");
  auto started = mine->Start();
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(other->Start());
  env_.peers = mine;
  ASSERT_TRUE(teams::SendPeerText(base::Context(), "/quit", "", mine->Self(), other->Self()));

  // The hub wakes the chat itself; nothing polls for it.
  ASSERT_TRUE(mine->WaitForEntries(base::Context().WithTimeout(std::chrono::seconds(10))));
  m_->busy = true;
  (void)m_->Update(PeerArrivedMsg{});
  EXPECT_TRUE(m_->queued.empty());
  m_->busy = false;

  // The next message the chat handles once free starts the turn.
  server_.Push(ModelReply::Text("Noted."));
  (void)m_->Update(PlaceholderResetMsg{});
  ASSERT_TRUE(m_->busy) << "a turn started";
  Drive();
  auto users = Texts("user");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_NE(users[0].find("another Pelkaris session"), std::string::npos);
  EXPECT_NE(users[0].find("/quit"), std::string::npos);
  (void)m_->Update(PeerArrivedMsg{});
  EXPECT_FALSE(m_->busy) << "drained once";
  other->Close();
  mine->Close();
}

// The one command that runs the user's Notification hooks: the chat's own
// attention and a background task's approval both go through it.
TEST(Notifications, TheHookGetsTheSessionTheMessageAndTheType) {
  pelkaris::testing::TempDir dir;
  auto out = dir.path() / "hook-input.json";
  config::HookMap hooks;
  hooks[std::string(permissions::kNotification)] = {
      config::HookGroup{"", {config::HookCommand{"command", "cat > '" + out.string() + "'", 5}}}};
  auto runner = std::make_shared<permissions::HookRunner>(dir.path().string(), hooks);
  EXPECT_TRUE(NotificationHookCmd(nullptr, "s", "m", "t").empty());
  tui::Cmd cmd = NotificationHookCmd(runner, "sess-9", "Agent “scout” needs your approval",
                                     std::string(views::kApprovalNotificationType));
  ASSERT_TRUE(tui::testing::RunCmdFor<NotificationHookDone>(std::move(cmd)));
  auto payload = base::ParseJson(dir.Read("hook-input.json"));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ((*payload)["session_id"], "sess-9");
  EXPECT_EQ((*payload)["message"], "Agent “scout” needs your approval");
  EXPECT_EQ((*payload)["notification_type"], "permission_prompt");
}

}  // namespace
}  // namespace pelkaris::chat
