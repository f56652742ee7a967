// The turn with real hook commands through the hooks runner.
#include <gtest/gtest.h>

#include "agent/hook_gate.h"
#include "agent_fixture.h"

namespace pelkaris::agent::testing {
namespace {

// Each pair becomes a group of its own with one command. Pairs that repeat an event are appended
// in the order given.
config::HookMap Hooks(std::vector<std::pair<std::string, std::string>> event_commands) {
  config::HookMap map;
  for (auto& [event, command] : event_commands) {
    config::HookGroup g;
    g.Hooks.push_back(config::HookCommand{"command", command, 10});
    map[event].push_back(g);
  }
  return map;
}

// Three replies are consumed. The write is refused by the hook although the gate allows it, "done"
// is held up by the Stop hook's exit code 2, and "tests pass" ends the turn. The refusal is entry
// 2 of the transcript and the Stop hook's message entry 4.
TEST(HookGate, RealHooksRefuseACallAndContinueTheTurnOnce) {
  Harness h;
  // A file carries the state between the two Stop runs, since a shell variable would vanish with
  // its process. The first run creates it and blocks; the second finds it and exits with 0.
  std::string marker = (h.dir.path() / "stopped-once").string();
  auto runner = std::make_shared<permissions::HookRunner>(
      h.dir.path().string(),
      Hooks({{"PreToolUse",
              R"(echo '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no edits today"}}')"},
             {"Stop", "if [ -f '" + marker + "' ]; then exit 0; fi; touch '" + marker +
                          "'; echo 'run the tests first' >&2; exit 2"},
             {"UserPromptSubmit", R"(echo '{"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"Branch: main"}}')"}}));
  h.wiring.Hooks = MakeHookGate(runner, [&] { return h.wiring.Session->ID; });
  bool ran = false;
  h.UseTools({std::make_shared<FuncTool>("write_file", [&](auto&, auto&, auto&) {
    ran = true;
    return tools::ToolResult::Ok("written");
  })});
  h.gate->safe = {"write_file"};
  h.gate->decide = {{"write_file", "allow"}};
  h.client->Push(ToolReply({Call("w", "write_file", R"({"path":"x"})")}));
  h.client->Push(TextReply("done"));
  h.client->Push(TextReply("tests pass"));
  ASSERT_TRUE(h.Run("edit x"));
  EXPECT_FALSE(ran);
  auto t = h.Transcript();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_NE(t[2].find("no edits today"), std::string::npos) << t[2];
  EXPECT_NE(t[4].find("run the tests first"), std::string::npos) << t[4];
  EXPECT_EQ(t[5], "assistant:tests pass");
  // The prompt hook's context went into the request's extra context.
  EXPECT_EQ(h.wiring.Prompt.ExtraContext, "Branch: main");
}

}  // namespace
}  // namespace pelkaris::agent::testing
