#include <gtest/gtest.h>

#include "base/utf8.h"
#include "headless/acp_server.h"

using namespace pelkaris;
using namespace pelkaris::headless;
using base::Json;

TEST(AcpToolCalls, KindsAndTitles) {
  struct Case { std::string tool, summary, kind, title; } cases[] = {
      {"shell", " ls -la ", "execute", "Run ls -la"},
      {"shell", "", "execute", "Run"},
      {"read_file", "src/a.cpp", "read", "Read src/a.cpp"},
      {"apply_patch", "a.cpp", "edit", "Edit a.cpp"},
      {"grep", "TODO", "search", "Search TODO"},
      {"web_fetch", "https://x.test", "fetch", "Open https://x.test"},
      {"todo_write", "3 items", "think", "Update the todo list"},
      {"custom_tool", "thing", "other", "custom_tool: thing"},
      {"custom_tool", " ", "other", "custom_tool"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ToolKind(c.tool), c.kind) << c.tool;
    EXPECT_EQ(ToolTitle(c.tool, c.summary), c.title) << c.tool;
  }
}

TEST(AcpToolCalls, LocationsFromPathAndPatch) {
  // One patch that touches two files gives two locations, in patch order. The relative path is
  // joined to the workspace; the absolute one stays as it is.
  std::string patch = "*** Begin Patch\n*** Update File: src/a.cpp\n@@\n-x\n+y\n*** Add File: /abs/b.txt\n+z\n*** End Patch";
  EXPECT_EQ(ToolLocations("/ws", Json{{"patch", patch}}.dump()).dump(),
            R"([{"path":"/ws/src/a.cpp"},{"path":"/abs/b.txt"}])");
  EXPECT_EQ(ToolLocations("/ws", R"({"path":"notes.md"})").dump(), R"([{"path":"/ws/notes.md"}])");
  // Argument text that is not JSON gives an empty list, not an error.
  EXPECT_EQ(ToolLocations("/ws", "not json").dump(), "[]");
}

TEST(AcpToolCalls, ContentFromDisplayOrResult) {
  tools::ToolDisplay none;
  EXPECT_EQ(ToolContent("denied", none).dump(), "[]");
  EXPECT_EQ(ToolContent("", none).dump(), "[]");
  EXPECT_EQ(ToolContent("ok", none)[0]["content"]["text"], "ok");

  tools::ToolDisplay diff;
  diff.Kind = "edit";
  diff.Body = "-a\n+b";
  // A display's Body or Preview replaces the result text: neither "changed" nor "Exit status 0" is
  // shown.
  EXPECT_EQ(ToolContent("changed", diff)[0]["content"]["text"], "```diff\n-a\n+b\n```");
  tools::ToolDisplay shell;
  shell.Kind = "shell";
  shell.Preview = "file.txt";
  EXPECT_EQ(ToolContent("Exit status 0", shell)[0]["content"]["text"], "```\nfile.txt\n```");

  // A long text is cut at a character boundary below the limit.
  std::string text = std::string(kToolTextLimit - 1, 'a') + "é" + std::string(4000, 'b');
  // The two-byte é starts at byte kToolTextLimit - 1, so a cut at the limit would split it. The
  // whole letter is dropped and the suffix follows the last 'a'.
  std::string cut = TruncateToolText(text);
  EXPECT_TRUE(base::utf8::IsValid(cut));
  EXPECT_EQ(cut, std::string(kToolTextLimit - 1, 'a') + std::string(kToolTextSuffix));
  EXPECT_EQ(TruncateToolText("short"), "short");
}

TEST(AcpToolCalls, PlanEntriesAndOptions) {
  std::vector<tools::TodoItem> items = {{"1", "read", "completed"}, {"2", "write", "in_progress"},
                                        {"3", "ship", "weird"}, {"4", "skip", "cancelled"}};
  // An unknown status such as "weird" is sent as pending, and a cancelled item as completed.
  EXPECT_EQ(PlanEntries(items).dump(),
            R"([{"content":"read","priority":"medium","status":"completed"},)"
            R"({"content":"write","priority":"medium","status":"in_progress"},)"
            R"({"content":"ship","priority":"medium","status":"pending"},)"
            R"({"content":"skip","priority":"medium","status":"completed"}])");
  Json opts = PermissionOptions();
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0]["name"], "Allow");
  EXPECT_EQ(opts[2]["name"], "Reject");
  EXPECT_EQ(SessionModes("")["currentModeId"], "agent");
}

