// The real program's chat in a real terminal (tmux) against the scripted
// model server: going back to an earlier prompt after the model wrote
// files through its tools, and the configuration editor's questions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"
#include "tui/chat_quit.h"
#include "tui/tmux.h"

namespace pelkaris::chat {
namespace {

namespace fs = std::filesystem;
using pelkaris::testing::ModelReply;
using pelkaris::testing::ScriptedToolCall;
using tui::testing::Tmux;

// A file that is missing or can't be opened gives an empty string, with no error. The comparisons
// with expected contents then fail as ordinary mismatches.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The search resumes one character after the previous hit's start, so overlapping hits count too:
// "aa" is found twice in "aaa". The needle must not be empty, since an empty one matches at every
// position.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Builds a single model reply that carries one write_file call per pair, so two pairs mean two
// tool calls in the same step. The ids restart at call_1 in each reply, and the arguments travel
// as JSON text, not as a nested object.
ModelReply Writes(std::vector<std::pair<std::string, std::string>> files) {
  ModelReply r;
  int n = 0;
  for (const auto& [path, contents] : files)
    r.tool_calls.push_back(ScriptedToolCall{"call_" + std::to_string(++n), "write_file",
                                            nlohmann::json{{"path", path}, {"contents", contents}}.dump()});
  return r;
}

// Gives each test its own home, workspace and scripted server. The terminal is a local of the test
// body, so it is destroyed before these members, and the server goes before the directory because
// it is declared later.
class RewindTmux : public ::testing::Test {
 protected:
  RewindTmux() {
    fs::create_directories(home());
    fs::create_directories(ws());
    // File writes run without an approval card: the rewind is what is
    // under test here.
    nlohmann::json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
    // The stream is a temporary that closes at the end of this statement, so the whole config is
    // on disk before a test starts the program. The name "test" has to match in default_model and
    // models, and the config editor test refers to it as well.
    std::ofstream(home() / "config.json") << nlohmann::json{{"default_model", "test"},
                                                            {"approval_mode", "yolo"},
                                                            {"models", nlohmann::json{{"test", model}}}}
                                                 .dump();
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path ws() const { return dir_.path() / "ws"; }
  // Starting in ws() makes the model's relative paths, such as a.txt, land where the tests look.
  // The shell prints EXIT= once the program ends, which is the marker Quit hands on, and the long
  // sleep keeps the pane open so its screen can still be read.
  std::string Command() const {
    return "sh -c 'cd " + ws().string() + " && " + PELKARIS_BINARY + "; echo EXIT=$?; sleep 600'";
  }
  std::vector<std::string> Env() const {
    return {"PELKARIS_HOME=" + home().string(), "PELKARIS_DISABLE_CROSS_SESSION=1", "HOME=" + dir_.path().string(),
            "TERM=xterm-256color"};
  }
  static void Send(Tmux& t, const std::string& text) {
    t.Literal(text);
    t.Keys({"Enter"});
  }
  static void Quit(Tmux& t) { pelkaris::tui::testing::QuitChat(t, "EXIT="); }

  // The one stored session of the run.
  nlohmann::json StoredSession() const {
    // Finds the first .json file whose direct parent is named sessions. With none it returns a
    // null value, and text that doesn't parse gives a discarded value instead of an exception, so
    // callers have to check is_object() before reading fields.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == ".json" && p.parent_path().filename() == "sessions")
        return nlohmann::json::parse(ReadFile(p), nullptr, false);
    }
    return {};
  }
  std::string SessionID() const {
    nlohmann::json s = StoredSession();
    return s.is_object() && s.contains("id") ? s["id"].get<std::string>() : std::string();
  }
  size_t StoredRewinds() const {
    nlohmann::json s = StoredSession();
    // When the key is absent, indexing adds a null to this local copy, which is not an array and
    // so counts as 0. The stored file is untouched.
    return s.is_object() && s["rewinds"].is_array() ? s["rewinds"].size() : 0;
  }

