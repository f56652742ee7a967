// `pelkaris import` through the program itself, with the setups of the
// other tools under a private home: what the program cannot read stays out,
// a configuration broken by hand can still be listed and undone, and
// imports running at once (and beside a settings command) keep every record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/json.h"
#include "platform/process.h"
#include "support/program_env.h"
#include "support/temp_dir.h"

namespace pelkaris::integrations {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Every test gets its own tree under dir_: user() stands for the person's home with the other
// tools' files in it, home() for the program's own. Nothing is called in-process; the tests start
// the built binary through Spec and then judge it by exit code, printed text and the JSON files it
// leaves behind.
class ImportProgram : public ::testing::Test {
 protected:
  ImportProgram() {
    fs::create_directories(home());
    fs::create_directories(user() / "work");
    // Two of the three hook groups are broken on purpose: one matcher is an array, and one timeout
    // is 1.5. The second Stop group is well formed, so a test can tell skipping one group from
    // dropping the whole event.
    Write(user() / ".claude/settings.json", R"({"hooks": {
      "PostToolUse": [{"matcher": ["Bash"], "hooks": [{"type": "command", "command": "echo array"}]}],
      "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "echo half", "timeout": 1.5}]},
               {"matcher": "", "hooks": [{"type": "command", "command": "echo stop"}]}]}})");
    Write(user() / ".claude.json", R"({"mcpServers": {"claude-srv": {"command": "c"}}})");
    Write(user() / ".codex/config.toml", "[mcp_servers.codex-srv]\ncommand = \"x\"\n");
    Write(user() / ".gemini/settings.json", R"({"mcpServers": {"gemini-srv": {"command": "g"}}})");
  }
  fs::path user() const { return dir_.path() / "u"; }
  fs::path home() const { return dir_.path() / "ph"; }
  fs::path config() const { return home() / "config.json"; }
  // Creates missing parent folders first, because an ofstream does not. An existing file is
  // replaced, not appended to.
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The working folder is user()/work and not user() itself, so a plain run does not start in the
  // folder that holds the other tools' files. A test that wants that case changes cwd on the
  // returned spec.
  platform::ProcessSpec Spec(const std::vector<std::string>& args) const {
    platform::ProcessSpec spec;
    spec.argv = {PELKARIS_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = testing::ProgramEnv(home(), user());
    spec.cwd = (user() / "work").string();
    spec.timeout = std::chrono::seconds(60);
    return spec;
  }
  // A process that cannot be run is recorded as a test failure, and a default result is returned
  // so that the caller can go on reading fields.
  platform::ProcessResult Run(const std::vector<std::string>& args) const {
    auto r = platform::RunProcess(Spec(args));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::ProcessResult{};
  }
  // Text that does not parse gives a null value instead of an error, so a caller has to check
  // is_array() before it trusts the loop over the records.
  Json Records() const {
    std::ifstream f(home() / ".pelkaris/imports/records.json");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto j = base::ParseJson(text);
    return j ? *j : Json();
  }
  // Reads the file anew on each call. A Json kept from before a program run is a snapshot and has
  // to be fetched again to see what that run changed.
  Json Config() const {
    std::ifstream f(config());
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto j = base::ParseJson(text);
    return j ? *j : Json();
  }

  testing::TempDir dir_;
};

TEST_F(ImportProgram, AHookTheProgramCannotReadIsSkippedAndTheProgramStillStarts) {
  auto r = Run({"import", "claude"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("hook event PostToolUse (group 1) (skipped: cannot be read: \"matcher\": expected a string)"),
            std::string::npos)
      << r.out;
  // Groups are numbered from 1 within their event: the group with timeout 1.5 stands first under
  // Stop, so it is reported as group 1, and the valid one after it is still imported.
  EXPECT_NE(r.out.find("hook event Stop (group 1) (skipped: cannot be read: \"timeout\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+ hook event Stop: echo stop"), std::string::npos) << r.out;
  // The commands run after the import to show that the configuration it wrote still loads. The
  // first element names its type because nested braces alone give the compiler nothing to deduce
  // the list's element type from.
  for (std::vector<std::string> later : {std::vector<std::string>{"model", "list"}, {"import", "list"}, {"config", "path"}}) {
    auto after = Run(later);
    EXPECT_EQ(after.exit_code, 0) << later[0] << ": " << after.err;
  }
}

TEST_F(ImportProgram, TheHomeFolderIsNoProjectOfItsOwn) {
  auto spec = Spec({"import"});
  // Here the current folder and the user's home are the same, so .claude and the others could be
  // found twice: once as the user's setup, once as a project's.
  spec.cwd = user().string();
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find("Claude Code: "), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("(project)"), std::string::npos) << "the home's files offered a second time\n" << r->out;
}

