/*
 * Checks the texts that describe permission rules and tool calls, the list of files a patch names,
 * and the decision on which hosts a web fetch may contact. The describing tests turn a string into
 * a string. The host test builds a policy from remembered rules and a mode, then asks about pairs
 * of hosts.
 */
#include "permissions/describe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permissions/web_host_check.h"

namespace pelkaris::permissions {
namespace {

// Mcp(github) and Mcp(github:*) cover the same tools and so read the same. Text without a wording
// of its own, such as `weird`, comes back unchanged.
TEST(DescribeRule, RendersEachKind) {
  struct Case {
    const char* rule;
    const char* text;
  } cases[] = {
      {"Shell(*)", "running any command"},
      {"Shell(git)", "running git commands"},
      {"Read(*)", "reading any file"},
      {"Read(src/**)", "reading src/**"},
      {"Write(*)", "writing any file"},
      {"Mcp(*)", "all MCP tools"},
      {"Mcp(github:*)", "all github tools"},
      {"Mcp(github)", "all github tools"},
      {"Mcp(github:create_issue)", "the github tool \u201ccreate_issue\u201d"},
      {"WebFetch(example.com)", "WebFetch(example.com)"},
      {"ShellJob(j1)", "checking background job j1"},
      {"Monitor(m1)", "checking monitor m1"},
      {"weird", "weird"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeRule(c.rule), c.text) << c.rule;
  // An empty list gets its own text instead of a "Rules:" line with nothing in it.
  EXPECT_EQ(DescribeRules({}), kNoRulesText);
  EXPECT_EQ(DescribeRules({"Shell(git)"}), "Rules: running git commands (tab)");
  EXPECT_EQ(DescribeRules({"Shell(git)", "Read(*)"}), "Rules: running git commands, reading any file (tab)");
}

// Paths keep the order of first mention, so the second header for src/a.go adds nothing. A move
// names both its source and its target. The Add File header has no space after the colon and ends
// in a carriage return, and neither may change the path.
TEST(PatchPaths, NamesEachFileOnce) {
  std::string patch =
      "*** Begin Patch\n*** Update File: src/a.go\n*** Move to: src/b.go\n@@\n-x\n+y\n"
      "*** Add File:new.txt\r\n+hi\n*** Delete File: old.txt\n*** Update File: src/a.go\n*** End Patch\n";
  EXPECT_EQ(PatchPaths(patch), (std::vector<std::string>{"src/a.go", "src/b.go", "new.txt", "old.txt"}));
  EXPECT_TRUE(PatchPaths("no headers").empty());
}

// Arguments that cannot be used shorten the text instead of failing: `not json` gives an empty
// string and `[1,2]` gives "Read " without a path. A tool without its own wording shows its name
// and the raw arguments.
TEST(DescribeToolCall, RendersCallsAndNeverFails) {
  struct Case {
    const char* tool;
    std::string args;
    std::string text;
  } cases[] = {
      {"shell", R"J({"command":"make test"})J", "make test"},
      {"shell", R"J({"command":"make","unsandboxed":true})J", "[outside the sandbox] make"},
      {"shell", "not json", ""},
      {"shell", R"J({"shell_id":"j1"})J", "Check background job j1"},
      {"shell", R"J({"shell_id":"j1","action":"stop"})J", "Stop background job j1"},
      {"monitor", R"J({"monitor_id":"m1"})J", "Check monitor m1"},
      {"monitor", R"J({"shell_id":"j1","pattern":"up"})J", "Watch the output of background job j1"},
      {"read_file", R"J({"path":"a.go"})J", "Read a.go"},
      {"read_file", "[1,2]", "Read "},
      {"web_fetch", R"J({"url":"https://x.org"})J", "Fetch https://x.org"},
      {"mcp", R"J({"action":"call","server":"gh","tool":"list","arguments":{"q":1}})J", "gh / list\n{\n  \"q\": 1\n}"},
      {"apply_patch", R"J({"patch":"*** Update File: a.go\n*** Add File: b.go\n"})J", "Edit a.go, Edit b.go"},
      {"todo_write", R"J({"items":[]})J", R"J(todo write {"items":[]})J"},
      // What the user approves reads as what will run.
      {"shell", R"J({"command":"rm -rf ~ \u001b[2K\rls \u202e"})J", "rm -rf ~ \\x1b[2K\\x0dls \\u{202e}"},
  };
  // In the last row the escape, carriage return and U+202E characters must appear as visible
  // codes, since a terminal would act on them and could hide part of the command.
  for (const auto& c : cases) EXPECT_EQ(DescribeToolCall(c.tool, c.args), c.text) << c.tool << " " << c.args;
}

TEST(WebHostCheck, OnlyApprovedHostsAreContacted) {
  auto policy = std::make_shared<PermissionPolicy>(config::ApprovalMode::kAsk);
  (void)policy->RememberAllow("WebFetch(*.docs.org)");
  (void)policy->RememberDeny("WebFetch(evil.com)");
  // No rule names example.com here, yet a fetch for it may contact that host and its www form.
  // Another host needs an allow rule, as api.docs.org has.
  PolicyWebHostCheck check(policy);
  EXPECT_TRUE(check.CheckHost("example.com", "example.com").has_value());
  EXPECT_TRUE(check.CheckHost("example.com", "www.example.com").has_value());
  EXPECT_TRUE(check.CheckHost("example.com", "api.docs.org").has_value());
  EXPECT_FALSE(check.CheckHost("example.com", "other.net").has_value());
  // The deny rule wins even though both hosts are the same.
  EXPECT_FALSE(check.CheckHost("evil.com", "evil.com").has_value());
  EXPECT_FALSE(check.CheckHost("example.com", "").has_value());

  // Allowlist mode still extends the rule for example.com to its www form, but not to an unrelated
  // host.
  auto allowlist = std::make_shared<PermissionPolicy>(config::ApprovalMode::kAllowlist);
  (void)allowlist->RememberAllow("WebFetch(example.com)");
  PolicyWebHostCheck strict(allowlist);
  EXPECT_TRUE(strict.CheckHost("example.com", "www.example.com").has_value());
  EXPECT_FALSE(strict.CheckHost("example.com", "other.net").has_value());

  // With no rules at all, this mode lets the unrelated host through.
  PolicyWebHostCheck yolo(std::make_shared<PermissionPolicy>(config::ApprovalMode::kYolo));
  EXPECT_TRUE(yolo.CheckHost("example.com", "other.net").has_value());
}

}  // namespace
}  // namespace pelkaris::permissions
