/*
 * Checks renaming, forking and exporting the current conversation, and the Markdown and file name
 * an export produces. The fixture keeps a session store and a work folder side by side in one temp
 * folder, and the handlers act on ctx_.session. A rename or fork shows in three places: the
 * follow-up attached to the result, the session in the context, and the copy loaded back from the
 * store. A fork leaves a session with a new id in the context, so a test must note the source id
 * beforehand. The last two tests skip the context and pass hand-made sessions to the renderer and
 * the name builder.
 */
#include "commands/session_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "base/fs.h"
#include "conversation/message.h"
#include "commands/follow_up_views.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Builds an assistant message from its text and pairs of tool name and raw argument text. The call
// id comes from the tool name, so two calls of one tool in the same message would share an id.
conversation::Message Assistant(std::string text, std::vector<std::pair<std::string, std::string>> calls = {}) {
  conversation::Message m = conversation::NewTextMessage(conversation::roles::kAssistant, text);
  for (auto& [name, args] : calls) {
    conversation::ToolCall c;
    c.ID = "call_" + name;
    c.Type = "function";
    c.Function = {name, args};
    m.ToolCalls.push_back(c);
  }
  return m;
}

// A store in a temp folder and a two-turn conversation in the context.
class SessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    // Only names the folder without creating it; the test with a disabled store relies on it not
    // being there.
    ctx_.store.Dir = (dir_.path() / "sessions").string();
    ctx_.work_dir = work_.string();
    auto s = std::make_shared<conversation::Session>(conversation::NewSession(work_.string(), "test-model"));
    s->AppendUser("fix the login");
    s->AppendAssistant(Assistant("Done."));
    ctx_.session = s;
  }

  testing::TempDir dir_;
  fs::path work_;
  CommandContext ctx_;
};

TEST_F(SessionCommandsTest, RenameNormalisesTheNameAndStoresIt) {
  // Blank words are dropped and the others joined by one space, which gives "My chat".
  auto r = RenameSession(&ctx_, {"", "My", "", "", "chat", ""});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.Has<followups::Renamed>());
  EXPECT_EQ(ctx_.session->Title, "My chat");
  auto stored = ctx_.store.Load(ctx_.session->ID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Title, "My chat");

  // Without a name the command only reports the current title, so it must not attach the follow-up
  // that announces a change.
  auto bare = RenameSession(&ctx_, {});
  EXPECT_TRUE(bare.ok);
  EXPECT_FALSE(bare.Has<followups::Renamed>());
  EXPECT_THAT(bare.text, HasSubstr("My chat"));
  EXPECT_EQ(ctx_.session->Title, "My chat");
}

TEST_F(SessionCommandsTest, RenameSaysWhenTheTitleCouldNotBeStored) {
  // A file where the sessions folder should be: every save fails.
  dir_.Write("blocked", "x");
  ctx_.store.Dir = (dir_.path() / "blocked").string();
  auto r = RenameSession(&ctx_, {"Kept"});
  // The new title holds in the running session and the follow-up is still attached, although the
  // store has no copy of it; the text has to say so.
  EXPECT_TRUE(r.Has<followups::Renamed>());
  EXPECT_EQ(ctx_.session->Title, "Kept");
  EXPECT_THAT(r.text, HasSubstr("could not be saved"));
}

TEST_F(SessionCommandsTest, ForkKeepsTheSourceFileAndSwitchesIds) {
  // Title, goal, usage and prompt mark all get values of their own, so that what the fork carries
  // over can be told from what it resets.
  ctx_.session->Title = "Bugfix";
  ctx_.session->SetGoal("ship it");
  ctx_.session->Usage.Requests = 3;
  ctx_.session->MarkPrompt("fix the login");
  const std::string source = ctx_.session->ID;
  // A copy by value, because the session in the context is not the same after the fork. History,
  // messages and rewinds must match this copy, while goal and usage start again.
  const auto before = *ctx_.session;

  auto r = ForkSession(&ctx_, {});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.Has<followups::SessionSwitched>());
  EXPECT_THAT(r.text, HasSubstr(source));
  auto& fork = *ctx_.session;
  EXPECT_NE(fork.ID, source);
  EXPECT_EQ(fork.Title, "Bugfix (fork)");
  EXPECT_EQ(fork.History, before.History);
  EXPECT_EQ(fork.Messages, before.Messages);
  EXPECT_EQ(fork.Rewinds, before.Rewinds);
  EXPECT_EQ(fork.RewindSeq, before.RewindSeq);
  EXPECT_FALSE(fork.Goal);
  EXPECT_EQ(fork.Usage.Requests, 0);

  // The test never saved the source, so finding it here with its title and goal shows that the
  // fork command stored it.
  auto old = ctx_.store.Load(source);
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->Title, "Bugfix");
  EXPECT_EQ(old->ActiveGoal(), "ship it");
  auto stored = ctx_.store.Load(fork.ID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Title, "Bugfix (fork)");
  EXPECT_EQ(*ctx_.store.LastID(), fork.ID);

  // Forks the fork. A given name is trimmed and used as it is, without the "(fork)" ending.
  auto named = ForkSession(&ctx_, {"Try", " B "});
  ASSERT_TRUE(named.ok);
  EXPECT_EQ(ctx_.session->Title, "Try B");
}