TEST_F(ImportProgram, ListAndUndoWorkOnAConfigurationBrokenByHand) {
  ASSERT_EQ(Run({"import", "claude"}).exit_code, 0);
  // Someone adds by hand what the program cannot load.
  Json cfg = Config();
  // The array matcher is the same shape the import refuses to write. It goes under an event of its
  // own, so the imported entries stay as they were recorded.
  cfg["hooks"]["Notification"] = Json::parse(R"([{"matcher": ["x"], "hooks": []}])");
  Write(config(), cfg.dump(2));
  EXPECT_NE(Run({"model", "list"}).exit_code, 0) << "the broken file stops the rest of the program";
  auto list = Run({"import", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("Claude Code  user"), std::string::npos) << list.out;
  auto undo = Run({"import", "claude", "--undo"});
  EXPECT_EQ(undo.exit_code, 0) << undo.err;
  EXPECT_NE(undo.out.find("Took back"), std::string::npos) << undo.out;
  // A missing mcpServers section passes too: indexing gives a null value, and contains() on null
  // is false.
  EXPECT_FALSE(Config()["mcpServers"].contains("claude-srv")) << Config().dump();
}

TEST_F(ImportProgram, ImportsAtOnceKeepEveryRecordAndEveryEntry) {
  // Each round ends by undoing its imports, so the next one starts again from no imported entries.
  // Only the model names m0, m1 and m2 differ, which lets every round create a new one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<platform::Process>> running;
    // All four commands put entries into the same config.json, and the three imports also share
    // records.json. A command that wrote back a stale copy would lose another's entry.
    for (std::vector<std::string> args : {std::vector<std::string>{"import", "claude"}, {"import", "codex"},
                                          {"import", "gemini"},
                                          {"model", "create", "--name", "m" + std::to_string(round), "--endpoint",
                                           "http://127.0.0.1:9/v1", "--model", "x", "--credential", ""}}) {
      platform::Process::Options o;
      o.pipe_stdin = false;
      auto p = platform::Process::Start(Spec(args), o);
      ASSERT_TRUE(p) << p.error().message();
      running.push_back(std::move(*p));
    }
    // Waiting starts only after all four processes have been started; waiting inside the loop
    // above would run them one after another and test nothing about overlap.
    for (auto& p : running) {
      auto code = p->Wait();
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, 0);
    }
    Json records = Records();
    ASSERT_TRUE(records.is_array()) << records.dump();
    // A set is compared because the order in which the processes finish, and so the order of the
    // records, is not fixed.
    std::set<std::string> sources;
    for (const auto& r : records) sources.insert(r.value("source", ""));
    EXPECT_EQ(sources, (std::set<std::string>{"claude", "codex", "gemini"})) << records.dump();
    Json cfg = Config();
    for (const char* srv : {"claude-srv", "codex-srv", "gemini-srv"}) EXPECT_TRUE(cfg["mcpServers"].contains(srv)) << srv;
    EXPECT_TRUE(cfg["models"].contains("m" + std::to_string(round))) << cfg.dump();
    for (const char* source : {"claude", "codex", "gemini"}) ASSERT_EQ(Run({"import", source, "--undo"}).exit_code, 0);
    cfg = Config();
    // Undo may either drop the section or leave it empty; both count as taken back.
    EXPECT_TRUE(!cfg.contains("mcpServers") || cfg["mcpServers"].empty()) << cfg.dump();
    EXPECT_TRUE(!cfg.contains("hooks") || cfg["hooks"].empty()) << cfg.dump();
  }
}

}  // namespace
}  // namespace pelkaris::integrations
