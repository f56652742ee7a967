// The settings menus bare commands open, over real services: a permission
// policy with its rules file, an MCP manager with configured servers, a
// hook runner, agent files on disk and the real command dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "chat/chat_fixture.h"
#include "chat/settings_menus.h"
#include "commands/dispatcher.h"
#include "config/load.h"
#include "extensions/agents/registry.h"
#include "extensions/mcp/manager.h"
#include "permissions/hooks.h"
#include "permissions/policy.h"
#include "support/temp_dir.h"

namespace pelkaris::chat {
namespace {

// The menu a bare command word opens, by the command table.
commands::BareAction BareOf(std::string_view word) {
  // Looking the word up in the real table means aliases are resolved as in the chat. An unknown
  // word gives kNone, which opens no menu.
  const commands::CommandRow* row = commands::FindCommand(word);
  return row ? row->bare : commands::BareAction::kNone;
}

}  // namespace

namespace {

using testing::ChatFixture;
using testing::Named;

// The tests share one config and one command context by pointer. A test can therefore change cfg
// or env after the chat was built and see the change the next time a menu opens. Chats are locals
// of the test bodies, so they are gone before the members they point to.
class SettingsMenusTest : public ::testing::Test {
 protected:
  SettingsMenusTest() {
    env.paths = config::NewHomePaths((tmp.path() / "home").string());
    cfg = config::DefaultConfig();
    env.config = &cfg;
  }
  ChatLaunch Launch() {
    ChatLaunch l;
    l.env = &env;
    return l;
  }
  static std::vector<std::string> Labels(const ChatModel& m) {
    std::vector<std::string> out;
    for (const auto& it : m.menu.list.items) out.push_back(it.label);
    return out;
  }
  // The pointer leads into the menu's own item list, so it must not be used after the menu is
  // rebuilt or closed. Look the row up again after a key that changes the list.
  static const tui::MenuItem* Row(const ChatModel& m, std::string_view label) {
    for (const auto& it : m.menu.list.items)
      if (it.label == label) return &it;
    return nullptr;
  }
  // Gives an empty string when no row is selected, for example when a filter matches nothing.
  static std::string SelectedLabel(const ChatModel& m) {
    auto [row, ok] = m.menu.list.Selected();
    return ok ? row.label : std::string();
  }
  // Sets the line and presses Enter, so the command takes the chat's own route. Tests that call
  // OpenSettingsMenu directly skip that step and see its return value.
  void Submit(ChatFixture& f, const std::string& line) {
    f.m().input.SetValue(line);
    f.Key(Named(tui::Key::kEnter));
  }

