// What surrounds the prompt box, in a real terminal (tmux) over a real git
// repository: history with Up/Down and ctrl+r, a multi-line prompt that
// survives a restart, the @-mention list and a folder's contents, and the
// footer with the branch and the user's status-line command.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "tmux.h"

namespace pelkaris::tui {
namespace {

#ifdef TUI_HARNESS
namespace fs = std::filesystem;

using pelkaris::testing::GitOrFail;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

TEST(PromptSurroundTmux, HistoryMentionsAndFooterInARealTerminal) {
  pelkaris::testing::TempDir dir;
  fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  GitOrFail(repo, {"init", "-q", "-b", "feature/x"});
  dir.Write("repo/README.md", "x");
  dir.Write("repo/src/main.cpp", "x");
  dir.Write("repo/docs/guide.md", "x");
  GitOrFail(repo, {"add", "."});
  GitOrFail(repo, {"commit", "-qm", "one"});
  auto history = dir.Write("home/history", "\"older prompt\"\n\"deploy the staging build\"\n");
  std::string run = std::string(TUI_HARNESS) + " prompt " + history.string() + " " + repo.string() + " " +
                    "\"jq -c .state.branch\"";
  // The program runs twice: the second start reads what the first saved.
  testing::Tmux t(100, 20, "sh -c " + Quote(run + "; " + run + "; echo EXIT=$?; sleep 600"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("(feature/x)")) << t.last();
  EXPECT_TRUE(t.WaitForText("\"feature/x\"")) << t.last();  // the status line's jq output

  t.Literal("my draft");
  t.Keys({"Up"});
  ASSERT_TRUE(t.WaitForText("→ deploy the staging build")) << t.last();
  t.Keys({"Up"});
  ASSERT_TRUE(t.WaitForText("→ older prompt")) << t.last();
  t.Keys({"Down", "Down"});
  ASSERT_TRUE(t.WaitForText("→ my draft")) << t.last();

  t.Keys({"C-u"});
  t.Keys({"C-r"});
  t.Literal("stag");
  ASSERT_TRUE(t.WaitForText("deploy the staging build")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("→ deploy the staging build") != std::string::npos && s.find("Prompt history") == std::string::npos;
  })) << t.last();
  t.Keys({"C-u"});

  t.Literal("see @");
  ASSERT_TRUE(t.WaitForText("@docs/")) << t.last();
  EXPECT_TRUE(t.WaitForText("@README.md")) << t.last();
  t.Keys({"Tab"});
  ASSERT_TRUE(t.WaitForText("@docs/guide.md")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("→ see @docs/guide.md")) << t.last();
  t.Keys({"C-u"});

  t.Literal("first line");
  t.Keys({"C-j"});
  t.Literal("second line");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("sent: first line second line")) << t.last();
  t.Keys({"C-c"});
  // The second run: the multi-line prompt came back from the file.
  ASSERT_TRUE(t.WaitForText("(feature/x)")) << t.last();
  t.Keys({"Up"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("→ first line") != std::string::npos && s.find("  second line") != std::string::npos;
  })) << t.last();
  t.Keys({"C-c"});
  EXPECT_TRUE(t.WaitForText("EXIT=0")) << t.last();
}

TEST(PromptSurroundTmux, StatusLineShowsTimeOutAndFirstErrorLine) {
  pelkaris::testing::TempDir dir;
  struct Case {
    std::string command;
    std::string shown;
  };
  const Case cases[] = {
      {"sleep 5; echo x", "status line: timed out after 2s"},
      {"echo boom >&2; echo more >&2; exit 3", "status line: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string run = std::string(TUI_HARNESS) + " prompt " + (dir.path() / "history").string() + " " +
                      dir.path().string() + " \"" + c.command + "\"";
    testing::Tmux t(80, 12, "sh -c " + Quote(run + "; sleep 600"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitForText(c.shown, std::chrono::seconds(10))) << t.last();
  }
}
#endif

}  // namespace
}  // namespace pelkaris::tui
