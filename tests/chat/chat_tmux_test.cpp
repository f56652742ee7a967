// The chat in a real terminal (tmux), started by the test-only launcher
// over a real agent runtime and the scripted model server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"
#include "tui/chat_quit.h"
#include "tui/tmux.h"

namespace pelkaris::chat {
namespace {

#ifdef CHAT_HARNESS
void Quit(tui::testing::Tmux& t) { tui::testing::QuitChat(t, "EXIT=0"); }

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class ChatTmux : public ::testing::Test {
 protected:
  ChatTmux() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(ws());
    pelkaris::testing::WriteTestModelConfig(home(), server_.URL("/v1"));
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path ws() const { return dir_.path() / "ws"; }
  std::string Command(const std::string& args = "") const {
    return std::string("sh -c '") + CHAT_HARNESS + " --cwd " + ws().string() + " " + args +
           "; echo EXIT=$?; sleep 600'";
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"PELKARIS_HOME=" + home().string(), "PELKARIS_DISABLE_CROSS_SESSION=1",
                                    "HOME=" + dir_.path().string(), "TERM=xterm-256color"};
    return env;
  }

  // Sends the prompt, waits for `answer` in the scrollback, then checks
  // that the terminal wrapped no row (tmux joins such rows with -J) and
  // that `also` is there.
  static void ExpectNothingWrapped(tui::testing::Tmux& t, const std::string& prompt, const std::string& answer,
                                   const std::string& also = "") {
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitForText("Ask")) << t.last();
    t.Literal(prompt);
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitFor([&](const std::string& s) { return s.find(answer) != std::string::npos; },
                          std::chrono::seconds(15), /*history=*/true))
        << t.Capture(false, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string rows, joined;
    ASSERT_TRUE(t.Run({"tmux", "-L", t.socket(), "capture-pane", "-p", "-t", "t", "-S", "-"}, &rows));
    ASSERT_TRUE(t.Run({"tmux", "-L", t.socket(), "capture-pane", "-p", "-J", "-t", "t", "-S", "-"}, &joined));
    EXPECT_EQ(Count(rows, "\n"), Count(joined, "\n")) << joined;
    EXPECT_NE(joined.find(also), std::string::npos) << joined;
    Quit(t);
  }

  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ModelServer server_;
};

TEST_F(ChatTmux, CtrlCTwiceQuits) {
  tui::testing::Tmux t(80, 20, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  t.Keys({"C-c"});
  ASSERT_TRUE(t.WaitForText("again to quit")) << t.last();
  t.Keys({"C-c"});
  EXPECT_TRUE(t.WaitForText("EXIT=0")) << t.last();
}

TEST_F(ChatTmux, SlashListsCommandsAndADigitPicksARow) {
  tui::testing::Tmux t(80, 30, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  t.Literal("/");
  ASSERT_TRUE(t.WaitForText("/help")) << t.last();
  t.Literal("hel");
  ASSERT_TRUE(t.WaitForText("→ /hel")) << t.last();
  t.Literal("1");
  // The row ran: bare /help opens the command menu in place of the list,
  // its filter empty.
  EXPECT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("→ Type to filter") != std::string::npos && s.find("Commands (") != std::string::npos;
  })) << t.last();
  // Esc closes it; the input is empty again.
  t.Keys({"Escape"});
  EXPECT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Quit(t);
}


// ctrl+z gives the terminal back to the shell as in any program: what is
// typed there stays there, and fg brings the chat back drawn whole.
TEST_F(ChatTmux, CtrlZStopsTheChatAndFgRedrawsIt) {
  std::vector<std::string> env = Env();
  tui::testing::Tmux t(80, 24, "bash --norc --noprofile -i", env);
  ASSERT_TRUE(t.ok());
  t.Literal(std::string(CHAT_HARNESS) + " --cwd " + ws().string());
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  t.Keys({"C-z"});
  ASSERT_TRUE(t.WaitForText("Stopped")) << t.last();
  t.Literal("echo typed-at-the-shell");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return Count(s, "typed-at-the-shell") == 2; })) << t.last();
  t.Literal("fg");
  t.Keys({"Enter"});
  // The chat is drawn again below the shell's "fg" line.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    for (std::string_view prompt : {"# fg\n", "$ fg\n"})
      if (size_t at = s.rfind(prompt); at != std::string::npos) return s.find("/ for commands", at) != std::string::npos;
    return false;
  })) << t.last();
  t.Literal("after");
  ASSERT_TRUE(t.WaitForText("→ after")) << t.last();
  EXPECT_EQ(t.Capture().find("→ echo"), std::string::npos) << t.last();
  t.Keys({"C-c"});
  t.Keys({"C-c"});
  ASSERT_TRUE(t.WaitForText("again to quit")) << t.last();
  t.Keys({"C-c"});
}

