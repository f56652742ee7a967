/*
 * Checks the translation of tool names that agent files use, such as "Bash" or "Read", into this
 * program's own, such as "shell" or "read_file". The first tests cover its uses one by one: tool
 * lists, the agent types a Task or Agent entry permits, and hook matchers. The later ones apply it
 * to whole definitions, through the hook runner, the tool registry built for an agent and the
 * questions whether it needs write tools or is denied the shell.
 */
#include "extensions/agents/tool_names.h"

#include <gtest/gtest.h>

#include "extensions/agents/definition.h"
#include "tools/tool.h"

namespace pelkaris::extensions::agents {
namespace {

using Names = std::vector<std::string>;

TEST(ExpandToolNamesTest, Table) {
  // Results keep the order of first appearance, and duplicates are removed after translation, so
  // "Bash", "shell" and " BASH " give one "shell". Every MCP name shrinks to "mcp", and a type
  // list in parentheses is dropped. "ExitPlanMode" vanishes, while an unknown name is kept in
  // lower case.
  struct Case {
    Names in, want;
  } cases[] = {
      {{"Read", "Grep", "Glob", "Bash"}, {"read_file", "grep", "glob", "shell"}},
      {{"Bash", "shell", " BASH "}, {"shell"}},
      {{"Web-Fetch"}, {"web_fetch"}},
      {{"WebFetch", "WebSearch", "TodoWrite"}, {"web_fetch", "web_search", "todo_write"}},
      {{"Edit", "Write"}, {"apply_patch", "write_file"}},
      {{"mcp__github__create_issue", "MCP__x__y", "mcp__*"}, {"mcp"}},
      {{"Task(explore, shell)", "Agent", "task"}, {"task"}},
      {{"ExitPlanMode", "", "  "}, {}},
      {{"Skill"}, {"activate_skill"}},
      {{"Frobnicate"}, {"frobnicate"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandToolNames(c.in), c.want) << c.in.size() << " " << c.in[0];
}

TEST(AgentToolFilterTest, Table) {
  // With no entry for Task or Agent in either list, every type is allowed. A type list narrows the
  // permission to its members, ignoring case and outer spaces; a bare name, empty parentheses or
  // "*" leaves it open. In the disallowed list a bare name blocks all types, but "Task(shell)"
  // blocks shell alone.
  struct Case {
    Names tools, disallowed;
    std::string type;
    bool allowed;
  } cases[] = {
      {{}, {}, "explore", true},
      {{"Task(explore, shell)"}, {}, "Explore", true},
      {{"Task(explore, shell)"}, {}, " shell ", true},
      {{"Task(explore, shell)"}, {}, "general", false},
      {{"Agent()"}, {}, "general", true},
      {{"Agent", "Read"}, {}, "general", true},
      {{}, {"Task"}, "explore", false},
      {{}, {"agent"}, "general", false},
      {{"Task"}, {}, "general", true},
      {{}, {"Task(shell)"}, "shell", false},
      {{}, {"Task(shell)"}, "explore", true},
      {{"Task(*)"}, {}, "anything", true},
  };
  for (const auto& c : cases) {
    auto f = BuildAgentToolFilter(c.tools, c.disallowed);
    EXPECT_EQ(f.Allows(c.type), c.allowed) << (c.tools.empty() ? "-" : c.tools[0]) << " / "
                                           << (c.disallowed.empty() ? "-" : c.disallowed[0]) << " / " << c.type;
  }
  // A bare entry leaves Allow unset, which stands for no limit.
  EXPECT_FALSE(BuildAgentToolFilter({"Read", "Agent"}, {}).Allow);
  auto e = ParseAgentToolEntry(" Task( a , ,b ) ");
  EXPECT_TRUE(e.matched);
  EXPECT_EQ(e.types, (Names{"a", "b"}));
  EXPECT_FALSE(ParseAgentToolEntry("Tasks(a)").matched);
}

TEST(TranslateHookMatcherTest, Table) {
  // Plain names joined by "|" are translated one by one. Other patterns pass unchanged:
  // "mcp__github__.*" stays whole here, although ExpandToolNames would reduce it to "mcp".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Bash", "shell"},
      {" Read ", "read_file"},
      {"Bash|Read", "shell|read_file"},
      {"Write|Edit", "write_file|apply_patch"},
      {"mcp__github__.*", "mcp__github__.*"},
      {"Task(explore)", "Task(explore)"},
      {"", ""},
      {"shell", "shell"},
      {"Grep|Glob|Agent", "grep|glob|task"},
      {"Edit", "apply_patch"},  // stands for two tools, so the swaps decide
  };
  for (const auto& c : cases) EXPECT_EQ(TranslateHookMatcher(c.in), c.want) << c.in;
}

TEST(AgentHooksTest, RunnerOnlyWithHooks) {
  // Missing hooks and an empty map both give a null runner, so a caller has one case to test for.
  EXPECT_EQ(NewAgentHookRunner("/tmp", std::nullopt), nullptr);
  EXPECT_EQ(NewAgentHookRunner("/tmp", config::HookMap{}), nullptr);
  config::HookMap h;
  h["PreToolUse"].push_back(config::HookGroup{"Bash|Read", {config::HookCommand{"command", "true", 0}}});
  auto t = TranslateAgentHooks(h);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at("PreToolUse")[0].Matcher, "shell|read_file");
  // Translation rewrites the matcher and leaves the commands equal to the originals.
  EXPECT_EQ(t->at("PreToolUse")[0].Hooks, h["PreToolUse"][0].Hooks);
  EXPECT_NE(NewAgentHookRunner("/tmp", h), nullptr);
}

// Carries nothing but a name, which is all the registry test looks at.
class NamedTool : public tools::Tool {
 public:
  explicit NamedTool(std::string n) : name_(std::move(n)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return name_; }
  base::Json Parameters() const override { return base::Json::object(); }
  base::Result<tools::ToolResult> Call(const base::Context&, const tools::ToolArgs&, const tools::Caller&) override {
    return tools::ToolResult{};
  }

