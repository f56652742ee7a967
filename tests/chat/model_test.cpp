/*
 * Checks the text helpers behind the chat and the state a new chat model starts in. The helper
 * tests call free functions on literal input. The model tests fill a CommandContext, point a
 * ChatLaunch at it and let ChatFixture build the model, then read its fields through m(). Context
 * and launch hold plain pointers, so a config or context is declared before the fixture that uses
 * it and outlives it.
 */
#include "chat/model.h"

#include <gtest/gtest.h>

#include "chat/chat_fixture.h"
#include "config/config.h"
#include "conversation/message.h"
#include "conversation/session.h"

namespace pelkaris::chat {
namespace {

using testing::ChatFixture;

// A max of 0 turns the cut off. Otherwise the limit counts bytes and gives one of them up for the
// ellipsis: "abcd" at 3 keeps two bytes, while "héllo" at 3 would be cut after byte 2, inside the
// é, and so backs up to "h".
TEST(FlattenNewlines, JoinsLinesAndCutsOnCharacterBoundaries) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"one\ntwo", 0, "one two"},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      // "é" is two bytes: a cut inside it keeps only the whole "h".
      {"héllo", 3, "h…"},
      {"a\n\nb", 0, "a  b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FlattenNewlines(c.in, c.max), c.want);
  }
}

TEST(IndentBlock, EveryLineGetsTheMargin) {
  EXPECT_EQ(IndentBlock("a\nb", 80), "  a\n  b");
  EXPECT_EQ(IndentBlock("one", 80), "  one");
  // The empty line after a final newline counts as a line and gets the two spaces too.
  EXPECT_EQ(IndentBlock("a\n", 80), "  a\n  ");
  // The second argument is the width: at 20 the text comes back without a margin.
  EXPECT_EQ(IndentBlock("a\nb", 20), "a\nb");
}

TEST(RiskyRulesNotice, EmptyListsSayNothingAndLongListsAreCounted) {
  EXPECT_EQ(RiskyRulesNotice({}, {}), "");
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("shell:r" + std::to_string(i));
  // Ten rules r0 to r9: the first eight are listed, r7 being the last, and the other 10 - 8 = 2
  // become a count.
  std::string joined = JoinRuleList(ten);
  EXPECT_NE(joined.find("shell:r7"), std::string::npos);
  EXPECT_EQ(joined.find("shell:r8"), std::string::npos);
  EXPECT_TRUE(joined.ends_with(", 2 more")) << joined;

  std::string both = RiskyRulesNotice({"bad rule"}, {"shell:*"});
  EXPECT_NE(both.find("bad rule"), std::string::npos);
  EXPECT_NE(both.find("shell:*"), std::string::npos);
  EXPECT_EQ(RiskyRulesNotice({}, {"shell:*"}).find("set aside"), std::string::npos);
}

TEST(NewChatModel, WithoutServicesStartsEmptyWithNotificationsOn) {
  ChatFixture f;
  EXPECT_TRUE(f.m().scroll.entries.empty());
  EXPECT_TRUE(f.m().notifier.enabled);
  EXPECT_FALSE(f.m().notifier.focus_known);
  EXPECT_TRUE(f.m().notifier.focused);
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  // The fixture supplies the clock, so the times can be compared exactly.
  EXPECT_EQ(f.m().created_at, f.clock->now);
}

// The value is trimmed and compared as a whole word without regard to case: " OFF " disables,
// "offline" does not, and an empty setting leaves notifications on.
TEST(NewChatModel, NotificationsSettingIsOffOnlyForOff) {
  struct Case {
    std::string value;
    bool enabled;
  } cases[] = {{" OFF ", false}, {"off", false}, {"Off", false}, {"on", true}, {"", true}, {"offline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.value + "]");
    config::Config cfg;
    cfg.Notifications = c.value;
    commands::CommandContext env;
    env.config = &cfg;
    ChatLaunch launch;
    launch.env = &env;
    ChatFixture f(launch);
    EXPECT_EQ(f.m().notifier.enabled, c.enabled);
  }
}

conversation::Message Msg(std::string_view role, std::string text) {
  conversation::Message m;
  m.Role = std::string(role);
  m.Content = std::move(text);
  return m;
}

TEST(NewChatModel, ASessionWithOnlyModelMessagesIsResumedFromThem) {
  auto session = std::make_shared<conversation::Session>();
  session->ID = "s-42";
  session->Messages = {Msg(conversation::roles::kUser, "what is up"),
                       Msg(conversation::roles::kAssistant, "all good")};
  commands::CommandContext env;
  env.session = session;
  ChatLaunch launch;
  launch.env = &env;
  ChatFixture f(launch);

  // Two entries come from the messages and a third, the system line, names the session and its
  // message count. The ASSERT stops the test before the indexes below could run past a shorter
  // list.
  ASSERT_EQ(f.m().scroll.entries.size(), 3u);
  EXPECT_EQ(f.m().scroll.entries[0].kind, "user");
  EXPECT_EQ(f.m().scroll.entries[0].text, "what is up");
  EXPECT_EQ(f.m().scroll.entries[1].kind, views::kAssistantKind);
  EXPECT_EQ(f.m().scroll.entries[2].kind, "system");
  EXPECT_NE(f.m().scroll.entries[2].text.find("s-42"), std::string::npos);
  EXPECT_NE(f.m().scroll.entries[2].text.find("2 messages"), std::string::npos);
  EXPECT_TRUE(f.m().hide_header);
  // The first window size printed the loaded transcript once.
  EXPECT_EQ(f.m().scroll.printed_count, 3u);
  EXPECT_TRUE(f.m().scroll.printed_any);
}

// A session that holds no messages looks like a new chat: no resume line is added and the header
// stays.
TEST(NewChatModel, AnEmptySessionLoadsNothing) {
  auto session = std::make_shared<conversation::Session>();
  commands::CommandContext env;
  env.session = session;
  ChatLaunch launch;
  launch.env = &env;
  ChatFixture f(launch);
  EXPECT_TRUE(f.m().scroll.entries.empty());
  EXPECT_FALSE(f.m().hide_header);
}

}  // namespace
}  // namespace pelkaris::chat
