// /footer, /effort and /sandbox against a real user configuration file in
// a temporary home: per command line the OK flag, the footer-menu request,
// values in the text, the running configuration and the file afterwards
// (only the key the command owns may differ from before).
#include "commands/settings_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "config/load.h"
#include "shell/sandbox.h"
#include "commands/follow_up_views.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

using pelkaris::testing::ModeOf;
using pelkaris::testing::TempDir;

// The user's file before each command. It holds a credential, so it must
// stay private, and an approval mode that differs from the running one (a
// project file said "yolo"): a command that writes more than its own key
// would leak that value into the user's file.
constexpr const char* kUserFile = R"({
  "approval_mode": "ask",
  "credentials": {"main": {"type": "bearer", "parameters": {"token": "sk-secret"}}},
  "effort": "low",
  "footer": {"hide": ["keys", "cost", "keys"], "command": "git status"},
  "sandbox": {"enabled": true, "network": true}
})";

// Which sandbox the context offers: no selector at all, a selector that has only the host and a
// reason why, or one with a confined backend.
enum class Box { kNone, kHostOnly, kConfined };

std::shared_ptr<shell::SandboxSelector> MakeSelector(Box box, bool enabled) {
  switch (box) {
    case Box::kNone:
      return nullptr;
    case Box::kHostOnly:
      // Ignores the enabled argument: with no confined backend there is nothing to switch on. The
      // second status text is the reason the command must show to the user.
      return std::make_shared<shell::SandboxSelector>(shell::Host(), shell::SandboxStatus{"", "bwrap is not installed"},
                                                      false);
    case Box::kConfined:
      // Pairs the name bwrap with /bin/true, so the tests do not need bwrap on the host. This
      // status has a note as well, which must show up as a "Note:" line although the sandbox is
      // available.
      return std::make_shared<shell::SandboxSelector>(
          std::make_shared<shell::ConfinedBackend>(shell::SandboxPolicy{}, "bwrap", "/bin/true",
                                                   std::vector<std::string>{}),
          shell::SandboxStatus{"bwrap", "user namespaces are limited"}, enabled);
  }
  // Every Box value returns above. This covers a value outside the enum, where running off the end
  // of the function would be undefined.
  return nullptr;
}

// One chat with its own home folder, user file, running configuration and sandbox. The context
// points at the running member, so a Chat must stay where it was built for as long as its context
// is used. The home is declared first and therefore destroyed last, after the members that refer
// to files in it.
struct Chat {
  TempDir home;
  config::HomePaths paths;
  config::Config running;
  std::shared_ptr<shell::SandboxSelector> sandbox;
  CommandContext ctx;

  explicit Chat(Box box, bool sandbox_on = false) {
    paths = config::NewHomePaths(home.path().string());
    std::filesystem::create_directories(std::filesystem::path(paths.ConfigFile).parent_path());
    home.Write(std::filesystem::relative(paths.ConfigFile, home.path()).string(), kUserFile);
    // The mode is set by hand so that the table can check that a command's rewrite of the file
    // keeps it.
    std::filesystem::permissions(paths.ConfigFile, std::filesystem::perms(0600));
    // Loads what was just written, then moves away from it on purpose: the approval mode and the
    // sandbox switch differ from the file, while effort, footer and the network rule still match
    // it.
    running = *config::LoadConfigFile(paths.ConfigFile, false);
    running.ApprovalMode = config::ApprovalMode::kYolo;
    running.Sandbox.Enabled = sandbox_on;
    // Gets the same flag as the running configuration, so that the settings and a confined
    // selector agree before the command runs.
    sandbox = MakeSelector(box, sandbox_on);
    ctx.paths = paths;
    ctx.config = &running;
    ctx.sandbox = sandbox;
  }
  // Reads from disk on each call, so a value taken before a command stays as it was and can be
  // compared with a later one.
  base::Json File() const { return *base::ParseJson(home.Read(std::filesystem::relative(paths.ConfigFile, home.path()).string())); }
};

// Splits the line on blanks and passes the words after the first to the handler. The line must
// hold at least one word, and any command other than /footer and /effort goes to the sandbox
// handler, so a misspelt name in a row would test that one.
CommandResult Dispatch(CommandContext* ctx, const std::string& line) {
  auto words = base::Fields(line);
  std::string cmd = words.front();
  std::vector<std::string> args(words.begin() + 1, words.end());
  if (cmd == "/footer") return FooterCommand(ctx, args);
  if (cmd == "/effort") return EffortCommand(ctx, args);
  return SandboxCommand(ctx, args);
}

// One command line, the state it starts from and what must come of it. Every string in text_has
// must occur in the answer, and a row that leaves the fields out expects success, no menu request
// and no sandbox.
struct Row {
  std::string line;
  Box box = Box::kNone;
  bool sandbox_on = false;
  bool ok = true;
  bool footer_menu = false;
  std::vector<std::string> text_has;
  // The one top-level key of the file that may change, and its JSON value
  // after the command ("null": removed). Empty key: the file is unchanged.
  std::string key;
  std::string value;
};

