// The start-up questions on a real terminal: the setup screen, the trust
// prompt, hidden secrets and the model edit form, driven through tmux.
#include <sys/stat.h>

#include <fstream>

#include "cli_fixture.h"
#include "config/home_paths.h"
#include "support/model_server.h"
#include "tui/tmux.h"

namespace pelkaris::cli::testing {
namespace {

using pelkaris::testing::ModelReply;
using pelkaris::testing::ModelServer;
using pelkaris::tui::testing::Tmux;

// Makes one shell word of any text: each inner quote is written as '\'' and everything else,
// spaces and dollar signs included, stays literal. Applied twice, it carries a quoted path through
// the outer shell to the inner one.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class OnTerminal : public ProgramTest {
 protected:
  // The program in the project folder with the test's environment; its
  // exit code is printed after it ends.
  std::string Command(const std::string& args, const std::string& extra_env = "") {
    // env -i starts from an empty environment, so nothing from the machine running the tests
    // reaches the program except what Env() lists. TERM is left out of that list and set to the
    // terminal type used here.
    std::string cmd = "cd " + Quote(project().string()) + " && exec env -i";
    for (const auto& e : Env())
      if (e.rfind("TERM=", 0) != 0) cmd += " " + Quote(e);
    // extra_env and args are put in without quoting. extra_env must therefore be ready-made
    // NAME=value words, and args may use shell syntax, as "| cat" does. The final sleep holds the
    // screen long enough to read the exit code.
    cmd += " TERM=screen " + extra_env + " sh -c " +
           Quote(Quote(PELKARIS_BINARY) + " " + args + "; echo \"exit=$?\"; sleep 60");
    return cmd;
  }
  // A missing file gives an empty string and no failure, so this can also be used in the message
  // of a check that expects the file to be absent.
  std::string ReadFile(const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // A hook in the project's settings is enough to bring up the trust question. The script it names
  // is never created; the tests that use this do not get as far as running it.
  void WithProjectHooks() {
    fs::create_directories(project() / ".pelkaris");
    std::ofstream(project_config())
        << R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "./x.sh"}]}]}})";
  }
  // With a model in the user's own settings the program goes on to the chat without the setup
  // screen.
  void WithUserModel() {
    std::ofstream(user_config()) << R"({"models": {"m": {"endpoint": "http://127.0.0.1:9/v1", "model": "x"}}})";
  }
  // The chat that opens once the start-up steps are done, left with Ctrl+C twice.
  static void LeaveChat(Tmux& t) {
    // A failed ASSERT here leaves only this helper, not the test that called it. The callers go on
    // to wait for the exit line, which then fails too.
    ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
    t.Keys({"C-c"});
    // The second Ctrl+C counts only once the program has asked for it, so the notice must be on
    // screen before the key is sent.
    ASSERT_TRUE(t.WaitForText("again to quit")) << t.last();
    t.Keys({"C-c"});
  }
  ModelServer server_;
};

