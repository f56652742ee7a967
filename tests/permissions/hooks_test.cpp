// Hooks run as real shell commands in a temporary project folder.
#include "config/hook_matcher.h"
#include "permissions/hooks.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "permissions/hook_match.h"
#include "support/temp_dir.h"

namespace pelkaris::permissions {
namespace {

using nlohmann::json;

// Takes the command first, unlike the struct, so that most tests need only one argument. The
// timeout is in seconds, and 0 is not a limit of zero: hooks built with it run to their end. A
// type other than "command" lets a test add an entry that must be skipped.
config::HookCommand Cmd(std::string command, int64_t timeout = 0, std::string type = "command") {
  return config::HookCommand{std::move(type), std::move(command), timeout};
}

// GoogleTest builds a new fixture for each test, so the folder and the log start fresh. Runners
// made here point back into the fixture and must not outlive the test body.
class Hooks : public ::testing::Test {
 protected:
  // The program ignores SIGPIPE from its first line (a hook may exit without
  // reading its input); the test process has to do the same.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // The project folder, in which the hooks run. A relative name such as payload.json in a hook's
  // command therefore lands where the tests read it back.
  testing::TempDir dir_;
  // A fixed shell keeps the results independent of the one set in the developer's environment.
  testing::ScopedEnv shell_{"PELKARIS_SHELL", "/bin/sh"};
  // Lines that hooks mark with [log] on their error output. They arrive here and not in the
  // result's messages.
  std::vector<std::string> log_;

  // The line comes as a view, so it is copied into log_ before the callback returns.
  HookRunner Runner(config::HookMap events) {
    return HookRunner(dir_.path().string(), std::move(events), [this](std::string_view l) { log_.emplace_back(l); });
  }
  // With exceptions turned off, bad JSON gives a discarded value, for which is_object() is false.
  // Tests should check the type before they index into it.
  json Payload(const std::string& file = "payload.json") {
    return json::parse(dir_.Read(file), nullptr, false);
  }
};

// Every event, through its own operation: the payload carries the event's
// members, and blocking, replacement input and added context come back.
// The group's matcher is empty, then the "*" catch-all of other agents'
// hook files: both reach every kind of subject.
TEST_F(Hooks, EveryEventPassesItsPayloadAndFoldsTheAnswer) {
  // One command uses every channel: it saves its input, writes a log line to the error output and
  // prints an answer that blocks, replaces the input and adds context.
  const std::string answer =
      R"J(cat > payload.json; echo '[log] checked' >&2; echo '{"decision":"block","updatedInput":{"command":"ls"},"additionalContext":"ctx"}')J";
  struct Case {
    std::string_view event;
    // Ties the event name to the operation that raises it. The runner is set up under that name
    // only, so an operation that raised another event would leave ran at 0.
    std::function<HookResult(const HookRunner&)> run;
    // Only the presence of these payload members is checked, not their values.
    std::vector<std::string> members;
  } cases[] = {
      {kPreToolUse, [](const HookRunner& r) { return r.RunPreToolUse({}, "shell", R"({"command":"rm x"})"); },
       {"tool_name", "tool_input"}},
      {kPostToolUse, [](const HookRunner& r) { return r.RunPostToolUse({}, "shell", "{}", "out", false); },
       {"tool_name", "tool_input", "tool_output", "is_error"}},
      {kPostToolUseFailure, [](const HookRunner& r) { return r.RunPostToolUseFailure({}, "shell", "", "boom"); },
       {"tool_name", "tool_input", "error", "is_error"}},
      {kStop, [](const HookRunner& r) { return r.RunStop({}, "done", true); },
       {"stop_hook_active", "last_assistant_message"}},
      {kStopFailure, [](const HookRunner& r) { return r.RunStopFailure({}, "", "rate limited"); },
       {"error_type", "error_message"}},
      {kSubagentStart, [](const HookRunner& r) { return r.RunSubagentStart({}, "explore", "look around"); },
       {"agent_type", "agent_description"}},
      {kSubagentStop, [](const HookRunner& r) { return r.RunSubagentStop({}, "explore", "look", "found", true); },
       {"agent_type", "agent_description", "agent_result", "failed"}},
      {kUserPromptSubmit, [](const HookRunner& r) { return r.RunUserPromptSubmit({}, "s1", "hello"); },
       {"session_id", "prompt"}},
      {kSessionStart, [](const HookRunner& r) { return r.RunSessionStart({}, "s1", "resume"); },
       {"session_id", "source"}},
      {kSessionEnd, [](const HookRunner& r) { return r.RunSessionEnd({}, "s1", "exit"); }, {"session_id", "reason"}},
      {kPreCompact, [](const HookRunner& r) { return r.RunPreCompact({}, "s1", "manual"); },
       {"session_id", "trigger"}},
      {kNotification, [](const HookRunner& r) { return r.RunNotification({}, "s1", "needs you", "permission"); },
       {"session_id", "message", "notification_type"}},
  };
  // Runs the whole table once per spelling of the catch-all. The last one has spaces around the
  // star, which must be ignored.
  for (const char* matcher : {"", "*", " * "})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " matcher \"" + matcher + "\"");
    auto runner = Runner({{std::string(c.event), {config::HookGroup{matcher, {Cmd(answer)}}}}});
    HookResult r = c.run(runner);
    EXPECT_EQ(r.ran, 1);
    EXPECT_TRUE(r.blocked);
    // The replacement input is handed on as JSON text, not as a parsed value.
    EXPECT_EQ(r.updated_input, R"({"command":"ls"})");
    EXPECT_EQ(r.additional_context, "ctx");
    // Nothing is left over as text: the marked line went to the log and the JSON was taken apart
    // into fields.
    EXPECT_EQ(r.messages, "");
    json p = Payload();
    // Stops here on a bad payload, because looking up a name in a value that is neither an object
    // nor null would throw.
    ASSERT_TRUE(p.is_object()) << dir_.Read("payload.json");
    // Each run overwrites payload.json, so a file left behind by the row before would show up here
    // as the wrong event name.
    EXPECT_EQ(p["hook_event_name"], c.event);
    EXPECT_EQ(p["cwd"], dir_.path().string());
    for (const auto& m : c.members) EXPECT_TRUE(p.contains(m)) << m;
  }
  // One log line per run: 12 events times 3 matchers makes 36.
  EXPECT_EQ(log_.size(), 3 * std::size(cases));
  EXPECT_EQ(log_.front(), "[log] checked");
}