 private:
  std::string name_;
};

TEST(RegisterAgentToolsTest, AllowAndDeny) {
  tools::ToolRegistry reg;
  // The order matters: the expected lists below are compared in this order of registration.
  for (const char* n : {"read_file", "grep", "glob", "shell", "write_file", "task"})
    reg.Register(std::make_shared<NamedTool>(n));
  EXPECT_EQ(RegisterAgentTools(nullptr, AgentDefinition{}), nullptr);
  // The allow list is applied first and the deny list takes away from it: "Read" and "Bash" with
  // "shell" denied leaves "read_file". Both lists are translated, so either spelling works.
  struct Case {
    Names tools, disallowed, want;
  } cases[] = {
      {{}, {}, {"read_file", "grep", "glob", "shell", "write_file", "task"}},
      {{"Read", "Grep", "Glob", "Bash"}, {}, {"read_file", "grep", "glob", "shell"}},
      {{}, {"Bash", "Task"}, {"read_file", "grep", "glob", "write_file"}},
      {{"Read", "Bash"}, {"shell"}, {"read_file"}},
  };
  for (const auto& c : cases) {
    AgentDefinition d;
    d.Tools = c.tools;
    d.DisallowedTools = c.disallowed;
    auto r = RegisterAgentTools(&reg, d);
    ASSERT_NE(r, nullptr);
    Names got;
    for (const auto& n : r->Names())
      if (n != tools::kLoadToolsName) got.push_back(n);
    EXPECT_EQ(got, c.want);
  }
}

TEST(AgentDefinitionToolsTest, WriteToolsAndHostShell) {
  // An empty tool list does not count as needing write tools, though it allows them; a listed
  // "Bash" or "Edit" does. The shell is denied when it is disallowed or when a non-empty list
  // leaves it out, so "Read" with "Edit" makes both answers true.
  struct Case {
    Names tools, disallowed;
    bool needs_write, shell_denied;
  } cases[] = {
      {{}, {}, false, false},
      {{}, {"Bash"}, false, true},
      {{"grep"}, {}, false, true},
      {{"Read", "Bash"}, {}, true, false},
      {{"Read", "Edit"}, {}, true, true},
  };
  for (const auto& c : cases) {
    AgentDefinition d;
    d.Tools = c.tools;
    d.DisallowedTools = c.disallowed;
    EXPECT_EQ(d.NeedsWriteTools(), c.needs_write);
    EXPECT_EQ(d.HostShellDenied(), c.shell_denied);
  }
}

}  // namespace
}  // namespace pelkaris::extensions::agents
