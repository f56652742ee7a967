// The prompt's surroundings inside the chat model: the history file behind
// the input, the ctrl+r search, the @-mention list over a real folder, the
// footer and the status-line command's source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/events.h"
#include "chat/chat_fixture.h"
#include "chat/prompt_history.h"
#include "chat/surround.h"
#include "config/config.h"
#include "config/home_paths.h"
#include "platform/process.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "tools/workspace.h"
#include "tui/run_cmd.h"
#include "tui/text.h"

namespace pelkaris::chat {
namespace {

namespace fs = std::filesystem;
using testing::ChatFixture;
using testing::Ctrl;
using testing::Named;

std::string Plain(const std::string& s) { return tui::StripAnsi(s); }

// A chat over a real folder and a real program home.
struct Surround {
  explicit Surround(std::string history_path = "", std::string user_config = "") {
    fs::create_directories(dir.path() / "home");
    if (!user_config.empty()) dir.Write("home/config.json", user_config);
    env.paths = config::NewHomePaths((dir.path() / "home").string());
    cfg = config::DefaultConfig();
    env.config = &cfg;
    env.work_dir = (dir.path() / "ws").string();
    fs::create_directories(env.work_dir);
    ChatLaunch launch;
    launch.env = &env;
    launch.history_path = std::move(history_path);
    f = std::make_unique<ChatFixture>(std::move(launch));
  }
  ChatModel& m() { return f->m(); }

