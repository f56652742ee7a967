/*
 * Checks which shell is picked and which arguments it gets, then runs a real command in the shells
 * found on this machine. DetectShell reads the environment, BuildShellCommand turns a shell, a
 * line and the login flag into argv, and LoginShellCommand joins the two. ScopedEnv overrides hold
 * for one block each, so the cases do not affect one another.
 */
#include "shell/shell_select.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using shell::BuildShellCommand;
using testing_env = pelkaris::testing::ScopedEnv;

TEST(BuildShellCommand, ArgumentsByShellFamily) {
  struct Case {
    const char* shell;
    bool login;
    std::vector<std::string> want;
  };
  // The family comes from the file name, ignoring case and ".exe", while argv[0] keeps the
  // spelling given. Only bash and zsh turn login into -lc; dash and sh get plain -c either way.
  const Case cases[] = {
      {"/usr/bin/BASH.EXE", true, {"/usr/bin/BASH.EXE", "-lc", "echo hi"}},
      {"/usr/bin/bash.exe", false, {"/usr/bin/bash.exe", "-c", "echo hi"}},
      {"/bin/zsh", true, {"/bin/zsh", "-lc", "echo hi"}},
      {"sh", true, {"sh", "-c", "echo hi"}},
      {"/bin/dash", true, {"/bin/dash", "-c", "echo hi"}},
      // Shells outside the bash/zsh families still take -c on POSIX systems.
      {"/usr/bin/fish", true, {"/usr/bin/fish", "-c", "echo hi"}},
      {"ksh", false, {"ksh", "-c", "echo hi"}},
      {"C:/tools/pwsh.exe", true, {"C:/tools/pwsh.exe", "-NoLogo", "-NoProfile", "-Command", "echo hi"}},
      {"powershell", false, {"powershell", "-NoLogo", "-NoProfile", "-Command", "echo hi"}},
      {"cmd.exe", false, {"cmd.exe", "/C", "echo hi"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildShellCommand(c.shell, "echo hi", c.login).argv, c.want) << c.shell;
  }
}

TEST(DetectShell, OwnVariableThenShellThenInstalledBash) {
  {
    testing_env own("PELKARIS_SHELL", "/opt/my/zsh");
    testing_env sh("SHELL", "/bin/dash");
    EXPECT_EQ(shell::DetectShell(), "/opt/my/zsh");
    // A blank shell text means the detected one.
    EXPECT_EQ(BuildShellCommand("  ", "true", true).argv[0], "/opt/my/zsh");
  }
  {
    testing_env own("PELKARIS_SHELL", nullptr);
    testing_env sh("SHELL", "/bin/dash");
    EXPECT_EQ(shell::DetectShell(), "/bin/dash");
    EXPECT_EQ(shell::LoginShellCommand("x").argv, (std::vector<std::string>{"/bin/dash", "-c", "x"}));
  }
  {
    testing_env own("PELKARIS_SHELL", nullptr);
    // An empty SHELL counts as unset, so detection moves on to the installed shells.
    testing_env sh("SHELL", "");
    EXPECT_EQ(shell::DetectShell(), "/bin/bash");  // the first install path on this machine
  }
}

TEST(ShellCommand, RunsInRealShells) {
  // Every installed shell runs the line as one argument, quoting left to it.
  for (const char* name : {"bash", "dash", "sh", "zsh", "fish", "ksh"}) {
    auto path = platform::LookPath(name);
    // A shell that is not installed is skipped, so the test covers whatever the machine offers.
    if (!path) continue;
    for (bool login : {false, true}) {
      auto spec = BuildShellCommand(*path, "echo \"a  b\" && echo ok", login);
      auto r = platform::RunProcess(spec);
      ASSERT_TRUE(r) << name;
      // The two blanks in "a  b" survive only if the quotes reach the shell untouched; splitting
      // the line beforehand would print a single blank.
      EXPECT_EQ(r->out, "a  b\nok\n") << name << " login=" << login;
      EXPECT_EQ(r->exit_code, 0) << name;
    }
  }
}
