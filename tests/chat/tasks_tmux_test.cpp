// Background subagents in the interactive chat of the real program, in
// tmux, against the scripted model server. Each reply is picked by what the
// request's last message holds, so the chat and its subagents can ask at the
// same time: the two background tasks' approvals wait in order, ctrl+b sends
// a foreground subagent to the background, and "/tasks" lists it, shows its
// transcript, stops it and dismisses it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"
#include "tui/chat_quit.h"
#include "tui/tmux.h"

namespace pelkaris::chat {
namespace {

using base::Json;
using pelkaris::testing::ModelReply;
using tui::testing::Tmux;
namespace fs = std::filesystem;

ModelReply When(std::string when, ModelReply r) {
  r.when = std::move(when);
  return r;
}
ModelReply TextWhen(std::string when, std::string text) { return When(std::move(when), ModelReply::Text(std::move(text))); }
ModelReply CallsWhen(std::string when, const std::vector<std::pair<std::string, Json>>& calls) {
  ModelReply r;
  for (const auto& [tool, args] : calls) r.tool_calls.push_back({"", tool, args.dump()});
  return When(std::move(when), std::move(r));
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class TasksTmux : public ::testing::Test {
 protected:
  TasksTmux() {
    fs::create_directories(home());
    fs::create_directories(ws());
    Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
    // No completion review: the script holds only the agents' own replies.
    Json cfg{{"default_model", "test"}, {"models", Json{{"test", model}}}, {"completion_review", false}};
    std::ofstream(home() / "config.json") << cfg.dump();
    std::ofstream(ws() / "notes.txt") << "a note\n";
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path ws() const { return dir_.path() / "ws"; }

  std::string Command() const {
    std::string cmd = "cd " + Quote(ws().string()) + " && exec env -i";
    for (const auto& e : pelkaris::testing::ProgramEnv(home(), dir_.path()))
      if (!e.starts_with("TERM=")) cmd += " " + Quote(e);
    return cmd + " TERM=xterm-256color sh -c " + Quote(Quote(PELKARIS_BINARY) + "; echo \"exit=$?\"; sleep 60");
  }
  static void Send(Tmux& t, const std::string& text) {
    t.Literal(text);
    t.Keys({"Enter"});
  }
  // "y" on a card once it may be answered.
  static void Approve(Tmux& t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    t.Literal("y");
  }
  static void Quit(Tmux& t) { pelkaris::tui::testing::QuitChat(t, "exit="); }
  bool Exists(const std::string& name) const { return fs::exists(ws() / name); }
  // The tool runs on the task's thread after the answer: wait for its file.
  bool Written(const std::string& name) const {
    for (int i = 0; i < 150 && !Exists(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Exists(name);
  }
  // The completion notes of finished tasks come back as a turn of their own.
  void ReplyToNotes() { server_.Push(When("Use this report", [] {
                          ModelReply r = ModelReply::Text("Reports read.");
                          r.times = 3;
                          return r;
                        }())); }

  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ModelServer server_;
};

TEST_F(TasksTmux, TwoBackgroundTasksAskInTheOrderTheirRequestsCame) {
  server_.Push(CallsWhen("BG-TWO", {{"task",
                                     {{"description", "alpha job"},
                                      {"prompt", "CHILD-A write the alpha file"},
                                      {"run_in_background", true}}},
                                    {"task",
                                     {{"description", "beta job"},
                                      {"prompt", "CHILD-B write the beta file"},
                                      {"run_in_background", true}}}}));
  server_.Push(CallsWhen("CHILD-A", {{"write_file", {{"path", "a.txt"}, {"contents", "alpha\n"}}}}));
  // The second task asks later, so the order of the two requests is known.
  ModelReply late = CallsWhen("CHILD-B", {{"write_file", {{"path", "b.txt"}, {"contents", "beta\n"}}}});
  late.delay = std::chrono::milliseconds(400);
  server_.Push(late);
  server_.Push(TextWhen("running in the background", "Two tasks are on it."));
  server_.Push(TextWhen("a.txt", "alpha written"));
  server_.Push(TextWhen("b.txt", "beta written"));
  ReplyToNotes();

  Tmux t(110, 40, Command());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Send(t, "BG-TWO start two tasks");
  ASSERT_TRUE(t.WaitForText("Two tasks are on it.")) << t.last();
  // The first request is on the card, named after its task; the second
  // waits behind it.
  ASSERT_TRUE(t.WaitForText("“alpha job”")) << t.last();
  ASSERT_TRUE(t.WaitForText("1 more approval request waiting")) << t.last();
  {
    std::string screen = t.Capture();
    EXPECT_EQ(screen.find("“beta job”"), std::string::npos) << screen;
  }
  EXPECT_FALSE(Exists("a.txt"));
  Approve(t);
  ASSERT_TRUE(t.WaitForText("“beta job”")) << t.last();
  EXPECT_TRUE(Written("a.txt")) << "the first answer reached the first task";
  EXPECT_FALSE(Exists("b.txt"));
  Approve(t);
  // Both finish; each files its card.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("alpha written") != std::string::npos && s.find("beta written") != std::string::npos;
  })) << t.last();
  EXPECT_TRUE(Written("b.txt"));
  std::string all = t.Capture(false, true);
  EXPECT_NE(all.find("Done (1 tool call"), std::string::npos) << all;
  Quit(t);
}

TEST_F(TasksTmux, CtrlBSendsAForegroundSubagentAwayAndTasksListsShowsStopsAndDismissesIt) {
  server_.Push(CallsWhen("FG-ONE", {{"task", {{"description", "slow job"}, {"prompt", "CHILD-SLOW take your time"}}}}));
  server_.Push(CallsWhen("CHILD-SLOW", {{"glob", {{"pattern", "*.txt"}}}}));
  // The subagent then waits on a reply that never ends, until it is stopped.
  ModelReply stuck = TextWhen("notes.txt", "thinking it over");
  stuck.stall = true;
  server_.Push(stuck);
  server_.Push(TextWhen("went on in the background", "Parent carries on."));
  ReplyToNotes();

  Tmux t(110, 40, Command());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Send(t, "FG-ONE delegate it");
  ASSERT_TRUE(server_.WaitForRequests(3, std::chrono::seconds(20))) << t.last();
  t.Keys({"C-b"});
  ASSERT_TRUE(t.WaitForText("1 task sent to the background")) << t.last();
  ASSERT_TRUE(t.WaitForText("Parent carries on.")) << t.last();
  // Still running, now in the background: the summary under the input.
  ASSERT_TRUE(t.WaitForText("◐ general  slow job")) << t.last();

  Send(t, "/tasks");
  ASSERT_TRUE(t.WaitForText("Background tasks")) << t.last();
  {
    std::string screen = t.Capture();
    EXPECT_NE(screen.find("slow job"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("(foreground)"), std::string::npos) << screen;
  }
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("CHILD-SLOW take your time")) << t.last();
  {
    std::string screen = t.Capture();
    EXPECT_NE(screen.find("*.txt"), std::string::npos) << "the call shows as its card\n" << screen;
  }
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("Background tasks")) << t.last();
  t.Literal("x");
  ASSERT_TRUE(t.WaitForText("Stopping “slow job”…")) << t.last();
  ASSERT_TRUE(t.WaitForText("■ general")) << t.last();
  t.Literal("x");
  ASSERT_TRUE(t.WaitForText("Dismissed “slow job”.")) << t.last();
  {
    std::string screen = t.Capture();
    EXPECT_NE(screen.find("No subagent tasks in this session."), std::string::npos) << screen;
  }
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Quit(t);
}

}  // namespace
}  // namespace pelkaris::chat
