// Slash commands typed into the real interactive chat (the pelkaris binary
// in tmux, against the scripted model server), checked on the screen and
// in the files they write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"
#include "tui/chat_quit.h"
#include "tui/tmux.h"

namespace pelkaris::chat {
namespace {

namespace fs = std::filesystem;
using pelkaris::testing::ModelReply;
using pelkaris::testing::ModelServer;
using pelkaris::tui::testing::Tmux;

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class ChatCommandsTmux : public ::testing::Test {
 protected:
  ChatCommandsTmux() {
    fs::create_directories(home());
    fs::create_directories(project());
  }
  fs::path home() const { return dir_.path() / "phome"; }
  fs::path project() const { return dir_.path() / "project"; }

  void WithModel(const std::string& extra = "") {
    std::ofstream(home() / "config.json") << R"({"default_model": "m", )" + extra +
                                                 R"("models": {"m": {"endpoint": ")" + server_.URL("/v1") +
                                                 R"(", "model": "x"}}})";
  }
  // The program in the project folder with only the test's environment.
  std::string Command(const std::string& program, const std::string& args = "") const {
    std::string cmd = "cd " + Quote(project().string()) + " && exec env -i";
    for (const auto& e : pelkaris::testing::ProgramEnv(home(), dir_.path()))
      if (!e.starts_with("TERM=")) cmd += " " + Quote(e);
    cmd += " TERM=screen sh -c " + Quote(Quote(program) + " " + args + "; echo \"exit=$?\"; sleep 60");
    return cmd;
  }
  std::string Pelkaris() const { return Command(PELKARIS_BINARY); }

  // Types a line and sends it.
  static void Submit(Tmux& t, const std::string& line) {
    t.Literal(line);
    t.Keys({"Enter"});
  }
  // A bare command that takes arguments: the first Enter takes the row
  // of the "/" list (the command and a blank), the second sends it.
  static void SubmitBare(Tmux& t, const std::string& line) {
    t.Literal(line);
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForText(line + " ")) << t.last();
    t.Keys({"Enter"});
  }
  // The whole transcript: the scrollback and the screen.
  static bool WaitForAll(Tmux& t, const std::vector<std::string>& texts,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return t.WaitFor(
        [&](const std::string& s) {
          for (const auto& x : texts)
            if (!Has(s, x)) return false;
          return true;
        },
        timeout, /*history=*/true);
  }
  static void Quit(Tmux& t) { pelkaris::tui::testing::QuitChat(t, "exit="); }
  // One first turn, so the session has something to export, fork or recap.
  void FirstTurn(Tmux& t, const std::string& prompt, const std::string& answer) {
    server_.Push(ModelReply::Text(answer));
    ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
    Submit(t, prompt);
    ASSERT_TRUE(WaitForAll(t, {answer})) << t.Capture(false, true);
    // Idle again: the spinner's elapsed time is gone from the screen.
    ASSERT_TRUE(t.WaitFor([&](const std::string& s) { return Has(s, "/ for commands"); })) << t.last();
  }
  // A chat before the test's own, with one turn, ended.
  void EarlierChat(const std::string& prompt, const std::string& answer) {
    Tmux first(120, 30, Pelkaris());
    ASSERT_TRUE(first.ok());
    FirstTurn(first, prompt, answer);
    Quit(first);
  }
  fs::path FindDir(const std::string& name) const {
    for (const auto& e : fs::recursive_directory_iterator(home()))
      if (e.is_directory() && e.path().filename() == name) return e.path();
    return {};
  }
  std::vector<fs::path> SessionFiles() const {
    std::vector<fs::path> out;
    fs::path dir = FindDir("sessions");
    if (dir.empty()) return out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".json") out.push_back(e.path());
    return out;
  }

  pelkaris::testing::TempDir dir_;
  ModelServer server_;
};

