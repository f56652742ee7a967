#include "integrations/toml_reader.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/json.h"
#include "config/codec.h"
#include "support/temp_dir.h"

namespace pelkaris::integrations {
namespace {

using testing::TempDir;

TEST(TomlValues, StringsArraysTablesAndSplitting) {
  struct Case {
    const char* in;
    const char* want;
  } strings[] = {
      {R"(  "a\tb\n" )", "a\tb\n"},
      {R"("\x41\101\u00e9\U0001F600\"\\")", "AA\xC3\xA9\xF0\x9F\x98\x80\"\\"},
      {R"('C:\tools\new')", R"(C:\tools\new)"},
      {R"("C:\tools\qux")", R"("C:\tools\qux")"},  // \q does not decode: kept with its quotes
      {R"("open)", R"("open)"},
      {R"("a" "b")", R"("a" "b")"},
      {R"('x)", R"('x)"},
      {"''", ""},
      {"bare", "bare"},
      {R"("\ud800")", R"("\ud800")"},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseTOMLString(c.in), c.want);
  }
  EXPECT_EQ(ParseTOMLKey(R"(  "my.server" )"), "my.server");

  using V = std::vector<std::string>;
  EXPECT_EQ(SplitTopLevel(""), V{""});
  EXPECT_EQ(SplitTopLevel("a,"), (V{"a", ""}));
  EXPECT_EQ(SplitTopLevel(R"("a,b",'c,d',e)"), (V{R"("a,b")", "'c,d'", "e"}));
  EXPECT_EQ(SplitTopLevel(R"("a\",b",c)"), (V{R"("a\",b")", "c"}));
  // A backslash before a closing single quote keeps the quote open.
  EXPECT_EQ(SplitTopLevel(R"('a\',b,c)"), (V{R"('a\',b,c)"}));
  EXPECT_EQ(SplitTopLevel(R"('a\',b',c)"), (V{R"('a\',b')", "c"}));

  EXPECT_EQ(ParseTOMLArray(R"([ "-y", '@x/server' , ])"), (V{"-y", "@x/server"}));
  EXPECT_EQ(ParseTOMLArray("["), V{});
  EXPECT_EQ(ParseTOMLArray("[]"), V{});
  auto table = ParseTOMLInlineTable(R"({ A = "1", "B.C" = '2', junk, A = "3" })");
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"A", "3"}, {"B.C", "2"}}));
  EXPECT_TRUE(ParseTOMLInlineTable("{}").empty());
}

