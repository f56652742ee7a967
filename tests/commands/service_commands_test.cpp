/*
 * Calls the service, memory, hooks and MCP command handlers directly and checks the CommandResult
 * they return and the state they leave behind. A service command comes in two halves: the handler
 * answers at once and may attach a job, and RunJob then runs that job to get the final notice, so
 * a fake service that logs its calls shows which half touched it. The memory tests share one temp
 * folder for the user file and the store, and look at the store, the running config and the file
 * after a command. The hooks and MCP tests start from a bare context and then fill it, which
 * covers the empty notice and the listing.
 */
#include "commands/service_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "config/settings.h"
#include "extensions/mcp/manager.h"
#include "integrations/service.h"
#include "permissions/hooks.h"
#include "commands/follow_up_views.h"
#include "support/temp_dir.h"
#include "tools/memory.h"
#include "tools/workspace.h"

namespace pelkaris::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A sidecar whose answers the test sets; records the calls it receives.
class FakeService : public integrations::Service {
 public:
  explicit FakeService(std::string name) : name_(std::move(name)) {}

  bool Autostart() const override { return true; }
  std::string Description() const override { return "fake " + name_; }
  std::string Endpoint() const override { return "http://127.0.0.1:8080"; }
  std::string Name() const override { return name_; }
  base::Status Down(const base::Context&) override {
    Record("down");
    return {};
  }
  base::Status Ensure(const base::Context& ctx) override {
    Record("ensure");
    // Polls the context every 5 ms and returns only once it is cancelled, so a test that sets hang
    // must pass a context that something cancels. It is checked before ensure_error, which
    // therefore has no effect while hang is set.
    if (hang) {
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::unexpected(ctx.Err());
    }
    if (!ensure_error.empty()) return base::Fail(ensure_error);
    return {};
  }
  base::Result<std::string> Logs(const base::Context&, int lines) override {
    // The line count becomes part of the record, which lets a test see how many lines the handler
    // asked for, as in "logs 80".
    Record("logs " + std::to_string(lines));
    return log;
  }
  base::Result<integrations::ServiceStatus> Status(const base::Context&) override {
    Record("status");
    // The call is already recorded at this point, so a failing status still counts as one that
    // reached the service.
    if (!status_error.empty()) return base::Fail(status_error);
    integrations::ServiceStatus s;
    s.Name = name_;
    s.State = "running";
    s.Reachable = true;
    s.Endpoint = Endpoint();
    return s;
  }
  // Leaves no record. The up command is expected to go through Ensure, and a handler that called
  // Up instead would fail the call count in the actions test.
  base::Status Up(const base::Context&) override { return {}; }

  // Hands out a copy made under the lock, so the caller can go through it while another thread
  // records.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  // Left empty, these make Ensure and Status succeed; any other text becomes the error they
  // return. The lock does not cover them, so set them before a job starts.
  std::string ensure_error, status_error;
  std::string log = "line one\nline two";
  bool hang = false;

 private:
  void Record(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::string name_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Registers one service that answers and one whose Status fails. The tests keep pointers to the
// same objects the registry holds, so a test can change a fake's behaviour after it was
// registered.
class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    search_ = std::make_shared<FakeService>("searxng");
    broken_ = std::make_shared<FakeService>("vault");
    broken_->status_error = "docker: permission denied";
    auto registry = std::make_shared<integrations::ServiceRegistry>();
    registry->Register(search_);
    registry->Register(broken_);
    ctx_.services = registry;
  }
  // The job's final notice, run as the chat's background runner would.
  std::pair<bool, std::string> RunJob(const CommandResult& r, const base::Context& ctx = base::Context()) {
    EXPECT_EQ(JobsOf(r).size(), 1u);
    // EXPECT_EQ reports a wrong count but carries on, and ASSERT_EQ cannot be used in a function
    // that returns a value, so this check keeps the index below within range.
    if (JobsOf(r).size() != 1) return {false, "(no job)"};
    EXPECT_FALSE(JobsOf(r)[0].label.empty());
    // Runs the job on the calling thread, so every call it makes to the fake is on record when the
    // notice comes back.
    return OutcomeOf(JobsOf(r)[0].run(ctx));
  }

  std::shared_ptr<FakeService> search_, broken_;
  CommandContext ctx_;
};