TEST_F(ChatCommandsTmux, ExportWritesTheConversationAsMarkdown) {
  WithModel();
  Tmux t(100, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "say hello", "hello from the model");
  Submit(t, "/export notes/chat.md");
  // A folder that does not exist is not made.
  ASSERT_TRUE(WaitForAll(t, {"does not exist"})) << t.Capture(false, true);
  EXPECT_FALSE(fs::exists(project() / "notes"));
  Submit(t, "/export chat.md");
  ASSERT_TRUE(WaitForAll(t, {"Exported this conversation to chat.md."})) << t.Capture(false, true);
  std::string md = ReadAll(project() / "chat.md");
  EXPECT_TRUE(Has(md, "## User\n\nsay hello")) << md;
  EXPECT_TRUE(Has(md, "hello from the model")) << md;
  EXPECT_EQ(fs::status(project() / "chat.md").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  Quit(t);
}

TEST_F(ChatCommandsTmux, ForkKeepsTheOldSessionAndTheNextTurnGoesToTheNewOne) {
  WithModel();
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "remember the number 41", "noted: 41");
  Submit(t, "/fork");
  ASSERT_TRUE(WaitForAll(t, {"The original conversation stays stored as"})) << t.Capture(false, true);
  std::vector<fs::path> files = SessionFiles();
  ASSERT_EQ(files.size(), 2u);
  // The chat shows the fork now.
  EXPECT_TRUE(WaitForAll(t, {"Session: remember the number 41 (fork)"})) << t.Capture(false, true);

  server_.Push(ModelReply::Text("still 41"));
  Submit(t, "and now?");
  ASSERT_TRUE(WaitForAll(t, {"still 41"})) << t.Capture(false, true);
  Quit(t);
  // One file holds the later turn, the other is the conversation as it was.
  std::vector<std::string> texts;
  for (const auto& f : SessionFiles()) texts.push_back(ReadAll(f));
  ASSERT_EQ(texts.size(), 2u);
  const int with_later = Has(texts[0], "and now?") + Has(texts[1], "and now?");
  EXPECT_EQ(with_later, 1);
  for (const auto& s : texts) EXPECT_TRUE(Has(s, "remember the number 41"));
}

// The in-chat picker resumes a session as /resume does: the screen shows
// the chosen conversation, not the one left, and the next turn goes there.
TEST_F(ChatCommandsTmux, ThePickerShowsTheSessionItResumes) {
  WithModel();
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "first prompt alpha", "answer alpha");
  Submit(t, "/new");
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return !Has(s, "first prompt alpha"); })) << t.last();
  FirstTurn(t, "second prompt beta", "answer beta");
  Submit(t, "/ls");
  ASSERT_TRUE(t.WaitForText("first prompt alpha")) << t.last();
  // Newest first, the chat's own on top: the picker starts on the one
  // below it, the conversation before this one.
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return Has(s, "Resumed session") && Has(s, "first prompt alpha") && !Has(s, "second prompt beta");
  })) << t.last();
  server_.Push(ModelReply::Text("back in alpha"));
  Submit(t, "where are we?");
  ASSERT_TRUE(WaitForAll(t, {"back in alpha"})) << t.Capture(false, true);
  auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(Has(requests.back().body, "first prompt alpha")) << requests.back().body;
  EXPECT_FALSE(Has(requests.back().body, "second prompt beta")) << requests.back().body;
  EXPECT_FALSE(Has(t.Capture(false, true), "second prompt beta")) << "the old conversation is still on screen";
  Quit(t);
}

TEST_F(ChatCommandsTmux, ASideQuestionIsAnsweredWhileTheTurnRunsAndIsNotKept) {
  WithModel();
  // A long answer, so the turn is still running when the side question is
  // typed; the test stops it once the side answer is on screen.
  std::string words;
  for (int i = 0; i < 80; ++i) words += "word" + std::to_string(i) + " ";
  ModelReply slow = ModelReply::Text(words + "finalword.");
  slow.pieces = 80;
  slow.delay = std::chrono::milliseconds(250);
  server_.Push(slow);
  ModelReply side = ModelReply::Text("Four, said the side model.");
  side.when = "two plus two";
  server_.Push(side);

  Tmux t(100, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Submit(t, "write a long text");
  ASSERT_TRUE(t.WaitForText("word2 ")) << t.last();
  Submit(t, "/btw what is two plus two?");
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    return Has(s, "btw what is two plus two?") && Has(s, "Four, said the side model.") && !Has(s, "finalword");
  })) << t.last();
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(5)));
  // The side request carried the chat so far and the question.
  std::string side_body = server_.Request(1).body;
  EXPECT_TRUE(Has(side_body, "write a long text")) << side_body;
  EXPECT_TRUE(Has(side_body, "two plus two")) << side_body;

  // Esc on the empty input closes the note; the next one stops the turn.
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return !Has(s, "said the side model"); })) << t.last();
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  EXPECT_FALSE(Has(t.Capture(false, true), "said the side model"));
  Quit(t);
  for (const auto& f : SessionFiles()) {
    std::string s = ReadAll(f);
    EXPECT_FALSE(Has(s, "said the side model")) << s;
    EXPECT_FALSE(Has(s, "two plus two")) << s;
  }
}

