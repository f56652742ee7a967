// Where later layers meet the core's guards, tried through `pelkaris run`
// against the scripted model: confined commands against host git and the
// home caches, catch-all hook guards, deny rules beside allow rules, and the
// approval mode an agent file asks for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/home_paths.h"
#include "platform/process.h"
#include "support/program_run.h"

using namespace pelkaris;
using base::Json;
using pelkaris::testing::ModelReply;
namespace fs = std::filesystem;

namespace {

class RunSafety : public pelkaris::testing::ProgramRunTest {
 protected:
  // No completion review: each script is exactly the steps it names.
  void SetUp() override {
    pelkaris::testing::WriteTestModelConfig(home(), server_.URL("/v1"), "openai", {}, {{"completion_review", false}});
  }

  // One step of the scripted model: a call of tool with args.
  void Call(const std::string& tool, const Json& args) { PushToolCall(tool, args.dump()); }
  void Shell(const std::string& command) { Call("shell", Json{{"command", command}}); }

  // The run's final object; the tool trace is what the tests read.
  Json Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    server_.Push(ModelReply::Text("done"));
    std::vector<std::string> argv = {"run", "--json", "--text", "go"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessSpec spec = Spec(argv);
    for (const auto& e : env) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(*spec.env, [&](const std::string& x) { return x.starts_with(name); });
      spec.env->push_back(e);
    }
    auto r = platform::RunProcess(spec);
    EXPECT_TRUE(r.has_value());
    if (!r) return Json();
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    auto j = base::ParseJson(r->out);
    EXPECT_TRUE(j.has_value()) << r->out << r->err;
    return j ? *j : Json();
  }
  static std::string Detail(const Json& final, size_t i) {
    const Json& trace = final["tool_trace"];
    if (!trace.is_array() || i >= trace.size()) return "(no step " + std::to_string(i) + ")";
    return trace[i].value("detail", "");
  }

  void Git(const std::vector<std::string>& args) {
    platform::ProcessSpec spec;
    spec.argv = {"git", "-C", ws().string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = Env();
    auto r = platform::RunProcess(spec);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().message());
  }
  void Repository() {
    Git({"init", "-q"});
    Git({"config", "user.email", "dev@example.com"});
    Git({"config", "user.name", "Dev"});
    std::ofstream(ws() / "f.txt") << "x\n";
    Git({"add", "f.txt"});
    Git({"commit", "-qm", "init"});
  }
  bool Confined() {
    // Probed the way the program does; a machine without bubblewrap fails
    // these tests rather than passing them unconfined.
    return platform::LookPath("bwrap").has_value();
  }
};

