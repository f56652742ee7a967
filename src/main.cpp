// Program entry. Dispatches the first argument to a sub-command.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shell/sandbox.h"

namespace {

constexpr const char* kUsage =
    "pelkaris - an AI coding agent for the terminal\n"
    "\n"
    "Usage:\n"
    "  pelkaris --version    print the version\n"
    "  pelkaris --help       show this help\n";

}  // namespace

int main(int argc, char** argv) {
  // A confined command re-enters the program as its own sandbox child; that
  // must happen before anything else runs.
  if (pelkaris::shell::SandboxChildRequested(std::vector<std::string>(argv, argv + argc)))
    return pelkaris::shell::SandboxChildMain(argc, argv);
  // A host or pipe that goes away must surface as a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2) {
    std::string_view a = argv[1];
    if (a == "--version" || a == "-v" || a == "version") {
      std::printf("pelkaris %s\n", PELKARIS_VERSION);
      return 0;
    }
    if (a == "--help" || a == "-h" || a == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "pelkaris: unknown command %s\n\n%s", argv[1], kUsage);
    return 2;
  }
  std::fputs(kUsage, stdout);
  return 0;
}