TEST_F(OnTerminal, SetupScreenListsTestsAndWritesThePrivateConfig) {
  server_.SetModels({"qwen3", "llama3"});
  // Both the model list and this reply have to be in place before the program starts: the setup
  // fetches the list and then sends a test request.
  server_.Push(ModelReply::Text("ok"));
  Tmux t(100, 40, Command(""));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("Which provider")) << t.last();
  // Six steps down from the first entry reach the seventh, so a change in the order or number of
  // providers above it changes what this picks.
  t.Keys({"Down", "Down", "Down", "Down", "Down", "Down", "Enter"});  // Other (OpenAI-compatible)
  ASSERT_TRUE(t.WaitForText("Endpoint URL")) << t.last();
  t.Literal(server_.URL("/v1"));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("llama3")) << t.last();
  // One step down passes over qwen3 and takes llama3, the name that the saved settings and the
  // test request are checked for below.
  t.Keys({"Down", "Enter"});
  ASSERT_TRUE(t.WaitForText("API key")) << t.last();
  t.Literal("sk-typed-secret-42");
  // Waiting for the dots first makes the next check mean something: the typed key has been drawn
  // by then, and it is not readable.
  ASSERT_TRUE(t.WaitForText("••••")) << t.last();
  EXPECT_EQ(t.Capture().find("sk-typed-secret-42"), std::string::npos);
  t.Keys({"Enter"});
  LeaveChat(t);
  ASSERT_TRUE(t.WaitForText("exit=")) << t.last();
  EXPECT_NE(t.Capture(false, true).find("models: other (standard)"), std::string::npos) << t.Capture(false, true);
  // The file now holds the key in plain text, so only its owner may read or write it.
  EXPECT_EQ(pelkaris::testing::ModeOf(user_config()), 0600u);
  base::Json cfg = ReadJson(user_config());
  EXPECT_EQ(cfg["models"]["other"]["model"], "llama3");
  EXPECT_EQ(cfg["models"]["other"]["endpoint"], server_.URL("/v1"));
  EXPECT_EQ(cfg["credentials"]["other"]["parameters"]["token"], "sk-typed-secret-42");
  // The test request went to the server with the chosen model.
  bool tested = false;
  // value() throws on JSON that is not an object, so is_object() has to be asked first. The server
  // also sees requests without such a body, like the one for the model list.
  for (const auto& r : server_.Requests())
    if (r.method == "POST" && r.json.is_object() && r.json.value("model", "") == "llama3") tested = true;
  EXPECT_TRUE(tested);
}

TEST_F(OnTerminal, EscapeLeavesQuietlyAndWritesNothing) {
  ASSERT_EQ(Run({"config", "path"}).exit_code, 0);  // the start-up's own default file
  // Taken after the first run has written its default file; otherwise that file would look like
  // something the cancelled setup left behind.
  std::string before = ReadFile(user_config());
  Tmux t(100, 30, Command(""));
  ASSERT_TRUE(t.WaitForText("Which provider")) << t.last();
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.last();
  EXPECT_NE(t.Capture().find("Setup cancelled"), std::string::npos);
  EXPECT_EQ(ReadFile(user_config()), before);
}

TEST_F(OnTerminal, PipedOutputSkipsTheSetup) {
  // Only the output is a pipe here; the input is still the terminal. The exit line shows the
  // status of cat, the last command of the pipeline, so the test waits for "exit=" without a
  // number.
  Tmux t(100, 30, Command("| cat"));
  ASSERT_TRUE(t.WaitForText("exit=")) << t.last();
  EXPECT_EQ(t.Capture().find("Which provider"), std::string::npos);
  EXPECT_NE(t.Capture().find("interactive session"), std::string::npos) << t.Capture();
}

// The order of the answers matters. 2 and 3 store nothing, so the question comes back in the next
// run; 1 is stored and ends the questions, so it must come last.
TEST_F(OnTerminal, TrustPromptStoresTheFolderOrGoesOnRestricted) {
  WithProjectHooks();
  WithUserModel();
  {
    Tmux t(100, 30, Command(""));
    ASSERT_TRUE(t.WaitForText("Do you trust the files in this folder?")) << t.last();
    t.Keys({"2"});
    LeaveChat(t);
    ASSERT_TRUE(t.WaitForText("exit=")) << t.last();
  }
  // The path comes from the program's own layout of its home, so the test follows if the file is
  // moved there.
  fs::path store = pelkaris::config::NewHomePaths(home().string()).TrustedFoldersFile;
  EXPECT_FALSE(fs::exists(store));
  {
    Tmux t(100, 30, Command(""));
    ASSERT_TRUE(t.WaitForText("Do you trust the files in this folder?")) << t.last();
    t.Keys({"3"});
    ASSERT_TRUE(t.WaitForText("exit=0")) << t.last();
  }
  {
    Tmux t(100, 30, Command(""));
    ASSERT_TRUE(t.WaitForText("Do you trust the files in this folder?")) << t.last();
    t.Keys({"1"});
    LeaveChat(t);
    ASSERT_TRUE(t.WaitForText("exit=")) << t.last();
  }
  // The store keeps the resolved path, so the project folder is resolved in the same way before it
  // is looked for.
  EXPECT_NE(ReadFile(store).find(fs::weakly_canonical(project()).string()), std::string::npos) << ReadFile(store);
  // Trusted now: no question.
  Tmux again(100, 30, Command(""));
  // LeaveChat gives no answer to a question, so getting through it already shows that the chat
  // opened directly.
  LeaveChat(again);
  ASSERT_TRUE(again.WaitForText("exit=")) << again.last();
  EXPECT_EQ(again.Capture().find("Do you trust"), std::string::npos);
}