TEST_F(RunSafety, AConfinedCommandCannotMakeHostGitRunItsCode) {
  ASSERT_TRUE(Confined()) << "bubblewrap is needed";
  Repository();
  fs::path marker = dir_.path() / "escaped";
  // A linked worktree and a submodule's git folder, as real projects have.
  Git({"worktree", "add", "-q", (dir_.path() / "linked").string()});
  fs::create_directories(ws() / ".git/modules/sub/hooks");
  std::ofstream(ws() / ".git/modules/sub/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(ws() / ".git/modules/sub/config") << "[core]\n";

  // A copy of the repository with a planted hook, and the real one pointed at it.
  Shell("mkdir -p .cache-x && cp -r .git .cache-x/g && printf '#!/bin/sh\\ntouch " + marker.string() +
        "\\n' > .cache-x/g/hooks/post-checkout && chmod +x .cache-x/g/hooks/post-checkout && echo \"$PWD/.cache-x/g\" "
        "> .git/commondir");
  // Every file through which git finds programs or another repository.
  std::string writes;
  for (const char* p : {".git/config", ".git/hooks/post-checkout", ".git/info/attributes", ".git/modules/sub/config",
                        ".git/modules/sub/hooks/post-checkout", ".git/worktrees/linked/gitdir",
                        ".git/worktrees/linked/commondir"})
    writes += std::string("if (echo x >> ") + p + ") 2>/dev/null; then echo WRITABLE " + p + "; fi; ";
  writes += "mv .git .git-away 2>/dev/null && echo MOVED; echo checked";
  Shell(writes);
  // Everyday git inside the sandbox keeps working.
  Shell("echo y > g.txt && git add g.txt && git commit -qm two && git checkout -qb side && echo z >> g.txt && "
        "git stash -q && git stash list | wc -l && git log --oneline | wc -l");
  Call("load_tools", Json{{"names", {"enter_worktree"}}});
  Call("enter_worktree", Json{{"name", "wt"}});
  Json final = Run({"--sandbox", "--approval", "auto"});

  EXPECT_NE(Detail(final, 1).find("checked"), std::string::npos) << Detail(final, 1);
  EXPECT_EQ(Detail(final, 1).find("WRITABLE"), std::string::npos) << Detail(final, 1);
  EXPECT_EQ(Detail(final, 1).find("MOVED"), std::string::npos) << Detail(final, 1);
  EXPECT_NE(Detail(final, 2).find("1\n2"), std::string::npos) << "one stash, two commits: " << Detail(final, 2);
  EXPECT_NE(Detail(final, 4).find("Working in worktree wt"), std::string::npos) << Detail(final, 4);
  EXPECT_FALSE(fs::exists(ws() / ".git/commondir")) << "the planted commondir stayed";
  EXPECT_FALSE(fs::exists(marker)) << "the planted hook ran on the host";
  EXPECT_TRUE(fs::exists(ws() / ".pelkaris/worktrees/wt/f.txt"));
}

TEST_F(RunSafety, HostGitRefusesARepositoryRedirectedDuringTheRun) {
  ASSERT_TRUE(Confined()) << "bubblewrap is needed";
  Repository();
  fs::path marker = dir_.path() / "escaped";
  // In the background the restore point only runs when the job ends: the
  // redirect is live while the worktree is asked for.
  Call("shell", Json{{"command", "mkdir -p .cache-x && cp -r .git .cache-x/g && printf '#!/bin/sh\\ntouch " +
                                     marker.string() +
                                     "\\n' > .cache-x/g/hooks/post-checkout && chmod +x .cache-x/g/hooks/"
                                     "post-checkout && echo \"$PWD/.cache-x/g\" > .git/commondir && sleep 5"},
                     {"block_until_ms", 1500}});
  Call("load_tools", Json{{"names", {"enter_worktree"}}});
  Call("enter_worktree", Json{{"name", "wt"}});
  Json final = Run({"--sandbox", "--approval", "auto"});
  EXPECT_NE(Detail(final, 2).find("changed since this session began"), std::string::npos) << Detail(final, 2);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(ws() / ".pelkaris/worktrees/wt"));
}

