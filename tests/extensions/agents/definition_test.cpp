/*
 * Checks how the text of one agent file, YAML front matter between fences and then a prompt,
 * becomes an AgentDefinition, and which inputs are reported as errors. Many tests go through
 * Parse, which wraps a few front matter lines in fences and adds a body, and then compare fields
 * of the result. Tests that depend on the exact bytes hand the raw text to ParseAgentDefinition
 * themselves. The later tests cover turn limits, the built-in definitions and the path of an
 * agent's memory folder, and the last one reads real files from a temporary folder.
 */
#include "extensions/agents/definition.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelkaris::extensions::agents {
namespace {

using Names = std::vector<std::string>;

// The closing fence is appended directly to front, so front must end in a newline; "tools: Read"
// without one would run into the fence. The default path also matters: it supplies the name when
// front has none, and errors are searched for its file name.
base::Result<AgentDefinition> Parse(const std::string& front, const std::string& body = "Do the work.",
                                     const std::string& path = "/agents/reviewer.md") {
  return ParseAgentDefinition("---\n" + front + "---\n" + body + "\n", path);
}

TEST(AgentDefinitionTest, ReadsAFileWrittenForAnotherAgent) {
  // The text opens with a UTF-8 byte order mark and ends its lines with CRLF, so the opening fence
  // is found only if both are tolerated. The blank line before the prompt and the line end after
  // it must not reach Prompt.
  auto d = ParseAgentDefinition(
      "\xEF\xBB\xBF---\r\nname: code-reviewer\r\ndescription: Reviews code: finds bugs\r\n"
      "tools: Read, Grep, Glob, Bash\r\nmodel: inherit\r\ncolor: blue\r\n---\r\n\r\nYou review code.\r\n",
      "/a/code-reviewer.md");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Name, "code-reviewer");
  EXPECT_EQ(d->Description, "Reviews code: finds bugs");  // unquoted ": " needs the repair
  EXPECT_EQ(d->Tools, (Names{"Read", "Grep", "Glob", "Bash"}));
  EXPECT_EQ(d->Model, "inherit");
  EXPECT_EQ(d->Prompt, "You review code.");
  EXPECT_EQ(d->Path, "/a/code-reviewer.md");
  EXPECT_FALSE(d->Hooks);
  EXPECT_TRUE(d->McpServers.empty());
}

TEST(AgentDefinitionTest, NameFromFileName) {
  // Without a name key the name comes from the path: folders and the last extension are cut,
  // spaces and underscores turn into hyphens, and letter case stays. So "my_agent.v2.md" loses
  // just ".md" and gives "my-agent.v2". A backslash also separates folders, and the dot in
  // "/x.y/noext" belongs to the folder, not to an extension.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/x/Code Reviewer.md", "Code-Reviewer"},
      {"/x/my_agent.v2.md", "my-agent.v2"},
      {"C:\\agents\\Helper.mdc", "Helper"},
      {"/x.y/noext", "noext"},
  };
  for (const auto& c : cases) {
    auto d = Parse("description: d\n", "Body", c.path);
    ASSERT_TRUE(d) << c.path;
    EXPECT_EQ(d->Name, c.want) << c.path;
  }
}

