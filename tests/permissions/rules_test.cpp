/*
 * Checks the two halves that rule decisions rest on: turning a tool call into keys such as
 * Shell(git), and matching a written rule against such a key. Both are tested through tables of
 * input and expected result, along with the reading of a host from a URL. The symlink test works
 * on a real folder, since a link has to exist on disk to be resolved. The last test covers a
 * separate gate that depends on the work mode and not on rules.
 */
#include "permissions/rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "permissions/describe.h"
#include "support/temp_dir.h"

namespace pelkaris::permissions {
namespace {

using Keys = std::vector<std::string>;

TEST(RuleMatches, FollowsTheRuleGrammar) {
  struct Case {
    const char* rule;
    const char* key;
    bool match;
  } cases[] = {
      {"Shell(git)", "Shell(git)", true},
      {"Shell(git)", "Shell(gitk)", false},
      {"Shell(*)", "Shell(rm)", true},
      {"Shell(*)", "Read(x)", false},
      {"*", "Mcp(a:b)", true},
      {"*:*", "Read(x)", true},
      {"Bash(git)", "Shell(git)", true},
      {"Write(src/*)", "Write(src/a/b.go)", true},
      {"Write(src/*)", "Write(srcx/a)", false},
      {"Read(secrets/**)", "Read(secrets/k)", true},
      {"Read(*.env)", "Read(config/.env)", true},
      {"Read(a?c)", "Read(a/c)", true},
      {"Read(a*)", "Read(a\\b)", false},
      {"Read([ab]*)", "Read(bx)", true},
      {"Read([!ab]*)", "Read(bx)", false},
      {"Read([a-c]?)", "Read(cx)", true},
      {"Read([ab]x)", "Read(bx)", false},  // no wildcard: compared as text
      {"Read([ab*)", "Read([ab*)", true},  // the same text matches before any pattern
      {"Read([ab*)", "Read([abx)", false}, // malformed class
      {"WebFetch(*.example.com)", "WebFetch(example.com)", true},
      {"WebFetch(*.example.com)", "WebFetch(docs.example.com)", true},
      {"WebFetch(*.example.com)", "WebFetch(badexample.com)", false},
      {"WebFetch(Example.COM)", "WebFetch(example.com)", true},
      {"Mcp(github:*)", "Mcp(github:create_issue)", true},
      {"Mcp(github:*)", "Mcp(github)", true},
      {"Mcp(github:*)", "Mcp(githubx:list)", false},
      {"Mcp*", "Mcp(a:b)", true},
      {"Shell(git", "Shell(git)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " ~ " + c.key);
    EXPECT_EQ(RuleMatches(c.rule, c.key), c.match);
  }
}

TEST(HostOfURL, GivesTheHostThatWouldBeContacted) {
  struct Case {
    const char* url;
    // Empty when no host can be read, as with a space in the name, a port that is not a number or
    // a scheme starting with a digit.
    const char* host;
  } cases[] = {
      {"https://Docs.Example.com:8443/x?y", "docs.example.com"},
      {"example.com/path", "example.com"},
      {"  http://example.com  ", "example.com"},
      {"http://user:pw@evil.com@good.com/", "good.com"},
      {"http://evil.com\\@good.com/", "evil.com"},
      {"http://ev%69l.com/", "evil.com"},
      {"http://evil.com./", "evil.com"},
      {"http://[::1]:80/", "::1"},
      {"http://a b.com/", ""},
      {"http://host:port/", ""},
      {"1http://x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HostOfURL(c.url), c.host);
  }
}

TEST(RuleKeys, DescribeEachKindOfCall) {
  const std::string root = "/ws";
  // Names src/a.go twice, the second time as ./src/a.go, and moves it to src/c.go. After paths are
  // normalised the repeat collapses, leaving three Write keys: both ends of the move and b.go.
  const std::string patch =
      "*** Begin Patch\n*** Update File: src/a.go\n@@\n-x\n+y\n*** Add File: b.go\n+z\n"
      "*** Update File: ./src/a.go\n*** Move to: src/c.go\n*** End Patch";
  struct Case {
    const char* tool;
    std::string args;
    // Compared as a list, so order counts: keys come in the order the call first names their
    // targets.
    Keys want;
  } cases[] = {
      {"shell", R"({"command":"git status && rm -rf x"})", {"Shell(git)", "Shell(rm)"}},
      // Checks on running work name the job or monitor, never every command.
      {"shell", R"({"command":"ls","shell_id":"job-1"})", {"ShellJob(job-1)"}},
      {"monitor", R"({"shell_id":" job-2 ","pattern":"ready"})", {"ShellJob(job-2)"}},
      {"monitor", R"({"monitor_id":"m-1","shell_id":"job-2","action":"stop"})", {"Monitor(m-1)"}},
      {"shell", R"({"command":"  "})", {"Shell(*)"}},
      {"monitor", R"({"command":"npm run dev"})", {"Shell(npm)"}},
      {"read_file", R"({"path":"./src/../secrets/k"})", {"Read(secrets/k)"}},
      {"read_file", R"({"path":"/ws/secrets/k"})", {"Read(secrets/k)"}},
      {"read_file", R"({"path":"a\\b"})", {"Read(a/b)"}},
      {"read_file", R"({"path":"/etc/passwd"})", {"Read(/etc/passwd)"}},
      {"read_file", R"({"path":"/ws"})", {"Read(.)"}},
      {"read_file", R"({"path":""})", {"Read(*)"}},
      {"read_file", "not json", {"Read(*)"}},
      {"write_file", R"({"path":"out/x.txt","contents":"y"})", {"Write(out/x.txt)"}},
      {"write_file", R"({})", {"Write(*)"}},
      {"apply_patch", base::DumpJson(base::Json{{"patch", patch}}), {"Write(src/a.go)", "Write(b.go)", "Write(src/c.go)"}},
      {"apply_patch", R"({"patch":"nothing"})", {"Write(*)"}},
      {"grep", R"({"pattern":"x","path":"secrets"})", {"Read(*)"}},
      {"web_fetch", R"({"url":"https://Docs.Example.com/a"})", {"WebFetch(docs.example.com)"}},
      {"web_fetch", R"({"url":""})", {"WebFetch(*)"}},
      {"mcp", R"({"action":" CALL ","server":"github","tool":"create_issue"})", {"Mcp(github:create_issue)"}},
      {"mcp", R"({"action":"call","server":"github"})", {"Mcp(github:*)"}},
      {"mcp", R"({"action":"list"})", {"Mcp(*)"}},
      {"todo_write", R"({})", {"Todo_write(*)"}},
      {"", R"({})", {"Tool(*)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    EXPECT_EQ(RuleKeysForCall(c.tool, c.args, root), c.want);
  }
  // The pipeline runs npm and tee, but the suggested rule names only the first.
  EXPECT_EQ(SuggestRule("shell", R"({"command":"npm test | tee x"})", root), "Shell(npm)");
}

TEST(RuleKeys, CarryTheRealPathOfALinkForDenyRules) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "secrets");
  dir.Write("secrets/k", "x");
  // The first argument is the target and the second the link, so public leads to secrets.
  std::filesystem::create_directory_symlink(dir.path() / "secrets", dir.path() / "public");
  auto keys = RuleKeysForCallDetailed("read_file", R"({"path":"public/k"})", dir.path().string());
  ASSERT_EQ(keys.size(), 1u);
  // The key keeps the path as written, while the resolved path travels as a deny alias. A deny on
  // secrets therefore reaches public/k, and an allow for secrets does not gain it.
  EXPECT_EQ(keys[0].key, "Read(public/k)");
  // Looks for the alias anywhere in the list, so further aliases do not fail the test.
  EXPECT_NE(std::find(keys[0].deny_aliases.begin(), keys[0].deny_aliases.end(), "Read(secrets/k)"),
            keys[0].deny_aliases.end());
}

TEST(ToolAllowedInMode, UsesTheChatModeBits) {
  struct Case {
    const char* tool;
    config::WorkMode mode;
    bool allowed;
  } cases[] = {
      {"todo_write", config::WorkMode::kPlan, true}, {"todo_write", config::WorkMode::kAsk, false}, {"shell", config::WorkMode::kPlan, false},
      {"shell", config::WorkMode::kAsk, false},        {"shell", config::WorkMode::kAgent, true},     {"read_file", config::WorkMode::kAsk, true},
      {"web_fetch", config::WorkMode::kPlan, true},    {"unknown_tool", config::WorkMode::kPlan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " in " + std::string(config::WordOf(c.mode)));
    EXPECT_EQ(ToolAllowedInMode(c.tool, "{}", c.mode), c.allowed);
  }
  auto read_only = [](std::string_view server, std::string_view tool) { return server == "gh" && tool == "list"; };
  EXPECT_TRUE(ToolAllowedInMode("mcp", R"({"action":"call","server":"gh","tool":"list"})", config::WorkMode::kAsk, read_only));
  EXPECT_FALSE(ToolAllowedInMode("mcp", R"({"action":"call","server":"gh","tool":"push"})", config::WorkMode::kAsk, read_only));
  // Listing servers calls no tool, so it passes without a read-only callback.
  EXPECT_TRUE(ToolAllowedInMode("mcp", R"({"action":"servers"})", config::WorkMode::kAsk, nullptr));
}

}  // namespace
}  // namespace pelkaris::permissions