  pelkaris::testing::TempDir tmp;
  config::Config cfg;
  commands::CommandContext env;
};

TEST_F(SettingsMenusTest, ToolsListsByNameWithTheFirstSentenceAndNamesAreExact) {
  // The tools are given in reverse of the expected order, which makes the sorting by name visible.
  // The second description holds a double space and a line break to show that runs of blanks
  // become one space.
  env.tool_specs = [] {
    std::vector<tools::ToolSpec> v(2);
    v[0].Name = "write_file";
    v[0].Description = "Writes one file in the workspace. Parent folders are made as needed.";
    v[1].Name = "grep";
    v[1].Description = "Finds text, e.g. a symbol.  Uses\nregular expressions.";
    return v;
  };
  for (std::string name : {"tools", "tool"}) {
    ChatFixture f(Launch());
    ASSERT_TRUE(OpenSettingsMenu(f.m(), BareOf(name))) << name;
    EXPECT_EQ(f.m().focus, FocusState::kMenu);
    EXPECT_EQ(Labels(f.m()), (std::vector<std::string>{"grep", "write_file"}));
    EXPECT_EQ(f.m().menu.list.items[1].description, "Writes one file in the workspace.");
    // "e.g." ends no sentence; the detail is the whole text on one line.
    EXPECT_EQ(f.m().menu.list.items[0].description, "Finds text, e.g. a symbol.");
    EXPECT_EQ(f.m().menu.list.items[0].detail, "Finds text, e.g. a symbol. Uses regular expressions.");
  }
  ChatFixture f(Launch());
  // What is no menu opens nothing here.
  EXPECT_FALSE(OpenSettingsMenu(f.m(), commands::BareAction::kNone));
  // The session picker is a bare action too, but not one of the settings menus, so the call must
  // return false and leave the focus in the input.
  EXPECT_FALSE(OpenSettingsMenu(f.m(), commands::BareAction::kSessionPicker));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
}

TEST_F(SettingsMenusTest, ABareCommandOpensItsMenuAndOneWithoutAServiceFallsThrough) {
  env.tool_specs = [] {
    std::vector<tools::ToolSpec> v(1);
    v[0].Name = "read_file";
    return v;
  };
  ChatFixture f(Launch());
  // Written in capitals to show that the command word is matched without regard to case.
  Submit(f, "/TOOLS");
  EXPECT_EQ(f.m().focus, FocusState::kMenu);
  EXPECT_EQ(Labels(f.m()), (std::vector<std::string>{"read_file"}));
  f.Key(Named(tui::Key::kEscape));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  // No hooks configured: the dispatcher answers with its text instead.
  Submit(f, "/hooks");
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  ASSERT_FALSE(f.m().scroll.entries.empty());
  EXPECT_EQ(f.m().scroll.entries.back().kind, "ok");
}

TEST_F(SettingsMenusTest, ApprovalMenuMarksAndSelectsTheCurrentModeAndARowSetsIt) {
  struct Case {
    config::ApprovalMode mode;
    std::string marked;
  } cases[] = {{config::ApprovalMode::kAsk, "Ask ✓"},
               {config::ApprovalMode::kYolo, "Run everything ✓"},
               {config::ApprovalMode::kAllowlist, "Allowlist ✓"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marked);
    // No permission policy is set in env during this loop, so the marked row follows from the
    // config value alone.
    cfg.ApprovalMode = c.mode;
    ChatFixture f(Launch());
    ASSERT_TRUE(OpenSettingsMenu(f.m(), BareOf("approval")));
    EXPECT_EQ(SelectedLabel(f.m()), c.marked);
    int marks = 0;
    // The comparison adds 1 for a label with the mark and 0 otherwise, so the sum shows that
    // exactly one mode is marked.
    for (const auto& l : Labels(f.m())) marks += l.find("✓") != std::string::npos;
    EXPECT_EQ(marks, 1);
  }
  cfg.ApprovalMode = config::ApprovalMode::kYolo;
  // Choosing a row has to reach two places: the config and the policy in use. Both start as yolo,
  // so a change that reached one of them alone would fail below.
  auto policy = std::make_shared<permissions::PermissionPolicy>(config::ApprovalMode::kYolo);
  env.permissions = policy;
  ChatFixture f(Launch());
  OpenSettingsMenu(f.m(), BareOf("approval"));
  f.Key(Named(tui::Key::kDown));  // yolo wraps to ask
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(cfg.ApprovalMode, config::ApprovalMode::kAsk);
  EXPECT_EQ(policy->CurrentMode(), config::ApprovalMode::kAsk);
  EXPECT_EQ(f.m().focus, FocusState::kInput);
}

TEST_F(SettingsMenusTest, PermissionRulesShowRiskAndDeleteForgetsExactlyTheSelectedRule) {
  // No rules file has been written at this point, and loading must still succeed, starting without
  // rules.
  auto loaded = permissions::LoadPermissionPolicy((tmp.path() / "rules.json").string(), config::ApprovalMode::kAsk);
  ASSERT_TRUE(loaded) << loaded.error().message();
  env.permissions = *loaded;
  ASSERT_TRUE(env.permissions->RememberAllow("Read(src/**)"));
  ASSERT_TRUE(env.permissions->RememberAllow("Shell(*)"));
  ASSERT_TRUE(env.permissions->RememberDeny("Shell(rm)"));
  ChatFixture f(Launch());
  Submit(f, "/perms");
  ASSERT_EQ(f.m().focus, FocusState::kMenu);
  // Three remembered rules plus three fixed rows make six.
  ASSERT_EQ(f.m().menu.list.items.size(), 6u);
  // A rule's text is its label, and its kind shows in the description. The allow rule that covers
  // every shell command gets the warning sign, the narrower one reads "allowed: " and the deny
  // rule "denied: ".
  const tui::MenuItem* risky = Row(f.m(), "Shell(*)");
  const tui::MenuItem* plain = Row(f.m(), "Read(src/**)");
  const tui::MenuItem* denied = Row(f.m(), "Shell(rm)");
  ASSERT_TRUE(risky && plain && denied);
  EXPECT_TRUE(risky->description.starts_with("⚠")) << risky->description;
  EXPECT_TRUE(plain->description.starts_with("allowed: ")) << plain->description;
  EXPECT_TRUE(denied->description.starts_with("denied: ")) << denied->description;
  EXPECT_NE(f.m().menu.list.items[0].description.find("every change or command asks"), std::string::npos);

  // Filter to the risky rule, then Delete: it goes, and the menu comes back
  // without it (the filter kept).
  f.Type("shell(*");
  ASSERT_EQ(SelectedLabel(f.m()), "Shell(*)");
  // Delete changes the policy itself, not just the list. The row pointers taken above are not used
  // from here on, because the menu is built anew.
  f.Key(Named(tui::Key::kDelete));
  permissions::RuleLists rules = env.permissions->Rules();
  EXPECT_EQ(rules.allow, (std::vector<std::string>{"Read(src/**)"}));
  EXPECT_EQ(rules.deny, (std::vector<std::string>{"Shell(rm)"}));
  EXPECT_EQ(f.m().focus, FocusState::kMenu);
  EXPECT_EQ(Row(f.m(), "Shell(*)"), nullptr);
  // The fixed rows are no rules: Delete leaves them.
  f.Key(Named(tui::Key::kEscape));  // clears the filter
  f.m().menu.list.cursor = 0;
  f.Key(Named(tui::Key::kDelete));
  // Still five, which is six less the one deleted rule: pressing Delete on the fixed first row
  // removed nothing.
  EXPECT_EQ(f.m().menu.list.items.size(), 5u);
  EXPECT_EQ(env.permissions->Rules().allow.size(), 1u);
}

// In a URL the user part and the fragment are dropped and every query value is masked, so even x=1
// becomes x=•••, while host, port and path stay. In a command line the name decides: the value
// after --api-key is hidden but --port 3000 is kept, and debug=1 stays beside a masked
// GITHUB_TOKEN. A secret flag at the very end has no value to mask and is left as it is.
TEST(ServerTargets, LoseTheirSecrets) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"https://user:pw@mcp.example/v1?token=abc&x=1#frag", "https://mcp.example/v1?token=•••&x=•••"},
      {"http://mcp.example:8080/mcp", "http://mcp.example:8080/mcp"},
      {"npx -y server --api-key sk-123 --port 3000", "npx -y server --api-key ••• --port 3000"},
      {"server --token=abc GITHUB_TOKEN=ghp_x debug=1", "server --token=••• GITHUB_TOKEN=••• debug=1"},
      {"node run.js --secret", "node run.js --secret"},
      {"proxy https://a:b@h/p", "proxy https://h/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskServerTarget(c.in), c.want) << c.in;
}

TEST_F(SettingsMenusTest, McpListsServersWithMaskedTargetsAndNoServersFallsThrough) {
  auto mcp = std::make_shared<extensions::mcp::McpManager>(tmp.path().string());
  env.mcp = mcp;
  ChatFixture f(Launch());
  // A manager without servers counts as nothing to show, so the call returns false and the command
  // can be answered as text.
  EXPECT_FALSE(OpenSettingsMenu(f.m(), BareOf("mcp")));
  config::McpServerMap servers;
  servers["web"].URL = "https://u:p@mcp.example/sse?key=s3cret";
  servers["web"].Type = "http";
  servers["local"].Command = "node";
  // The value after --api-key also carries a terminal escape sequence. Masking replaces the whole
  // value, so none of the sequence appears in the row.
  servers["local"].Args = {"srv.js", "--api-key", "abc\x1b[2J"};
  mcp->MergeServers(servers);
  ASSERT_TRUE(OpenSettingsMenu(f.m(), BareOf("mcp")));
  ASSERT_EQ(Labels(f.m()), (std::vector<std::string>{"local", "web"}));
  // No type was set for this server; "stdio" is shown for one that has a command. Merging servers
  // starts no connection, hence "not connected".
  EXPECT_EQ(f.m().menu.list.items[0].description, "stdio · not connected · node srv.js --api-key •••");
  EXPECT_EQ(f.m().menu.list.items[1].description, "http · not connected · https://mcp.example/sse?key=•••");
}

TEST_F(SettingsMenusTest, HooksAreLabelledByEventAndMatcherInOrder) {
  config::HookMap events;
  // Stop is entered first and the catch-all PreToolUse group last, yet the expected list has them
  // the other way round, so the order must come from sorting by event and then matcher.
  events["Stop"] = {{"*", {{"command", "notify-send done", 0}}}};
  events["PreToolUse"] = {{"Shell", {{"command", "check-a", 0}, {"command", "check-b\x07", 0}}},
                          {"", {{"command", "log-all", 0}}}};
  env.hooks = std::make_shared<permissions::HookRunner>(tmp.path().string(), events);
  ChatFixture f(Launch());
  ASSERT_TRUE(OpenSettingsMenu(f.m(), BareOf("hooks")));
  EXPECT_EQ(f.m().menu.list.title.find("Hooks"), 0u);
  std::vector<std::string> got;
  for (const auto& it : f.m().menu.list.items) got.push_back(it.label + " = " + it.description);
  // The matchers "*" and "" add nothing to the label, while "Shell" is put in brackets. A group
  // with two commands gives two rows, and the bell character is gone from check-b.
  EXPECT_EQ(got, (std::vector<std::string>{"PreToolUse = log-all", "PreToolUse (Shell) = check-a",
                                           "PreToolUse (Shell) = check-b", "Stop = notify-send done"}));
  // A runner without hooks is treated like no menu at all. It replaces the earlier one under the
  // same chat, so the menu must read env anew.
  env.hooks = std::make_shared<permissions::HookRunner>(tmp.path().string(), config::HookMap{});
  EXPECT_FALSE(OpenSettingsMenu(f.m(), BareOf("hooks")));
}

TEST_F(SettingsMenusTest, AgentsComeFromTheirFilesSortedAndEnterAsksForOne) {
  // Written before alpha, so that the sorted labels do not merely repeat the order of creation.
  tmp.Write("agents/zeta.md", "---\nname: zeta\ndescription: Reviews diffs for style. Long text follows.\n---\nBe brief.\n");
  tmp.Write("agents/alpha.md", "---\nname: alpha\ndescription: Writes tests.\n---\nTest it.\n");
  auto agents = std::make_shared<extensions::agents::AgentDefinitions>();
  ASSERT_TRUE(agents->Discover({{(tmp.path() / "agents").string(), "user"}}));
  env.agents = agents;
  ChatFixture f(Launch());
  ASSERT_TRUE(OpenSettingsMenu(f.m(), BareOf("subagents")));
  std::vector<std::string> labels = Labels(f.m());
  // Asks for at least two, so further agent definitions in the list would not break the test.
  ASSERT_GE(labels.size(), 2u);
  EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
  const tui::MenuItem* zeta = Row(f.m(), "zeta");
  ASSERT_NE(zeta, nullptr);
  EXPECT_EQ(zeta->description, "Reviews diffs for style.");
  f.Type("zeta");
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  // Enter on an agent sends nothing. It leaves the start of a prompt in the input, with a blank at
  // the end for the user to type on.
  EXPECT_EQ(f.m().input.Value(), "Use the zeta agent to ");
}

TEST_F(SettingsMenusTest, ModelPickerPutsAutoFirstAndSelectsTheActiveModel) {
  cfg.Models["b"].Model = "model-b";
  cfg.Models["a"].Model = "model-a";
  cfg.DefaultModel = "auto";
  ChatFixture f(Launch());
  ASSERT_TRUE(OpenSettingsMenu(f.m(), BareOf("model")));
  EXPECT_EQ(Labels(f.m()), (std::vector<std::string>{"Auto", "a", "b"}));
  EXPECT_EQ(SelectedLabel(f.m()), "Auto");
  EXPECT_NE(f.m().menu.list.items[0].description.find("balance"), std::string::npos);
  // The config changes while the chat lives, and opening the picker again must select the new
  // default. Row 2 is "b", after "Auto" and "a", and its id is the command that selects the model.
  cfg.DefaultModel = "b";
  ASSERT_TRUE(OpenModelPicker(f.m()));
  EXPECT_EQ(SelectedLabel(f.m()), "b");
  EXPECT_EQ(f.m().menu.list.items[2].id, "/model b");
  // The default still names "b" here, but with no models configured there is nothing to pick.
  cfg.Models.clear();
  EXPECT_FALSE(OpenModelPicker(f.m()));
}

TEST_F(SettingsMenusTest, HelpRowsPutTheCommandAndABlankIntoTheInput) {
  ChatFixture f(Launch());
  Submit(f, "/help");
  ASSERT_EQ(f.m().focus, FocusState::kMenu);
  ASSERT_FALSE(f.m().menu.list.items.empty());
  for (const auto& it : f.m().menu.list.items) {
    if (it.label == "/help") continue;
    // The prefix marks a row that fills the input instead of running a command: "insert:/rename "
    // leaves "/rename " there, the blank ready for an argument.
    ASSERT_TRUE(it.id.starts_with("insert:/")) << it.id;
    ASSERT_TRUE(it.id.ends_with(" ")) << it.id;
  }
  f.Type("rename");
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(f.m().input.Value(), "/rename ");
}

// The menu's own /help row shows the help text, not the menu again.
TEST_F(SettingsMenusTest, TheHelpRowShowsTheHelp) {
  ChatFixture f(Launch());
  Submit(f, "/help");
  ASSERT_EQ(f.m().focus, FocusState::kMenu);
  f.Type("help");
  ASSERT_EQ(SelectedLabel(f.m()), "/help");
  f.Key(Named(tui::Key::kEnter));
  // The focus alone would not prove much, so the scroll entries are also searched for a phrase
  // from the help text.
  EXPECT_NE(f.m().focus, FocusState::kMenu);
  bool shown = false;
  for (const auto& e : f.m().scroll.entries) shown = shown || e.text.find("pelkaris continue") != std::string::npos;
  EXPECT_TRUE(shown) << "no help text";
}

}  // namespace
}  // namespace pelkaris::chat