TEST_F(ChatCommandsTmux, ARecapFillsItsPlaceholder) {
  WithModel();
  Tmux t(100, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "rename the parser module", "renamed it to reader");
  ModelReply recap = ModelReply::Text("The parser module was renamed to reader.");
  recap.when = "renamed it to reader";
  server_.Push(recap);
  Submit(t, "/recap");
  ASSERT_TRUE(WaitForAll(t, {"/recap", "Recap: The parser module was renamed to reader."})) << t.Capture(false, true);
  EXPECT_FALSE(Has(t.Capture(false, true), "Writing a recap"));
  Quit(t);
  for (const auto& f : SessionFiles()) EXPECT_FALSE(Has(ReadAll(f), "was renamed to reader")) << f;
}

TEST_F(ChatCommandsTmux, BareListingCommandsShowTheirOutput) {
  WithModel(R"("hooks": {"SessionEnd": [{"matcher": "", "hooks": [{"type": "command", "command": "echo pk-hook-marker"}]}]}, )");
  struct Case {
    std::string line;
    std::vector<std::string> shown;
    bool menu;  // opens a menu the input filters, closed by Esc
  };
  const std::vector<Case> cases = {
      {"/context", {"Context: ", "of ", "Tool specifications", "▰"}, false},
      {"/tools", {"Tools (", "activate_skill", "Type to filter"}, true},
      {"/mcp", {"No MCP servers are configured."}, false},
      {"/hooks", {"pk-hook-marker", "Type to filter"}, true},
  };
  Tmux t(120, 40, Pelkaris());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Submit(t, c.line);
    EXPECT_TRUE(WaitForAll(t, c.shown)) << t.Capture(false, true);
    if (c.menu) {
      t.Keys({"Escape"});
      ASSERT_TRUE(t.WaitFor([&](const std::string& s) { return !Has(s, "Type to filter"); })) << t.last();
    }
    t.Keys({"C-l"});
    ASSERT_TRUE(t.WaitFor([&](const std::string& s) { return !Has(s, c.shown.front()); })) << t.last();
  }
  Quit(t);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// A server whose call passes its time limit is dropped and shows as failed
// in the /mcp menu, with the reason; Enter on its row connects it again.
TEST_F(ChatCommandsTmux, AFailedMcpServerShowsAsFailedAndEnterReconnects) {
  const fs::path fault = fs::path(PELKARIS_TEST_DATA).parent_path().parent_path() / "support/bin/mcp_fault_server.py";
  WithModel(R"("completion_review": false, "mcpServers": {"fault": {"command": "python3", "args": [")" +
            fault.string() + R"("], "timeout": 1}}, )");
  ModelReply call;
  call.tool_calls.push_back({"", "mcp", R"({"action":"call","server":"fault","tool":"hang","arguments":{}})"});
  server_.Push(call);
  server_.Push(ModelReply::Text("the server hung"));
  Tmux t(120, 40, Pelkaris());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Submit(t, "call the slow tool");
  ASSERT_TRUE(t.WaitForText("Allow mcp?")) << t.last();
  // Keys in the first moments of a card only refuse.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  t.Literal("y");
  ASSERT_TRUE(WaitForAll(t, {"the server hung"})) << t.Capture(false, true);
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Submit(t, "/mcp");
  ASSERT_TRUE(WaitForAll(t, {"MCP servers", "fault", "failed", "no answer within 1 s"})) << t.Capture(false, true);
  t.Keys({"Enter"});
  ASSERT_TRUE(WaitForAll(t, {"Reconnected to MCP server fault: 5 tools."})) << t.Capture(false, true);
  Quit(t);
}

