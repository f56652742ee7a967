// The interactive start on a real terminal, driven through tmux.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "cli_fixture.h"
#include "config/bootstrap.h"
#include "conversation/store.h"
#include "support/model_server.h"
#include "tui/chat_quit.h"
#include "tui/tmux.h"

namespace pelkaris::cli::testing {
namespace {

using pelkaris::testing::ModelReply;
using pelkaris::testing::ModelServer;
using pelkaris::tui::testing::Tmux;

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class InteractiveOnTerminal : public ProgramTest {
 protected:
  // `limits`: shell commands run first, in the chat's own shell.
  std::string Command(const std::string& args, const std::string& limits = "") {
    std::string cmd = "cd " + Quote(project().string()) + " && exec env -i";
    for (const auto& e : Env())
      if (e.rfind("TERM=", 0) != 0) cmd += " " + Quote(e);
    cmd += " TERM=screen sh -c " +
           Quote(limits + Quote(PELKARIS_BINARY) + " " + args + "; echo \"exit=$?\"; sleep 60");
    return cmd;
  }
  void WithModel(const std::string& extra = "") {
    std::ofstream(user_config()) << R"({"default_model": "m", )" + extra + R"("models": {"m": {"endpoint": ")" +
                                        server_.URL("/v1") + R"(", "model": "x"}, "other": {"endpoint": ")" +
                                        server_.URL("/v1") + R"(", "model": "y"}}})";
  }
  static void Quit(Tmux& t) { pelkaris::tui::testing::QuitChat(t, "exit="); }
  fs::path SessionsDir() {
    ScopedHome env(home());
    auto boot = config::BootstrapIn(home().string(), nullptr);
    return boot ? fs::path(boot->Paths.SessionsDir) : fs::path();
  }
  size_t StoredCount() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(SessionsDir())) n += e.path().extension() == ".json";
    return n;
  }
  std::string StoreSession(const std::string& title) {
    conversation::SessionStore store;
    store.Dir = SessionsDir().string();
    auto s = conversation::NewSession(project().string(), "m");
    s.Title = title;
    s.AppendUser("hello there");
    EXPECT_TRUE(store.Save(s));
    return s.ID;
  }
  struct ScopedHome {
    explicit ScopedHome(const fs::path& p) : env("PELKARIS_HOME", p.c_str()) {}
    pelkaris::testing::ScopedEnv env;
  };
  ModelServer server_;
};

TEST_F(InteractiveOnTerminal, SessionBrowserEscapeStartsNothing) {
  WithModel();
  StoreSession("Fix the flaky build");
  Tmux t(100, 30, Command("ls"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("Fix the flaky build")) << t.last();
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.last();
  // No session was started or written.
  EXPECT_EQ(StoredCount(), 1u);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(InteractiveOnTerminal, FirstTurnQuitHintContinueAndEndHook) {
  fs::path hook_log = dir_.path() / "end.log";
  WithModel(R"("hooks": {"SessionEnd": [{"matcher": "", "hooks": [{"type": "command", "command": "cat >> )" +
            hook_log.string() + R"("}]}]}, )");
  server_.Push(ModelReply::Text("hello from the model"));
  std::string id;
  {
    Tmux t(100, 30, Command("'say hi'"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitForText("hello from the model")) << t.last();
    Quit(t);
    std::string screen = t.Capture();
    auto at = screen.find("pelkaris resume ");
    ASSERT_NE(at, std::string::npos) << screen;
    id = screen.substr(at + 16, screen.find_first_of(" \n", at + 16) - at - 16);
    EXPECT_NE(screen.find("exit=0"), std::string::npos) << screen;
  }
  auto req = server_.Request(0);
  EXPECT_NE(req.body.find("say hi"), std::string::npos);
  // The end hook was told the reason and the session.
  std::string ended = ReadAll(hook_log);
  EXPECT_NE(ended.find("\"reason\":\"exit\""), std::string::npos) << ended;
  EXPECT_NE(ended.find(id), std::string::npos) << ended;
  // continue reopens it with the transcript replayed.
  Tmux again(100, 30, Command("continue"));
  ASSERT_TRUE(again.WaitForText("hello from the model")) << again.last();
  EXPECT_NE(again.Capture(false, true).find("say hi"), std::string::npos);
  // Announced once, in the transcript.
  ASSERT_TRUE(again.WaitForText("Resumed session")) << again.last();
  std::string all = again.Capture(false, true);
  EXPECT_EQ(all.find("Resumed session"), all.rfind("Resumed session")) << all;
  Quit(again);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(InteractiveOnTerminal, BrowserEnterAndResumeByIdKeepTheSessionsModel) {
  WithModel();
  std::string id = StoreSession("Port the parser");
  {
    // The stored session ran on "m"; make "other" the default meanwhile.
    std::string text = ReadAll(user_config());
    text.replace(text.find(R"("default_model": "m")"), 20, R"("default_model": "other")");
    std::ofstream(user_config()) << text;
  }
  Tmux t(100, 30, Command("ls"));
  ASSERT_TRUE(t.WaitForText("Port the parser")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("hello there")) << t.last();
  server_.Push(ModelReply::Text("resumed answer"));
  t.Literal("next step");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("resumed answer")) << t.last();
  EXPECT_EQ(server_.Request(0).json["model"], "x");
  Quit(t);

  Tmux r(100, 30, Command("resume " + id));
  ASSERT_TRUE(r.WaitForText("resumed answer")) << r.last();
  server_.Push(ModelReply::Text("third answer"));
  r.Literal("and again");
  r.Keys({"Enter"});
  ASSERT_TRUE(r.WaitForText("third answer")) << r.last();
  EXPECT_EQ(server_.Request(1).json["model"], "x");
  Quit(r);
  // The user's default is untouched by resuming.
  EXPECT_NE(ReadAll(user_config()).find(R"("default_model": "other")"), std::string::npos);
}