// As a window's own command the chat's process group is orphaned: the
// kernel drops a stop, so the chat must take its terminal back at once
// rather than run on in cooked mode (typed text echoing over the frame).
TEST_F(ChatTmux, AStopThatNeverHappensLeavesTheChatRaw) {
  for (const std::string how : {"kill", "ctrl+z"}) {
    SCOPED_TRACE(how);
    tui::testing::Tmux t(80, 24, Command(), Env());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
    std::string tty;
    ASSERT_TRUE(t.Run({"tmux", "-L", t.socket(), "display", "-p", "-t", "t", "#{pane_tty}"}, &tty));
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    // Three stops, none of which happens: the live area is drawn again
    // where it stands, so one copy of it is on the screen and in the
    // scrollback, not four.
    for (int i = 0; i < 3; ++i) {
      if (how == "kill") {
        std::string pid;
        ASSERT_TRUE(t.Run({"pgrep", "-f", std::string("^") + CHAT_HARNESS + " --cwd " + ws().string()}, &pid));
        ASSERT_FALSE(pid.empty());
        ASSERT_TRUE(t.Run({"kill", "-TSTP", pid.substr(0, pid.find('\n'))}));
      } else {
        t.Keys({"C-z"});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    t.Literal("after");
    ASSERT_TRUE(t.WaitForText("→ after")) << t.last();
    const std::string all = t.Capture(false, true);
    size_t copies = 0;
    for (size_t at = all.find("files changed"); at != std::string::npos; at = all.find("files changed", at + 1)) ++copies;
    EXPECT_EQ(copies, 1u) << all;
    std::string mode;
    ASSERT_TRUE(t.Run({"stty", "-a", "-F", tty}, &mode));
    EXPECT_NE(mode.find("-icanon"), std::string::npos) << mode;
    EXPECT_NE(mode.find("-echo "), std::string::npos) << mode;
    t.Keys({"C-c"});  // a key again, not a kill: it clears the input
    ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
    Quit(t);
  }
}

// A 100 KB line arriving as keystrokes (tmux pastes without brackets
// unless asked) reaches the input whole and is sent as it came.
TEST_F(ChatTmux, ALongLineTypedAsKeysArrivesWhole) {
  server_.Push(pelkaris::testing::ModelReply::Text("got the long line"));
  tui::testing::Tmux t(100, 30, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  std::string line;
  while (line.size() < 100000) line += "word" + std::to_string(line.size() % 89) + " ";
  line += "ENDMARK";
  const std::string scratch = (dir_.path() / "line.txt").string();
  std::ofstream(scratch, std::ios::binary) << line;
  ASSERT_TRUE(t.Run({"tmux", "-L", t.socket(), "load-buffer", "-b", "k", scratch}));
  ASSERT_TRUE(t.Run({"tmux", "-L", t.socket(), "paste-buffer", "-b", "k", "-t", "t"}));
  ASSERT_TRUE(t.WaitForText("ENDMARK")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("got the long line") != std::string::npos; },
                        std::chrono::seconds(15), /*history=*/true))
      << t.last();
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_NE(server_.Request(0).body.find(line.substr(line.size() - 200)), std::string::npos);
  EXPECT_NE(server_.Request(0).body.find(line.substr(0, 200)), std::string::npos);
  Quit(t);
}

// At 20 columns the chat draws within the width: no row of the screen or
// the scrollback is wrapped by the terminal (tmux joins such rows with -J).
TEST_F(ChatTmux, TwentyColumnsWrapNothing) {
  server_.Push(pelkaris::testing::ModelReply::Text("a short reply with several words that wrap"));
  tui::testing::Tmux t(20, 24, Command(), Env());
  ExpectNothingWrapped(t, "hello there", "several words");
}


// Tool cards are laid out at the content width too: a command card with
// a long command and output leaves no row wider than 20 columns, live or
// in the scrollback.
TEST_F(ChatTmux, TwentyColumnsFitATurnOfToolCards) {
  pelkaris::testing::ModelReply call;
  call.tool_calls.push_back({"", "shell", R"({"command":"echo the output of a command that runs long"})"});
  call.tool_calls.push_back({"", "write_file", R"({"path":"notes/a-file-with-a-long-name.txt","content":"one\ntwo\n"})"});
  server_.Push(call);
  server_.Push(pelkaris::testing::ModelReply::Text("all done"));
  tui::testing::Tmux t(20, 30, Command("--approval yolo"), Env());
  ExpectNothingWrapped(t, "go", "all done", "Run");
}

TEST_F(ChatTmux, AResizeReprintsTheScrollbackOnce) {
  server_.Push(pelkaris::testing::ModelReply::Text("general kenobi"));
  tui::testing::Tmux t(80, 20, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  t.Literal("hello there");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("hello there") != std::string::npos &&
                                                          s.find("→ hello") == std::string::npos; }))
      << t.last();
  t.Resize(60, 20);
  t.Resize(70, 20);
  // The reprint comes 250 ms after the last width change and erases the
  // scrollback first, so the prompt is there once, not once per width.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("hello there") != std::string::npos; },
                        std::chrono::seconds(5), /*history=*/true));
  EXPECT_EQ(Count(t.Capture(false, true), "hello there"), 1u) << t.Capture(false, true);
  Quit(t);
}
// A shrink below the live area pushes its top rows into the terminal's
// scrollback; once the size settles the transcript is printed again, so
// no answer row stands there twice.
TEST_F(ChatTmux, AHeightShrinkWhileStreamingLeavesNoStaleRows) {
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "- streamed row " + std::to_string(100 + i) + "\n";
  pelkaris::testing::ModelReply reply = pelkaris::testing::ModelReply::Text(text + "\nall rows sent.");
  reply.pieces = 40;
  reply.delay = std::chrono::milliseconds(120);
  server_.Push(reply);
  tui::testing::Tmux t(80, 40, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  t.Literal("list the rows");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("streamed row 122")) << t.last();
  t.Resize(80, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  t.Resize(80, 40);
  ASSERT_TRUE(t.WaitForText("all rows sent.")) << t.last();
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("esc to stop") == std::string::npos; })) << t.last();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string all = t.Capture(false, true);
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(Count(all, "streamed row " + std::to_string(100 + i)), 1u) << i << "\n" << all;
  EXPECT_EQ(all.find("lines above"), std::string::npos) << all;
  Quit(t);
}

