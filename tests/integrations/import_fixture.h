#pragma once
// A user home and a project holding the setups of the four source tools,
// written after those tools' published file layouts, with the traps an
// importer meets: links (one planted to a private key), `.git` and dot
// folders, deep folders, two skills of one name, files that are malformed or
// hold no object, zero-byte files, and entries the program already has.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <string>

#include "base/paths.h"
#include "integrations/import_files.h"
#include "support/temp_dir.h"

namespace pelkaris::integrations::fixture {

namespace fs = std::filesystem;

// Every entry below root, by its path relative to root: type and mode, and
// the bytes of a file or the target of a link. Left out: the folder `skip`
// and everything in it, and the lock files, which stay beside the files
// they guard once a writer has used them.
inline std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& skip = "") {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string p = it->path().string();
    if (!skip.empty() && (p == skip || p.starts_with(skip + "/"))) {
      it.disable_recursion_pending();
      continue;
    }
    if (p.ends_with(".lock")) continue;
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      v += " -> " + fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(p, std::ios::binary);
      v += " " + std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    out[p.substr(root.size())] = v;
  }
  return out;
}

struct ImportFixture {
  testing::TempDir dir;
  std::string home;     // the user's home folder
  std::string project;  // a project folder outside the home
  std::string program;  // the program's folder of files
  ImportOptions opts;

  ImportFixture() {
    home = (dir.path() / "home").string();
    project = (dir.path() / "work/proj").string();
    program = home + "/.pelkaris";
    opts.Home = home;
    opts.Skills = program + "/skills";
    opts.Agents = program + "/agents";
    opts.Config = program + "/config.json";
    opts.UserInstructions = program + "/PELKARIS.md";
    opts.Project = project;
    WriteUserSetups();
    WriteProjectSetups();
    WriteProgramFiles();
  }