TEST_F(ChatCommandsTmux, ACreatedSkillIsListedAtOnce) {
  WithModel();
  Tmux t(140, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Submit(t, R"(/skill-creator demo Fix: odd "case" --body Step one)");
  ASSERT_TRUE(WaitForAll(t, {"Created skill demo"})) << t.Capture(false, true);
  fs::path skill = FindDir("skills") / "demo" / "SKILL.md";
  std::string text = ReadAll(skill);
  EXPECT_TRUE(Has(text, "Step one")) << text;
  Submit(t, "/skills list");
  ASSERT_TRUE(WaitForAll(t, {"demo — Fix: odd \"case\""})) << t.Capture(false, true);
  Quit(t);
}

TEST_F(ChatCommandsTmux, AGoalKeepsTheAgentGoingUntilItHoldsAndALoopRunsUntilStopped) {
  WithModel();
  // The work toward the goal, the judge saying it does not hold yet, one
  // more round of work, and the judge saying it holds.
  server_.Push(ModelReply::Text("working toward the goal"));
  server_.Push(ModelReply::Text(R"({"done": false, "reason": "two tests still fail"})"));
  server_.Push(ModelReply::Text("fixed the last two tests"));
  server_.Push(ModelReply::Text(R"({"done": true, "reason": "every test passes"})"));
  Tmux t(140, 40, Pelkaris());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Submit(t, "/goal the tests pass");
  ASSERT_TRUE(WaitForAll(t, {"Goal set.", "working toward the goal", "fixed the last two tests"}))
      << t.Capture(false, true);
  ASSERT_TRUE(server_.WaitForRequests(4, std::chrono::seconds(10)));
  // The second round was told why it had to go on.
  EXPECT_TRUE(Has(server_.Request(2).body, "two tests still fail")) << server_.Request(2).body;
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  SubmitBare(t, "/goal");
  ASSERT_TRUE(WaitForAll(t, {"No goal is set."})) << t.Capture(false, true);

  // The loop's prompt runs at once, then every minute until stopped.
  server_.Push(ModelReply::Text("pong from the loop"));
  Submit(t, "/loop 1m ping");
  ASSERT_TRUE(WaitForAll(t, {"Loop started: the prompt runs now and every 1m0s.", "pong from the loop"}))
      << t.Capture(false, true);
  EXPECT_TRUE(Has(server_.Request(4).body, "ping"));
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Submit(t, "/loop stop");
  ASSERT_TRUE(WaitForAll(t, {"Loop stopped."})) << t.Capture(false, true);
  Quit(t);
  EXPECT_EQ(server_.RequestCount(), 5u);
}

#ifdef CHAT_HARNESS
// The product has no sidecar to offer a test; the harness registers a fake.
TEST_F(ChatCommandsTmux, ServiceCommandsReachTheRegistry) {
  pelkaris::testing::WriteTestModelConfig(home(), server_.URL("/v1"));
  Tmux t(120, 30, Command(CHAT_HARNESS, "--cwd " + Quote(project().string()) + " --fake-service searxng"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  SubmitBare(t, "/service");
  ASSERT_TRUE(WaitForAll(t, {"searxng", "running"})) << t.Capture(false, true);
  Submit(t, "/service searxng logs");
  ASSERT_TRUE(WaitForAll(t, {"fake log line two"})) << t.Capture(false, true);
  Submit(t, "/service status nosuch");
  ASSERT_TRUE(WaitForAll(t, {"No sidecar service is registered as nosuch."})) << t.Capture(false, true);
  Submit(t, "/service searxng down");
  ASSERT_TRUE(WaitForAll(t, {"Stopped searxng."})) << t.Capture(false, true);
  Quit(t);
  EXPECT_EQ(server_.RequestCount(), 0u);
}
TEST_F(ChatCommandsTmux, TheProgramsServiceCommandReachesTheSearchSidecarRegistry) {
  // No docker on PATH: the sidecar is known but cannot be checked.
  WithModel();
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Submit(t, "/service status nosuch");
  ASSERT_TRUE(WaitForAll(t, {"No sidecar service is registered as nosuch."})) << t.Capture(false, true);
  SubmitBare(t, "/service");
  ASSERT_TRUE(WaitForAll(t, {"searxng"})) << t.Capture(false, true);
  Quit(t);
  EXPECT_EQ(server_.RequestCount(), 0u);
}
// Aliases typed in full run their own command, though a built-in skill's
// description, another command's name or a row picked before holds the
// word; none of them reaches the model.
TEST_F(ChatCommandsTmux, AnAliasTypedInFullRunsItsOwnCommand) {
  WithModel();
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Submit(t, "/plan");
  ASSERT_TRUE(WaitForAll(t, {"/plan "})) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(WaitForAll(t, {"Work mode: plan"})) << t.Capture(false, true);
  Submit(t, "/build");
  ASSERT_TRUE(WaitForAll(t, {"Work mode: agent. Leaving plan mode"})) << t.Capture(false, true);
  Submit(t, "/plan");
  t.Keys({"Enter"});
  Submit(t, "/GO");
  ASSERT_TRUE(t.WaitFor([](const std::string& s) {
    size_t first = s.find("Leaving plan mode");
    return first != std::string::npos && s.find("Leaving plan mode", first + 1) != std::string::npos;
  }, std::chrono::seconds(15), true)) << t.Capture(false, true);
  Submit(t, "/clipboard");
  ASSERT_TRUE(WaitForAll(t, {"No image attached:"})) << t.Capture(false, true);
  Submit(t, "/peers");
  ASSERT_TRUE(WaitForAll(t, {"Sessions on this machine:"})) << t.Capture(false, true);
  Submit(t, "/h");
  ASSERT_TRUE(t.WaitForText("Commands (")) << t.Capture(false, true);
  t.Keys({"Escape"});
  Quit(t);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// ---- Switches made while the chat runs reach the next turn ----
// Each chat below runs a first turn before the switch, so the agent is
// already made when the setting changes.

std::vector<std::string> ToolNames(const base::Json& body) {
  std::vector<std::string> out;
  if (auto it = body.find("tools"); it != body.end() && it->is_array())
    for (const auto& t : *it) out.push_back(t.value("/function/name"_json_pointer, std::string()));
  return out;
}

bool Offers(const base::Json& body, const std::string& tool) {
  std::vector<std::string> names = ToolNames(body);
  return std::find(names.begin(), names.end(), tool) != names.end();
}

TEST_F(ChatCommandsTmux, StreamOffSendsTheNextRequestWhole) {
  WithModel();
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "first", "first answer");
  ASSERT_TRUE(base::GetBool(server_.Request(0).json, "stream"));
  Submit(t, "/stream off");
  ASSERT_TRUE(WaitForAll(t, {"Streaming off."})) << t.Capture(false, true);
  server_.Push(ModelReply::Text("a whole answer"));
  Submit(t, "second");
  ASSERT_TRUE(WaitForAll(t, {"a whole answer"})) << t.Capture(false, true);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_FALSE(base::GetBool(server_.Request(1).json, "stream")) << server_.Request(1).body.substr(0, 400);
  Quit(t);
}

TEST_F(ChatCommandsTmux, MemoryOnOffersTheMemoryTool) {
  WithModel(R"("auto_memory_enabled": false, )");
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "first", "first answer");
  ASSERT_FALSE(Offers(server_.Request(0).json, "memory"));
  Submit(t, "/memory on");
  ASSERT_TRUE(WaitForAll(t, {"Auto memory is on"})) << t.Capture(false, true);
  server_.Push(ModelReply::Text("second answer"));
  Submit(t, "second");
  ASSERT_TRUE(WaitForAll(t, {"second answer"})) << t.Capture(false, true);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_TRUE(Offers(server_.Request(1).json, "memory")) << base::Join(ToolNames(server_.Request(1).json), " ");
  Quit(t);
}

TEST_F(ChatCommandsTmux, EffortReachesTheNextRequest) {
  WithModel();
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "first", "first answer");
  Submit(t, "/effort high");
  ASSERT_TRUE(WaitForAll(t, {"high"})) << t.Capture(false, true);
  server_.Push(ModelReply::Text("second answer"));
  Submit(t, "second");
  ASSERT_TRUE(WaitForAll(t, {"second answer"})) << t.Capture(false, true);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(server_.Request(1).json.value("reasoning_effort", ""), "high") << server_.Request(1).body.substr(0, 400);
  Quit(t);
}

TEST_F(ChatCommandsTmux, PlanModeReachesTheNextRequest) {
  const std::string plan_words = "Research first with read-only tools";
  WithModel();
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "first", "first answer");
  ASSERT_FALSE(Has(server_.Request(0).body, plan_words));
  SubmitBare(t, "/plan");
  ASSERT_TRUE(WaitForAll(t, {"Work mode: plan"})) << t.Capture(false, true);
  server_.Push(ModelReply::Text("second answer"));
  Submit(t, "second");
  ASSERT_TRUE(WaitForAll(t, {"second answer"})) << t.Capture(false, true);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_TRUE(Has(server_.Request(1).body, plan_words));
  Quit(t);
}

