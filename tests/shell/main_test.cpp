// The test program doubles as the sandbox child, like the real executable:
// the confined back-end starts its own executable again with the child flag.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/sandbox.h"

int main(int argc, char** argv) {
  if (pelkaris::shell::SandboxChildRequested(std::vector<std::string>(argv, argv + argc)))
    return pelkaris::shell::SandboxChildMain(argc, argv);
  // Hermetic: the program home (job logs, credentials) and the user's home
  // (read by login shells) are private, empty folders. A pyenv set up in the
  // real home stays usable through PYENV_ROOT.
  char tmpl[] = "/tmp/pelkaris-shell-home-XXXXXX";
  const char* home = mkdtemp(tmpl);
  if (home) {
    std::string program_home = std::string(home) + "/program";
    std::string user_home = std::string(home) + "/user";
    std::filesystem::create_directories(program_home);
    std::filesystem::create_directories(user_home);
    setenv("PELKARIS_HOME", program_home.c_str(), 1);
    const char* real_home = getenv("HOME");
    if (real_home && !getenv("PYENV_ROOT") && std::filesystem::is_directory(std::string(real_home) + "/.pyenv"))
      setenv("PYENV_ROOT", (std::string(real_home) + "/.pyenv").c_str(), 1);
    setenv("HOME", user_home.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (home) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return rc;
}