  pelkaris::testing::TempDir dir;
  config::Config cfg;
  commands::CommandContext env;
  std::unique_ptr<ChatFixture> f;
};

TEST(ChatHistory, UpAndDownBrowseTheFileAndGiveTheDraftBack) {
  pelkaris::testing::TempDir dir;
  auto path = dir.Write("history", "\"older prompt\"\n\"newest prompt\"\n");
  ChatLaunch launch;
  launch.history_path = path.string();
  ChatFixture f(std::move(launch));
  f.Type("my draft");
  f.Key(Named(tui::Key::kUp));
  EXPECT_EQ(f.m().input.Value(), "newest prompt");
  f.Key(Named(tui::Key::kUp));
  EXPECT_EQ(f.m().input.Value(), "older prompt");
  f.Key(Named(tui::Key::kDown));
  f.Key(Named(tui::Key::kDown));
  EXPECT_EQ(f.m().input.Value(), "my draft");
}

TEST(ChatHistory, ASubmittedPromptIsSavedAndAFailedSaveIsANoticeWithTheEntryKept) {
  pelkaris::testing::TempDir dir;
  struct Case {
    std::string name;
    fs::path path;
    bool saved;
  };
  dir.Write("blocker", "a file where the folder should be");
  const Case cases[] = {
      {"writable", dir.path() / "home" / "prompt_history", true},
      {"folder is a file", dir.path() / "blocker" / "prompt_history", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatLaunch launch;
    launch.history_path = c.path.string();
    ChatFixture f(std::move(launch));
    f.m().busy = true;  // the prompt waits in the queue: no turn is needed
    f.Type("first line");
    f.Key(Ctrl('j'));
    f.Type("second line");
    f.Key(Named(tui::Key::kEnter));
    ASSERT_EQ(f.m().queued.size(), 1u);
    ASSERT_EQ(f.m().history->Entries().size(), 1u);
    EXPECT_EQ(f.m().history->Entries()[0], "first line\nsecond line");
    bool noticed = false;
    for (const auto& e : f.m().scroll.entries) noticed |= e.text.find("history could not be saved") != std::string::npos;
    EXPECT_EQ(noticed, !c.saved);
    if (c.saved) {
      // A new chat reads it back, line break and all.
      EXPECT_EQ(LoadPromptHistory(c.path.string()).Entries(), f.m().history->Entries());
      EXPECT_EQ(fs::status(c.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Browsing still finds it either way.
    f.m().busy = false;
    f.Key(Named(tui::Key::kUp));
    EXPECT_EQ(f.m().input.Value(), "first line\nsecond line");
  }
}

TEST(ChatHistory, CtrlRSearchesWithTheInputAndEnterOrEscCloseIt) {
  pelkaris::testing::TempDir dir;
  auto path = dir.Write("history", "\"git push origin\"\n\"run the tests\"\n\"git status\"\n");
  ChatLaunch launch;
  launch.history_path = path.string();
  ChatFixture f(std::move(launch));
  f.Type("git");
  f.Key(Ctrl('r'));
  ASSERT_EQ(f.m().focus, FocusState::kHistorySearch);
  std::string view = Plain(f.m().View());
  EXPECT_NE(view.find("git status"), std::string::npos) << view;
  EXPECT_NE(view.find("git push origin"), std::string::npos) << view;
  EXPECT_EQ(view.find("run the tests"), std::string::npos) << view;
  // Typing narrows the list; the input holds the query.
  f.Type(" PU");
  view = Plain(f.m().View());
  EXPECT_EQ(view.find("git status"), std::string::npos) << view;
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_EQ(f.m().input.Value(), "git push origin");

  // Esc leaves the query where it was.
  f.m().input.SetValue("");
  f.Type("nothing like it");
  f.Key(Ctrl('r'));
  EXPECT_NE(Plain(f.m().View()).find("nothing like it”"), std::string::npos);
  f.Key(Named(tui::Key::kEscape));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_EQ(f.m().input.Value(), "nothing like it");
}

// Runs what the key returned and hands the index it built to the chat.
void DeliverIndex(ChatFixture& f, tui::Cmd cmd) {
  auto msg = tui::testing::RunCmdFor<MentionIndexMsg>(std::move(cmd));
  ASSERT_TRUE(msg.has_value()) << "no index was built";
  f.Send(*msg);
}

TEST(ChatMentions, TheIndexIsBuiltOffTheLoopThenAFolderListsItsContents) {
  Surround s;
  s.dir.Write("ws/README.md", "x");
  s.dir.Write("ws/docs/guide.md", "x");
  s.dir.Write("ws/src/main.cpp", "x");
  s.dir.Write("ws/build/out.o", "x");
  ChatFixture& f = *s.f;

  // An "@" inside a word is an address, not a mention.
  f.Type("mail me@host");
  EXPECT_TRUE(s.m().mentions.building.empty());
  s.m().input.SetValue("see ");
  tui::Cmd build = f.Key(testing::Rune("@"));
  // Nothing waits on the walk: the list opens when the index arrives.
  EXPECT_EQ(s.m().focus, FocusState::kInput);
  DeliverIndex(f, std::move(build));
  ASSERT_EQ(s.m().focus, FocusState::kMentions);
  std::string view = Plain(s.m().View());
  EXPECT_NE(view.find("@docs/"), std::string::npos) << view;
  EXPECT_NE(view.find("@README.md"), std::string::npos) << view;
  EXPECT_EQ(view.find("@build/"), std::string::npos) << view;

  f.Type("doc");
  f.Key(Named(tui::Key::kTab));
  EXPECT_EQ(s.m().input.Value(), "see @docs/");
  ASSERT_EQ(s.m().focus, FocusState::kMentions);
  EXPECT_NE(Plain(s.m().View()).find("@docs/guide.md"), std::string::npos) << s.m().View();
  // A file ends the mention with a blank and closes the list.
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(s.m().input.Value(), "see @docs/guide.md ");
  EXPECT_EQ(s.m().focus, FocusState::kInput);
  // Esc on the reopened list keeps the text.
  f.Type("@");
  ASSERT_EQ(s.m().focus, FocusState::kMentions);
  f.Key(Named(tui::Key::kEscape));
  EXPECT_EQ(s.m().focus, FocusState::kInput);
  EXPECT_EQ(s.m().input.Value(), "see @docs/guide.md @");
}

// An index built for a folder the chat is not in.
views::MentionIndex ElsewhereIndex() {
  views::MentionIndex idx;
  idx.root = "/somewhere/else";
  idx.candidates = {"elsewhere.txt"};
  idx.Prepare();
  return idx;
}

// The index the chat holds lists only the folder it was built for: once
// the chat is in another, an "@" builds that folder's index first.
TEST(ChatMentions, AnIndexOfAnotherFolderListsNothingAndTheFolderInUseIsIndexed) {
  Surround s;
  s.dir.Write("ws/a.txt", "x");
  s.m().mentions.index = std::make_unique<views::MentionIndex>(ElsewhereIndex());
  tui::Cmd build = s.f->Key(testing::Rune("@"));
  EXPECT_EQ(s.m().focus, FocusState::kInput);
  EXPECT_EQ(Plain(s.m().View()).find("elsewhere"), std::string::npos);
  DeliverIndex(*s.f, std::move(build));
  ASSERT_EQ(s.m().focus, FocusState::kMentions);
  std::string view = Plain(s.m().View());
  EXPECT_NE(view.find("@a.txt"), std::string::npos) << view;
  EXPECT_EQ(view.find("elsewhere"), std::string::npos) << view;
}

TEST(ChatMentions, AnIndexForAFolderTheChatLeftIsDropped) {
  Surround s;
  s.dir.Write("ws/a.txt", "x");
  auto stale = std::make_shared<views::MentionIndex>(ElsewhereIndex());
  s.m().mentions.building = stale->root;
  s.f->Send(MentionIndexMsg{stale->root, stale});
  EXPECT_EQ(s.m().mentions.index, nullptr);
  EXPECT_TRUE(s.m().mentions.building.empty());
}

using pelkaris::testing::GitOrFail;

TEST(ChatFooter, ShowsModeModelApprovalFolderAndTheBranchOfTheWorkspace) {
  Surround s;
  s.cfg.WorkMode = config::WorkMode::kPlan;
  s.cfg.ApprovalMode = config::ApprovalMode::kAuto;
  s.env.active_model = [] { return std::pair<std::string, std::string>("test-model", "m1"); };
  // The workspace (a worktree, say) is a repository of its own.
  fs::path repo = s.dir.path() / "repo";
  fs::create_directories(repo);
  GitOrFail(repo, {"init", "-q", "-b", "feature/x"});
  s.dir.Write("repo/a.txt", "x");
  GitOrFail(repo, {"add", "."});
  GitOrFail(repo, {"commit", "-qm", "one"});
  s.env.workspace = std::make_shared<tools::WorkspaceContext>(repo.string());
  s.m().branch.probed = false;

  auto branch = tui::testing::RunCmdFor<GitBranchMsg>(GitBranchProbe(s.m()));
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->branch, "feature/x");
  s.f->Send(*branch);
  std::string footer = Plain(FooterView(s.m()));
  for (const char* want : {"Plan", "test-model", "auto-approve", "(feature/x)", "0 files changed"})
    EXPECT_NE(footer.find(want), std::string::npos) << want << "\n" << footer;
  EXPECT_NE(footer.find(tui::ShortenHome(repo.string())), std::string::npos) << footer;
  // The footer is under the input on the chat's screen.
  std::string view = Plain(s.m().View());
  ASSERT_NE(view.find("→ "), std::string::npos) << view;
  EXPECT_GT(view.find("test-model"), view.find("→ ")) << view;

  s.cfg.Footer.Hide = {"model", "location"};
  footer = Plain(FooterView(s.m()));
  EXPECT_EQ(footer.find("test-model"), std::string::npos) << footer;
  EXPECT_EQ(footer.find("feature/x"), std::string::npos) << footer;
  EXPECT_NE(footer.find("Plan"), std::string::npos) << footer;
}

TEST(ChatFooter, CountsOnlyFileChangesThatWentThrough) {
  ChatFixture f;
  using O = agent::ToolOutcome;
  struct Case {
    std::string kind;
    std::string summary;
    O outcome;
  };
  const Case calls[] = {
      {"edit", "Edited a.txt", O::kDone},   {"write", "ERROR: syntax check failed", O::kFailed},
      {"read", "read b.txt", O::kDone},     {"write", "Wrote c.txt", O::kDone},
      {"edit", std::string(agent::kinds::kDenied), O::kDenied},
  };
  for (const auto& c : calls) {
    agent::AgentEvent ev;
    ev.Kind = std::string(agent::kinds::kToolEnd);
    ev.ToolName = c.kind;
    ev.Summary = c.summary;
    ev.Outcome = c.outcome;
    ev.Display.Kind = c.kind;
    f.Send(AgentEventMsg{f.m().turn.seq, ev});
  }
  EXPECT_EQ(f.m().files_changed, 2);
  EXPECT_NE(Plain(FooterView(f.m())).find("2 files changed"), std::string::npos) << FooterView(f.m());
}

TEST(ChatStatusLine, TheCommandComesFromTheUserFileOnly) {
  struct Case {
    std::string name;
    std::string user_file;
    std::string merged_command;  // what the merged settings say (a project could have put it there)
    std::string want;
  };
  const Case cases[] = {
      {"user file", R"({"footer": {"command": "  jq -c .state  "}})", "jq -c .state", "jq -c .state"},
      {"merged only", R"({"footer": {"hide": ["cost"]}})", "echo from-project", ""},
      {"no user file", "", "echo from-project", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelkaris::testing::TempDir dir;
    fs::create_directories(dir.path() / "home");
    if (!c.user_file.empty()) dir.Write("home/config.json", c.user_file);
    commands::CommandContext env;
    env.paths = config::NewHomePaths((dir.path() / "home").string());
    config::Config cfg = config::DefaultConfig();
    cfg.Footer.Command = c.merged_command;
    env.config = &cfg;
    env.work_dir = dir.path().string();
    ChatLaunch launch;
    launch.env = &env;
    ChatFixture f(std::move(launch));
    EXPECT_EQ(f.m().status_command, c.want);
    EXPECT_EQ(FooterInputOf(f.m()).footer.Command, c.want);
    // A tick runs the command only when there is one.
    tui::Cmd next = f.Send(StatusLineTick{});
    EXPECT_EQ(f.m().status_line.in_flight, !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_FALSE(next.empty());
      EXPECT_NE(f.m().status_line.payload_key.find("\"busy\":false"), std::string::npos)
          << f.m().status_line.payload_key;
      // The result tops the footer; a failure shows its first line.
      f.Send(StatusLineResult{"", "boom"});
      EXPECT_FALSE(f.m().status_line.in_flight);
      EXPECT_NE(Plain(FooterView(f.m())).find("boom"), std::string::npos) << FooterView(f.m());
    }
  }
}

}  // namespace
}  // namespace pelkaris::chat