TEST_F(ChatCommandsTmux, ModelSwitchSendsTheNextRequestToTheOtherEndpoint) {
  ModelServer other;
  std::ofstream(home() / "config.json") << R"({"default_model": "m", "models": {"m": {"endpoint": ")" +
                                               server_.URL("/v1") + R"(", "model": "x"}, "n": {"endpoint": ")" +
                                               other.URL("/v1") + R"(", "model": "y"}}})";
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "first", "first answer");
  Submit(t, "/model n");
  ASSERT_TRUE(WaitForAll(t, {"n"})) << t.Capture(false, true);
  other.Push(ModelReply::Text("answer from the other endpoint"));
  Submit(t, "second");
  ASSERT_TRUE(WaitForAll(t, {"answer from the other endpoint"})) << t.Capture(false, true);
  EXPECT_EQ(server_.RequestCount(), 1u);
  ASSERT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(other.Request(0).json.value("model", ""), "y");
  Quit(t);
}

TEST_F(ChatCommandsTmux, ApprovalAskMakesTheNextCommandWaitForTheUser) {
  WithModel(R"("approval_mode": "yolo", )");
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "first", "first answer");
  Submit(t, "/approval ask");
  ASSERT_TRUE(WaitForAll(t, {"ask"})) << t.Capture(false, true);
  ModelReply call;
  call.tool_calls.push_back({"", "shell", R"({"command":"touch made-by-command"})"});
  server_.Push(call);
  server_.Push(ModelReply::Text("done"));
  Submit(t, "make the file");
  ASSERT_TRUE(t.WaitForText("touch made-by-command")) << t.Capture(false, true);
  ASSERT_TRUE(WaitForAll(t, {"Allow"})) << t.Capture(false, true);
  EXPECT_FALSE(fs::exists(project() / "made-by-command"));
  t.Keys({"Escape"});
  Quit(t);
}