TEST_F(ServiceCommandTest, ActionsRunInTheBackgroundAndAnswerWithTheirNotice) {
  struct Case {
    std::vector<std::string> args;
    std::string call;       // what the service receives
    std::string final_has;  // in the job's notice
  };
  // The rows show that name and action may come in either order and in any letter case, that a
  // bare name means status, that start equals up and stop equals down, and that logs asks for 80
  // lines by default.
  const std::vector<Case> cases = {
      {{"searxng"}, "status", "running ✓"},
      {{"status", "searxng"}, "status", "http://127.0.0.1:8080"},
      {{"SearXNG", "logs"}, "logs 80", "line one\nline two"},
      {{"logs", "searxng"}, "logs 80", "line two"},
      {{"UP", "searxng"}, "ensure", "searxng is running at http://127.0.0.1:8080."},
      {{"start", "searxng"}, "ensure", "is running"},
      {{"searxng", "stop"}, "down", "Stopped searxng."},
  };
  for (const auto& c : cases) {
    // With a single word 1 % 1 is 0, so the word is shown twice instead of reading past the end;
    // with two words 1 % 2 is 1, the second word.
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    // All rows share one fake and its record keeps growing, so each row compares with the count
    // before it.
    const size_t before = search_->Calls().size();
    auto r = ServiceSlashCommand(&ctx_, c.args);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.text.empty());
    // Nothing reaches the service until the job runs.
    EXPECT_EQ(search_->Calls().size(), before);
    auto [ok, text] = RunJob(r);
    EXPECT_TRUE(ok);
    EXPECT_THAT(text, HasSubstr(c.final_has));
    // Has to stop the test on a mismatch, because back() on an empty record is undefined.
    ASSERT_EQ(search_->Calls().size(), before + 1);
    EXPECT_EQ(search_->Calls().back(), c.call);
  }
}

// In the listing a service whose status fails gets the state "unknown" with its error beside it,
// and the job as a whole still succeeds. Asking for that service by name is a failure instead.
TEST_F(ServiceCommandTest, TheFullListingKeepsAFailingService) {
  auto r = ServiceSlashCommand(&ctx_, {});
  auto [ok, text] = RunJob(r);
  EXPECT_TRUE(ok);
  EXPECT_THAT(text, HasSubstr("searxng"));
  EXPECT_THAT(text, HasSubstr("vault"));
  EXPECT_THAT(text, HasSubstr("unknown"));
  EXPECT_THAT(text, HasSubstr("docker: permission denied"));
  EXPECT_EQ(RunJob(ServiceSlashCommand(&ctx_, {"ls"})).second, text);
}

TEST_F(ServiceCommandTest, BadWordsAreRefusedAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string has;
  };
  // An action without a name gets the usage of that action, an unknown name is repeated in the
  // answer, and an unknown action gets the general usage even next to a valid name.
  const std::vector<Case> cases = {
      {{"up"}, "Usage: /service up NAME"},
      {{"down"}, "Usage: /service down NAME"},
      {{"logs"}, "Usage: /service logs NAME"},
      {{"up", "nope"}, "nope"},
      {{"status", "nope"}, "nope"},
      {{"restart"}, "Usage: /service ["},
      {{"restart", "searxng"}, "Usage: /service ["},
      {{"searxng", "restart"}, "Usage: /service ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = ServiceSlashCommand(&ctx_, c.args);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.text, HasSubstr(c.has));
    // A refusal is complete in the immediate answer: it counts as handled, is not ok and leaves
    // nothing to run.
    EXPECT_TRUE(JobsOf(r).empty());
  }
  EXPECT_TRUE(search_->Calls().empty());

  // A context without a registry and a null context must give the same notice.
  CommandContext none;
  auto r = ServiceSlashCommand(&none, {});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("No sidecar services"));
  EXPECT_EQ(ServiceSlashCommand(nullptr, {}).text, r.text);
}

// The handler accepts these commands; the failure appears when the job runs, and the notice is the
// service's error text unchanged.
TEST_F(ServiceCommandTest, FailuresComeBackAsErrorNotices) {
  search_->ensure_error = "pull searxng/searxng: network unreachable";
  EXPECT_EQ(RunJob(ServiceSlashCommand(&ctx_, {"up", "searxng"})),
            (std::pair<bool, std::string>{false, "pull searxng/searxng: network unreachable"}));
  EXPECT_EQ(RunJob(ServiceSlashCommand(&ctx_, {"vault"})),
            (std::pair<bool, std::string>{false, "docker: permission denied"}));
}