// The matcher says Bash while the tool is called shell, so the group is reached through the alias.
TEST_F(Hooks, PayloadIsSortedAndTheHookRunsInTheProject) {
  auto runner = Runner({{"PreToolUse", {config::HookGroup{"Bash", {Cmd(
      "cat > payload.json; pwd > where.txt; echo \"$PELKARIS_PROJECT_DIR\" > env.txt")}}}}});
  HookResult r = runner.RunPreToolUse({}, "shell", R"({"command":"rm x","cwd":"a"})");
  EXPECT_EQ(r.ran, 1);
  EXPECT_FALSE(r.blocked);
  // Compared as text because the order of the names is part of what is tested. The arguments are
  // embedded as an object, and their own cwd stays apart from the payload's cwd, which is the
  // project folder.
  EXPECT_EQ(dir_.Read("payload.json"),
            R"({"cwd":")" + dir_.path().string() +
                R"(","hook_event_name":"PreToolUse","tool_input":{"command":"rm x","cwd":"a"},"tool_name":"shell"})");
  EXPECT_EQ(dir_.Read("where.txt"), dir_.path().string() + "\n");
  EXPECT_EQ(dir_.Read("env.txt"), dir_.path().string() + "\n");

  // Arguments that are not JSON still reach the hook, as a string. Empty arguments become an empty
  // object, so a hook can look up names in them without a special case.
  runner.RunPreToolUse({}, "shell", "not json");
  EXPECT_EQ(Payload()["tool_input"], "not json");
  runner.RunPreToolUse({}, "shell", "");
  EXPECT_EQ(Payload()["tool_input"], json::object());
}