TEST_F(SessionCommandsTest, ForkRefusesAnEmptyConversationAndTitlesAnUntitledOne) {
  auto empty = std::make_shared<conversation::Session>(conversation::NewSession(work_.string(), "m"));
  ctx_.session = empty;
  auto r = ForkSession(&ctx_, {});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.Has<followups::SessionSwitched>());
  // The refused fork wrote nothing, not even the source, and listing an empty store gives an empty
  // list, not an error.
  EXPECT_TRUE(ctx_.store.List()->empty());

  empty->AppendUser("hello");
  ASSERT_TRUE(ForkSession(&ctx_, {}).ok);
  // With no title to build on, the ending stands alone and has no space in front.
  EXPECT_EQ(ctx_.session->Title, "(fork)");
}

TEST_F(SessionCommandsTest, ForkInARunThatStoresNothingDoesNotPromiseTheOriginal) {
  // The fork still switches sessions in memory, but the answer must not point to a stored
  // original, and the store's folder must not appear.
  ctx_.store.Disabled = true;
  auto r = ForkSession(&ctx_, {});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.Has<followups::SessionSwitched>());
  EXPECT_THAT(r.text, HasSubstr("not kept"));
  EXPECT_FALSE(fs::exists(ctx_.store.Dir));
}

TEST_F(SessionCommandsTest, MissingSessionOrContextGivesAFixedNotice) {
  // The three handlers share one signature, so a single loop covers them. For each, a null context
  // and a context without a session must give the same text, whatever the arguments.
  for (auto* fn : {&RenameSession, &ForkSession, &ExportSession}) {
    auto r = fn(nullptr, {"x"});
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.text.empty());
    CommandContext no_session;
    EXPECT_EQ(fn(&no_session, {"x"}).text, r.text);
  }
}