TEST_F(ServiceCommandTest, ContainerOutputCannotDriveTheTerminal) {
  // Holds a sequence that sets the window title, ended by the bell character, and one that clears
  // the screen. Both must go as a whole, the title text included, which leaves "ok " and "line".
  search_->log = "ok \x1b]0;owned\x07line\x1b[2J";
  EXPECT_EQ(RunJob(ServiceSlashCommand(&ctx_, {"logs", "searxng"})).second, "ok line");
}

TEST_F(ServiceCommandTest, AStartEndsWhenTheChatCancels) {
  search_->hang = true;
  auto r = ServiceSlashCommand(&ctx_, {"up", "searxng"});
  base::Context chat = base::Context::Background().WithCancel();
  // Ensure blocks the test's own thread, so the cancel has to come from a second one. If the job
  // did not pass this context on to the service, the test would never end.
  std::thread quit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    chat.Cancel();
  });
  auto [ok, text] = RunJob(r, chat);
  // Needed before the scope ends: destroying a thread that is still joinable terminates the
  // program, and this one uses chat by reference.
  quit.join();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(text.empty());
}

// A memory store in a temp home and the user file beside it.
class MemoryCommandTest : public ::testing::Test {
 protected:
  // The context points at cfg_ itself, so a handler's change to the running config can be read
  // there directly. The "model" key is in the file to show that a save leaves other keys alone.
  void SetUp() override {
    cfg_.AutoMemoryEnabled = true;
    ctx_.config = &cfg_;
    ctx_.paths.ConfigFile = (dir_.path() / "config.json").string();
    dir_.Write("config.json", R"({"model": "keep-me", "auto_memory_enabled": true})");
    memory_ = std::make_shared<tools::MemoryStore>((dir_.path() / "home").string(), "/work/proj", true);
    ctx_.memory = memory_;
  }
  // Reads the disk anew on each call and expects the file to exist and to parse, since neither
  // result is checked.
  base::Json UserFile() { return *base::ParseJson(*base::ReadFile(dir_.path() / "config.json")); }

  testing::TempDir dir_;
  // Held for the whole fixture so that a value of this variable on the host does not reach the
  // tests.
  testing::ScopedEnv no_override_{std::string(config::kDisableAutoMemoryEnv), nullptr};
  config::Config cfg_;
  std::shared_ptr<tools::MemoryStore> memory_;
  CommandContext ctx_;
};

TEST_F(MemoryCommandTest, OffThenStatusLeavesOutTheIndexLine) {
  auto off = MemoryCommand(&ctx_, {"OFF"});
  EXPECT_TRUE(off.ok) << off.text;
  EXPECT_FALSE(memory_->Enabled());
  EXPECT_EQ(cfg_.AutoMemoryEnabled, false);
  auto file = UserFile();
  EXPECT_EQ(file["auto_memory_enabled"], false);
  EXPECT_EQ(file["model"], "keep-me");

  // Memory is off and the test wrote no index, so the report still names both paths but gives no
  // size.
  auto status = MemoryCommand(&ctx_, {});
  EXPECT_TRUE(status.ok);
  EXPECT_THAT(status.text, HasSubstr("Auto memory: false"));
  EXPECT_THAT(status.text, HasSubstr(memory_->Dir()));
  EXPECT_THAT(status.text, HasSubstr(memory_->IndexPath()));
  EXPECT_THAT(status.text, Not(HasSubstr("Index size")));
}

TEST_F(MemoryCommandTest, OnCreatesTheIndexAndSavesTheSetting) {
  // Both copies of the switch go off first, so that finding the store enabled afterwards is the
  // command's doing.
  cfg_.AutoMemoryEnabled = false;
  memory_->SetEnabled(false);
  auto on = MemoryCommand(&ctx_, {"enable"});
  EXPECT_TRUE(on.ok) << on.text;
  EXPECT_TRUE(memory_->Enabled());
  EXPECT_TRUE(fs::is_regular_file(memory_->IndexPath()));
  EXPECT_EQ(UserFile()["auto_memory_enabled"], true);
}

