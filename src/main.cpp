// Program entry. Dispatches the first argument to a sub-command.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "headless/acp_server.h"
#include "headless/inbox.h"
#include "headless/run_command.h"
#include "providers/factory/factory.h"
#include "providers/network/settings.h"
#include "shell/sandbox.h"

namespace {

// Goes to stdout for help and for a bare call, and to stderr after an unknown command, so stdout
// then stays empty.
constexpr const char* kUsage =
    "pelkaris - an AI coding agent for the terminal\n"
    "\n"
    "Usage:\n"
    "  pelkaris run [flags] --json --text \"...\"      one headless run (see pelkaris run --help)\n"
    "  pelkaris follow-up --cwd DIR --text \"...\"     send a message to a running headless run\n"
    "  pelkaris acp [flags]                          serve the Agent Client Protocol on stdio\n"
    "  pelkaris --version                            print the version\n"
    "  pelkaris --help                               show this help\n";

// The callbacks handed to the run and acp commands. The lambda adapts the factory's return value
// to a Result holding a shared_ptr, and never returns an error of its own.
pelkaris::headless::RunServices Services() {
  pelkaris::headless::RunServices svc;
  svc.NewClient = [](const pelkaris::config::ResolvedModel& m)
      -> pelkaris::base::Result<std::shared_ptr<pelkaris::conversation::ChatClient>> {
    return std::shared_ptr<pelkaris::conversation::ChatClient>(pelkaris::providers::factory::NewChatClient(m));
  };
  svc.ConfigureTransport = pelkaris::providers::network::ConfigureHTTPTransport;
  return svc;
}

}  // namespace

// The exit status is the sub-command's own, 2 for an unknown command, and 0 after version, help or
// a bare call.
int main(int argc, char** argv) {
  // A confined shell command re-enters the program as the sandbox child.
  if (argc >= 2 && std::string_view(argv[1]) == pelkaris::shell::kSandboxChildFlag)
    return pelkaris::shell::SandboxChildMain(argc, argv);
  // A host or pipe that goes away must surface as a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2) {
    std::string_view a = argv[1];
    // With only a command name argc is 2, so both ends of the range meet and rest is empty.
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (a == "--version" || a == "-v" || a == "version") {
      std::printf("pelkaris %s\n", PELKARIS_VERSION);
      return 0;
    }
    if (a == "--help" || a == "-h" || a == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // run and turn match in any letter case, the other commands only as spelled. The word as typed
    // is passed on with the arguments.
    if (pelkaris::base::EqualFold(a, "run") || pelkaris::base::EqualFold(a, "turn"))
      return pelkaris::headless::RunCommand(a, rest, 1, 2, Services());
    if (a == "follow-up") return pelkaris::headless::FollowUpCommand(rest, 1, 2);
    if (a == "acp") return pelkaris::headless::ServeStdioCommand(rest, 0, 1, 2, Services());
    std::fprintf(stderr, "pelkaris: unknown command %s\n\n%s", argv[1], kUsage);
    return 2;
  }
  std::fputs(kUsage, stdout);
  return 0;
}