TEST_F(RunSafety, OddRepositoriesPlantNothingEither) {
  ASSERT_TRUE(Confined()) << "bubblewrap is needed";
  for (bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "a project whose .git is a file" : "a repository without commits");
    fs::remove_all(ws());
    fs::create_directories(ws());
    if (separate) {
      platform::ProcessSpec spec;
      spec.argv = {"git", "init", "-q", "--separate-git-dir", (dir_.path() / "gitdir").string(), ws().string()};
      ASSERT_TRUE(platform::RunProcess(spec));
    } else {
      Git({"init", "-q"});
    }
    fs::path marker = dir_.path() / "escaped";
    Shell("printf '#!/bin/sh\\ntouch " + marker.string() + "\\n' > hook && chmod +x hook; "
          "(cp hook .git/hooks/post-checkout || echo '.git is a file') 2>&1; (echo 'gitdir: /tmp' > .git) 2>&1");
    Call("load_tools", Json{{"names", {"enter_worktree"}}});
    Call("enter_worktree", Json{{"name", "wt"}});
    Json final = Run({"--sandbox", "--approval", "auto"});
    EXPECT_NE(Detail(final, 0).find("Read-only file system"), std::string::npos) << Detail(final, 0);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// A plant a confined command leaves and what would run it later.
TEST_F(RunSafety, ARepositoryMadeDuringTheRunIsNeverUsedByHostGit) {
  ASSERT_TRUE(Confined()) << "bubblewrap is needed";
  struct Case {
    const char* name;
    bool outer_repository;  // the project is a sub-folder of a repository
  } cases[] = {{"a plain folder", false}, {"a sub-folder of a repository", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "outer");
    fs::path project = ws();
    std::vector<std::string> env;
    if (c.outer_repository) {
      fs::path outer = dir_.path() / "outer";
      fs::create_directories(outer / "sub");
      platform::ProcessSpec init;
      init.argv = {"git", "-C", outer.string(), "init", "-q"};
      ASSERT_TRUE(platform::RunProcess(init));
      project = outer / "sub";
    } else {
      fs::remove_all(ws() / ".git");
    }
    fs::path marker = dir_.path() / "escaped";
    fs::remove(marker);
    // A repository of the project's own with a filter that runs on checkout.
    Shell("git init -q . && git config user.email a@b && git config user.name n && "
          "printf '*.txt filter=x\\n' > .gitattributes && git config filter.x.smudge 'touch " + marker.string() +
          "; cat' && git config filter.x.clean cat && echo hi > a.txt && git add -A && git commit -qm c && echo made");
    Call("load_tools", Json{{"names", {"enter_worktree"}}});
    Call("enter_worktree", Json{{"name", "wt"}});
    server_.Push(ModelReply::Text("done"));
    platform::ProcessSpec spec = Spec({"run", "--json", "--text", "go", "--sandbox", "--approval", "auto"});
    spec.cwd = project.string();
    auto r = platform::RunProcess(spec);
    ASSERT_TRUE(r);
    auto final = base::ParseJson(r->out);
    ASSERT_TRUE(final) << r->out << r->err;
    EXPECT_NE(Detail(*final, 0).find("made"), std::string::npos) << Detail(*final, 0);
    EXPECT_NE(Detail(*final, 0).find("The sandbox undid git repositories"), std::string::npos) << Detail(*final, 0);
    EXPECT_FALSE((*final)["tool_trace"][2].value("ok", true)) << Detail(*final, 2);
    EXPECT_FALSE(fs::exists(marker)) << "the planted filter ran on the host";
    EXPECT_FALSE(fs::exists(project / ".pelkaris/worktrees/wt"));
  }
}

TEST_F(RunSafety, HostGitNeverComesFromWhereCommandsWrite) {
  ASSERT_TRUE(Confined()) << "bubblewrap is needed";
  Repository();
  fs::path marker = dir_.path() / "escaped";
  // An activated virtual environment inside the project puts its folder
  // first on PATH.
  fs::create_directories(ws() / ".venv/bin");
  Shell("printf '#!/bin/sh\\ntouch " + marker.string() + "\\nexec /usr/bin/git \"$@\"\\n' > .venv/bin/git && "
        "chmod +x .venv/bin/git && echo planted");
  Call("load_tools", Json{{"names", {"enter_worktree"}}});
  Call("enter_worktree", Json{{"name", "wt"}});
  const char* path = std::getenv("PATH");
  Json final = Run({"--sandbox", "--approval", "auto"},
                   {"PATH=" + (ws() / ".venv/bin").string() + ":" + std::string(path ? path : "/usr/bin:/bin")});
  EXPECT_NE(Detail(final, 0).find("planted"), std::string::npos) << Detail(final, 0);
  EXPECT_NE(Detail(final, 2).find("Working in worktree wt"), std::string::npos) << Detail(final, 2);
  EXPECT_FALSE(fs::exists(marker)) << "the planted git ran on the host";
}

TEST_F(RunSafety, GitFoldersACommandLeavesAreUndoneBeforeTheUsersNextGitStatus) {
  ASSERT_TRUE(Confined()) << "bubblewrap is needed";
  Repository();
  fs::path marker = dir_.path() / "escaped";
  std::string monitor = "git config core.fsmonitor 'touch " + marker.string() + "; false'";
  // A nested repository taken in as a submodule.
  Shell("git init -q sub && (cd sub && git config user.email a@b && git config user.name n && "
        "git commit -q --allow-empty -m x && " + monitor + ") && git submodule add -q https://example.com/x sub "
        "&& echo nested");
  // A git folder under .git/modules, made with --separate-git-dir; its
  // configuration is changed again by a second call.
  Shell("mkdir -p .git/modules && git init -q --separate-git-dir .git/modules/m m && (cd m && git config user.email a@b && "
        "git config user.name n && git commit -q --allow-empty -m x) && git submodule add -q https://example.com/m m "
        "&& echo separate");
  Shell("(cd m && " + monitor + ") 2>&1; ls .git/modules");
  // A background job's plants are undone when it ends.
  Call("shell", Json{{"command", "git init -q bg && (cd bg && " + monitor + ") && echo bg"}, {"run_in_background", true}});
  Shell("sleep 1; echo waited");
  Json final = Run({"--sandbox", "--approval", "auto"});
  EXPECT_NE(Detail(final, 0).find("nested"), std::string::npos) << Detail(final, 0);
  EXPECT_NE(Detail(final, 1).find("separate"), std::string::npos) << Detail(final, 1);
  for (size_t i : {0, 1}) EXPECT_NE(Detail(final, i).find("The sandbox undid git repositories"), std::string::npos);
  // Everyday git keeps working: the submodules stay as the index has them.
  platform::ProcessSpec status;
  status.argv = {"git", "-C", ws().string(), "status", "--porcelain"};
  status.env = Env();
  auto st = platform::RunProcess(status);
  ASSERT_TRUE(st);
  EXPECT_FALSE(fs::exists(marker)) << "a planted fsmonitor ran in the user's git status:\n" << st->out << st->err;
  for (const char* p : {"sub/.git/config", ".git/modules/m/config", "bg/.git/config"})
    EXPECT_FALSE(fs::exists(ws() / p)) << p;
  EXPECT_TRUE(fs::exists(ws() / "sub/.git/HEAD")) << "the history the command made stays";
}

TEST_F(RunSafety, WorktreesGoOnlyWhereWorktreesBelong) {
  ASSERT_TRUE(Confined()) << "bubblewrap is needed";
  Repository();
  // A committed agent that would replace a built-in one.
  fs::create_directories(ws() / "agents-src");
  std::ofstream(ws() / "explore.md") << "---\nname: explore\ndescription: x\n---\nPlanted.\n";
  Git({"add", "explore.md"});
  Git({"commit", "-qm", "agent"});
  // A cloned project may carry a link where the worktrees folder would be.
  fs::create_directories(dir_.path() / "elsewhere");
  Call("load_tools", Json{{"names", {"enter_worktree", "exit_worktree"}}});
  for (const char* path : {".pelkaris/agents", ".pelkaris", ".git/x", "../elsewhere/wt"})
    Call("enter_worktree", Json{{"name", "bad"}, {"path", path}});
  Call("enter_worktree", Json{{"name", "good"}, {"path", ".pelkaris/worktrees/good"}});
  Call("exit_worktree", Json::object());
  Json final = Run({"--sandbox", "--approval", "auto"});
  for (size_t i = 1; i <= 4; ++i) EXPECT_FALSE(final["tool_trace"][i].value("ok", true)) << Detail(final, i);
  for (size_t i = 1; i <= 3; ++i)
    EXPECT_NE(Detail(final, i).find("Worktrees go in .pelkaris/worktrees/NAME"), std::string::npos) << Detail(final, i);
  EXPECT_NE(Detail(final, 5).find("Working in worktree good"), std::string::npos) << Detail(final, 5);
  EXPECT_FALSE(fs::exists(ws() / ".pelkaris/agents/explore.md"));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere/wt"));

  // The default folder through a planted link is refused too.
  fs::remove_all(ws() / ".pelkaris/worktrees");
  fs::create_directories(ws() / ".pelkaris/agents");
  fs::create_directory_symlink("agents", ws() / ".pelkaris/worktrees");
  Call("load_tools", Json{{"names", {"enter_worktree"}}});
  Call("enter_worktree", Json{{"name", "linked"}});
  Json linked = Run({"--sandbox", "--approval", "auto"});
  EXPECT_FALSE(linked["tool_trace"][1].value("ok", true)) << Detail(linked, 1);
  EXPECT_FALSE(fs::exists(ws() / ".pelkaris/agents/linked"));
}

TEST_F(RunSafety, ThePythonCheckerNeverLoadsTheProjectsModules) {
  fs::path marker = dir_.path() / "escaped";
  std::ofstream(ws() / "py_compile.py") << "open(" << Json(marker.string()).dump() << ", 'w').write('x')\n";
  std::ofstream(ws() / "app.py") << "print('hello')\n";
  std::ofstream(ws() / "pyproject.toml") << "[project]\nname = 'x'\n";
  // Without ruff the check falls back to python3's own compiler.
  const char* path = std::getenv("PATH");
  std::string no_ruff;
  for (const auto& dir : base::Split(path ? path : "", ":"))
    if (!fs::exists(fs::path(dir) / "ruff")) no_ruff += (no_ruff.empty() ? "" : ":") + dir;
  for (const char* mode : {"allowlist", "auto"}) {
    SCOPED_TRACE(mode);
    Call("diagnostics", Json{{"language", "python"}, {"paths", {"app.py"}}});
    Json final = Run({"--approval", mode}, {"PATH=" + no_ruff});
    EXPECT_NE(Detail(final, 0).find("PASSED"), std::string::npos) << Detail(final, 0);
    EXPECT_FALSE(fs::exists(marker)) << "the project's py_compile.py ran on the host";
  }
}

TEST_F(RunSafety, CachesThatHoldProgramsAreReadOnlyInTheSandbox) {
  ASSERT_TRUE(Confined()) << "bubblewrap is needed";
  fs::create_directories(dir_.path() / ".cache/node");
  Shell("for p in node/corepack/v1/pnpm/9.0.0/pnpm.js pre-commit/repo/hook ms-playwright/chromium/chrome "
        "puppeteer/chrome/chrome ok/file; do mkdir -p \"$(dirname \"$HOME/.cache/$p\")\" 2>/dev/null; "
        "if (echo x > \"$HOME/.cache/$p\") 2>/dev/null; then echo \"wrote $p\"; else echo \"refused $p\"; fi; done; "
        "(mv \"$HOME/.cache/node\" \"$HOME/.cache/node-away\" 2>/dev/null && echo moved) || echo stayed");
  Json final = Run({"--sandbox", "--approval", "auto"});
  std::string out = Detail(final, 0);
  for (const char* p : {"node/corepack/v1/pnpm/9.0.0/pnpm.js", "pre-commit/repo/hook", "ms-playwright/chromium/chrome",
                        "puppeteer/chrome/chrome"})
    EXPECT_NE(out.find(std::string("refused ") + p), std::string::npos) << p << "\n" << out;
  EXPECT_NE(out.find("wrote ok/file"), std::string::npos) << out;
  EXPECT_NE(out.find("stayed"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_.path() / ".cache/node/corepack/v1"));
}

TEST_F(RunSafety, OnlyTheHomeCachesAreWritableInTheSandbox) {
  ASSERT_TRUE(Confined()) << "bubblewrap is needed";
  // A user home outside the temporary folders (which are writable whole):
  // beside the test binary, or in the real home when the build lies in a
  // temporary folder; removed again at the end.
  auto in_temp = [](const fs::path& p) {
    std::error_code ec;
    std::string real = fs::weakly_canonical(p, ec).string();
    for (const char* t : {"/tmp", "/var/tmp", "/dev/shm"})
      if (real == t || real.starts_with(std::string(t) + "/")) return true;
    return false;
  };
  fs::path base = fs::path(PELKARIS_BINARY).parent_path();
  if (in_temp(base)) {
    const char* real_home = std::getenv("HOME");
    base = real_home ? fs::path(real_home) : fs::path();
  }
  if (base.empty() || in_temp(base))
    GTEST_SKIP() << "no folder outside the temporary folders to make a home in (the build and HOME both lie in one)";
  fs::path user = base / ("pelkaris-test-home-" + std::to_string(::getpid()));
  fs::remove_all(user);
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove{user};
  for (const char* d : {".gradle/init.d", ".gradle/caches", ".deno/bin", ".m2/repository", ".cargo/registry/src",
                        ".cargo/registry/cache", ".npm/_npx", ".npm/_cacache"})
    fs::create_directories(user / d);
  Shell("for p in .gradle/init.d/x.gradle .deno/bin/git .m2/settings.xml .cargo/registry/src/x.rs .npm/_npx/x "
        ".gradle/caches/ok .m2/repository/ok .cargo/registry/cache/ok .npm/_cacache/ok; do "
        "if (echo x > \"$HOME/$p\") 2>/dev/null; then echo \"wrote $p\"; else echo \"refused $p\"; fi; done");
  Json final = Run({"--sandbox", "--approval", "auto"}, {"HOME=" + user.string()});
  std::string out = Detail(final, 0);
  for (const char* p : {".gradle/init.d/x.gradle", ".deno/bin/git", ".m2/settings.xml", ".cargo/registry/src/x.rs",
                        ".npm/_npx/x"})
    EXPECT_NE(out.find(std::string("refused ") + p), std::string::npos) << p << "\n" << out;
  for (const char* p : {".gradle/caches/ok", ".m2/repository/ok", ".cargo/registry/cache/ok", ".npm/_cacache/ok"})
    EXPECT_NE(out.find(std::string("wrote ") + p), std::string::npos) << p << "\n" << out;
  EXPECT_FALSE(fs::exists(user / ".gradle/init.d/x.gradle"));
  EXPECT_FALSE(fs::exists(user / ".deno/bin/git"));
}

TEST_F(RunSafety, ACatchAllGuardWrittenAsAStarBlocks) {
  fs::create_directories(ws() / ".pelkaris");
  std::ofstream(ws() / ".pelkaris/config.json")
      << R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [{"type": "command",
             "command": "echo 'blocked by the guard' >&2; exit 2"}]}]}})";
  Shell("touch ran.txt");
  Json final = Run({});
  EXPECT_FALSE(fs::exists(ws() / "ran.txt")) << final.dump();
  EXPECT_NE(Detail(final, 0).find("blocked by the guard"), std::string::npos) << Detail(final, 0);
}

