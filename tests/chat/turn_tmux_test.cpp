// Turns of the chat in a real terminal (tmux), through the test-only
// launcher over a real agent runtime and the scripted model server: the
// approval card, a prompt queued behind a running turn, and the agent's
// question answered from the choice dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"
#include "tui/chat_quit.h"
#include "tui/tmux.h"

namespace pelkaris::chat {
namespace {

#ifdef CHAT_HARNESS
using pelkaris::testing::ModelReply;
using pelkaris::testing::ScriptedToolCall;
using tui::testing::Tmux;

// Each test pushes its model replies to server_ before it starts a Tmux, so a reply is ready for
// each request it expects. The Tmux is a local of the test body and is gone before the members
// here are destroyed.
class TurnTmux : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the server's URL already exists here. Both
  // directories must be there before a terminal starts, as Command passes ws() as the working
  // directory and the model config goes into home().
  TurnTmux() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(ws());
    pelkaris::testing::WriteTestModelConfig(home(), server_.URL("/v1"));
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path ws() const { return dir_.path() / "ws"; }
  // The echo puts the program's exit status on the screen, which is the text Quit looks for. The
  // sleep keeps the shell, and with it the pane, alive after the program ends, so its last output
  // can still be read.
  std::string Command() const {
    return std::string("sh -c '") + CHAT_HARNESS + " --cwd " + ws().string() + "; echo EXIT=$?; sleep 600'";
  }
  // HOME points into the temp directory, so settings looked up through it do not come from the
  // account that runs the tests. TERM is fixed so that terminal features do not vary with the
  // machine.
  std::vector<std::string> Env() const {
    return {"PELKARIS_HOME=" + home().string(), "PELKARIS_DISABLE_CROSS_SESSION=1", "HOME=" + dir_.path().string(),
            "TERM=xterm-256color"};
  }
  // Types a prompt and sends it.
  static void Send(Tmux& t, const std::string& text) {
    t.Literal(text);
    t.Keys({"Enter"});
  }
  static void Quit(Tmux& t) { tui::testing::QuitChat(t, "EXIT=0"); }
  // A file that cannot be opened gives an empty string, the same as an empty file. The approval
  // test uses this to see that nothing was written yet.
  std::string ReadWorkspaceFile(const std::string& name) const {
    std::ifstream f(ws() / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Declared before server_, so the directory is removed only after the server has been destroyed.
  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ModelServer server_;
};

TEST_F(TurnTmux, TheApprovalCardRunsTheCallOnceYIsPressed) {
  ModelReply call;
  // In the raw string \n stays a backslash and an n, which JSON decodes to a line break. That is
  // why the file is later compared with text ending in a real newline.
  call.tool_calls = {ScriptedToolCall{"call_w", "write_file", R"({"path":"notes.txt","contents":"from the agent\n"})"}};
  server_.Push(call);
  server_.Push(ModelReply::Text("The note is written."));
  Tmux t(90, 30, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Send(t, "write a note");
  ASSERT_TRUE(t.WaitForText("y once")) << t.last();
  EXPECT_TRUE(ReadWorkspaceFile("notes.txt").empty()) << "nothing runs before the answer";
  // Keys in the first moments of a card only refuse.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The key alone answers the card; no Enter follows it.
  t.Literal("y");
  ASSERT_TRUE(t.WaitForText("The note is written.")) << t.last();
  EXPECT_EQ(ReadWorkspaceFile("notes.txt"), "from the agent\n");
  // One request carries the prompt, and the second goes out after the tool call has run.
  EXPECT_EQ(server_.RequestCount(), 2u);
  Quit(t);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A shrink below the card and back: once the size settles the card is
// drawn once, not once per size (a second one with an old selection).
TEST_F(TurnTmux, AHeightShrinkUnderACardLeavesOneCard) {
  std::string contents;
  // The doubled backslash leaves an escape for the JSON decoder, giving a note of 20 lines. A real
  // line break inside a JSON string would be invalid.
  for (int i = 0; i < 20; ++i) contents += "note line " + std::to_string(i) + "\\n";
  ModelReply call;
  call.tool_calls = {ScriptedToolCall{"call_w", "write_file", R"({"path":"notes.txt","contents":")" + contents + R"("})"}};
  server_.Push(call);
  server_.Push(ModelReply::Text("Done."));
  Tmux t(90, 40, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Send(t, "write a long note");
  ASSERT_TRUE(t.WaitForText("y once")) << t.last();
  // Down must arrive after the card's first moments, or it would not move the selection.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  t.Keys({"Down"});
  t.Resize(90, 10);
  // The pause lets the program see the small height by itself; two resizes in quick succession
  // could be noticed as one, with only the final size read.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  t.Resize(90, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(t.WaitForText("y once")) << t.last();
  const std::string all = t.Capture(false, true);
  EXPECT_EQ(Count(all, "Allow writing this file?"), 1u) << all;
  EXPECT_EQ(Count(all, "y once"), 1u) << all;
  EXPECT_EQ(Count(all, "write a long note"), 1u) << all;
  t.Literal("y");
  ASSERT_TRUE(t.WaitForText("Done.")) << t.last();
  Quit(t);
}

// Finished entries reach the scrollback one blank line apart, as the live
// area shows them: two cards and the answer's heading do not run together.
TEST_F(TurnTmux, PrintedEntriesStandApart) {
  { std::ofstream(ws() / "a.txt") << "alpha\n"; }
  // The same file is read by two separate calls with their own ids, so two equal cards are
  // expected before the answer.
  ModelReply first, second;
  first.tool_calls = {ScriptedToolCall{"call_1", "read_file", R"({"path":"a.txt"})"}};
  second.tool_calls = {ScriptedToolCall{"call_2", "read_file", R"({"path":"a.txt"})"}};
  server_.Push(first);
  server_.Push(second);
  server_.Push(ModelReply::Text("## Findings\n\nAll read."));
  Tmux t(90, 30, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Send(t, "read it twice");
  ASSERT_TRUE(t.WaitForText("All read.")) << t.last();
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  std::vector<std::string> rows = base::Split(t.Capture(false, true), "\n");
  std::vector<size_t> reads;
  // Stays 0 when no row holds the heading, and the order check below then fails, since 0 is not
  // greater than any index.
  size_t heading = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find("Read a.txt") != std::string::npos) reads.push_back(i);
    if (rows[i].find("## Findings") != std::string::npos) heading = i;
  }
  ASSERT_EQ(reads.size(), 2u) << t.last();
  // This also keeps the row lookup below in range: the second read is at index 1 or later and the
  // heading comes after it, so at - 1 is never negative.
  ASSERT_GT(heading, reads[1]);
  for (size_t at : {reads[1], heading}) EXPECT_EQ(base::TrimSpace(rows[at - 1]), "") << t.Capture(false, true);
  Quit(t);
}

// The second reply is meant for the new prompt. If the stopped turn went on to ask the model
// again, it would use up that reply and the request count would be off.
TEST_F(TurnTmux, CtrlCOnTheApprovalCardStopsOnceAndTheNextPromptRunsAfter) {
  ModelReply call;
  call.tool_calls = {ScriptedToolCall{"call_w", "write_file", R"({"path":"notes.txt","contents":"never\n"})"}};
  server_.Push(call);
  server_.Push(ModelReply::Text("Fresh start."));
  Tmux t(90, 30, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Send(t, "write a note");
  ASSERT_TRUE(t.WaitForText("y once")) << t.last();
  t.Keys({"C-c"});
  ASSERT_TRUE(t.WaitForText("What should I do instead?")) << t.last();
  EXPECT_EQ(t.last().find("y once"), std::string::npos) << "the card is gone";
  Send(t, "something else");
  ASSERT_TRUE(t.WaitForText("Fresh start.")) << t.last();
  std::string all = t.Capture(false, true);
  EXPECT_EQ(Count(all, "What should I do instead?"), 1u) << all;
  // Asks for the file itself, because ReadWorkspaceFile cannot tell a missing file from an empty
  // one.
  EXPECT_FALSE(std::filesystem::exists(ws() / "notes.txt")) << "the refused call never ran";
  ASSERT_EQ(server_.RequestCount(), 2u);
  // The stopped turn's call went back to the model as refused or not at
  // all; the new prompt is the last user message.
  EXPECT_NE(server_.Request(1).body.find("something else"), std::string::npos);
  Quit(t);
}

TEST_F(TurnTmux, APromptTypedDuringATurnIsSentAfterIt) {
  ModelReply slow = ModelReply::Text("the first answer, slowly");
  // Six pieces with a delay keep the first answer going while the second prompt is typed.
  slow.pieces = 6;
  slow.delay = std::chrono::milliseconds(300);
  server_.Push(slow);
  server_.Push(ModelReply::Text("the second answer"));
  Tmux t(90, 30, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Send(t, "first prompt");
  // Waits on the server and not on the screen: once the request has arrived, the first turn is
  // surely under way, and its body can no longer take in the second prompt.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(15)));
  Send(t, "second prompt");
  ASSERT_TRUE(t.WaitForText("the second answer")) << t.last();
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_NE(server_.Request(1).body.find("second prompt"), std::string::npos);
  EXPECT_EQ(server_.Request(0).body.find("second prompt"), std::string::npos) << "queued, not sent with the first";
  Quit(t);
}

TEST_F(TurnTmux, TheAgentsQuestionIsAnsweredFromTheChoiceDialog) {
  ModelReply ask;
  ask.tool_calls = {ScriptedToolCall{"call_q", "ask_user",
                                     R"({"question":"Which colour should the button be?","options":["red","blue"]})"}};
  server_.Push(ask);
  server_.Push(ModelReply::Text("Blue it is."));
  Tmux t(90, 30, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Send(t, "style the button");
  ASSERT_TRUE(t.WaitForText("Which colour should the button be?")) << t.last();
  // Picks by number, so 2 is the second option, blue.
  t.Literal("2");
  ASSERT_TRUE(t.WaitForText("Blue it is.")) << t.last();
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_NE(server_.Request(1).body.find("blue"), std::string::npos) << "the answer reached the turn";
  Quit(t);
}
#endif

}  // namespace
}  // namespace pelkaris::chat