TEST_F(SessionCommandsTest, ExportWritesTheDefaultNameInTheWorkFolder) {
  ctx_.session->Title = "Fix: login / SSO!!";
  auto r = ExportSession(&ctx_, {});
  ASSERT_TRUE(r.ok) << r.text;
  std::vector<fs::path> files;
  // The name contains the time of the export and cannot be known in advance, so the test takes the
  // only file in the folder. In the slug, letters become lower case, each run of other characters
  // becomes one dash, and the run at the end is dropped: "fix-login-sso".
  for (auto& e : fs::directory_iterator(work_)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_THAT(name, MatchesRegex("pelkaris-chat-[0-9]{8}-[0-9]{6}-fix-login-sso\\.md"));
  EXPECT_EQ(r.text, "Exported this conversation to " + name + ".");
  // Only the owner may read or write an exported conversation.
  EXPECT_EQ(testing::ModeOf(files[0]) & 0777, 0600u);
  EXPECT_THAT(*base::ReadFile(files[0]), StartsWith("# Fix: login / SSO!!\n"));
}

TEST_F(SessionCommandsTest, ExportShowsPathsOutsideTheWorkFolderInFull) {
  fs::create_directories(dir_.path() / "home" / "notes");
  // Points "~" into the temp folder for this test, so the export does not touch the real home.
  testing::ScopedEnv home("HOME", (dir_.path() / "home").c_str());
  // Has to exist beforehand, since an export does not create folders.
  fs::create_directories(work_ / "docs");

  struct Case {
    std::vector<std::string> args;
    fs::path written;
    std::string shown;
  };
  // A target inside the work folder is shown relative to it, even when it was given as an absolute
  // path. Several words are joined by a space into one path, so "docs/my" and "chat.md" name the
  // file "my chat.md" in docs.
  const std::vector<Case> cases = {
      {{"~/notes/chat.md"}, dir_.path() / "home/notes/chat.md", (dir_.path() / "home/notes/chat.md").string()},
      {{"../x.md"}, dir_.path() / "x.md", (dir_.path() / "x.md").string()},
      {{"docs/my", "chat.md"}, work_ / "docs/my chat.md", "docs/my chat.md"},
      {{(work_ / "abs.md").string()}, work_ / "abs.md", "abs.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = ExportSession(&ctx_, c.args);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "Exported this conversation to " + c.shown + ".");
    EXPECT_TRUE(fs::is_regular_file(c.written));
  }
}

TEST_F(SessionCommandsTest, ExportIntoAMissingFolderFailsAndCreatesNothing) {
  auto r = ExportSession(&ctx_, {"nowhere/chat.md"});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("nowhere"));
  EXPECT_FALSE(fs::exists(work_ / "nowhere"));
}

TEST_F(SessionCommandsTest, ExportSeedsTheTranscriptFromTheModelContext) {
  auto s = std::make_shared<conversation::Session>(conversation::NewSession(work_.string(), "m"));
  // Fills the model context and leaves the history empty. The export must copy the context into
  // the history, so the session itself has one history entry afterwards.
  s->Messages = {conversation::NewUserMessage("only in the context")};
  ctx_.session = s;
  ASSERT_TRUE(ExportSession(&ctx_, {"c.md"}).ok);
  EXPECT_THAT(*base::ReadFile(work_ / "c.md"), HasSubstr("only in the context"));
  EXPECT_EQ(s->History.size(), 1u);
}

TEST(RenderSessionMarkdown, WritesTurnsAndCallsAndLeavesOutToolsAndNotes) {
  // The start time is written in local time, so the zone is fixed, and tzset makes the C library
  // read it again.
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  conversation::Session s;
  s.Title = "Login bug";
  s.Model = "m1";
  s.Cwd = "/src/app";
  s.CreatedAt = *conversation::ParseRFC3339("2026-03-07T14:30:05Z");
  s.History.push_back(conversation::NewUserMessage("  why does it fail?  "));
  // The line break and indent in the arguments must shrink to one space, so that the call fits on
  // its list line.
  s.History.push_back(Assistant("Let me look.", {{"read_file", "{\"path\":\n   \"a.go\"}"}}));
  conversation::Message tool = conversation::NewTextMessage(conversation::roles::kTool, "file contents");
  s.History.push_back(tool);
  // The 200 characters are cut to 119 plus an ellipsis, 120 in all. The second call's argument
  // contains a backtick, so its code span needs double backticks.
  s.History.push_back(Assistant("", {{"shell", std::string(200, 'x')}, {"todo", "a`b"}}));
  // Neither this blank reply nor the empty user message below may produce a heading.
  s.History.push_back(Assistant("   "));
  s.AppendHistoryNote("compacted");
  s.History.push_back(conversation::NewUserMessage(""));

  const std::string expected =
      "# Login bug\n\n"
      "_Started 2026-03-07 14:30 · model m1 · folder /src/app_\n\n"
      "## User\n\nwhy does it fail?\n\n"
      "## Assistant\n\nLet me look.\n\n- Tool `read_file` `{\"path\": \"a.go\"}`\n\n"
      "## Assistant\n\n- Tool `shell` `" + std::string(119, 'x') + "…`\n- Tool `todo` ``a`b``\n\n";
  EXPECT_EQ(RenderSessionMarkdown(s), expected);

  conversation::Session untitled;
  EXPECT_THAT(RenderSessionMarkdown(untitled), StartsWith("# Untitled conversation\n\n"));
}

TEST(DefaultExportName, SlugIsCutToFortyCharactersWithoutTrailingDash) {
  struct Case {
    std::string title, suffix;
  };
  // A title without ASCII letters or digits adds nothing, not even the dash after the time. Other
  // characters act as separators, so "Über  café" leaves "ber" and "caf". Of 45 letters the first
  // 40 stay.
  const std::vector<Case> cases = {
      {"", ".md"},
      {"!!!", ".md"},
      {"Über  café", "-ber-caf.md"},
      // 39 letters and a blank: the cut lands on the dash, which goes.
      {std::string(39, 'a') + " bcd", "-" + std::string(39, 'a') + ".md"},
      {std::string(45, 'Z'), "-" + std::string(40, 'z') + ".md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    conversation::Session s;
    s.Title = c.title;
    std::string name = DefaultExportName(s);
    EXPECT_THAT(name, MatchesRegex("pelkaris-chat-[0-9]{8}-[0-9]{6}.*"));
    // The zeros have the same length as a real date and time, so cutting off that many characters
    // leaves just the slug and the extension.
    EXPECT_EQ(name.substr(std::string("pelkaris-chat-00000000-000000").size()), c.suffix);
  }
}

}  // namespace
}  // namespace pelkaris::commands