  // Three prompts; the model writes files in each through its tools.
  void ThreePromptsWithWrites(Tmux& t) {
    // Replies are queued in the order they will be asked for. A prompt uses two: the tool calls
    // first, then the closing text once the tool results went back. The three prompts therefore
    // use six requests, and a test's next one has index 6.
    server_.Push(Writes({{"a.txt", "one\n"}}));
    server_.Push(ModelReply::Text("Wrote one."));
    server_.Push(Writes({{"a.txt", "two\n"}, {"b.txt", "bee\n"}}));
    server_.Push(ModelReply::Text("Wrote two."));
    server_.Push(Writes({{"a.txt", "three\n"}}));
    server_.Push(ModelReply::Text("Wrote three."));
    ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
    for (const char* n : {"one", "two", "three"}) {
      Send(t, std::string("write ") + n);
      std::string done = std::string("Wrote ") + n + ".";
      // The answer's text can be on screen while the turn is still running, so the stop hint must
      // be gone as well before the next prompt is typed.
      ASSERT_TRUE(t.WaitFor([&](const std::string& s) {
        return s.find(done) != std::string::npos && s.find("esc to stop") == std::string::npos;
      })) << t.last();
    }
    ASSERT_EQ(ReadFile(ws() / "a.txt"), "three\n");
    ASSERT_EQ(ReadFile(ws() / "b.txt"), "bee\n");
    // The turn's save lands beside the loop: wait until all three prompts
    // are on disk.
    for (int i = 0; i < 500 && StoredRewinds() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(StoredRewinds(), 3u);
    // The id is handed over in a member because the ASSERT macros need a function that returns
    // void.
    id_ = SessionID();
    ASSERT_FALSE(id_.empty());
  }

  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ModelServer server_;
  std::string id_;
};

TEST_F(RewindTmux, UndoRestoresTheFilesAndCutsTheChatAndThePromptComesBack) {
  Tmux t(100, 40, Command(), Env());
  ASSERT_TRUE(t.ok());
  ThreePromptsWithWrites(t);
  // "#2" counts prompts from one and means the state before the second. a.txt goes back to the
  // first prompt's "one", b.txt did not exist yet and is removed, and one rewind point remains.
  Send(t, "/rewind to " + id_ + "#2 undo");
  ASSERT_TRUE(t.WaitForText("Rewound the chat")) << t.last();
  EXPECT_EQ(ReadFile(ws() / "a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(ws() / "b.txt"));
  EXPECT_EQ(StoredRewinds(), 1u);
  std::string all = t.Capture(false, true);
  EXPECT_EQ(Count(all, "Wrote three."), 0u) << "the later turns left the screen and its scrollback\n" << all;
  EXPECT_EQ(Count(all, "Wrote one."), 1u) << all;
  // Only the first prompt's a.txt stands changed now.
  EXPECT_TRUE(t.WaitForText("1 file changed")) << t.last();

  // The old prompt is back in the input: Enter sends it again on the cut chat.
  server_.Push(ModelReply::Text("Again from two."));
  // Nothing is typed before Enter, so "write two" in the next request can only have come from the
  // input the rewind filled in.
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Again from two.")) << t.last();
  // Three prompts at two requests make six, and the resent prompt is the seventh, read below as
  // index 6.
  ASSERT_EQ(server_.RequestCount(), 7u);
  const std::string body = server_.Request(6).body;
  EXPECT_NE(body.find("write two"), std::string::npos);
  EXPECT_EQ(body.find("Wrote two."), std::string::npos) << "the model sees the chat as it was before";
  EXPECT_EQ(body.find("write three"), std::string::npos);
  Quit(t);
}

TEST_F(RewindTmux, CodeRestoresTheFilesOnlyAndTheChatStays) {
  Tmux t(100, 40, Command(), Env());
  ASSERT_TRUE(t.ok());
  ThreePromptsWithWrites(t);
  Send(t, "/rewind to " + id_ + "#2 code");
  // The count takes in both kinds of restoring: a.txt gets its earlier contents and b.txt is
  // deleted.
  ASSERT_TRUE(t.WaitForText("Restored 2 files")) << t.last();
  EXPECT_EQ(ReadFile(ws() / "a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(ws() / "b.txt"));
  EXPECT_EQ(StoredRewinds(), 3u);
  EXPECT_NE(t.Capture(false, true).find("Wrote three."), std::string::npos);
  EXPECT_TRUE(t.WaitForText("1 file changed")) << t.last();

  server_.Push(ModelReply::Text("Fourth answer."));
  Send(t, "go on");
  ASSERT_TRUE(t.WaitForText("Fourth answer.")) << t.last();
  EXPECT_NE(server_.Request(6).body.find("Wrote three."), std::string::npos) << "the chat was not cut";
  Quit(t);
}

TEST_F(RewindTmux, DoubleEscOpensTheMenuAndKeepCutsTheChatOnly) {
  Tmux t(100, 40, Command(), Env());
  ASSERT_TRUE(t.ok());
  ThreePromptsWithWrites(t);
  t.Keys({"Escape"});
  // The pause makes two separate presses. Escape bytes that arrive together can be read as one Alt
  // combination.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("Rewind to before a prompt")) << t.last();
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    // The prompts also stand in the chat itself, so "write two" and "write one" are searched from
    // the menu title on. Two before one shows that the newest prompt is listed first. Without the
    // title the start is npos, both searches fail and the wait goes on.
    size_t three = s.find("write three"), two = s.find("write two", s.find("Rewind to before")),
           one = s.find("write one", s.find("Rewind to before"));
    return three != std::string::npos && two != std::string::npos && one != std::string::npos && two < one;
  })) << t.last();
  t.Keys({"Down"});
  t.Keys({"Enter"});
  // Files changed since the second prompt: the question and its answers.
  ASSERT_TRUE(t.WaitForText("2 files changed since this prompt (a.txt, b.txt)")) << t.last();
  ASSERT_TRUE(t.WaitForText("Rewind the chat only")) << t.last();
  // One step down moves from undoing the files as well to cutting the chat alone, hence the files
  // keep their latest contents while the stored rewinds drop to one.
  t.Keys({"Down"});
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Rewound the chat")) << t.last();
  EXPECT_EQ(ReadFile(ws() / "a.txt"), "three\n");
  EXPECT_EQ(ReadFile(ws() / "b.txt"), "bee\n");
  EXPECT_EQ(StoredRewinds(), 1u);
  EXPECT_EQ(Count(t.Capture(false, true), "Wrote three."), 0u) << t.Capture(false, true);
  Quit(t);
}

// A file the user edited after the agent's last write is named in the
// review, and the user can undo the rest while keeping that edit.
TEST_F(RewindTmux, TheReviewNamesFilesEditedSinceAndCanKeepThem) {
  Tmux t(100, 40, Command(), Env());
  ASSERT_TRUE(t.ok());
  ThreePromptsWithWrites(t);
  // This has to come after the prompts have finished, so that b.txt differs from what the agent
  // last wrote. The temporary stream closes here, before the menu is opened.
  std::ofstream(ws() / "b.txt") << "bee, edited by hand\n";
  t.Keys({"Escape"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("Rewind to before a prompt")) << t.last();
  t.Keys({"Down"});
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("b.txt changed outside the agent")) << t.last();
  ASSERT_TRUE(t.WaitForText("keep the later edits")) << t.last();
  t.Keys({"Down"});
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Kept as edited since: b.txt")) << t.last();
  EXPECT_EQ(ReadFile(ws() / "a.txt"), "one\n");
  EXPECT_EQ(ReadFile(ws() / "b.txt"), "bee, edited by hand\n");
  EXPECT_EQ(StoredRewinds(), 1u);
  Quit(t);
}

TEST_F(RewindTmux, ConfigModelEditAsksThroughTheDialogsAndEscGivesCancelled) {
  // Read before the program starts, so the comparison at the end would also notice a rewrite of
  // the config at startup.
  const std::string before = ReadFile(home() / "config.json");
  Tmux t(100, 30, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Send(t, "/config model edit test");
  ASSERT_TRUE(t.WaitForText("Endpoint URL [" + server_.URL("/v1") + "]:")) << t.last();
  t.Keys({"Enter"});  // keeps the endpoint
  ASSERT_TRUE(t.WaitForText("Provider model id [m1]:")) << t.last();
  // The new id is typed but not confirmed, so Escape has to drop a half-entered answer along with
  // the endpoint accepted before it.
  t.Literal("m2");
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("cancelled") != std::string::npos && s.find("Provider model id") == std::string::npos;
  })) << t.last();
  EXPECT_EQ(ReadFile(home() / "config.json"), before) << "a cancelled edit changes nothing";
  EXPECT_EQ(server_.RequestCount(), 0u);
  Quit(t);
}

TEST_F(RewindTmux, ACredentialAddedThroughTheDialogsKeepsItsSecretOffTheScreen) {
  Tmux t(100, 30, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Send(t, "/config credential add");
  ASSERT_TRUE(t.WaitForText("Credential type:")) << t.last();
  t.Literal("1");  // bearer
  ASSERT_TRUE(t.WaitForText("Credential name:")) << t.last();
  Send(t, "deploy");
  ASSERT_TRUE(t.WaitForText("Token")) << t.last();
  t.Literal("sk-live-7781");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Credential \"deploy\" saved")) << t.last();
  std::string all = t.Capture(false, true);
  // The secret must not have been echoed at any point that the capture still holds, while the
  // config file below must contain it.
  EXPECT_EQ(all.find("sk-live-7781"), std::string::npos) << all;
  const std::string cfg = ReadFile(home() / "config.json");
  EXPECT_NE(cfg.find("sk-live-7781"), std::string::npos) << "the secret reached its requester";
  struct stat st {};
  ASSERT_EQ(::stat((home() / "config.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Quit(t);
}

}  // namespace
}  // namespace pelkaris::chat