TEST_F(ChatCommandsTmux, WebSearchBackendReachesTheNextSearch) {
  ModelServer searx;
  WithModel(R"("approval_mode": "yolo", "web_search": "brave", "web_search_url": ")" + searx.URL() + R"(", )");
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "first", "first answer");
  Submit(t, "/websearch searxng");
  ASSERT_TRUE(WaitForAll(t, {"Web search now uses"})) << t.Capture(false, true);
  ModelReply call;
  call.tool_calls.push_back({"", "web_search", R"({"query":"pelkaris switches"})"});
  server_.Push(call);
  server_.Push(ModelReply::Text("searched"));
  Submit(t, "search it");
  ASSERT_TRUE(WaitForAll(t, {"searched"})) << t.Capture(false, true);
  ASSERT_GE(searx.RequestCount(), 1u) << server_.Request(2).body.substr(0, 2000);
  EXPECT_TRUE(Has(searx.Request(0).target, "pelkaris")) << searx.Request(0).target;
  Quit(t);
}

TEST_F(ChatCommandsTmux, SandboxOnConfinesTheNextCommand) {
  WithModel(R"("approval_mode": "yolo", "sandbox": {"enabled": false}, )");
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "first", "first answer");
  Submit(t, "/sandbox on");
  ASSERT_TRUE(WaitForAll(t, {"The command sandbox is on"})) << t.Capture(false, true);
  // The program's home is hidden from a confined command.
  const std::string probe = "if test -e " + (home() / "config.json").string() + "; then echo seen; else echo hidden; fi > where.txt";
  ModelReply call;
  call.tool_calls.push_back({"", "shell", base::DumpJson(base::Json{{"command", probe}})});
  server_.Push(call);
  server_.Push(ModelReply::Text("tried"));
  Submit(t, "look for it");
  ASSERT_TRUE(WaitForAll(t, {"tried"})) << t.Capture(false, true);
  EXPECT_EQ(ReadAll(project() / "where.txt"), "hidden\n");
  // Recorded as the command says.
  EXPECT_TRUE(Has(ReadAll(home() / "config.json"), R"("enabled": true)")) << ReadAll(home() / "config.json");
  Quit(t);
}