TEST_F(ChatTmux, AnAnswerStreamsLiveAndIsPrintedOnceAtTheEnd) {
  pelkaris::testing::ModelReply reply = pelkaris::testing::ModelReply::Text(
      "The answer begins here and it keeps going for a while before the final words arrive at last.");
  reply.pieces = 12;
  reply.delay = std::chrono::milliseconds(150);
  server_.Push(reply);
  tui::testing::Tmux t(80, 24, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  t.Literal("tell me something");
  t.Keys({"Enter"});
  // Part of the answer is on screen while the turn still works.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("The answer begins") != std::string::npos && s.find("arrive at last") == std::string::npos;
  })) << t.last();
  ASSERT_TRUE(t.WaitForText("arrive at last.")) << t.last();
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("esc to stop") == std::string::npos &&
                                                          s.find("Thinking") == std::string::npos; }))
      << t.last();
  std::string all = t.Capture(false, true);
  EXPECT_EQ(Count(all, "arrive at last."), 1u) << all;
  EXPECT_EQ(Count(all, "tell me something"), 1u) << all;
  Quit(t);
}
TEST_F(ChatTmux, ACommandsChoicesOpenAsAFilteredMenuAndTheChosenOneRuns) {
  tui::testing::Tmux t(90, 30, Command(), Env());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  t.Literal("/feedback it crashed");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("How should the report reach")) << t.last();
  ASSERT_TRUE(t.WaitForText("Type to filter")) << t.last();
  t.Literal("markdown");
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("(1 of 2)") != std::string::npos && s.find("Email") == std::string::npos;
  })) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Saved the report as")) << t.last();
  // The menu is gone and its placeholder with it.
  EXPECT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("Type to filter") == std::string::npos && s.find("/ for commands") != std::string::npos;
  })) << t.last();
  size_t reports = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home()))
    if (e.is_regular_file() && e.path().extension() == ".md" &&
        e.path().filename().string().find("feedback") != std::string::npos)
      ++reports;
  EXPECT_EQ(reports, 1u);
  Quit(t);
}
#endif

}  // namespace
}  // namespace pelkaris::chat