TEST(SettingsCommands, TableThroughTheHandlersWithARealUserFile) {
  // The file starts with keys, cost and keys hidden. Toggling cost leaves both copies of keys, and
  // toggling mode adds it at the end. Reset drops the list, keeps the command and ignores extra
  // words, whereas toggle refuses them. Segment names must match in case, but effort levels and
  // sandbox words need not. Switching the sandbox off removes "enabled" and does not store false,
  // and it works even when only the host is there.
  const std::vector<Row> rows = {
      {"/footer", Box::kNone, false, true, false, {"· keys", "· cost", "✓ mode", "✓ files"}, "", ""},
      {"/footer toggle cost", Box::kNone, false, true, true, {}, "footer",
       R"({"hide":["keys","keys"],"command":"git status"})"},
      // One toggle clears every copy of a hidden name.
      {"/footer toggle keys", Box::kNone, false, true, true, {}, "footer",
       R"({"hide":["cost"],"command":"git status"})"},
      {"/footer toggle mode", Box::kNone, false, true, true, {}, "footer",
       R"({"hide":["keys","cost","keys","mode"],"command":"git status"})"},
      {"/footer reset all of it", Box::kNone, false, true, true, {}, "footer", R"({"command":"git status"})"},
      {"/footer toggle Cost", Box::kNone, false, false, false,
       {"mode|model|approval|location|context|files|badges|cost|keys"}, "", ""},
      {"/footer toggle", Box::kNone, false, false, false, {"toggle"}, "", ""},
      {"/footer toggle cost keys", Box::kNone, false, false, false, {"reset"}, "", ""},
      {"/effort", Box::kNone, false, true, false, {"low"}, "", ""},
      {"/effort HIGH", Box::kNone, false, true, false, {"high"}, "effort", R"("high")"},
      {"/effort auto", Box::kNone, false, true, false, {"own setting"}, "effort", "null"},
      {"/effort default", Box::kNone, false, true, false, {"own setting"}, "effort", "null"},
      {"/effort extreme", Box::kNone, false, false, false, {"low|medium|high"}, "", ""},
      {"/sandbox on", Box::kNone, false, false, false, {"not available"}, "", ""},
      {"/sandbox on", Box::kHostOnly, false, false, false, {"bwrap is not installed"}, "", ""},
      {"/sandbox", Box::kHostOnly, false, true, false, {"bwrap is not installed"}, "", ""},
      {"/sandbox off", Box::kHostOnly, false, true, false, {"bwrap is not installed"}, "sandbox", R"({"network":true})"},
      {"/sandbox Enable", Box::kConfined, false, true, false, {"on", "Network: allowed", "\nNote: user namespaces are limited."},
       "sandbox", R"({"enabled":true,"network":true})"},
      {"/sandbox", Box::kConfined, true, true, false, {"Network: allowed"}, "", ""},
      {"/sandbox false", Box::kConfined, true, true, false, {"off"}, "sandbox", R"({"network":true})"},
      {"/sandbox maybe", Box::kConfined, true, false, false, {"on|off"}, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line + (row.box == Box::kHostOnly ? " (host only)" : row.box == Box::kConfined ? " (bwrap)" : ""));
    // Each row gets a new home and file, so no row depends on the ones before it.
    Chat s(row.box, row.sandbox_on);
    const base::Json before = s.File();
    CommandResult r = Dispatch(&s.ctx, row.line);
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.ok, row.ok) << r.text;
    EXPECT_EQ(r.Has<followups::OpenFooterMenu>(), row.footer_menu);
    for (const auto& part : row.text_has) EXPECT_NE(r.text.find(part), std::string::npos) << r.text;

    // Starts from the file as it was and changes only the row's key, so a change to any other key
    // shows up as a difference below.
    base::Json expected = before;
    if (!row.key.empty()) {
      if (row.value == "null") {
        expected.erase(row.key);
      } else {
        expected[row.key] = *base::ParseJson(row.value);
      }
    }
    const base::Json after = s.File();
    // Key order is not part of the contract; compare each key's value.
    for (const auto& [k, v] : expected.items()) EXPECT_EQ(after.value(k, base::Json()), v) << "key " << k;
    // The opposite direction: the loop above cannot see keys that the command added.
    for (const auto& [k, v] : after.items()) EXPECT_TRUE(expected.contains(k)) << "new key " << k << " = " << v.dump();
    // Holds for rows that write and for rows that leave the file alone.
    EXPECT_EQ(ModeOf(s.paths.ConfigFile), 0600u);
  }
}

TEST(SettingsCommands, TheRunningConfigurationChangesAtOnce) {
  // A single chat for all the commands, so each one builds on the state the last one left. The
  // sandbox starts switched off.
  Chat s(Box::kConfined);
  EXPECT_TRUE(Dispatch(&s.ctx, "/footer toggle cost").ok);
  EXPECT_EQ(s.running.Footer.Hide, (std::vector<std::string>{"keys", "keys"}));
  EXPECT_TRUE(Dispatch(&s.ctx, "/effort Medium").ok);
  EXPECT_EQ(s.running.Effort, "medium");
  // A refused level must leave the earlier "medium" in place and not clear it.
  EXPECT_FALSE(Dispatch(&s.ctx, "/effort extreme").ok);
  EXPECT_EQ(s.running.Effort, "medium");
  EXPECT_TRUE(Dispatch(&s.ctx, "/sandbox on").ok);
  EXPECT_TRUE(s.running.Sandbox.Enabled);
  // The setting and the selector are separate objects, and the command has to switch both.
  EXPECT_TRUE(s.sandbox->Enabled());
  // The file says "ask", so this would change if a command loaded the file again into the running
  // configuration.
  EXPECT_EQ(s.running.ApprovalMode, config::ApprovalMode::kYolo);
}