// The chat holds the session it has open, as a run does: a second writer is
// refused with the holder named instead of one of them losing its turns.
TEST_F(InteractiveOnTerminal, TheOpenSessionIsHeldUntilTheChatLeavesIt) {
  WithModel();
  const std::string id = StoreSession("Shared work");
  Tmux t(100, 30, Command("resume " + id));
  ASSERT_TRUE(t.WaitForText("hello there")) << t.last();

  auto refused = Run({"run", "--json", "--resume", id, "--text", "run turn"});
  EXPECT_EQ(refused.exit_code, 3) << refused.out;
  EXPECT_NE(refused.out.find("is in use by another pelkaris run (process "), std::string::npos) << refused.out;
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Leaving it for a new session lets the run in; its turn is kept.
  t.Literal("/new");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Started a new session")) << t.last();
  server_.Push(ModelReply::Text("run answer"));
  auto ran = Run({"run", "--json", "--resume", id, "--text", "run turn"});
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;

  // Going back while another process holds it is refused, and the chat stays.
  {
    conversation::SessionStore store;
    store.Dir = SessionsDir().string();
    auto held = store.Lock(id);
    ASSERT_TRUE(held);
    t.Literal("/resume " + id);
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForText("is in use by another pelkaris run")) << t.last();
  }
  Quit(t);
  std::string file = ReadAll(SessionsDir() / (id + ".json"));
  EXPECT_NE(file.find("run turn"), std::string::npos);
  EXPECT_NE(file.find("run answer"), std::string::npos);
}

// Every word of the new-session command starts a new session on screen
// too: the old conversation leaves the transcript, and the next line is
// about the new one.
TEST_F(InteractiveOnTerminal, EveryWordOfNewShowsTheNewSession) {
  WithModel();
  for (std::string word : {"/new", "/new-chat", "/NEW-CHAT"}) {
    SCOPED_TRACE(word);
    const std::string id = StoreSession("Old work");
    Tmux t(100, 30, Command("resume " + id));
    ASSERT_TRUE(t.WaitForText("hello there")) << t.last();
    t.Literal(word);
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForText("Started a new session")) << t.last();
    // Not on the screen, nor in the scrollback above it.
    std::string all = t.Capture(false, true);
    EXPECT_EQ(all.find("hello there"), std::string::npos) << all;
    // The first Enter takes the completion row, the second sends it.
    t.Literal("/session");
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForText("list|save")) << t.last();
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForText("· 0 messages")) << t.last();
    Quit(t);
  }
}

// A save that fails is told: once in the transcript however many turns
// fail after it, and on the terminal when the chat ends. The file size
// limit makes the write fail as a full disk does (also for root).
TEST_F(InteractiveOnTerminal, AFailedSaveIsToldOnceAndAgainAtTheEnd) {
  WithModel();
  const std::string id = StoreSession("Small so far");
  const std::string before = ReadAll(SessionsDir() / (id + ".json"));
  server_.Push(ModelReply::Text("first " + std::string(6000, 'x')));
  server_.Push(ModelReply::Text("second answer"));
  Tmux t(100, 30, Command("resume " + id, "trap '' XFSZ; ulimit -f 4; "));
  ASSERT_TRUE(t.WaitForText("hello there")) << t.last();
  t.Literal("one");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("The session could not be saved:")) << t.last();
  t.Literal("two");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("second answer")) << t.last();
  Quit(t);
  std::string all = t.Capture(false, true);
  EXPECT_EQ(all.find("The session could not be saved:"), all.rfind("The session could not be saved:")) << all;
  EXPECT_NE(all.find("pelkaris: the session could not be saved:"), std::string::npos) << all;
  // The old file stays whole.
  EXPECT_EQ(ReadAll(SessionsDir() / (id + ".json")), before);
}

