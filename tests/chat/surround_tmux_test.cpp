// What surrounds the prompt in the real program (`pelkaris` in tmux, over
// the scripted model server and a real git repository): history with
// Up/Down, ctrl+r and a restart, the @-mention list, the footer and the
// user's status-line command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "platform/process.h"
#include "support/git_repo.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"
#include "tui/chat_quit.h"
#include "tui/tmux.h"

namespace pelkaris::chat {
namespace {

namespace fs = std::filesystem;
using pelkaris::testing::ModelReply;
using pelkaris::tui::testing::Tmux;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

using pelkaris::testing::GitOrFail;

bool Has(const std::string& screen, const std::string& text) { return screen.find(text) != std::string::npos; }

// The user home holds the program home and a repository on feature/x with
// tracked, untracked and ignored files.
class SurroundTmux : public ::testing::Test {
 protected:
  SurroundTmux() {
    fs::create_directories(phome());
    fs::create_directories(repo());
    pelkaris::testing::WriteTestModelConfig(phome(), server_.URL("/v1"));
    GitOrFail(repo(), {"init", "-q", "-b", "feature/x"});
    dir_.Write("repo/README.md", "x");
    dir_.Write("repo/src/main.cpp", "x");
    dir_.Write("repo/docs/guide.md", "x");
    dir_.Write("repo/.gitignore", "build/\n");
    GitOrFail(repo(), {"add", "."});
    GitOrFail(repo(), {"commit", "-qm", "one"});
    dir_.Write("repo/notes.txt", "untracked");
    dir_.Write("repo/build/out.o", "ignored");
  }
  fs::path phome() const { return dir_.path() / "phome"; }
  fs::path repo() const { return dir_.path() / "repo"; }

  void SetStatusCommand(const std::string& command) {
    std::ifstream in(phome() / "config.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    base::Json cfg = base::Json::parse(text);
    cfg["footer"] = base::Json{{"command", command}};
    std::ofstream(phome() / "config.json") << cfg.dump();
  }

  std::string Command() const {
    std::string cmd = "cd " + Quote(repo().string()) + " && exec env -i";
    for (const auto& e : pelkaris::testing::ProgramEnv(phome(), dir_.path()))
      if (!e.starts_with("TERM=")) cmd += " " + Quote(e);
    return cmd + " TERM=screen sh -c " + Quote(Quote(PELKARIS_BINARY) + "; echo \"exit=$?\"; sleep 60");
  }

  // Esc empties the input; the next key waits until it has, or the two
  // would arrive as one alt+key.
  static void ClearInput(Tmux& t) {
    t.Keys({"Escape"});
    ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  }

  static void Quit(Tmux& t) { pelkaris::tui::testing::QuitChat(t, "exit="); }

  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ModelServer server_;
};

TEST_F(SurroundTmux, HistoryMentionsAndFooterInTheRealChat) {
  server_.Push(ModelReply::Text("first answer"));
  {
    Tmux t(100, 30, Command());
    ASSERT_TRUE(t.ok());
    // The footer: mode, model, approval, the folder under the home, the branch.
    ASSERT_TRUE(t.WaitFor([](const std::string& s) {
      return Has(s, "Agent · test · ask before changes") && Has(s, "~/repo (feature/x)");
    })) << t.last();

    t.Literal("first line");
    t.Keys({"C-j"});
    t.Literal("second line");
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForText("first answer")) << t.last();
    ASSERT_TRUE(t.WaitForText("ctrl+r history")) << t.last();  // idle again

    // Up recalls the prompt, Down gives the draft back.
    t.Literal("my draft");
    t.Keys({"Up"});
    ASSERT_TRUE(t.WaitFor([](const std::string& s) { return Has(s, "→ first line") && !Has(s, "my draft"); }))
        << t.last();
    t.Keys({"Down"});
    ASSERT_TRUE(t.WaitForText("→ my draft")) << t.last();

    // ctrl+r searches with what is typed.
    ClearInput(t);
    t.Literal("second");
    t.Keys({"C-r"});
    ASSERT_TRUE(t.WaitFor([](const std::string& s) { return Has(s, "Prompt history") && Has(s, "first line…"); }))
        << t.last();
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitFor([](const std::string& s) {
      return Has(s, "→ first line") && !Has(s, "Prompt history") && !Has(s, "→ second");
    })) << t.last();

    // "@" lists the work tree (not what git ignores); a folder lists its files.
    ClearInput(t);
    t.Literal("see @");
    ASSERT_TRUE(t.WaitFor([](const std::string& s) {
      return Has(s, "@docs/") && Has(s, "@README.md") && Has(s, "@notes.txt") && !Has(s, "@build/");
    })) << t.last();
    t.Literal("doc");
    t.Keys({"Tab"});
    ASSERT_TRUE(t.WaitFor([](const std::string& s) { return Has(s, "→ see @docs/") && Has(s, "@docs/guide.md"); }))
        << t.last();
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitFor([](const std::string& s) {
      return Has(s, "→ see @docs/guide.md") && !Has(s, "  @docs/guide.md");
    })) << t.last();
    ClearInput(t);
    Quit(t);
  }
  // The history file holds one JSON string per line, the line break escaped.
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(phome()))
    if (e.path().filename() == "prompt_history") file = e.path();
  ASSERT_FALSE(file.empty()) << "no history file under " << phome();
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, R"("first line\nsecond line")");

  // A new start reads the multi-line prompt back.
  Tmux again(100, 30, Command());
  ASSERT_TRUE(again.WaitForText("(feature/x)")) << again.last();
  again.Keys({"Up"});
  ASSERT_TRUE(again.WaitFor([](const std::string& s) { return Has(s, "→ first line") && Has(s, "  second line"); }))
      << again.last();
  ClearInput(again);
  Quit(again);
}

TEST_F(SurroundTmux, TheStatusLineShowsOutputTimeOutAndTheFirstErrorLine) {
  struct Case {
    std::string command;
    std::vector<std::string> shown;
    std::string not_shown;
  };
  const Case cases[] = {
      {"jq -c .state", {R"("branch":"feature/x")", R"("mode":"Agent")"}, "status line:"},
      {"sleep 5; echo late-output", {"status line: timed out after 2s"}, "late-output"},
      {"echo boom >&2; echo second-error >&2; exit 3", {"status line: boom"}, "second-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SetStatusCommand(c.command);
    Tmux t(180, 24, Command());  // wide enough that the JSON line does not wrap
    ASSERT_TRUE(t.ok());
    for (const auto& want : c.shown) ASSERT_TRUE(t.WaitForText(want, std::chrono::seconds(20))) << t.last();
    EXPECT_FALSE(Has(t.Capture(), c.not_shown)) << t.Capture();
    Quit(t);
  }
}

}  // namespace
}  // namespace pelkaris::chat