  void Write(const std::string& path, const std::string& content) const {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void Link(const std::string& target, const std::string& link) const {
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
  }

  void WriteUserSetups() const {
    const std::string& h = home;
    Write(h + "/.ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n");
    // Claude Code
    Write(h + "/.claude.json", R"({
  "numStartups": 3,
  "mcpServers": {
    "github": {"type": "stdio", "command": "npx", "args": ["-y", "@modelcontextprotocol/server-github"],
               "env": {"GITHUB_PERSONAL_ACCESS_TOKEN": "ghp_fixture"}},
    "alpha": {"type": "http", "url": "https://alpha.example.test/mcp"}
  },
  "projects": {
    ")" + project + R"(": {"mcpServers": {"local": {"command": "./run-local.sh"}, "shared": {"command": "from-user-file"}},
                   "allowedTools": []},
    ")" + project + R"(/": {"mcpServers": {"trailing": {"command": "never"}}}
  }
})");
    Write(h + "/.claude/skills/review/SKILL.md", "---\nname: review\n---\nReview the diff.\n");
    Write(h + "/.claude/skills/review/.git/HEAD", "ref: refs/heads/main\n");
    Write(h + "/.claude/skills/nested/deep/review/SKILL.md", "---\nname: review\n---\nA second review skill.\n");
    Write(h + "/.claude/skills/.hidden/secret/SKILL.md", "hidden\n");
    Write(h + "/.claude/skills/a/b/c/d/SKILL.md", "four levels down\n");
    Write(h + "/.claude/skills/a/b/c/d/e/SKILL.md", "five levels down\n");
    Write(h + "/.claude/skills/single/SKILL.md", "<!-- PELKARIS-SINGLE-FILE-SKILL -->\nconverted\n");
    Write(h + "/.claude/skills/existing/SKILL.md", "already there\n");
    Write(h + "/.claude/agents/planner.md", "---\nname: planner\n---\nPlan first.\n");
    Write(h + "/.claude/agents/UPPER.MD", "not an agent\n");
    fs::create_directories(h + "/.claude/agents/dir.md");
    Write(h + "/.claude/agents/.md", "an agent without a name\n");
    Write(h + "/.claude/settings.json", R"({
  "permissions": {"allow": ["Read"]},
  "hooks": {
    "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "notify-send done"}]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo pre", "timeout": 5}]}],
    "PostToolUse": [{"matcher": ["Bash"], "hooks": [{"type": "command", "command": "echo array-matcher"}]},
                    {"matcher": "Write", "hooks": [{"type": "command", "command": "echo kept"}]}],
    "Notification": [{"matcher": "", "hooks": [{"type": "command", "command": "echo half", "timeout": 1.5}]}],
    "Broken": {"matcher": "not a list"}
  }
})");
    Write(h + "/.claude/CLAUDE.md", "\n# My rules\nBe brief.\n\n");
    // Cursor
    Write(h + "/.cursor/mcp.json", R"({"mcpServers": {"linear": {"url": "https://mcp.linear.example.test/sse"}}})");
    Write(h + "/.cursor/skills/cskill/SKILL.md", "cursor skill\n");
    // Codex
    Write(h + "/.codex/config.toml", R"(model = "gpt-5"
[mcp_servers.docs]
command = "docs-mcp"
args = ["--stdio"]
[mcp_servers.docs.env]
DOCS_TOKEN = "t"
)");
    Write(h + "/.codex/AGENTS.md", "Codex rules.\n");
    // Gemini CLI
    Write(h + "/.gemini/settings.json", R"({"theme": "dark", "mcpServers": {
  "gem": {"httpUrl": "https://gem.example.test/mcp", "url": "https://old.example.test/sse", "timeout": 30000},
  "plain": {"command": "gem-tool", "args": ["serve"], "trust": true}}})");
    Write(h + "/.gemini/GEMINI.md", "");
  }

  void WriteProjectSetups() const {
    const std::string& p = project;
    Write(p + "/.git/HEAD", "ref: refs/heads/main\n");
    Write(p + "/.claude/skills/proj-skill/SKILL.md", "project skill\n");
    Write(p + "/.claude/skills/proj-skill/scripts/run.sh", "#!/bin/sh\necho run\n");
    Link(home + "/.ssh/id_ed25519", p + "/.claude/skills/lk/SKILL.md");
    Write(p + "/docs/agent.md", "---\nname: inside\n---\nA linked agent inside the project.\n");
    Link(p + "/docs/agent.md", p + "/.claude/agents/inside.md");
    Link(home + "/.ssh/id_ed25519", p + "/.claude/agents/leak.md");
    Write(p + "/.claude/agents/tester.md", "---\nname: tester\n---\nRun the tests.\n");
    Link(home + "/.ssh/id_ed25519", p + "/CLAUDE.md");
    Write(p + "/.mcp.json", R"({"mcpServers": {"shared": {"command": "from-project-file"}, "pserver": {"command": "p"}}})");
    Write(p + "/.claude/settings.json",
          R"({"hooks": {"PostToolUse": [{"matcher": "Edit", "hooks": [{"type": "command", "command": "fmt"}]}]}})");
    Write(p + "/.cursor/mcp.json", R"({"mcpServers": {"broken": )");
    Write(p + "/.cursor/rules/style.mdc", "---\nalwaysApply: true\n---\nUse tabs.\n");
    Write(p + "/.cursor/rules/UPPER.MDC", "Upper-case rule.\n");
    Write(p + "/.cursor/rules/empty.md", "");
    Write(p + "/.cursor/rules/notes.txt", "not a rule\n");
    fs::create_directories(p + "/.cursor/rules/sub.md");
    Write(p + "/.codex/skills/cx/SKILL.md", "codex project skill\n");
    Write(p + "/.gemini/settings.json", "[1, 2]");
    Write(p + "/GEMINI.md", "Gemini project rules.\n");
  }

  void WriteProgramFiles() const {
    fs::create_directories(opts.Skills + "/existing");
    fs::create_directories(opts.Agents);
    Write(opts.Config, R"({
  "default_model": "main",
  "models": {
    "main": {
      "endpoint": "https://api.example.test/v1",
      "model": "m-1",
      "credential": "key"
    }
  },
  "credentials": {
    "key": {
      "type": "bearer",
      "parameters": {
        "token": "sk-fixture"
      }
    }
  },
  "mcpServers": {
    "alpha": {
      "type": "http",
      "url": "https://alpha.example.test/mcp"
    }
  },
  "hooks": {
    "Stop": [
      {
        "matcher": "",
        "hooks": [
          {
            "type": "command",
            "command": "notify-send done"
          }
        ]
      }
    ]
  }
}
)");
    ::chmod(opts.Config.c_str(), 0600);
    Write(opts.UserInstructions, "# Mine\n\n" + InstructionsBeginMarker("codex", home + "/.codex/AGENTS.md") +
                                     "\nCodex rules.\n" + InstructionsEndMarker("codex", home + "/.codex/AGENTS.md") +
                                     "\n");
  }

  // Paths shown relative to the fixture's folders, for readable tables.
  std::string Short(const std::string& path) const {
    if (path.empty()) return "";
    const std::pair<const std::string*, const char*> roots[] = {{&program, "$PH"}, {&project, "$P"}, {&home, "$H"}};
    for (auto [root, name] : roots) {
      const std::string& prefix = *root;
      if (path == prefix) return name;
      if (path.starts_with(prefix + "/")) return std::string(name) + path.substr(prefix.size());
    }
    return path;
  }
};

}  // namespace pelkaris::integrations::fixture
