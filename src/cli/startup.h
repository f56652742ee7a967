#pragma once
// The start-up of everything that is not run, follow-up or acp: the home
// folders, the working folder, the settings commands and the other
// command branches, the folder-trust question, the merged configuration
// and the first-run model setup, in that order.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/entry.h"
#include "config/config.h"
#include "config/home_paths.h"
#include "config/trust.h"

namespace pelkaris::cli {

// A command of another part of the program, in the shape every sub-command
// has: the words after the command word, standard output and standard
// error; it returns the exit code and prints its own errors.
using BranchCommand = std::function<int(const std::vector<std::string>& args, int out_fd, int err_fd)>;

// What the interactive session gets once the start-up steps are done.
struct StartupState {
  config::HomePaths Paths;
  std::string Cwd;
  config::Config Config;  // merged; the project file left out when restricted
  config::ProjectTrust Trust = config::ProjectTrust::kNotAsked;
  bool Terminal = false;  // standard input and output are both terminals
};
using InteractiveSession = std::function<base::Status(const CliOptions&, const StartupState&)>;

// The command branches whose code lives elsewhere. An empty member is a
// command this build does not have: it says so and ends with 1. The table
// is filled in one place, ProgramBranches (branches.cpp).
struct Branches {
  BranchCommand Plugin;   // pelkaris plugin …
  BranchCommand Import;   // pelkaris import …
  BranchCommand Install;  // pelkaris install [VERSION]
  BranchCommand Service;  // pelkaris service …
  InteractiveSession Interactive;
};
const Branches& ProgramBranches();

struct StartupIO {
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
  // Standard input and output are both terminals.
  bool interactive = false;
};

// The exit code, or an error the entry prints before ending with 1
// (ErrQuitRequested: quietly with 0).
base::Result<int> RunStartup(const CliOptions& opts, const StartupIO& io, const Branches& branches);

// Registers every credential's secret values for redaction.
void RegisterCredentialSecrets(const config::Config& cfg);

// `pelkaris network`: the network settings in effect and one probe per
// configured model endpoint, as one report.
base::Status NetworkCommand(const config::HomePaths& paths, const std::string& cwd, int out_fd);

}  // namespace pelkaris::cli