TEST_F(MemoryCommandTest, StatusReportsTheIndexAgainstItsLimits) {
  std::string big;
  // One line over the limit of 200. The size is 10 * 9 + 90 * 10 + 101 * 11 = 2101 bytes, far
  // below 25600, so the line count alone has to bring up the warning.
  for (int i = 0; i < 201; ++i) big += "- note " + std::to_string(i) + "\n";
  fs::create_directories(memory_->Dir());
  dir_.Write(fs::relative(memory_->IndexPath(), dir_.path()).string(), big);
  // Any word but on/off is the report, not an error.
  auto r = MemoryCommand(&ctx_, {"whatever"});
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("Auto memory: true"));
  EXPECT_THAT(r.text, HasSubstr("201 lines, " + std::to_string(big.size()) + " bytes"));
  EXPECT_THAT(r.text, HasSubstr("200 lines, 25600 bytes"));
  EXPECT_THAT(r.text, HasSubstr("Warning"));
  EXPECT_NE(r.text.back(), '\n');

  dir_.Write(fs::relative(memory_->IndexPath(), dir_.path()).string(), "- one\n- two\n");
  auto small = MemoryCommand(&ctx_, {});
  // Each of the two lines is 6 bytes with its newline, which makes 12.
  EXPECT_THAT(small.text, HasSubstr("2 lines, 12 bytes"));
  EXPECT_THAT(small.text, Not(HasSubstr("Warning")));
}

TEST_F(MemoryCommandTest, AFailedSaveKeepsTheChangeAndSaysSo) {
  dir_.Write("blocked", "a file");
  // A plain file stands where the folder should be, so nothing can be created below it. The switch
  // still changes in the store and in the running config, and only the save is reported as failed.
  ctx_.paths.ConfigFile = (dir_.path() / "blocked" / "config.json").string();
  auto r = MemoryCommand(&ctx_, {"off"});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("could not be saved"));
  EXPECT_FALSE(memory_->Enabled());
  EXPECT_EQ(cfg_.AutoMemoryEnabled, false);
}

TEST(MemoryCommand, WithoutConfigurationIsAFixedError) {
  CommandContext ctx;
  auto r = MemoryCommand(&ctx, {"on"});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(MemoryCommand(nullptr, {}).text, r.text);
}

TEST(HooksCommand, ListsTheConfiguredHooks) {
  CommandContext ctx;
  auto none = HooksCommand(&ctx);
  EXPECT_TRUE(none.ok);
  EXPECT_THAT(none.text, HasSubstr("No lifecycle hooks"));

  config::HookMap hooks;
  // One "shell" entry with one command that contains a colour sequence. The listing must drop the
  // sequence and keep the word after it, giving "./check.sh red".
  hooks["PreToolUse"] = {{"shell", {{"command", "./check.sh \x1b[31mred", 0}}}};
  ctx.hooks = std::make_shared<permissions::HookRunner>("/proj", hooks);
  auto r = HooksCommand(&ctx);
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("PreToolUse"));
  EXPECT_THAT(r.text, HasSubstr("[shell] ./check.sh red"));
}

TEST(McpCommand, ListsServersAndTheWorktreeInUse) {
  CommandContext ctx;
  EXPECT_THAT(McpCommand(&ctx).text, HasSubstr("No MCP servers"));

  auto mcp = std::make_shared<extensions::mcp::McpManager>("/proj");
  config::McpServerConfig files;
  files.Command = "mcp-files";
  mcp->MergeServers({{"files", files}});
  ctx.mcp = mcp;
  ctx.workspace = std::make_shared<tools::WorkspaceContext>("/proj");
  auto plain = McpCommand(&ctx);
  EXPECT_TRUE(plain.ok);
  EXPECT_THAT(plain.text, HasSubstr("files"));
  EXPECT_THAT(plain.text, HasSubstr("mcp-files"));
  EXPECT_THAT(plain.text, Not(HasSubstr("worktree")));

  // Enters the worktree on the object the context already holds, so the next listing must read the
  // workspace afresh.
  ctx.workspace->Enter("try-b", "/proj/.worktrees/try-b");
  EXPECT_THAT(McpCommand(&ctx).text, HasSubstr("Workspace (worktree): /proj/.worktrees/try-b"));
}

}  // namespace
}  // namespace pelkaris::commands
