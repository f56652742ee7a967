// The one table of command branches implemented by other parts of the
// program. Each row is one line: the command's entry function, or nothing
// while this build lacks the command.
#include "cli/interactive.h"
#include "cli/startup.h"
#include "extensions/plugins/command.h"
#include "integrations/import_command.h"
#include "integrations/install_command.h"
#include "integrations/service.h"
#include "screens/update_screen.h"

namespace pelkaris::cli {

const Branches& ProgramBranches() {
  static const Branches table = [] {
    Branches b;
    b.Plugin = [](const std::vector<std::string>& args, int out_fd, int err_fd) {
      return extensions::plugins::PluginCommand(args, out_fd, err_fd);
    };
    b.Import = integrations::ImportCommand;
    b.Install = [](const std::vector<std::string>& args, int out_fd, int err_fd) {
      return integrations::InstallCommand(args, out_fd, err_fd, screens::UpdateScreenRunner());
    };
    b.Service = integrations::ServiceCommand;
    b.Interactive = [](const CliOptions& opts, const StartupState& state) {
      return RunInteractive(opts, state, RunChatProgram);
    };
    return b;
  }();
  return table;
}

}  // namespace pelkaris::cli
