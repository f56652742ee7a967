/*
 * Checks how a sandbox policy is built from the file system, written as JSON, turned into bwrap
 * arguments and tied to a backend. The policy is what links the tests: BuildSandboxPolicy fills
 * it, ConfinedBackend passes it as JSON in the command line of a child of the same program,
 * RunSandboxChild reads it back from there, and BuildBwrapArgs turns it into mounts. The tests
 * compare these values against fixture folders and do not run a confined command. Beside them
 * stand the rules for picking a backend, for spotting commands that need the host, and for
 * extending PATH with snap folders.
 */
#include "shell/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "support/temp_dir.h"

using namespace pelkaris;
namespace fs = std::filesystem;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;

namespace {

// Compares whole elements, so "/run" does not match an argument such as "/run/user".
bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Whether needle occurs in hay as consecutive elements.
bool HasRun(const std::vector<std::string>& hay, const std::vector<std::string>& needle) {
  // An empty needle would match at the start of a non-empty hay, so a useful check passes at least
  // one element.
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

TEST(BuildSandboxPolicy, WritableAndHiddenListsAreResolvedSortedAndUnique) {
  TempDir t;
  // The files mostly exist for the sake of their folders, which are what the policy lists; .netrc
  // is the exception and is hidden as a file.
  t.Write("proj/x", "");
  t.Write("home/.cache/x", "");
  t.Write("home/.ssh/id", "");
  t.Write("home/.netrc", "machine x");
  t.Write("extra/x", "");
  t.Write("own/config.json", "{}");
  fs::create_directory_symlink(t.path() / "extra", t.path() / "extra-link");
  std::string proj = (t.path() / "proj").string();

  // The extra roots cover the edge cases in one call: a path that does not exist, a folder, a link
  // to that same folder, and the project root a second time.
  auto p = shell::BuildSandboxPolicy(proj, (t.path() / "home").string(),
                                     {(t.path() / "missing").string(), (t.path() / "extra").string(),
                                      (t.path() / "extra-link").string(), proj},
                                     false, (t.path() / "own").string());
  EXPECT_TRUE(std::is_sorted(p.writable.begin(), p.writable.end()));
  // adjacent_find only sees equal neighbours, so it proves uniqueness only together with the sort
  // check before it.
  EXPECT_TRUE(std::adjacent_find(p.writable.begin(), p.writable.end()) == p.writable.end());
  EXPECT_EQ(std::count(p.writable.begin(), p.writable.end(), proj), 1);
  EXPECT_EQ(std::count(p.writable.begin(), p.writable.end(), (t.path() / "extra").string()), 1)
      << "a link and its target count once";
  EXPECT_TRUE(Has(p.writable, (t.path() / "home/.cache").string()));
  EXPECT_TRUE(Has(p.writable, "/tmp"));
  EXPECT_FALSE(Has(p.writable, (t.path() / "missing").string()));
  EXPECT_FALSE(Has(p.writable, (t.path() / "home/.npm").string())) << "missing caches are left out";

  // Compared as a whole, so an extra entry fails too. The order is plain string order: ".netrc"
  // before ".ssh", and "home" before "own".
  EXPECT_EQ(p.hidden, (std::vector<std::string>{(t.path() / "home/.netrc").string(), (t.path() / "home/.ssh").string(),
                                                (t.path() / "own").string()}));
  EXPECT_FALSE(p.network);

  // With an empty home there are no caches to open and no credentials to hide; the program's own
  // folder stays hidden all the same.
  auto no_home = shell::BuildSandboxPolicy(proj, "", {}, true, (t.path() / "own").string());
  EXPECT_FALSE(Has(no_home.writable, (t.path() / "home/.cache").string()));
  EXPECT_EQ(no_home.hidden, std::vector<std::string>{(t.path() / "own").string()});
  EXPECT_TRUE(no_home.network);
}

TEST(SandboxPolicy, JsonHasExactlyItsKeysAndRoundTrips) {
  // The lists all differ, so a key that is read into the wrong field shows up in the round trip.
  shell::SandboxPolicy p{.writable = {"/a", "/b"},
                         .hidden = {"/h"},
                         .network = true,
                         .readonly = {"/a/.cache/x"},
                         .git_folders = {"/a/sub/.git"},
                         .deny_read = {"/a/secrets"},
                         .deny_write = {"/a/conf"}};
  base::Json j = p.ToJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys are compared in iteration order, which is neither alphabetical nor the field order of the
  // struct ("readonly" comes before "network" here). A new policy field has to be added to this
  // list.
  EXPECT_EQ(keys, (std::vector<std::string>{"writable", "hidden", "readonly", "network", "git_folders", "deny_read",
                                            "deny_write"}));
  auto back = shell::SandboxPolicy::FromJson(base::DumpJson(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // Three kinds of bad input give no policy: valid JSON that is not an object, a string where a
  // list belongs, and text that does not parse.
  EXPECT_FALSE(shell::SandboxPolicy::FromJson("[1]"));
  EXPECT_FALSE(shell::SandboxPolicy::FromJson("{\"writable\":\"/a\"}"));
  EXPECT_FALSE(shell::SandboxPolicy::FromJson("{not json"));
}

TEST(ConfinedBackend, ReExecutesItselfAsSandboxChild) {
  // PELKARIS_SHELL wins over SHELL, so it must be unset for /bin/bash to be the shell in the
  // expected command.
  ScopedEnv own("PELKARIS_SHELL", nullptr);
  ScopedEnv sh("SHELL", "/bin/bash");
  shell::SandboxPolicy p;
  p.writable = {"/w"};
  shell::ConfinedBackend be(p, "bwrap", "/opt/pelkaris", {});
  EXPECT_EQ(be.Command("echo hi").argv,
            (std::vector<std::string>{"/opt/pelkaris", std::string(shell::kSandboxChildFlag), base::DumpJson(p.ToJson()),
                                      "/bin/bash", "-c", "echo hi"}))
      << "confined commands skip the login profile";
  EXPECT_EQ(be.Name(), "bwrap");
}

TEST(SandboxSelector, SwitchAndBackendResolution) {
  // The empty confiner name stands for "none found", and the second string is the reason, which
  // SetEnabled(true) later puts at the end of its error. Switching off still succeeds.
  auto host_only = std::make_shared<shell::SandboxSelector>(shell::Host(), shell::SandboxStatus{"", "no confiner here"}, true);
  EXPECT_FALSE(host_only->Enabled()) << "enabled by configuration, but nothing can confine";
  EXPECT_EQ(host_only->Name(), "host");
  auto on = host_only->SetEnabled(true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().message().ends_with("no confiner here"));
  EXPECT_TRUE(host_only->SetEnabled(false));

  auto confined = std::make_shared<shell::ConfinedBackend>(shell::SandboxPolicy{}, "bwrap", "/self", std::vector<std::string>{});
  auto sel = std::make_shared<shell::SandboxSelector>(confined, shell::SandboxStatus{"bwrap", ""}, false);
  // These compare shared pointers, so they check identity: Host() has to return the same object on
  // each call. A null backend and a switched-off selector both resolve to it, while a backend that
  // is no selector resolves to itself.
  EXPECT_EQ(shell::ResolveBackend(nullptr), shell::Host());
  EXPECT_EQ(shell::ResolveBackend(sel), shell::Host());
  ASSERT_TRUE(sel->SetEnabled(true));
  EXPECT_TRUE(sel->Enabled());
  EXPECT_EQ(shell::ResolveBackend(sel), confined);
  EXPECT_EQ(sel->Name(), "bwrap");
  EXPECT_EQ(shell::ResolveBackend(confined), confined);
}

TEST(HostOnlyPattern, MatchesCommandsThatNeedTheHost) {
  struct Case {
    const char* cmd;
    bool host;
  };
  // The word has to stand where a command starts, also after && or inside $( ). "make sshd",
  // "docker:build" and "grep ssh config" only contain it elsewhere. For git the subcommand
  // decides: push and fetch match, status does not.
  const Case cases[] = {
      {"sudo apt install x", true},   {"cd a && sudo make install", true}, {"docker compose up -d", true},
      {"ssh host ls", true},          {"git push origin main", true},      {"echo $(git fetch)", true},
      {"git status", false},          {"make sshd", false},                {"echo sudo-less", false},
      {"npm run docker:build", false}, {"grep ssh config", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::HostOnlyPattern(c.cmd), c.host) << c.cmd;
}

TEST(BuildBwrapArgs, TurnsThePolicyIntoMounts) {
  TempDir t;
  t.Write("proj/.git/hooks/pre-commit", "x");
  t.Write("proj/.git/config", "x");
  t.Write("home/.ssh/id", "x");
  t.Write("home/.netrc", "x");
  fs::create_directory_symlink(t.path() / "proj", t.path() / "proj/.pelkaris");  // links are never bound
  std::string proj = (t.path() / "proj").string();
  shell::SandboxPolicy p;
  p.writable = {proj};
  p.hidden = {(t.path() / "home/.netrc").string(), (t.path() / "home/.ssh").string()};

  auto args = shell::BuildBwrapArgs("/usr/bin/bwrap", p, "/bin/bash", {"-lc", "echo hi"});
  EXPECT_EQ(args.front(), "/usr/bin/bwrap");
  EXPECT_TRUE(Has(args, "--unshare-net"));
  EXPECT_TRUE(HasRun(args, {"--cap-drop", "ALL"})) << "no capabilities, also for root";
  EXPECT_TRUE(Has(args, "--new-session"));
  EXPECT_TRUE(HasRun(args, {"--ro-bind", "/", "/"}));
  EXPECT_TRUE(HasRun(args, {"--bind", proj, proj}));
  // A tmpfs can only be mounted on a folder, so the hidden .ssh gets one, while the hidden file
  // .netrc is covered by /dev/null.
  EXPECT_TRUE(HasRun(args, {"--tmpfs", (t.path() / "home/.ssh").string()}));
  EXPECT_TRUE(HasRun(args, {"--ro-bind", "/dev/null", (t.path() / "home/.netrc").string()}));
  EXPECT_TRUE(HasRun(args, {"--ro-bind", proj + "/.git/hooks", proj + "/.git/hooks"}));
  EXPECT_TRUE(HasRun(args, {"--ro-bind", proj + "/.git/config", proj + "/.git/config"}));
  EXPECT_FALSE(Has(args, proj + "/.pelkaris/config.json"));
  EXPECT_TRUE(HasRun(args, {"--", "/bin/bash", "-lc", "echo hi"}));
  // Writable binds come before the read-only protections layered on them.
  auto bind = std::find(args.begin(), args.end(), "--bind");
  auto hooks = std::find(args.begin(), args.end(), proj + "/.git/hooks");
  // bwrap applies mounts in argument order. If the writable bind of the project came later, it
  // would cover the read-only hooks and make them writable again.
  EXPECT_LT(bind, hooks);

  // Only a real /run folder is expected to be covered; where it is a link or absent, nothing is
  // checked.
  if (fs::is_directory("/run") && !fs::is_symlink("/run")) {
    EXPECT_TRUE(HasRun(args, {"--tmpfs", "/run"}));
  }

  p.network = true;
  auto open = shell::BuildBwrapArgs("bwrap", p, "/bin/sh", {});
  EXPECT_FALSE(Has(open, "--unshare-net"));
  EXPECT_FALSE(Has(open, "/run")) << "with the network allowed, host sockets stay reachable too";
  // A hidden folder that holds a writable root would hide the root: skipped.
  shell::SandboxPolicy nested;
  // The hidden folder is the parent of proj, so a tmpfs on it would leave the project empty inside
  // the sandbox.
  nested.writable = {proj};
  nested.hidden = {t.path().string()};
  EXPECT_FALSE(HasRun(shell::BuildBwrapArgs("bwrap", nested, "/bin/sh", {}), {"--tmpfs", t.path().string()}));
}

TEST(ExpandSnapPath, InsertsClassicSnapCommandsBeforeTheLauncherFolder) {
  TempDir t;
  std::string snap = (t.path() / "snap").string();
  // The "code" command carries a flag that must not end up in the folder name, and the "$SNAP/x"
  // helper adds no entry.
  t.Write("snap/code/current/meta/snap.yaml",
          "name: code\nconfinement: classic\napps:\n  code:\n    command: usr/bin/code --flag\n  helper:\n    command: $SNAP/x\n");
  // Both apps live in bin, so that folder is expected once, not twice.
  t.Write("snap/go/current/meta/snap.yaml", "name: go\nconfinement: classic\napps:\n  go:\n    command: bin/go\n  gofmt:\n    command: bin/gofmt\n");
  t.Write("snap/strict/current/meta/snap.yaml", "confinement: strict\napps:\n  s:\n    command: bin/s\n");
  // PATHX holds the launcher folder too but must stay as it is: only the variable named exactly
  // PATH is expanded. The new folders go right before snap/bin, so /usr/bin keeps its precedence.
  std::vector<std::string> env = {"HOME=/h", "PATH=/usr/bin:" + snap + "/bin:/bin", "PATHX=" + snap + "/bin"};
  auto out = shell::ExpandSnapPath(env, snap);
  EXPECT_EQ(out, (std::vector<std::string>{"HOME=/h",
                                           "PATH=/usr/bin:" + snap + "/code/current/usr/bin:" + snap +
                                               "/go/current/bin:" + snap + "/bin:/bin",
                                           "PATHX=" + snap + "/bin"}));
}

TEST(SandboxChild, RequestShapeAndBadRequests) {
  EXPECT_TRUE(shell::SandboxChildRequested({"pelkaris", std::string(shell::kSandboxChildFlag), "{}", "sh"}));
  EXPECT_FALSE(shell::SandboxChildRequested({"pelkaris", "run"}));
  // The flag counts only after the program name, so as the first element it makes no request.
  EXPECT_FALSE(shell::SandboxChildRequested({std::string(shell::kSandboxChildFlag)}));
  auto flag = std::string(shell::kSandboxChildFlag);
  EXPECT_FALSE(shell::RunSandboxChild({"p", flag, "{}"}));
  // The message has to name the policy, which tells this failure from the missing shell arguments
  // before it and the unknown shell after it.
  auto bad = shell::RunSandboxChild({"p", flag, "{oops", "sh", "-c", "true"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("policy"), std::string::npos);
  EXPECT_FALSE(shell::RunSandboxChild({"p", flag, "{}", "no-such-shell-here", "-c", "true"}));
}