TEST(SettingsCommands, TheUserFileGetsOnlyTheFooterSegmentThatChanged) {
  Chat s(Box::kNone);
  // A project file hides "files" in this session; the user's file does not.
  s.running.Footer.Hide.push_back("files");
  EXPECT_TRUE(Dispatch(&s.ctx, "/footer toggle mode").ok);
  EXPECT_EQ(s.running.Footer.Hide, (std::vector<std::string>{"keys", "cost", "keys", "files", "mode"}));
  // The file gains mode but not files, which shows that the command changes the file's own list
  // and does not write the session's list over it.
  EXPECT_EQ(s.File()["footer"]["hide"], base::Json::parse(R"(["keys","cost","keys","mode"])"));
  // The session hides files, so the toggle shows it again. The file never listed it and must stay
  // as it was, with no entry added.
  EXPECT_TRUE(Dispatch(&s.ctx, "/footer toggle files").ok);
  EXPECT_TRUE(s.running.Footer.Shows("files"));
  EXPECT_EQ(s.File()["footer"]["hide"], base::Json::parse(R"(["keys","cost","keys","mode"])"));
  // This segment is hidden in both lists, so it leaves the file too, and the other entries keep
  // their order.
  EXPECT_TRUE(Dispatch(&s.ctx, "/footer toggle cost").ok);
  EXPECT_EQ(s.File()["footer"]["hide"], base::Json::parse(R"(["keys","keys","mode"])"));
}

TEST(SettingsCommands, AFailedSaveKeepsTheChangeAndIsNoSuccess) {
  for (std::string line : {"/footer toggle cost", "/effort high", "/sandbox on"}) {
    SCOPED_TRACE(line);
    // The confined sandbox makes "/sandbox on" possible, so the save is the only thing left that
    // can fail for each of the lines.
    Chat s(Box::kConfined);
    // The file's folder becomes a plain file: nothing can be written there.
    TempDir other;
    auto blocker = other.Write("not-a-folder", "x");
    // Only the context's path moves. The running configuration was already loaded from the good
    // file, so there is a state to change.
    s.ctx.paths.ConfigFile = (blocker / "config.json").string();
    CommandResult r = Dispatch(&s.ctx, line);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok) << r.text;
    // The footer menu is requested only after a successful save, so that the error text is the
    // whole answer.
    EXPECT_FALSE(r.Has<followups::OpenFooterMenu>());
    EXPECT_NE(r.text.find("not saved"), std::string::npos) << r.text;
  }
  Chat s(Box::kConfined);
  // The kernel provides /proc, and no folder can be made there even by root, so this save fails
  // whatever rights the test runs with.
  s.ctx.paths.ConfigFile = "/proc/nowhere/config.json";
  EXPECT_FALSE(Dispatch(&s.ctx, "/effort high").ok);
  // The level applies to the running chat although it could not be stored.
  EXPECT_EQ(s.running.Effort, "high");
}

TEST(SettingsCommands, WithoutAConfigurationNothingChanges) {
  // The context has no configuration, so even a plain "/footer", which only reports, has to be
  // refused with a text.
  CommandContext ctx;
  for (std::string line : {"/footer", "/footer reset", "/effort high", "/sandbox on"}) {
    SCOPED_TRACE(line);
    CommandResult r = Dispatch(&ctx, line);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.text.empty());
  }
}

TEST(SettingsCommands, SandboxStatusShowsTheNetworkRuleOfTheSettings) {
  auto on = MakeSelector(Box::kConfined, true);
  config::SandboxSettings settings;
  // The selector is the same kind as in the table, where the answer was "Network: allowed". Only
  // the settings passed in differ, so the network line must come from them.
  settings.Network = false;
  std::string blocked = SandboxStatusText(*on, settings);
  EXPECT_NE(blocked.find("Network: blocked"), std::string::npos) << blocked;
  EXPECT_NE(blocked.find("\nNote: user namespaces are limited."), std::string::npos) << blocked;
  // The same backend with an empty note: the "Note:" line must then be left out entirely, not
  // printed without text.
  auto quiet = std::make_shared<shell::SandboxSelector>(
      std::make_shared<shell::ConfinedBackend>(shell::SandboxPolicy{}, "bwrap", "/bin/true", std::vector<std::string>{}),
      shell::SandboxStatus{"bwrap", ""}, true);
  EXPECT_EQ(SandboxStatusText(*quiet, settings).find("Note:"), std::string::npos);
}

}  // namespace
}  // namespace pelkaris::commands