TEST(AgentDefinitionTest, ToolListForms) {
  // A comma-separated string and a YAML sequence give the same list. Entries are trimmed and blank
  // ones dropped, so ' , ' yields no names. Items of a sequence that are themselves lists or
  // mappings are skipped without failing the file.
  struct Case {
    std::string yaml;
    Names want;
  } cases[] = {
      {"tools: Read,Grep , Glob\n", {"Read", "Grep", "Glob"}},
      {"tools:\n  - Read\n  - ' Grep '\n  - [nested]\n  - {a: b}\n  - Glob\n", {"Read", "Grep", "Glob"}},
      {"tools: ''\n", {}},
      {"tools: ' , '\n", {}},
      {"tools:\n", {}},
  };
  for (const auto& c : cases) {
    auto d = Parse(c.yaml);
    ASSERT_TRUE(d) << c.yaml << d.error().message();
    EXPECT_EQ(d->Tools, c.want) << c.yaml;
  }
  // A mapping must be an error, not an empty list: an empty list puts no limit on the tools, so
  // the agent would get more than its file meant to grant.
  auto bad = Parse("tools:\n  read: yes\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("kind 4"), std::string::npos) << bad.error().message();
  EXPECT_NE(bad.error().message().find("reviewer.md"), std::string::npos);
}

TEST(AgentDefinitionTest, BackgroundAndMemoryRules) {
  // Either of the two background keys can switch the flag on, and a false in one does not cancel a
  // true in the other. Memory is trimmed and lower-cased before it is checked, so ' USER ' is
  // stored as "user".
  struct Case {
    std::string yaml;
    bool background;
    std::string memory;
  } cases[] = {
      {"background: false\nis_background: true\n", true, ""},
      {"background: true\nis_background: false\n", false, ""},
      {"background: yes\n", true, ""},
      {"memory: Project\n", false, "project"},
      {"memory: ' USER '\n", false, "user"},
      {"memory: ''\n", false, ""},
  };
  for (const auto& c : cases) {
    auto d = Parse(c.yaml);
    ASSERT_TRUE(d) << c.yaml;
    EXPECT_EQ(d->Background, c.background) << c.yaml;
    EXPECT_EQ(d->Memory, c.memory) << c.yaml;
  }
  // The message quotes the value as it was written, not its lower-cased form.
  auto bad = Parse("memory: Team\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("\"Team\""), std::string::npos);
}

TEST(AgentDefinitionTest, McpServersAndHooks) {
  // Four servers are written and three remain, because the blank name is dropped. For docs the
  // nested tools.only wins over the plain only, giving "fetch". For web the nested list is empty,
  // so the plain only is used, here as a comma-separated string. With neither key, as for plain,
  // Tools stays unset.
  auto d = Parse(
      "mcpServers:\n"
      "  '  ': {command: dropped}\n"
      "  docs:\n    command: docs-server\n    args: [--stdio]\n    timeout: 30\n"
      "    only: [search]\n    tools: {only: [fetch]}\n"
      "  web:\n    url: http://127.0.0.1:1/mcp\n    only: search, fetch\n    tools: {only: []}\n"
      "  plain: {command: plain}\n"
      "hooks:\n  PreToolUse:\n    - matcher: Bash|Read\n      hooks:\n        - {type: command, command: ./check.sh, timeout: 5}\n");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->McpServers.size(), 3u);
  const auto& docs = d->McpServers.at("docs");
  EXPECT_EQ(docs.Command, "docs-server");
  EXPECT_EQ(docs.Args, (Names{"--stdio"}));
  EXPECT_EQ(docs.Timeout, 30);
  ASSERT_TRUE(docs.Tools);
  EXPECT_EQ(docs.Tools->Only, (Names{"fetch"}));
  ASSERT_TRUE(d->McpServers.at("web").Tools);
  EXPECT_EQ(d->McpServers.at("web").Tools->Only, (Names{"search", "fetch"}));
  EXPECT_FALSE(d->McpServers.at("plain").Tools);
  ASSERT_TRUE(d->Hooks);
  ASSERT_EQ(d->Hooks->at("PreToolUse").size(), 1u);
  EXPECT_EQ(d->Hooks->at("PreToolUse")[0].Matcher, "Bash|Read");
  EXPECT_EQ(d->Hooks->at("PreToolUse")[0].Hooks[0].Command, "./check.sh");
  EXPECT_EQ(d->Hooks->at("PreToolUse")[0].Hooks[0].Timeout, 5);

  // Servers and hooks go while the prompt stays; the registry tests check the same split for
  // agents of a restricted project.
  auto priv = d->WithoutPrivileges();
  EXPECT_TRUE(priv.McpServers.empty());
  EXPECT_FALSE(priv.Hooks);
  EXPECT_EQ(priv.Prompt, d->Prompt);
}