// Exit status 2 blocks and 1 does not, though both pass on the same text. The value of decision
// must be spelled exactly `block`, while permissionDecision is compared without regard to case.
TEST_F(Hooks, BlockingRules) {
  struct Case {
    const char* what;
    std::string command;
    bool blocked;
    // What remains as plain text. It is empty when the output was understood as an answer. JSON
    // without a known field, or with a field of the wrong type, is kept here word for word.
    const char* messages;
    // Keeps the hook's own spelling, so DENY is not turned into lower case.
    const char* decision;
  } cases[] = {
      {"exit 2 with a reason", "echo 'not allowed' >&2; exit 2", true, "not allowed", ""},
      {"exit 1 with the same output", "echo 'not allowed' >&2; exit 1", false, "not allowed", ""},
      {"block after log lines", "echo working; echo '{\"decision\": \"block\"}'", true, "", ""},
      {"Block is not block", "echo '{\"decision\": \"Block\"}'", false, "", ""},
      {"nested object after text is text", "echo 'note {\"a\": {\"b\": 1}}'", false, "note {\"a\": {\"b\": 1}}", ""},
      {"deny in any case", R"J(echo '{"hookSpecificOutput":{"permissionDecision":"DENY","permissionDecisionReason":" no "}}')J",
       true, "", "DENY"},
      {"allow leaves it open", R"J(echo '{"hookSpecificOutput":{"permissionDecision":"allow"}}')J", false, "",
       "allow"},
      {"json without known fields is text", "echo '{\"other\": 1}'", false, "{\"other\": 1}", ""},
      {"a wrong type is text", "echo '{\"decision\": 5}'", false, "{\"decision\": 5}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runner = Runner({{"PreToolUse", {config::HookGroup{"", {Cmd(c.command)}}}}});
    HookResult r = runner.RunPreToolUse({}, "shell", "{}");
    EXPECT_EQ(r.blocked, c.blocked);
    EXPECT_EQ(r.messages, c.messages);
    EXPECT_EQ(r.permission_decision, c.decision);
  }
}

// Two groups match the shell tool, the first by name and the last through the Bash alias. The
// group for read does not.
TEST_F(Hooks, SeveralHooksFoldInOrder) {
  auto runner = Runner({{"PreToolUse",
                         {config::HookGroup{"shell|apply_patch",
                                            {Cmd(R"J(echo '{"updatedInput":{"n":1},"additionalContext":"one"}')J"),
                                             Cmd("echo skipped", 0, "prompt"), Cmd("   ")}},
                          config::HookGroup{"read", {Cmd("echo never")}},
                          config::HookGroup{"Bash", {Cmd(R"J(echo '{"hookSpecificOutput":{"updatedInput":{"n":2},"additionalContext":"two"}}')J"),
                                                     Cmd("echo plain; echo more >&2")}}}}});
  HookResult r = runner.RunPreToolUse({}, "shell", "{}");
  // The first group's JSON hook and both hooks of the last group. The "prompt" entry and the blank
  // command are passed over and not counted.
  EXPECT_EQ(r.ran, 3);
  // A later replacement wins as a whole, so n goes from 1 to 2, while the added contexts are
  // joined with a newline.
  EXPECT_EQ(r.updated_input, R"({"n":2})");
  EXPECT_EQ(r.additional_context, "one\ntwo");
  // Within one hook, standard output comes before error output.
  EXPECT_EQ(r.messages, "plain\nmore");
  // Added context takes precedence over messages, which are used only when there is no context, as
  // the second result shows.
  EXPECT_EQ(r.ContextText(), "one\ntwo");
  HookResult plain;
  plain.messages = "just text";
  EXPECT_EQ(plain.ContextText(), "just text");
}

// A Stop event carries no tool name to compare with, so both groups run in spite of their
// matchers. PreToolUse does have one, and grep does not match shell. An event without any groups
// runs nothing.
TEST_F(Hooks, SubjectlessEventsRunEveryGroup) {
  auto runner = Runner({{"Stop", {config::HookGroup{"Bash", {Cmd("echo a")}}, config::HookGroup{"x", {Cmd("echo b")}}}},
                        {"PreToolUse", {config::HookGroup{"grep", {Cmd("echo c")}}}}});
  EXPECT_EQ(runner.RunStop({}, "", false).messages, "a\nb");
  EXPECT_EQ(runner.RunPreToolUse({}, "shell", "{}").ran, 0);
  EXPECT_EQ(runner.RunSessionEnd({}, "s", "exit").ran, 0);
}

// The first hook would sleep for 30 seconds but is given one. Running out of time counts as a run
// and leaves a message, yet it neither blocks the tool nor keeps the second hook from running.
TEST_F(Hooks, AHangingOrBrokenHookNeverStopsTheOthers) {
  auto runner = Runner({{"PreToolUse", {config::HookGroup{"", {Cmd("sleep 30", 1), Cmd("echo after")}}}}});
  HookResult r = runner.RunPreToolUse({}, "shell", "{}");
  EXPECT_EQ(r.ran, 2);
  EXPECT_FALSE(r.blocked);
  EXPECT_NE(r.messages.find("timed out after 1s"), std::string::npos) << r.messages;
  EXPECT_TRUE(r.messages.ends_with("\nafter")) << r.messages;

  // A hook that ignores its input, with an input far larger than a pipe holds.
  std::string big = json{{"command", std::string(1 << 20, 'x')}}.dump();
  // The first hook exits without reading the 1 MiB of input, so writing to it fails with an error.
  // That would end the test process if SetUp did not ignore SIGPIPE. The second kills its own
  // shell with a signal, which does not count as blocking either.
  auto quiet = Runner({{"PreToolUse", {config::HookGroup{"", {Cmd("exit 0"), Cmd("kill -9 $$")}}}}});
  HookResult q = quiet.RunPreToolUse({}, "shell", big);
  EXPECT_EQ(q.ran, 2);
  EXPECT_FALSE(q.blocked);

  // Cancelled before the call, so that no timing is involved. Both hooks are still counted,
  // although the first would sleep.
  base::Context cancelled = base::Context().WithCancel();
  cancelled.Cancel();
  HookResult c = runner.RunPreToolUse(cancelled, "shell", "{}");
  EXPECT_EQ(c.ran, 2);
}

// Declared inside the test, so it replaces the fixture's shell before the runner is built. The
// message has to contain the command, which tells the user which hook failed.
TEST_F(Hooks, AShellThatCannotStartIsReported) {
  testing::ScopedEnv missing("PELKARIS_SHELL", "/nonexistent/shell-pk");
  auto runner = Runner({{"SessionStart", {config::HookGroup{"", {Cmd("echo hi")}}}}});
  HookResult r = runner.RunSessionStart({}, "s", "startup");
  EXPECT_EQ(r.ran, 1);
  EXPECT_NE(r.messages.find("echo hi"), std::string::npos) << r.messages;
}

// 9000 characters are cut to 8000, and the ellipsis marks the cut.
TEST_F(Hooks, LongTextsAreCutInThePayload) {
  auto runner = Runner({{"PostToolUse", {config::HookGroup{"", {Cmd("cat > payload.json")}}}}});
  runner.RunPostToolUse({}, "shell", "{}", std::string(9000, 'a'), true);
  json p = Payload();
  EXPECT_EQ(p["tool_output"], std::string(8000, 'a') + "…");
  EXPECT_EQ(p["is_error"], true);
  // The limit counts bytes. The é takes the second and third byte, so a limit of 2 would split it
  // and the cut moves back to after the h.
  EXPECT_EQ(CutHookText("héllo", 2), "h…");
}

// A hook that prints more than is read: the decision at its end still
// counts, a hook that could refuse counts as refusing, and only a short
// text reaches the model.
TEST_F(Hooks, AFloodedOutputFailsClosedAndStaysShort) {
  // Writes a script that prints 5,000,000 x characters and then the given text on a line of its
  // own. That text sits inside single quotes in the script, so it must not contain one. With
  // to_stderr everything goes to the error output instead.
  auto flood = [this](const std::string& name, const std::string& last, bool to_stderr = false) {
    std::string redirect = to_stderr ? " >&2" : "";
    dir_.Write(name, "head -c 5000000 /dev/zero | tr '\\0' x" + redirect + "\necho" + redirect + "\necho '" + last +
                         "'" + redirect + "\n");
    return Cmd("sh " + name);
  };
  struct Case {
    std::string_view event;
    config::HookCommand hook;
    // The two context rows print the same output but differ here. Before a tool runs, the part
    // that was not read might have held a refusal, so the call is blocked. After the tool has run,
    // it is not.
    bool blocked;
  } cases[] = {
      {kPreToolUse, flood("block.sh", R"({"decision":"block"})"), true},
      {kPreToolUse, flood("context.sh", R"({"additionalContext":"ctx"})"), true},
      {kPostToolUse, flood("post.sh", R"({"decision":"block"})"), true},
      {kPostToolUse, flood("post-context.sh", R"({"additionalContext":"ctx"})"), false},
      {kPostToolUse, flood("stderr.sh", "end", true), false},
  };
  // Feedback of two-byte characters is cut at a character boundary.
  dir_.Write("wide.sh", "yes '\u00e9\u00e9\u00e9' | head -c 5000000 >&2\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.hook.Command);
    auto runner = Runner({{std::string(c.event), {config::HookGroup{"", {c.hook}}}}});
    HookResult r = c.event == kPreToolUse ? runner.RunPreToolUse({}, "shell", "{}")
                                          : runner.RunPostToolUse({}, "shell", "{}", "out", false);
    EXPECT_EQ(r.ran, 1);
    EXPECT_EQ(r.blocked, c.blocked);
    // Context from a flooded output is dropped, even where the last line carries some.
    EXPECT_EQ(r.additional_context, "");
    // The ellipsis is added on top of the limit and takes three bytes in UTF-8, so its size is
    // allowed for.
    EXPECT_LE(r.messages.size(), kHookFeedbackLimit + std::string_view("…").size());
    EXPECT_TRUE(base::utf8::IsValid(r.messages));
    // The row that floods only the error output is cut like the others but need not say that too
    // much was printed.
    if (c.hook.Command != "sh stderr.sh") {
      EXPECT_NE(r.messages.find("printed more than"), std::string::npos);
    }
  }
  // Each line is three two-byte characters and a newline, 7 bytes. 5,000,000 leaves a remainder of
  // 5 when divided by 7, so the output itself ends in the middle of a character.
  HookResult wide = Runner({{"PostToolUse", {config::HookGroup{"", {Cmd("sh wide.sh")}}}}})
                        .RunPostToolUse({}, "shell", "{}", "out", false);
  // A lower bound, so that dropping the text altogether would not pass as cutting it.
  EXPECT_GT(wide.messages.size(), kHookFeedbackLimit / 2);
  EXPECT_LE(wide.messages.size(), kHookFeedbackLimit + std::string_view("…").size());
  EXPECT_TRUE(base::utf8::IsValid(wide.messages));
}

// Tool arguments come from the model and the output from a program: nesting
// too deep for the payload's dump (or any later copy) is taken as text.
TEST_F(Hooks, DeeplyNestedJsonIsTakenAsText) {
  // 100,000 levels of nesting. Code that recurses once per level could run out of stack on such a
  // value.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto runner = Runner({{"PreToolUse", {config::HookGroup{"", {Cmd("cat > payload.json")}}}}});
  HookResult r = runner.RunPreToolUse({}, "shell", R"({"command":)" + deep + "}");
  EXPECT_EQ(r.ran, 1);
  json p = Payload();
  // Checked first, since get<std::string>() throws on any other type.
  ASSERT_TRUE(p["tool_input"].is_string());
  // The 12 extra characters are the 11 of `{"command":` and the closing brace, so the arguments
  // arrive whole.
  EXPECT_EQ(p["tool_input"].get<std::string>().size(), deep.size() + 12);

  // The object is refused as a whole, with the decision that stands beside the deep value. The
  // same object with shallow nesting is accepted.
  EXPECT_FALSE(ParseHookOutput(R"({"decision":"block","updatedInput":)" + deep + "}").has_value());
  auto shallow = ParseHookOutput(R"({"decision":"block","updatedInput":[[1]]})");
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ(shallow->updated_input, "[[1]]");
}

// No value means that the output holds no answer, which is also the case for an empty object. Text
// fields are trimmed, so " x " becomes "x".
TEST(HookOutput, ParsesTheLastObjectOfTheOutput) {
  EXPECT_FALSE(ParseHookOutput("").has_value());
  EXPECT_FALSE(ParseHookOutput("no json here").has_value());
  EXPECT_FALSE(ParseHookOutput("{}").has_value());
  auto f = ParseHookOutput("line\n{\"additionalContext\": \" x \"}");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->additional_context, "x");
  // Nested objects only when the whole output is the object.
  EXPECT_FALSE(ParseHookOutput("line\n{\"hookSpecificOutput\": {\"permissionDecision\": \"ask\"}}").has_value());
  auto n = ParseHookOutput("{\"hookSpecificOutput\": {\"permissionDecision\": \"ask\", \"permissionDecisionReason\": \"r\"}}");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->permission_decision, "ask");
  EXPECT_EQ(n->permission_decision_reason, "r");
  // Field names are matched without regard to case, and null counts as if the field were absent.
  auto g = ParseHookOutput(R"({"DECISION":"block","UpdatedInput":null})");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->decision, "block");
  EXPECT_EQ(g->updated_input, "");
}