// Lines queued during a turn run in order when it ends: a command that
// waits for the turn's end, then the prompt queued after it.
TEST_F(ChatCommandsTmux, AQueuedCommandThenAQueuedPromptBothRunInOrder) {
  WithModel(R"("approval_mode": "yolo", )");
  ModelReply slow = ModelReply::Text("the first answer, slowly");
  slow.delay = std::chrono::milliseconds(400);
  server_.Push(slow);
  server_.Push(ModelReply::Text("the queued prompt's answer"));
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  Submit(t, "first");
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(10)));
  Submit(t, "/approval ask");
  Submit(t, "the queued prompt");
  ASSERT_TRUE(WaitForAll(t, {"the queued prompt's answer"})) << t.Capture(false, true);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_TRUE(Has(server_.Request(1).body, "the queued prompt"));
  const std::string all = t.Capture(false, true);
  EXPECT_LT(all.find("Approval mode"), all.find("the queued prompt's answer")) << all;
  EXPECT_TRUE(Has(ReadAll(home() / "config.json"), R"("approval_mode": "ask")")) << ReadAll(home() / "config.json");
  Quit(t);
}

// /resume without an id goes back to the conversation before this chat,
// never to the chat's own session (which it holds itself).
TEST_F(ChatCommandsTmux, ResumeWithoutAnIdOpensThePreviousConversation) {
  WithModel();
  EarlierChat("remember the number 41", "noted: 41");
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
  SubmitBare(t, "/resume");
  ASSERT_TRUE(WaitForAll(t, {"Resumed session", "remember the number 41", "noted: 41"})) << t.Capture(false, true);
  EXPECT_FALSE(Has(t.Capture(false, true), "in use by")) << t.Capture(false, true);
  Quit(t);
}

// A chat opened and left without a prompt is no conversation to continue:
// `continue` opens the one before it.
TEST_F(ChatCommandsTmux, ContinueAfterAnEmptyChatOpensTheConversationBeforeIt) {
  WithModel();
  EarlierChat("remember the number 42", "noted: 42");
  {
    Tmux empty(120, 30, Pelkaris());
    ASSERT_TRUE(empty.ok());
    ASSERT_TRUE(empty.WaitForText("/ for commands")) << empty.last();
    Quit(empty);
  }
  Tmux t(120, 30, Command(PELKARIS_BINARY, "continue"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(WaitForAll(t, {"remember the number 42", "noted: 42"})) << t.Capture(false, true);
  Quit(t);
}

// The project's instruction files are read for every request: an edit
// made while the chat runs reaches the model at the next one.
TEST_F(ChatCommandsTmux, AnEditedAgentsFileReachesTheNextRequest) {
  WithModel();
  std::ofstream(project() / "AGENTS.md") << "Always answer in the first style.";
  Tmux t(120, 30, Pelkaris());
  ASSERT_TRUE(t.ok());
  FirstTurn(t, "first", "first answer");
  ASSERT_TRUE(Has(server_.Request(0).body, "Always answer in the first style."));
  std::ofstream(project() / "AGENTS.md") << "Always answer in the second style.";
  server_.Push(ModelReply::Text("second answer"));
  Submit(t, "second");
  ASSERT_TRUE(WaitForAll(t, {"second answer"})) << t.Capture(false, true);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_TRUE(Has(server_.Request(1).body, "Always answer in the second style."));
  EXPECT_FALSE(Has(server_.Request(1).body, "first style"));
  Quit(t);
}

TEST_F(ChatCommandsTmux, PeersListsASecondRunningChat) {
  WithModel();
  const fs::path other = dir_.path() / "other-project";
  fs::create_directories(other);
  // Both chats with cross-session messages on, in two folders of one home.
  auto with_peers = [](std::string cmd) {
    const std::string off = Quote("PELKARIS_DISABLE_CROSS_SESSION=1");
    cmd.erase(cmd.find(off), off.size());
    return cmd;
  };
  std::string second = with_peers(Pelkaris());
  second.replace(second.find(Quote(project().string())), Quote(project().string()).size(), Quote(other.string()));
  Tmux b(100, 24, second);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b.WaitForText("/ for commands")) << b.last();
  Tmux a(160, 30, with_peers(Pelkaris()));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a.WaitForText("/ for commands")) << a.last();
  Submit(a, "/peers");
  ASSERT_TRUE(WaitForAll(a, {"Sessions on this machine:", "cwd=" + other.string(), "This session:"}))
      << a.Capture(false, true);
  Quit(a);
  Quit(b);
  EXPECT_EQ(server_.RequestCount(), 0u);
}
#endif

}  // namespace
}  // namespace pelkaris::chat
