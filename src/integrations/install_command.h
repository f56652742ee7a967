#pragma once
// `pelkaris install [VERSION]` (also `upgrade`): list the releases, show
// release notes, check for a newer version, or download and install one.
// On a console without options it hands over to the full-screen update
// screen, which does the choosing and asks before installing; everywhere
// else it works line by line.
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelkaris::integrations {

// What the update screen is started with.
struct UpdateScreenArgs {
  std::string current_version;
  std::string executable_path;
  std::string release_base_url;
  std::string requested_version;  // without a leading "v"; empty for none
};
// Runs the update screen to its end; an error ends the command non-zero.
using UpdateScreenFn = std::function<base::Status(const UpdateScreenArgs&)>;

struct InstallSetup {
  std::string executable_path;
  std::string base_url;
  std::string running_version;
  bool interactive = false;  // standard input and output are consoles
  UpdateScreenFn screen;     // unset: the console path asks for --yes instead
};

// The command over an explicit set-up (tests install over a copied program).
base::Status RunInstallCommand(const base::Context& ctx, const InstallSetup& setup,
                               const std::vector<std::string>& args, const std::function<void(std::string_view)>& out);

// The entry's form: the running executable, the release server of the
// environment, and the screen when given. Returns the exit code.
int InstallCommand(const std::vector<std::string>& args, int out_fd, int err_fd, const UpdateScreenFn& screen = {});

}  // namespace pelkaris::integrations