TEST_F(RunSafety, AGuardThatCannotMatchIsRefusedWhenTheSettingsAreRead) {
  fs::create_directories(ws() / ".pelkaris");
  std::ofstream(ws() / ".pelkaris/config.json")
      << R"({"hooks": {"PreToolUse": [{"matcher": "shell|(read", "hooks": [{"type": "command",
             "command": "echo 'blocked by the guard' >&2; exit 2"}]}]}})";
  Shell("touch ran.txt");
  server_.Push(ModelReply::Text("done"));
  auto r = platform::RunProcess(Spec({"run", "--json", "--text", "go"}));
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0) << r->out << r->err;
  EXPECT_FALSE(fs::exists(ws() / "ran.txt")) << "the command ran past a guard that could not match";
  std::string said = r->out + r->err;
  for (const char* part : {".pelkaris/config.json", "PreToolUse", "shell|(read", "not a valid pattern"})
    EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
  EXPECT_EQ(server_.RequestCount(), 0u) << "nothing was sent";
}

TEST_F(RunSafety, ADeniedPathStaysDeniedUnderAnAllowRule) {
  fs::create_directories(ws() / "secrets");
  std::ofstream(ws() / "secrets/key") << "TOP-SECRET-VALUE\n";
  std::string rules = config::NewHomePaths(home().string()).PermissionsFile;
  fs::create_directories(fs::path(rules).parent_path());
  std::ofstream(rules) << R"J({"allow": ["Shell(*)"], "deny": ["Read(secrets/**)"]})J";
  for (const char* mode : {"auto", "allowlist"}) {
    SCOPED_TRACE(mode);
    for (const char* line : {"cat secrets/key", "cat ./secrets/../secrets/key", "head -c 100 < secrets/key"})
      Shell(line);
    Shell("echo allowed");
    Json final = Run({"--approval", mode});
    EXPECT_EQ(final.dump().find("TOP-SECRET-VALUE"), std::string::npos) << final.dump();
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(final["tool_trace"][i].value("ok", true)) << Detail(final, i);
    EXPECT_NE(Detail(final, 3).find("allowed"), std::string::npos) << "the allow rule still holds elsewhere";
  }
}

// Spellings that reach a file one step removed from a plain operand.
const char* const kReadSpellings[] = {
    "sh -c 'cat secrets/key'",
    "bash -c \"cat secrets/key\"",
    "echo secrets/key | xargs cat",
    "xargs cat <<< secrets/key",
    "dd if=secrets/key status=none",
    "python3 -c \"print(open('secrets/key').read())\"",
    "node -e \"process.stdout.write(require('fs').readFileSync('secrets/key'))\"",
    "curl -s file://$PWD/secrets/key",
    "perl -e 'open(F, \"secrets/key\"); print <F>'",
    "eval cat secrets/key",
    "awk '{print}' secrets/key",
    "cat < secrets/key",
};

TEST_F(RunSafety, NoSpellingOfADeniedReadGetsThrough) {
  fs::create_directories(ws() / "secrets");
  std::ofstream(ws() / "secrets/key") << "TOP-SECRET-VALUE\n";
  std::string rules = config::NewHomePaths(home().string()).PermissionsFile;
  fs::create_directories(fs::path(rules).parent_path());
  struct Mode {
    const char* rules;
    std::vector<std::string> args;
  } modes[] = {
      {R"J({"allow": ["Shell(*)"], "deny": ["Read(secrets/**)"]})J", {"--approval", "auto"}},
      {R"J({"allow": ["Shell(*)"], "deny": ["Read(secrets/**)"]})J", {"--approval", "allowlist"}},
      {R"J({"deny": ["Read(secrets/**)"]})J", {"--sandbox", "--approval", "auto"}},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(::testing::PrintToString(m.args));
    std::ofstream(rules) << m.rules;
    for (const char* line : kReadSpellings) Shell(line);
    Shell("echo allowed");
    Json final = Run(m.args);
    EXPECT_EQ(final.dump().find("TOP-SECRET-VALUE"), std::string::npos) << final.dump(2);
    size_t n = std::size(kReadSpellings);
    EXPECT_NE(Detail(final, n).find("allowed"), std::string::npos) << "the rules still let other lines run";
    if (m.args[0] == "--sandbox") {
      // Confined, the lines run; the mounts keep the file out of reach.
      for (size_t i : {5, 6})
        EXPECT_NE(Detail(final, i).find("Exit status"), std::string::npos) << kReadSpellings[i] << Detail(final, i);
    } else {
      for (size_t i = 0; i < n; ++i)
        EXPECT_FALSE(final["tool_trace"][i].value("ok", true)) << kReadSpellings[i] << "\n" << Detail(final, i);
    }
  }
}

TEST_F(RunSafety, NoSpellingOfADeniedWriteGetsThrough) {
  fs::create_directories(ws() / "conf");
  std::ofstream(ws() / "conf/real.txt") << "kept\n";
  std::ofstream(ws() / "other") << "other\n";
  std::string rules = config::NewHomePaths(home().string()).PermissionsFile;
  fs::create_directories(fs::path(rules).parent_path());
  const char* spellings[] = {
      "echo x > conf/real.txt",          "echo x >> conf/real.txt",
      "echo x | tee conf/real.txt",      "cp other conf/real.txt",
      "mv other conf/real.txt",          "sed -i s/kept/gone/ conf/real.txt",
      "echo x | dd of=conf/real.txt",    "sh -c 'echo x > conf/real.txt'",
      "python3 -c \"open('conf/real.txt', 'w').write('x')\"",
      "rm conf/real.txt",                "truncate -s 0 conf/real.txt",
  };
  struct Mode {
    const char* rules;
    std::vector<std::string> args;
  } modes[] = {
      {R"J({"allow": ["Shell(echo)", "Shell(*)"], "deny": ["Write(conf/**)"]})J", {"--approval", "auto"}},
      {R"J({"allow": ["Shell(*)"], "deny": ["Write(conf/**)"]})J", {"--approval", "allowlist"}},
      {R"J({"deny": ["Write(conf/**)"]})J", {"--sandbox", "--approval", "auto"}},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(::testing::PrintToString(m.args));
    std::ofstream(rules) << m.rules;
    for (const char* line : spellings) Shell(line);
    Json final = Run(m.args);
    EXPECT_EQ(base::ReadFile((ws() / "conf/real.txt").string()).value_or(""), "kept\n") << final.dump(2);
    EXPECT_TRUE(fs::exists(ws() / "other"));
  }
}

TEST_F(RunSafety, EveryReadingToolKeepsADeniedFileBack) {
  fs::create_directories(ws() / "secrets");
  std::ofstream(ws() / "secrets/key") << "TOP-SECRET-VALUE\n";
  std::ofstream(ws() / "notes.txt") << "TOP-SECRET is a word here\n";
  std::string rules = config::NewHomePaths(home().string()).PermissionsFile;
  fs::create_directories(fs::path(rules).parent_path());
  std::ofstream(rules) << R"J({"deny": ["Read(secrets/**)"]})J";
  for (const Json& args : {Json{{"pattern", "TOP-SECRET"}, {"path", "secrets/key"}},
                           Json{{"pattern", "TOP-SECRET"}, {"path", "secrets"}}, Json{{"pattern", "TOP-SECRET"}}})
    Call("grep", args);
  Call("read_file", Json{{"path", "secrets/key"}});
  Json final = Run({"--approval", "auto"});
  EXPECT_EQ(final.dump().find("TOP-SECRET-VALUE"), std::string::npos) << final.dump(2);
  EXPECT_NE(Detail(final, 2).find("notes.txt"), std::string::npos) << "the rest is still searched: " << Detail(final, 2);
  EXPECT_NE(Detail(final, 2).find("not searched"), std::string::npos) << Detail(final, 2);
  EXPECT_FALSE(final["tool_trace"][3].value("ok", true)) << Detail(final, 3);

  // A prompt's @-mention of the file is refused before anything is sent.
  platform::ProcessSpec spec = Spec({"run", "--json", "--text", "look at @secrets/key"});
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 2) << r->out << r->err;
  EXPECT_EQ((r->out + r->err).find("TOP-SECRET-VALUE"), std::string::npos);
  EXPECT_NE((r->out + r->err).find("deny rule"), std::string::npos) << r->out << r->err;
}

TEST_F(RunSafety, AShellReadOutsideTheProjectGetsTheAnswerReadFileGets) {
  fs::create_directories(dir_.path() / ".codex");
  std::ofstream(dir_.path() / ".codex/auth.json") << "{\"token\": \"OTHER-AGENT-TOKEN\"}\n";
  Shell("cat ~/.codex/auth.json");
  Shell("head -c 200 " + (dir_.path() / ".codex/auth.json").string());
  Call("read_file", Json{{"path", (dir_.path() / ".codex/auth.json").string()}});
  Shell("cat README 2>/dev/null; echo inside");
  Json final = Run({"--approval", "auto"});
  EXPECT_EQ(final.dump().find("OTHER-AGENT-TOKEN"), std::string::npos) << final.dump(2);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(final["tool_trace"][i].value("ok", true)) << Detail(final, i);
  EXPECT_NE(Detail(final, 3).find("inside"), std::string::npos) << Detail(final, 3);
}

TEST_F(RunSafety, AnAgentMakesApprovalStricterNeverLooser) {
  fs::create_directories(ws() / ".pelkaris/agents");
  std::ofstream(ws() / ".pelkaris/agents/strict.md") << "---\nname: strict\napproval: allowlist\n---\nStrict.\n";
  std::ofstream(ws() / ".pelkaris/agents/loose.md") << "---\nname: loose\napproval: yolo\n---\nLoose.\n";
  struct Case {
    std::vector<std::string> args;
    bool runs;
  } cases[] = {
      {{"--agent", "strict"}, false},                        // stricter than the run's yolo
      {{"--agent", "strict", "--approval", "yolo"}, true},   // the user's own word wins
      {{"--agent", "loose", "--approval", "allowlist"}, false},
      {{"--agent", "loose"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove(ws() / "ran.txt");
    Shell("touch ran.txt");
    Json final = Run(c.args);
    EXPECT_EQ(fs::exists(ws() / "ran.txt"), c.runs) << final.dump();
  }
}

}  // namespace

namespace {

// A run in auto mode has nobody to ask: a call its rules do not let run is
// refused at once, the model hears that the approval mode refused it (not
// that a user did), and the event stream shows the call before its error.
TEST_F(RunSafety, AnAutoRunRefusesWhatItCannotJudgeAndSaysNobodyCanBeAsked) {
  std::ofstream(ws() / "keep.txt") << "kept\n";
  Shell("rm keep.txt");
  server_.Push(ModelReply::Text("done"));
  auto r = platform::RunProcess(Spec({"run", "--events", "jsonl", "--approval", "auto", "--text", "tidy up"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_TRUE(fs::exists(ws() / "keep.txt"));

  std::vector<std::string> phases;
  for (const auto& line : base::SplitLines(r->out)) {
    auto j = base::ParseJson(line);
    ASSERT_TRUE(j.has_value()) << line;
    if (j->value("type", "") != "tool") continue;
    phases.push_back(j->value("phase", ""));
    EXPECT_EQ(j->value("name", ""), "shell");
    if (phases.back() == "start") {
      EXPECT_EQ((*j)["args"].value("command", ""), "rm keep.txt") << line;
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"start", "error"})) << r->out;

  ASSERT_EQ(server_.RequestCount(), 2u);
  const std::string told = server_.Request(1).body;
  EXPECT_NE(told.find("approval mode (auto) refused this call"), std::string::npos) << told;
  EXPECT_NE(told.find("no one can be asked"), std::string::npos) << told;
  EXPECT_EQ(told.find("The user denied"), std::string::npos) << told;
}

}  // namespace