TEST(TomlServers, LineRules) {
  TempDir dir;
  auto path = dir.Write("config.toml", R"(# codex settings
model = "o3"
[mcp_servers]
command = "not a server"

[mcp_servers.docs]
command = "npx"   # trailing comment
args = ["-y", "docs#1"]
env = { TOKEN = "t" }

[mcp_servers.docs.env]
EXTRA = "e"
command = "is a variable"

[[mcp_servers.remote]]
url = "https://example.test/mcp"
Command = "ignored"
URL = "ignored"

[ mcp_servers."dotted.name" ]
command = 'C:\bin\tool.exe'
url = "http://127.0.0.1:9/x"

[mcp_servers.docs.extra]
command = "sub-table server"

[mcp_servers.argsonly]
args = ["a"]

[mcp_servers.envonly.env]
A = "1"

[mcp_servers.multi]
command = "m"
args = [
  "one",
  "--two=2",
]

[mcp_servers.replaced.env]
OLD = "1"
[mcp_servers.replaced]
command = "r"
env = { NEW = "2" }
[mcp_servers.replaced.env]
LATER = "3"

[other]
command = "outside"
)");
  auto servers = ReadCodexServers(path.string());
  ASSERT_TRUE(servers);
  std::vector<std::string> names;
  for (const auto& [n, s] : *servers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs.extra", "dotted.name", "multi", "remote", "replaced"}));
  const auto& docs = servers->at("docs");
  EXPECT_EQ(docs.Command, "npx");
  EXPECT_EQ(docs.Args, (std::vector<std::string>{"-y", "docs#1"}));
  EXPECT_EQ(docs.Env, (std::map<std::string, std::string>{{"EXTRA", "e"}, {"TOKEN", "t"}, {"command", "is a variable"}}));
  EXPECT_EQ(docs.Type, "");
  EXPECT_EQ(servers->at("remote").URL, "https://example.test/mcp");
  EXPECT_EQ(servers->at("remote").Type, "http");
  EXPECT_EQ(servers->at("remote").Command, "");
  EXPECT_EQ(servers->at("dotted.name").Command, R"(C:\bin\tool.exe)");
  EXPECT_EQ(servers->at("dotted.name").Type, "http");
  EXPECT_TRUE(servers->at("multi").Args.empty());
  EXPECT_EQ(servers->at("replaced").Env, (std::map<std::string, std::string>{{"LATER", "3"}, {"NEW", "2"}}));

  EXPECT_FALSE(ReadCodexServers((dir.path() / "missing.toml").string()));
  EXPECT_TRUE(ReadCodexServers(dir.Write("empty.toml", "").string())->empty());
  std::filesystem::create_directories(dir.path() / "folder.toml");
  EXPECT_FALSE(ReadCodexServers((dir.path() / "folder.toml").string()));
}

TEST(TomlServers, AnOverlongLineEndsTheReadingWithWhatCameBefore) {
  TempDir dir;
  std::string head = "[mcp_servers.a]\ncommand = \"a\"\n";
  std::string tail = "[mcp_servers.b]\ncommand = \"b\"\n";
  // 65535 bytes and a line end fit in 64 KiB; one more byte does not.
  std::string fits = "# " + std::string(kMaxTomlLine - 3, 'x') + "\n";
  std::string too_long = "# " + std::string(kMaxTomlLine - 2, 'x') + "\n";
  auto a = ReadCodexServers(dir.Write("fits.toml", head + fits + tail).string());
  EXPECT_EQ(a->size(), 2u);
  auto b = ReadCodexServers(dir.Write("long.toml", head + too_long + tail).string());
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ(b->begin()->first, "a");
  auto crlf = ReadCodexServers(dir.Write("crlf.toml", "[mcp_servers.c]\r\ncommand = \"c\"\r\n").string());
  EXPECT_EQ(crlf->at("c").Command, "c");
}

// python3's tomllib reads the same well-formed file; the servers it sees must
// be the ones the line reader sees.
TEST(TomlServers, AgreesWithTomllibOnWellFormedFiles) {
  TempDir dir;
  auto path = dir.Write("config.toml", R"(model = "gpt-5"
approval_policy = "on-request"

[mcp_servers.github]
command = "npx"
args = ["-y", "@modelcontextprotocol/server-github"]
env = { "GITHUB_TOKEN" = "ghp_x", OTHER = "a # not a comment" }

[mcp_servers.fs]
command = "/usr/bin/mcp-fs"
args = ['--root', '/home/me/src', "--mode=\"ro\""]

[mcp_servers.fs.env]
LOG = "debug"
PATH_HINT = 'C:\tools'

[mcp_servers."web.search"]
url = "https://mcp.example.test/sse"

[profiles.fast]
model = "o4-mini"
)");
  dir.Write("oracle.py", R"PY(
import json, sys, tomllib
data = tomllib.load(open(sys.argv[1], "rb"))
out = {}
for name, s in data.get("mcp_servers", {}).items():
    e = {}
    if "command" in s: e["command"] = s["command"]
    if s.get("args"): e["args"] = s["args"]
    if s.get("env"): e["env"] = s["env"]
    if "url" in s: e["url"] = s["url"]; e["type"] = "http"
    out[name] = e
print(json.dumps(out))
)PY");
  std::string cmd = "python3 " + (dir.path() / "oracle.py").string() + " " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[512];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  auto want = base::ParseJson(text);
  ASSERT_TRUE(want) << text;

  auto servers = ReadCodexServers(path.string());
  ASSERT_TRUE(servers);
  base::Json got = base::Json::object();
  for (const auto& [name, s] : *servers) got[name] = config::McpServerToJson(s);
  EXPECT_EQ(nlohmann::json::parse(got.dump()), nlohmann::json::parse(want->dump()));
}

}  // namespace
}  // namespace pelkaris::integrations
