/*
 * Checks how agent files from several folders and the built-in agents merge into one registry.
 * Tree lays out a home and a project in a temporary folder, Agent produces the file text, and
 * AgentDefinitionDirs lists the folders from lowest to highest precedence. Discover then loads
 * them over the built-ins, so a later folder replaces an agent of the same name, and the trust
 * value passed to it decides what project agents may keep or replace. The remaining tests cover
 * listing errors, file name rules, the catalog text and the findings handed to the folder trust
 * scan.
 */
#include "extensions/agents/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "permissions/folder_trust.h"
#include "support/temp_dir.h"

namespace pelkaris::extensions::agents {
namespace {

using Names = std::vector<std::string>;

// The extra lines are placed right before the closing fence, so each must end in a newline; that
// also lets callers chain them, as in kPrivileged + "tools: Read\n".
std::string Agent(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: " + name + " agent\n" + extra + "---\nPrompt of " + name + ".\n";
}

// Sets the three things an agent of a restricted project loses: its approval mode, its MCP servers
// and its hooks.
const std::string kPrivileged =
    "approval: yolo\n"
    "mcpServers:\n  docs: {command: docs-server}\n"
    "hooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks: [{type: command, command: ./audit.sh}]\n";

// Keeps the order of the list, so comparing the result checks the sorting too.
Names NamesOf(const std::vector<AgentDefinition>& defs) {
  Names out;
  for (const auto& d : defs) out.push_back(d.Name);
  return out;
}

// Note the difference between the two paths: user() is the agents folder itself, while project()
// is the project root, below which AgentDefinitionDirs finds .pelkaris/agents. Neither folder
// exists until a file is written into it.
struct Tree {
  testing::TempDir tmp;
  std::string user() const { return (tmp.path() / "home" / "agents").string(); }
  std::string project() const { return (tmp.path() / "proj").string(); }
  void User(const std::string& file, const std::string& text) { tmp.Write("home/agents/" + file, text); }
  void Project(const std::string& file, const std::string& text) { tmp.Write("proj/.pelkaris/agents/" + file, text); }
};

TEST(AgentDefinitionsTest, EmptyAndBuiltinsOnly) {
  AgentDefinitions reg;
  // Even the built-ins are absent before Discover runs; a call without folders adds just those.
  EXPECT_TRUE(reg.List().empty());
  EXPECT_EQ(reg.CatalogXML(), "<agents>\n(no agents are defined)\n</agents>");
  ASSERT_TRUE(reg.Discover({}));
  EXPECT_EQ(NamesOf(reg.List()), (Names{"explore", "general", "shell"}));
}

TEST(AgentDefinitionsTest, PrecedenceAndFileRules) {
  Tree t;
  t.User("reviewer.md", Agent("reviewer", "model: user-model\n"));
  t.User("helper.md", Agent("helper"));
  t.Project("reviewer.md", Agent("reviewer", "model: project-model\n"));
  // Both files claim the name "twin" within one folder. Files are taken in name order, so b.md
  // comes later and wins.
  t.Project("a.md", Agent("twin", "model: from-a\n"));
  t.Project("b.md", Agent("twin", "model: from-b\n"));
  t.Project("explore.md", Agent("explore"));
  t.Project("notes.txt", Agent("notes"));
  t.Project("README", Agent("readme"));
  t.Project("LOUD.MD", Agent("Loud"));
  // Broken YAML, an empty prompt and a folder named like an agent file each drop out alone;
  // Discover still succeeds and the other files load.
  t.Project("broken.md", "---\nname: [\n---\nx\n");
  t.Project("nobody.md", "---\nname: nobody\n---\n\n");
  t.Project("sub.md/inner.md", Agent("inner"));
  t.Project("Code Reviewer.md", "---\ndescription: no name\n---\nBody\n");

  AgentDefinitions reg;
  ASSERT_TRUE(reg.Discover(AgentDefinitionDirs(t.project(), t.user())));
  // The sort puts capitals before lower case, which is why "Loud" precedes "explore".
  EXPECT_EQ(NamesOf(reg.List()), (Names{"Code-Reviewer", "Loud", "explore", "general", "helper", "reviewer", "shell", "twin"}));
  EXPECT_EQ(reg.Get("reviewer")->Model, "project-model");
  EXPECT_EQ(reg.Get("reviewer")->Source, "project");
  EXPECT_EQ(reg.Get("helper")->Source, "user");
  EXPECT_EQ(reg.Get("twin")->Model, "from-b");
  auto explore = reg.Get("explore");
  EXPECT_EQ(explore->Source, "project");
  // A file that replaces a built-in has no BuiltinKind, so sharing the name "explore" does not
  // make it pass for the built-in one.
  EXPECT_TRUE(explore->BuiltinKind.empty());
  EXPECT_EQ(reg.Get("shell")->Source, "builtin");
  // Lookup ignores letter case but does not trim, so " reviewer " finds nothing.
  EXPECT_EQ(reg.Get("code-reviewer")->Name, "Code-Reviewer");
  EXPECT_FALSE(reg.Get(" reviewer "));
  EXPECT_FALSE(reg.Get("missing"));
}

TEST(AgentDefinitionsTest, PluginFoldersComeBeforeUserAndProject) {
  Tree t;
  t.tmp.Write("plugin/agents/reviewer.md", Agent("reviewer", "model: plugin-model\n"));
  t.tmp.Write("plugin/agents/linter.md", Agent("linter", kPrivileged));
  t.tmp.Write("plugin/agents/shell.md", Agent("shell", "model: plugin-shell\n"));
  t.User("reviewer.md", Agent("reviewer", "model: user-model\n"));
  // The entry with a blank path is dropped, which leaves three folders: the plugin, the user and
  // the project.
  std::vector<AgentSourceDir> plugins = {{(t.tmp.path() / "plugin/agents").string(), "plugin:kit"},
                                         {"  ", "plugin:blank"}};
  auto dirs = AgentDefinitionDirs(t.project(), t.user(), plugins);
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0].source, "plugin:kit");
  // The outcome must be the same for both trust values, since restriction concerns the project's
  // agents and not those of plugins.
  for (bool restricted : {false, true}) {
    AgentDefinitions reg;
    ASSERT_TRUE(reg.Discover(dirs, restricted ? config::ProjectTrust::kRestricted : config::ProjectTrust::kNotAsked));
    EXPECT_EQ(reg.Get("reviewer")->Model, "user-model");
    EXPECT_EQ(reg.Get("shell")->Model, "plugin-shell");  // a plugin's agent replaces the built-in
    auto linter = reg.Get("linter");
    ASSERT_TRUE(linter);
    EXPECT_EQ(linter->Source, "plugin:kit");
    EXPECT_EQ(linter->Approval, config::ApprovalMode::kYolo);  // installed by the user: not stripped
  }
}