// A missing runner and one without hooks give the same text.
TEST(HookSummary, ListsEventsInAFixedOrder) {
  EXPECT_EQ(SummarizeHooks(nullptr), "No hooks are configured.");
  HookRunner empty("/p", {});
  EXPECT_EQ(empty.Summarize(), "No hooks are configured.");
  // Given neither in the expected order nor in alphabetical order, so the summary has to apply an
  // order of its own.
  HookRunner r("/p", {{"Notification", {config::HookGroup{"", {Cmd("notify-send hi")}}}},
                      {"Stop", {config::HookGroup{"", {Cmd("a"), Cmd(std::string(100, 'x'))}}}},
                      {"PreToolUse", {config::HookGroup{"Bash", {Cmd("check")}}}}});
  // An empty matcher is shown as a star. The command of 100 characters is cut to 80 and marked
  // with an ellipsis.
  EXPECT_EQ(r.Summarize(),
            "Configured hooks:\nPreToolUse (1 hook)\n  [Bash] check\nStop (2 hooks)\n  [*] a\n  [*] " +
                std::string(80, 'x') + "…\nNotification (1 hook)\n  [*] notify-send hi");
}

// Names match through aliases and without regard to case, and an expression may match anywhere in
// the subject, as x_mcp__github__list shows. A matcher that is no valid expression, such as a lone
// parenthesis, matches only the same text. An empty subject is matched by any name, but `**` is
// not a catch-all.
TEST(HookMatcher, MatchesNamesAliasesAndExpressions) {
  struct Case {
    const char* matcher;
    const char* subject;
    bool match;
  } cases[] = {
      {"", "anything", true},
      {"Bash", "", true},
      {"Bash", "shell", true},
      {"shell", "Bash", true},
      {"SHELL", "shell", true},
      {"shell|apply_patch", "apply_patch", true},
      {"grep, glob", "glob", true},
      {"read", "read_file", true},
      {"glob", "grep", false},
      {"Edit", "apply_patch", true},
      {"mcp__github__.*", "mcp__github__create_issue", true},
      {"mcp__github__.*", "x_mcp__github__list", true},
      {"mcp__github__.*", "mcp__gitlab__list", false},
      {"(", "(", true},
      {"(", "shell", false},
      {"*", "*", true},
      {"*", "shell", true},
      {" * ", "mcp__github__create_issue", true},
      {"*|Bash", "grep", true},
      {"   ", "shell", true},
      {"**", "shell", false},
      {"a{1,2}", "aa", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.matcher) + " ~ " + c.subject);
    EXPECT_EQ(MatchHookMatcher(c.matcher, c.subject), c.match);
  }
  // Once a bar is present, a comma is an ordinary character. Without a bar it separates names, as
  // in `grep, glob` above, but not inside the braces of a repeat count, where splitting would
  // break the expression.
  EXPECT_EQ(config::SplitHookMatcher("a|b,c"), (std::vector<std::string>{"a", "b,c"}));
  EXPECT_EQ(config::SplitHookMatcher("a{1,2}"), (std::vector<std::string>{"a{1,2}"}));
  // Spaces around the name are dropped, and AGENT shows that aliases are found in any case.
  EXPECT_EQ(CanonicalToolName(" task "), "task");
  EXPECT_EQ(CanonicalToolName("AGENT"), "task");
}

}  // namespace
}  // namespace pelkaris::permissions