TEST(AgentDefinitionTest, BadFilesAreErrorsNotCrashes) {
  // In order: no opening fence, no closing fence, a blank body, broken YAML, four values of the
  // wrong type or shape, and empty text. One bad value fails the whole file.
  const char* cases[] = {
      "no front matter\n",
      "---\nname: x\nnever closed\n",
      "---\nname: x\n---\n   \n",
      "---\nname: [unclosed\n---\nBody\n",
      "---\nmaxTurns: many\n---\nBody\n",
      "---\nreadonly: perhaps\n---\nBody\n",
      "---\nhooks: [1, 2]\n---\nBody\n",
      "---\nmcpServers: {a: {args: {x: 1}}}\n---\nBody\n",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseAgentDefinition(text, "/a/bad.md")) << text;
}

TEST(AgentDefinitionTest, EffectiveMaxTurnsAndDefaults) {
  AgentDefinition d;
  // Zero and negative values count as not set and fall back to the argument, 40 here; a positive
  // value such as 10 is used as it is.
  for (auto [turns, want] : {std::pair<int64_t, int64_t>{0, 40}, {-3, 40}, {10, 10}}) {
    d.MaxTurns = turns;
    EXPECT_EQ(d.EffectiveMaxTurns(40), want);
  }
  auto p = Parse("description: d\n");
  ASSERT_TRUE(p);
  // A file without a model key gets "inherit", whereas the built-in definitions leave Model empty.
  EXPECT_EQ(p->Model, "inherit");
  EXPECT_FALSE(p->ReadOnly);
}

TEST(AgentDefinitionTest, Builtins) {
  auto b = BuiltinAgentDefinitions();
  ASSERT_EQ(b.size(), 3u);
  // The checks go by index, so they rely on the function's fixed order, which differs from the
  // sorted order of the registry's list.
  EXPECT_EQ(b[0].Name, "explore");
  EXPECT_TRUE(b[0].ReadOnly);
  EXPECT_EQ(b[0].Tools.size(), 5u);
  EXPECT_EQ(b[1].Name, "shell");
  EXPECT_EQ(b[1].Tools.size(), 4u);
  EXPECT_TRUE(b[2].Tools.empty());
  for (const auto& d : b) {
    EXPECT_EQ(d.Source, "builtin");
    EXPECT_EQ(d.BuiltinKind, d.Name);
    EXPECT_TRUE(d.Model.empty());
    EXPECT_FALSE(d.Prompt.empty());
  }
}

TEST(AgentDefinitionTest, MemoryDirStaysInsideItsFolder) {
  // An empty result means there is no folder. A blank agent name becomes "default". The scope is
  // compared exactly, so "User" fails here and relies on the lower-casing done when a file is
  // parsed.
  EXPECT_EQ(AgentMemoryDir("user", "/h", "/p", "rev"), "/h/agent-memory/rev");
  EXPECT_EQ(AgentMemoryDir("project", "/h", "/p", " "), "/p/.pelkaris/agent-memory/default");
  EXPECT_EQ(AgentMemoryDir("user", "", "/p", "rev"), "");
  EXPECT_EQ(AgentMemoryDir("", "/h", "/p", "rev"), "");
  EXPECT_EQ(AgentMemoryDir("User", "/h", "/p", "rev"), "");
  // The name becomes one path component, so separators, a leading dot and any ".." are refused,
  // even in "x..y", which could not climb out of the folder.
  for (const char* name : {"../x", "a/b", "a\\b", "..", ".hidden", "x..y"})
    EXPECT_EQ(AgentMemoryDir("user", "/h", "/p", name), "") << name;
  // The explicit length keeps the zero byte in the string. Built from the literal alone it would
  // end at "a", which is a valid name.
  EXPECT_EQ(AgentMemoryDir("user", "/h", "/p", std::string("a\0b", 3)), "");
}

TEST(AgentDefinitionTest, ReadAgentFileRefusesFolders) {
  testing::TempDir tmp;
  // Writing a file below a.md makes a.md a folder, so its name passes for an agent file but it
  // cannot be read as one.
  tmp.Write("a.md/inner", "x");
  EXPECT_FALSE(ReadAgentFile((tmp.path() / "a.md").string()));
  EXPECT_FALSE(ReadAgentFile((tmp.path() / "missing.md").string()));
  auto ok = ReadAgentFile(tmp.Write("b.md", "---\nname: b\n---\nBody\n").string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Name, "b");
}

}  // namespace
}  // namespace pelkaris::extensions::agents