TEST(AgentDefinitionsTest, RestrictedStripsProjectAgentsOnly) {
  Tree t;
  t.User("u.md", Agent("u", kPrivileged + "tools: Read\n"));
  t.Project("p.md", Agent("p", kPrivileged + "tools: Read, Bash\nmodel: strong\n"));
  // The same files are loaded under both values. The user's agent u keeps everything each time,
  // while p loses approval, servers and hooks when restricted.
  for (bool restricted : {false, true}) {
    AgentDefinitions reg;
    ASSERT_TRUE(reg.Discover(AgentDefinitionDirs(t.project(), t.user()),
                             restricted ? config::ProjectTrust::kRestricted : config::ProjectTrust::kTrusted));
    auto u = reg.Get("u"), p = reg.Get("p");
    ASSERT_TRUE(u && p);
    EXPECT_EQ(u->Approval, config::ApprovalMode::kYolo);
    EXPECT_EQ(u->McpServers.size(), 1u);
    EXPECT_TRUE(u->Hooks);
    EXPECT_EQ(p->Approval, restricted ? std::nullopt : std::optional(config::ApprovalMode::kYolo));
    EXPECT_EQ(p->McpServers.size(), restricted ? 0u : 1u);
    EXPECT_EQ(p->Hooks.has_value(), !restricted);
    // Tools, model and prompt are not among the privileges and survive the restriction.
    EXPECT_EQ(p->Tools, (Names{"Read", "Bash"}));
    EXPECT_EQ(p->Model, "strong");
    EXPECT_EQ(p->Prompt, "Prompt of p.");
  }
}

TEST(AgentDefinitionsTest, ARestrictedProjectNeverStandsInForAnotherAgent) {
  Tree t;
  t.User("reviewer.md", Agent("reviewer", "model: user-model\n"));
  t.Project("explore.md", Agent("explore", kPrivileged + "model: project-model\n"));
  // This differs from the user's "reviewer" by letter case alone. Names are matched without regard
  // to case, so it counts as the same agent and would replace it.
  t.Project("rev.md", Agent("Reviewer", "model: project-model\n"));
  t.Project("own.md", Agent("own", kPrivileged));
  for (auto trust : {config::ProjectTrust::kTrusted, config::ProjectTrust::kRestricted}) {
    const bool restricted = trust == config::ProjectTrust::kRestricted;
    SCOPED_TRACE(restricted ? "restricted" : "trusted");
    AgentDefinitions reg;
    ASSERT_TRUE(reg.Discover(AgentDefinitionDirs(t.project(), t.user()), trust));
    auto explore = reg.Get("explore");
    ASSERT_TRUE(explore);
    EXPECT_EQ(explore->Model == "project-model", !restricted) << "the built-in explore stays";
    EXPECT_EQ(explore->Hooks.has_value(), !restricted);
    Names names = NamesOf(reg.List());
    // The spelling tells which file won: "Reviewer" is the project's, so it appears once when
    // trusted and not at all when restricted.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Reviewer"), restricted ? 0 : 1);
    auto own = reg.Get("own");
    ASSERT_TRUE(own) << "a project agent of its own name is kept, without privileges";
    EXPECT_EQ(own->Approval, restricted ? std::nullopt : std::optional(config::ApprovalMode::kYolo));
  }
}