TEST(AcpModes, AgentDefinitionsFollowTheWorkModes) {
  std::vector<extensions::agents::AgentDefinition> defs(3);
  defs[0].Name = "plain";
  defs[1].Name = "noisy";
  defs[1].Description = "Finds\n\tbugs \x1b[31mfast\x1b[0m " + std::string(300, 'x');
  defs[2].Name = "quiet";  // no description: the key is left out
  Json modes = SessionModes("agent:noisy", defs);
  EXPECT_EQ(modes["currentModeId"], "agent:noisy");
  const Json& all = modes["availableModes"];
  // Three work modes come first, so the three definitions sit at indexes 3 to 5 in the order
  // given.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3], (Json{{"id", "agent:plain"}, {"name", "plain"}}));
  std::string desc = all[4]["description"];
  EXPECT_TRUE(desc.starts_with("Finds bugs ")) << desc;
  EXPECT_EQ(desc.find('\x1b'), std::string::npos) << desc;
  EXPECT_TRUE(desc.ends_with("…"));
  // The extra one is the ellipsis. The limit counts characters, not bytes, and the ellipsis alone
  // takes three bytes in UTF-8.
  EXPECT_LE(base::utf8::RuneCount(desc), kAgentModeDescriptionLimit + 1);
  EXPECT_FALSE(all[5].contains("description"));
}

TEST(AcpPrompts, BlocksBecomeTextAndImages) {
  Json blocks = Json::array({
      Json{{"type", "text"}, {"text", "look at"}},
      Json{{"type", "resource_link"}, {"uri", "file:///ws/dir%20name/file.cpp"}, {"name", "file.cpp"}},
      Json{{"type", "resource_link"}, {"uri", "https://example.test/x"}},
      Json{{"type", "resource_link"}, {"uri", "file:///elsewhere/a.txt"}},
      Json{{"type", "resource"}, {"resource", Json{{"uri", "file:///ws/n.md"}, {"text", "notes"}}}},
      Json{{"type", "resource"}, {"resource", Json{{"uri", "file:///ws/b.bin"}, {"blob", "AAAA"}}}},
      Json{{"type", "image"}, {"data", "iVBO"}, {"mimeType", "image/png"}},
      Json{{"type", "image"}, {"data", "iVBO"}},  // no media type: dropped
      Json{{"type", "audio"}, {"data", "x"}},
  });
  // Text parts are joined by newlines. A file inside the workspace becomes a relative mention,
  // quoted here because its name has a space; one outside keeps its absolute path. The blob and
  // the audio block add nothing.
  PromptParts p = CollectPromptBlocks("/ws", blocks);
  EXPECT_EQ(p.text,
            "look at\n@\"dir name/file.cpp\"\nhttps://example.test/x\n@/elsewhere/a.txt\nResource file:///ws/n.md:\nnotes");
  EXPECT_EQ(p.image_urls, (std::vector<std::string>{"data:image/png;base64,iVBO"}));
}

TEST(AcpPrompt, FilePathOfURI) {
  const std::pair<const char*, const char*> cases[] = {
      {"file:///ws/dir%20name/a.cpp", "/ws/dir name/a.cpp"},
      {"FILE:///ws/a", "/ws/a"},
      {"file://localhost/ws/a", "/ws/a"},
      {"file:/ws/a", "/ws/a"},
      {"file:///ws/a.md?line=3#top", "/ws/a.md"},
      {"file://server/share/a", ""},  // another machine's file
      {"file:relative/a", ""},
      {"file:///ws/%zz", ""},
      {"file:///ws/%2", ""},
      {"file:///ws/a%00b", ""},
      {"https://x/y", ""},
      {"", ""},
  };
  // An empty path means the URI names no usable local file. A bad escape refuses the whole URI,
  // and so does %00, since a zero byte would end the path early in C calls.
  for (const auto& [uri, path] : cases) EXPECT_EQ(FilePathOfURI(uri), path) << uri;
}

TEST(AcpSessions, HostMcpServersLaterDuplicateWins) {
  Json list = Json::array({
      Json{{"name", "gh"}, {"command", "old"}},
      Json{{"name", "gh"}, {"command", "gh-mcp"}, {"args", {"serve"}},
           {"env", Json::array({Json{{"name", "A"}, {"value", "1"}}, Json{{"name", "A"}, {"value", "2"}}})}},
      Json{{"type", "http"}, {"name", "web"}, {"url", "https://mcp.test"},
           {"headers", Json::array({Json{{"name", "X-Key"}, {"value", "k"}}})}},
  });
  // The second "gh" replaces the first, and the name/value arrays become objects in which the
  // second "A" wins, giving "2".
  EXPECT_EQ(McpServersToConfig(list).dump(),
            R"({"gh":{"command":"gh-mcp","args":["serve"],"env":{"A":"2"}},"web":{"type":"http","url":"https://mcp.test","headers":{"X-Key":"k"}}})");
  EXPECT_TRUE(McpServersToConfig(Json::array()).empty());
}