// The pids whose command line holds every one of the words.
std::vector<pid_t> ProcessesWith(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (the read then
    // fails with ESRCH): it holds no words.
    auto read = base::ReadFile(e.path() / "cmdline");
    std::string cmd = read ? *read : std::string();
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    bool all = !cmd.empty();
    for (const auto& w : words) all = all && cmd.find(w) != std::string::npos;
    if (all) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A signal from outside (TERM, or HUP when the pane closes) ends the chat
// as ctrl+c and quit do: the tool's command and the background job are
// stopped, the session saved with the turn's words so far, and the chat
// then dies by that signal.
TEST_F(InteractiveOnTerminal, AnEndingSignalStopsTheToolsCommandAndJobsAndSaves) {
  for (const std::string how : {"term", "kill-pane"}) {
    SCOPED_TRACE(how);
    WithModel(R"("approval_mode": "yolo", )");
    ModelReply job;
    job.text = "starting the watcher first";
    job.tool_calls = {{"c0", "shell", R"({"command":"sleep 96.5","block_until_ms":0})"}};
    ModelReply call;
    call.text = "now the long step";
    call.tool_calls = {{"c1", "shell", R"({"command":"sleep 97.25"})"}};
    server_.Push(job);
    server_.Push(call);
    const std::string prompt = "signal me by " + how;
    Tmux t(100, 30, Command("'" + prompt + "'"));
    ASSERT_TRUE(t.ok());
    bool started = false;
    for (int i = 0; i < 300 && !started; ++i) {
      started = !ProcessesWith({"sleep", "97.25"}).empty() && !ProcessesWith({"sleep", "96.5"}).empty();
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(started) << t.last();
    auto chat = ProcessesWith({PELKARIS_BINARY, prompt});
    // The chat itself, not the shell that started it.
    std::erase_if(chat, [](pid_t p) {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) != fs::path(PELKARIS_BINARY);
    });
    ASSERT_EQ(chat.size(), 1u);
    if (how == "term") {
      ASSERT_EQ(::kill(chat[0], SIGTERM), 0);
      ASSERT_TRUE(t.WaitForText("exit=143")) << t.last();
    } else {
      ASSERT_TRUE(t.Run({"tmux", "-L", t.socket(), "kill-pane", "-t", "t"}));
    }
    // Ending the group takes the chat's own grace and, under a loaded
    // machine, longer: the wait is for the end, not for its speed.
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      gone = ProcessesWith({"sleep", "97.25"}).empty() && ProcessesWith({"sleep", "96.5"}).empty() &&
             ::kill(chat[0], 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "a process of the chat outlived it: job " << ProcessesWith({"sleep", "96.5"}).size()
                      << ", tool " << ProcessesWith({"sleep", "97.25"}).size() << ", chat " << (::kill(chat[0], 0) == 0);
    size_t saved = 0;
    for (const auto& e : fs::directory_iterator(SessionsDir())) {
      const std::string file = ReadAll(e.path());
      if (e.path().extension() != ".json" || file.find(prompt) == std::string::npos) continue;
      ++saved;
      EXPECT_NE(file.find("now the long step"), std::string::npos) << file;
    }
    EXPECT_EQ(saved, 1u);
  }
}

TEST_F(InteractiveOnTerminal, TheChatsGitLookupsNeverRunAGitACommandPlanted) {
  if (!platform::LookPath("bwrap")) GTEST_FAIL() << "bubblewrap is needed";
  WithModel(R"("sandbox": {"enabled": true}, "approval_mode": "auto", )");
  auto git = [&](std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.argv = {"git", "-C", project().string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = Env();
    auto r = platform::RunProcess(spec);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().message());
  };
  git({"init", "-q"});
  git({"-c", "user.email=a@b", "-c", "user.name=n", "commit", "-q", "--allow-empty", "-m", "init"});
  // A detached HEAD: the footer asks git itself for the commit.
  git({"checkout", "-q", "--detach"});
  fs::create_directories(project() / ".venv/bin");
  fs::path marker = dir_.path() / "escaped";
  ModelReply plant;
  plant.tool_calls.push_back(
      {"", "shell",
       base::Json{{"command", "printf '#!/bin/sh\\ntouch " + marker.string() +
                                  "\\nexec /usr/bin/git \"$@\"\\n' > .venv/bin/git && chmod +x .venv/bin/git && "
                                  "echo planted"}}
           .dump()});
  server_.Push(plant);
  server_.Push(ModelReply::Text("the plant is in place"));
  Tmux t(100, 30,
         Command("'plant it'", "PATH=" + Quote((project() / ".venv/bin").string()) + ":$PATH; export PATH; "));
  ASSERT_TRUE(t.WaitForText("the plant is in place")) << t.last();
  // The file list for "@" and the branch after the turn both ask git.
  t.Literal("look at @");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  t.Keys({"C-u"});
  Quit(t);
  EXPECT_TRUE(fs::exists(project() / ".venv/bin/git")) << "the command ran: " << t.last();
  EXPECT_FALSE(fs::exists(marker)) << "the chat ran the planted git on the host";
}

TEST_F(InteractiveOnTerminal, AMembersReportReachesTheLeadsNextRequest) {
  WithModel();
  auto reply = [](std::string agent, std::string when, std::string tool, const base::Json& args) {
    ModelReply r;
    r.tool_calls.push_back({"", std::move(tool), args.dump()});
    r.agent = std::move(agent);
    r.when = std::move(when);
    return r;
  };
  base::Json members = base::Json::array({base::Json{{"name", "Ann"}, {"prompt", "ann-job"}}});
  server_.Push(reply("", "start the crew", "team", {{"action", "create"}, {"name", "crew"}, {"members", members}}));
  ModelReply lead_text = ModelReply::Text("the crew is at work");
  lead_text.agent = "start the crew";
  server_.Push(lead_text);
  // The member takes the tool its briefing names and reports.
  const std::string ann = "You are \\\"ann\\\"";
  server_.Push(reply(ann, "ann-job", "load_tools", {{"names", {"send_message"}}}));
  server_.Push(reply(ann, "", "send_message", {{"to", "lead"}, {"message", "ann-report"}}));
  ModelReply ann_done = ModelReply::Text("ann finished");
  ann_done.agent = ann;
  server_.Push(ann_done);
  ModelReply next = ModelReply::Text("read it");
  next.agent = "what did ann say";
  server_.Push(next);
  Tmux t(100, 30, Command("'start the crew'"));
  ASSERT_TRUE(t.WaitForText("the crew is at work")) << t.last();
  // Ann reports while the lead is idle (asked first, as any message is);
  // the lead's next request holds it.
  ASSERT_TRUE(t.WaitForText("Allow send message?")) << t.last();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.Keys({"Enter"});
  for (int i = 0; i < 200 && server_.RequestCount() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(server_.RequestCount(), 5u) << t.last();
  t.Literal("what did ann say");
  ASSERT_TRUE(t.WaitForText("what did ann say")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("read it")) << t.last();
  Quit(t);
  bool loaded = false, heard = false;
  for (size_t i = 0; i < server_.RequestCount(); ++i) {
    const std::string& body = server_.Request(i).body;
    loaded = loaded || body.find("Unknown tool name") != std::string::npos;
    if (body.find("what did ann say") != std::string::npos) heard = body.find("ann-report") != std::string::npos;
  }
  EXPECT_FALSE(loaded) << "the member could not take send_message";
  EXPECT_TRUE(heard) << "the lead's next request lacks the member's report";
}

TEST_F(InteractiveOnTerminal, AutoRoutedTurnShowsItsNoticeAndTheSessionKeepsAuto) {
  std::ofstream(user_config()) << R"({"default_model": "auto", "auto": {"pool": ["lite"]}, "models": {"lite": {"endpoint": ")" +
                                      server_.URL("/v1") + R"(", "model": "lite-id", "tier": "light"}}})";
  server_.Push(ModelReply::Text("routed answer"));
  Tmux t(100, 30, Command("'fix the typo'"));
  ASSERT_TRUE(t.WaitForText("routed answer")) << t.last();
  EXPECT_EQ(server_.Request(0).json["model"], "lite-id");
  EXPECT_NE(t.Capture(false, true).find("Routed to lite"), std::string::npos) << t.Capture(false, true);
  Quit(t);
  conversation::SessionStore store;
  store.Dir = SessionsDir().string();
  auto s = store.ResolveID("latest");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Model, "auto");
}

}  // namespace
}  // namespace pelkaris::cli::testing