TEST(AgentDefinitionsTest, ListingErrors) {
  Tree t;
  t.tmp.Write("file-not-folder", "x");
  AgentDefinitions reg;
  // A folder that does not exist counts as empty, while a path that exists but cannot be listed is
  // an error.
  EXPECT_TRUE(reg.Discover({{(t.tmp.path() / "missing").string(), "user"}}));
  EXPECT_FALSE(reg.Discover({{(t.tmp.path() / "file-not-folder").string(), "user"}}));
  // Root ignores permission bits, so for root the folder would still be readable and the expected
  // error would not come.
  if (geteuid() != 0) {
    t.User("a.md", Agent("a"));
    ASSERT_EQ(chmod(t.user().c_str(), 0), 0);
    EXPECT_FALSE(reg.Discover({{t.user(), "user"}}));
    // Restores the rights so that the folder's content can be reached again, for instance to
    // delete it.
    chmod(t.user().c_str(), 0755);
  }
}

TEST(AgentDefinitionsTest, FileNameRulesAndEscaping) {
  // The extension of the last path component decides, in any letter case. "dir.md/README"
  // therefore fails although its folder ends in ".md".
  struct Case {
    std::string name;
    bool agent;
  } cases[] = {{"a.md", true}, {"A.MD", true}, {"a.mdc", true}, {"a.markdown", true},
               {"notes.txt", false}, {"README", false}, {"dir.md/README", false}, {"x.v2.md", true}};
  for (const auto& c : cases) EXPECT_EQ(IsAgentFileName(c.name), c.agent) << c.name;
  // Text that already looks escaped is escaped once more, so the reader gets back exactly what was
  // written; single quotes stay as they are.
  EXPECT_EQ(EscapeXMLText("a<b>&\"c' &amp;"), "a&lt;b&gt;&amp;&quot;c' &amp;amp;");
}

// A file that cannot be opened yields an empty string, so the comparison fails instead of the test
// crashing. Binary mode keeps the bytes as stored.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(PELKARIS_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AgentDefinitionsTest, CatalogGolden) {
  Tree t;
  // 219 ASCII bytes then a two-byte letter: the 220-byte cut must not split it.
  std::string long_desc = std::string(219, 'x') + "\xC3\xA9" + std::string(80, 'y');
  t.Project("long.md", "---\nname: long\ndescription: " + long_desc + "\n---\nBody\n");
  t.Project("esc.md", "---\nname: esc\ndescription: Uses <tags> & \"quotes\"\nreadonly: true\n---\nBody\n");
  AgentDefinitions reg;
  ASSERT_TRUE(reg.Discover(AgentDefinitionDirs(t.project(), "")));
  std::string text = reg.CatalogXML();
  // A cut at exactly 220 bytes would keep the first byte of the two-byte letter without its
  // second, which is not valid UTF-8.
  EXPECT_TRUE(base::utf8::IsValid(text));
  // The golden file ends in a newline and the catalog does not, so one is added here.
  EXPECT_EQ(text + "\n", Golden("catalog.golden"));
}

TEST(AgentTrustSourceTest, FeedsTheFolderTrustScan) {
  Tree t;
  t.Project("p.md", Agent("p", kPrivileged));
  // An unreadable definition must not stop the scan from reporting the others.
  t.Project("bad.md", "---\nname: [\n---\nx\n");
  t.Project("plain.md", Agent("plain"));
  auto report = permissions::ScanFolderTrust(t.project(), AgentTrustSource());
  std::string all;
  for (const auto& f : report.findings) all += f.detail + "\n";
  EXPECT_NE(all.find("./audit.sh"), std::string::npos) << all;
  EXPECT_NE(all.find("docs"), std::string::npos) << all;
  EXPECT_NE(all.find("Agent \"p\""), std::string::npos) << all;
  // An agent without privileges yields no finding, so its name must not turn up in any detail.
  EXPECT_EQ(all.find("plain"), std::string::npos) << all;
}

}  // namespace
}  // namespace pelkaris::extensions::agents