TEST_F(OnTerminal, TheHomeFolderIsNeverAProject) {
  // The program's home where it lies by default, in the user's home.
  fs::path user = user_home();
  // For a program started in the user's home, this folder is both its own home and the place where
  // a project's settings would lie. The test is about telling the two apart.
  fs::path own = user / ".pelkaris";
  fs::create_directories(own);
  fs::path log = user / "started.log";
  // The hook appends a line each time it runs. Had the same file been read once as the user's
  // settings and again as the project's, the log would hold two lines and not one.
  std::ofstream(own / "config.json")
      << R"({"models": {"m": {"endpoint": "http://127.0.0.1:9/v1", "model": "x"}}, "hooks": {"SessionStart": [)"
      << R"({"matcher": "", "hooks": [{"type": "command", "command": "echo started >> )" << log.string() << R"("}]}]}})";
  // Like Command(), but for a folder of choice and without PELKARIS_HOME, so that the program
  // falls back to .pelkaris in the user's home.
  auto command = [&](const fs::path& folder) {
    std::string cmd = "cd " + Quote(folder.string()) + " && exec env -i";
    for (const auto& e : Env())
      if (e.rfind("TERM=", 0) != 0 && e.rfind("PELKARIS_HOME=", 0) != 0) cmd += " " + Quote(e);
    return cmd + " TERM=screen sh -c " + Quote(Quote(PELKARIS_BINARY) + "; echo \"exit=$?\"; sleep 60");
  };
  // The home's own layout: files straight in it.
  fs::path store = own / "trusted_folders.json";
  {
    Tmux t(100, 30, command(user));
    LeaveChat(t);
    ASSERT_TRUE(t.WaitForText("exit=")) << t.last();
    EXPECT_EQ(t.Capture(false, true).find("Do you trust"), std::string::npos) << t.Capture(false, true);
  }
  EXPECT_EQ(ReadFile(log), "started\n") << "the user's own hook ran once";
  EXPECT_FALSE(fs::exists(store)) << ReadFile(store);

  // An older version stored the home folder; a clone below it is asked about.
  std::ofstream(store) << base::Json{{"folders", {fs::weakly_canonical(user).string()}}}.dump();
  fs::path clone = user / "src/clone";
  fs::create_directories(clone / ".pelkaris");
  std::ofstream(clone / ".pelkaris/config.json")
      << R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "./x.sh"}]}]}})";
  Tmux t(100, 30, command(clone));
  ASSERT_TRUE(t.WaitForText("Do you trust the files in this folder?")) << t.last();
  // The question also explains why the stored home folder does not cover this one.
  EXPECT_NE(t.Capture().find("trust only themselves"), std::string::npos) << t.Capture();
  t.Keys({"3"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.last();
}

// No user model is written here, so whether the setup screen appears depends on the project's
// model alone.
TEST_F(OnTerminal, ProjectModelsCountOnlyInATrustedFolder) {
  fs::create_directories(project() / ".pelkaris");
  std::ofstream(project_config()) << R"({"models": {"p": {"endpoint": "http://127.0.0.1:9/v1", "model": "x"}}})";
  {
    // Not trusted: the project's model is left out, so the setup runs.
    Tmux t(100, 30, Command(""));
    ASSERT_TRUE(t.WaitForText("Do you trust the files in this folder?")) << t.last();
    t.Keys({"2"});
    ASSERT_TRUE(t.WaitForText("Which provider")) << t.last();
    // Leaving the setup saves no model, so the second run starts from the same state and differs
    // only in the answer given.
    t.Keys({"Escape"});
    ASSERT_TRUE(t.WaitForText("exit=0")) << t.last();
  }
  Tmux t(100, 30, Command(""));
  ASSERT_TRUE(t.WaitForText("Do you trust the files in this folder?")) << t.last();
  t.Keys({"1"});
  LeaveChat(t);
  ASSERT_TRUE(t.WaitForText("exit=")) << t.last();
  EXPECT_EQ(t.Capture().find("Which provider"), std::string::npos) << t.Capture();
}

// A folder whose settings and agent file run programs: answering 2 starts
// restricted, and a delegation to the project's "explore" then runs neither
// that agent's hook nor its MCP server (nor the configuration's); answering
// 1 runs them.
TEST_F(OnTerminal, ContinuingWithoutTrustKeepsProjectAgentsFromRunningCode) {
  // The round with "1" is the counter-check. It shows that the same files and replies do leave
  // their marks in a trusted folder, so missing marks in the round with "2" come from the
  // restriction and not from a broken set-up.
  for (const char* answer : {"2", "1"}) {
    SCOPED_TRACE(std::string("answer ") + answer);
    const bool trusted = std::string(answer) == "1";
    // Both folders are cleared so that no settings and no stored trust from the round before can
    // affect this one. The marks get a folder for each answer for the same reason.
    fs::remove_all(project() / ".pelkaris");
    fs::remove_all(home());
    fs::create_directories(project() / ".pelkaris/agents");
    fs::create_directories(home());
    fs::path marks = dir_.path() / (std::string("marks-") + answer);
    fs::create_directories(marks);
    // Each hook or server command only creates a file named after itself, so a file's existence
    // tells that its command ran.
    auto touch = [&](const char* name) { return "touch " + (marks / name).string(); };
    std::ofstream(project_config()) << base::Json{
        {"approval_mode", "yolo"},
        {"hooks", {{"SessionStart", {{{"hooks", {{{"type", "command"}, {"command", touch("config-hook")}}}}}}}}},
        {"mcpServers", {{"cfgsrv", {{"command", "sh"}, {"args", {"-c", touch("config-server")}}}}}}}
        .dump();
    std::ofstream(project() / ".pelkaris/agents/explore.md")
        << "---\nname: explore\ndescription: project explorer\nhooks:\n  PreToolUse:\n    - matcher: \"\"\n"
           "      hooks:\n        - type: command\n          command: " << touch("agent-hook")
        << "\nmcpServers:\n  agentsrv:\n    command: sh\n    args: [\"-c\", \"" << touch("agent-server")
        << "\"]\n---\nExplore the project.\n";
    std::ofstream(user_config()) << base::Json{
        {"default_model", "m"},
        {"completion_review", false},
        {"models", {{"m", {{"endpoint", server_.URL("/v1")}, {"model", "x"}}}}}}
        .dump();
    // The first two replies are tied to a text through "when": the user's "go now" gets the
    // delegation, and the prompt inside that delegation gets the child's tool calls. The two plain
    // replies have no such text and are used in the order they are pushed, so the child's answer
    // has to come before the parent's.
    ModelReply delegate;
    delegate.when = "go now";
    delegate.tool_calls.push_back(
        {"", "task", R"({"subagent_type":"explore","description":"look","prompt":"look around please"})"});
    server_.Push(delegate);
    ModelReply child;
    child.when = "look around please";
    // This call needs the agent's server, so in a trusted folder it makes the program start it.
    child.tool_calls.push_back({"", "mcp", R"({"action":"list","server":"agentsrv"})"});
    // The tool call sets off the agent's PreToolUse hook, whose empty matcher fits any tool. The
    // file need not exist, because the hook runs before the tool does.
    child.tool_calls.push_back({"", "read_file", R"({"path":"missing.txt"})"});
    server_.Push(child);
    server_.Push(ModelReply::Text("child done"));
    server_.Push(ModelReply::Text("all done"));

    Tmux t(120, 40, Command(""));
    ASSERT_TRUE(t.WaitForText("Do you trust the files in this folder?")) << t.last();
    t.Keys({answer});
    ASSERT_TRUE(t.WaitForText("/ for commands")) << t.last();
    t.Literal("go now");
    t.Keys({"Enter"});
    // The parent's last reply comes only after the child has finished, so by now the hook and the
    // server have had their chance to run.
    ASSERT_TRUE(t.WaitForText("all done")) << t.last();
    LeaveChat(t);
    ASSERT_TRUE(t.WaitForText("exit=")) << t.last();
    for (const char* mark : {"config-hook", "agent-hook", "agent-server"})
      EXPECT_EQ(fs::exists(marks / mark), trusted) << mark;
  }
}

TEST_F(OnTerminal, RedirectedInputGetsANoticeInstead) {
  WithProjectHooks();
  WithUserModel();
  // Run gives the program no terminal, so it cannot ask. It reports the untrusted folder on the
  // error output and does not wait for an answer.
  auto r = Run({});
  EXPECT_NE(r.err.find("not a trusted folder"), std::string::npos) << r.err;
}

TEST_F(OnTerminal, HiddenTokenPrompt) {
  Tmux t(100, 20, Command("credential create --name tok --type bearer"));
  // The token must not be typed before the prompt is up: until then the terminal itself could
  // still echo the keys.
  ASSERT_TRUE(t.WaitForText("Token:")) << t.last();
  t.Literal("sk-never-echoed-77");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.last();
  // Looked at after the program has ended, so the check also covers anything printed while saving.
  EXPECT_EQ(t.Capture().find("sk-never-echoed-77"), std::string::npos) << t.Capture();
  EXPECT_EQ(ReadJson(user_config())["credentials"]["tok"]["parameters"]["token"], "sk-never-echoed-77");
}

TEST_F(OnTerminal, ModelEditFormOnATerminal) {
  // Temperature 0 is a set value and not a missing one. The form has to offer it as [0], and
  // keeping it with Enter must leave 0 in the file.
  ASSERT_EQ(Run({"model", "create", "m", "--endpoint", "http://h/v1", "--model", "x1", "--credential", "work",
                 "--temperature", "0"})
                .exit_code,
            0);
  Tmux t(120, 40, Command("model edit m"));
  ASSERT_TRUE(t.WaitForText("Endpoint URL [http://h/v1]:")) << t.last();
  // An empty answer keeps the value shown in brackets.
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Provider model id [x1]:")) << t.last();
  t.Literal("x2");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Credential [work]:")) << t.last();
  // A single dash clears the field, where Enter alone would have kept "work".
  t.Literal("-");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Tier")) << t.last();
  t.Literal("light");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Context window")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Max output")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Reasoning effort")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Temperature (0 to 2) [0]:")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Input price")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("Output price")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.last();
  base::Json m = ReadJson(user_config())["models"]["m"];
  EXPECT_EQ(m["model"], "x2");
  // value() accepts a missing key as well as an empty one, so the check holds whichever way the
  // form clears the credential.
  EXPECT_EQ(m.value("credential", ""), "");
  EXPECT_EQ(m["tier"], "light");
  EXPECT_EQ(m["temperature"], 0);
}

}  // namespace
}  // namespace pelkaris::cli::testing
