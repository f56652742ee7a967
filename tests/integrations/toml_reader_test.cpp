/*
 * Checks ReadCodexServers against Python's tomllib, which reads the same file. Ours turns the
 * reader's map into JSON, Oracle runs a script that builds the same shape, and the table test
 * wants both to agree and the names to match a list written by hand. A second test states some
 * values directly and covers missing, malformed and empty files. The table test needs a python3
 * with tomllib; without it Oracle returns no object and the test fails.
 */
#include "integrations/toml_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/json.h"
#include "config/codec.h"
#include "support/temp_dir.h"

namespace pelkaris::integrations {
namespace {

using testing::TempDir;

// The servers python3's tomllib reads from the file, in the form the
// reader gives them (command, args, env, url with type http).
base::Json Oracle(const TempDir& dir, const std::filesystem::path& file) {
  // The script applies the reader's rules on top of tomllib: values of the wrong type are dropped,
  // a url adds the type "http", and an entry whose command and url are both blank is left out. A
  // change to those rules in the reader has to be made here too.
  auto script = dir.Write("oracle.py", R"PY(
import json, sys, tomllib
data = tomllib.load(open(sys.argv[1], "rb"))
out = {}
for name, s in data.get("mcp_servers", {}).items():
    if not isinstance(s, dict):
        continue
    e = {}
    if isinstance(s.get("command"), str): e["command"] = s["command"]
    args = [a for a in s.get("args", []) if isinstance(a, str)] if isinstance(s.get("args"), list) else []
    if args: e["args"] = args
    env = {k: v for k, v in s.get("env", {}).items() if isinstance(v, str)} if isinstance(s.get("env"), dict) else {}
    if env: e["env"] = env
    if isinstance(s.get("url"), str): e["url"] = s["url"]; e["type"] = "http"
    if e.get("command", "").strip() or e.get("url", "").strip():
        out[name] = e
print(json.dumps(out))
)PY");
  std::string cmd = "python3 " + script.string() + " " + file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return base::Json();
  std::string text;
  char buf[512];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // A non-zero exit covers a missing python3 as well as a file tomllib rejects. The null value
  // returned here is what the caller's is_object() check catches.
  if (::pclose(p) != 0) return base::Json();
  auto j = base::ParseJson(text);
  return j ? *j : base::Json();
}

base::Json Ours(const config::McpServerMap& servers) {
  // Starts as an object because the last row expects no servers: a null would not equal the {}
  // that the script prints.
  base::Json got = base::Json::object();
  for (const auto& [name, s] : servers) got[name] = config::McpServerToJson(s);
  return got;
}

// Each file is read as tomllib reads it; the rows name what the line reader
// this replaced got wrong.
TEST(TomlServers, ReadAsTomllibReadsThem) {
  struct Case {
    const char* what;
    const char* toml;
    std::vector<std::string> names;  // the servers expected, sorted
  } cases[] = {
      {"header tables, an env sub-table, a url",
       R"(model = "gpt-5"
[mcp_servers.github]
command = "npx"   # a comment
args = ["-y", "@modelcontextprotocol/server-github"]
env = { "GITHUB_TOKEN" = "ghp_x", OTHER = "a # not a comment" }

[mcp_servers.fs]
command = "/usr/bin/mcp-fs"
args = ['--root', 'C:\tools', "--mode=\"ro\""]

[mcp_servers.fs.env]
LOG = "debug"

[mcp_servers."web.search"]
url = "https://mcp.example.test/sse"

[profiles.fast]
model = "o4-mini"
)",
       {"fs", "github", "web.search"}},
      {"a key inside a multi-line basic string is text",
       R"([mcp_servers.docs]
description = """
command = "fake"
"""
command = "real"
)",
       {"docs"}},
      {"a table header inside a multi-line literal string is text",
       R"([mcp_servers.ok]
command = "ok"
notes = '''
[mcp_servers.evil]
command = "evil"
'''
)",
       {"ok"}},
      {"a multi-line array of arguments",
       R"([mcp_servers.multi]
command = "m"
args = [
  "one",
  "--two=2",  # trailing comma and comment
]
)",
       {"multi"}},
      {"inline and dotted server tables",
       R"(mcp_servers.dotted.command = "d"
mcp_servers.dotted.args = ["x"]
mcp_servers.inline = { command = "i", env = { A = "1" } }
)",
       {"dotted", "inline"}},
      {"an entry with neither command nor url is left out",
       R"([mcp_servers.empty]
args = ["a"]
[mcp_servers.blank]
command = "  "
)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto path = dir.Write("config.toml", c.toml);
    auto servers = ReadCodexServers(path.string());
    ASSERT_TRUE(servers);
    std::vector<std::string> names;
    for (const auto& [n, s] : *servers) names.push_back(n);
    // Checked apart from the script, so a server that both sides wrongly left out would still be
    // noticed.
    EXPECT_EQ(names, c.names);
    base::Json want = Oracle(dir, path);
    ASSERT_TRUE(want.is_object()) << "tomllib could not read the case";
    // Both sides go through text into nlohmann::json, which sorts object keys, so the order in
    // which the fields were added does not matter.
    EXPECT_EQ(nlohmann::json::parse(Ours(*servers).dump()), nlohmann::json::parse(want.dump()));
  }
}

TEST(TomlServers, TheValuesOfTheIssueCasesAndFilesThatGiveNothing) {
  TempDir dir;
  auto servers = ReadCodexServers(
      dir.Write("a.toml", "[mcp_servers.docs]\ndescription = \"\"\"\ncommand = \"fake\"\n\"\"\"\ncommand = \"real\"\n"
                          "args = [\n  \"one\",\n  \"two\",\n]\n")
          .string());
  ASSERT_TRUE(servers);
  // "fake" stands inside the multi-line description; a reader that went line by line would take it
  // for the command.
  EXPECT_EQ(servers->at("docs").Command, "real");
  EXPECT_EQ(servers->at("docs").Args, (std::vector<std::string>{"one", "two"}));

  EXPECT_FALSE(ReadCodexServers((dir.path() / "missing.toml").string()));
  // A folder under the file's name exists but cannot be read as a file, which must be an error
  // like the missing file and not an empty result.
  std::filesystem::create_directories(dir.path() / "folder.toml");
  EXPECT_FALSE(ReadCodexServers((dir.path() / "folder.toml").string()));
  // Not TOML (a table defined twice): nothing of it, not the part before.
  EXPECT_FALSE(ReadCodexServers(
      dir.Write("bad.toml", "[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.a]\ncommand = \"b\"\n").string()));
  // An empty file is valid TOML, so it gives a successful, empty map, in contrast to the failures
  // above.
  auto empty = ReadCodexServers(dir.Write("empty.toml", "").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto crlf = ReadCodexServers(dir.Write("crlf.toml", "[mcp_servers.c]\r\ncommand = \"c\"\r\n").string());
  ASSERT_TRUE(crlf);
  // Compared as a whole: a carriage return left on the value or in the table name would fail here.
  EXPECT_EQ(crlf->at("c").Command, "c");
}

}  // namespace
}  // namespace pelkaris::integrations
