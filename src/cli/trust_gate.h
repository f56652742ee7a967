#pragma once
// The folder-trust question of the interactive start-up: a project whose
// settings or agent files can run programs, send credentials elsewhere or
// loosen approvals is applied only once the user trusts its folder. A yes
// is remembered in the trusted-folders store; a no is asked again next time.
#include <functional>
#include <string>

#include "base/error.h"
#include "config/home_paths.h"
#include "config/trust.h"
#include "permissions/folder_trust.h"

namespace pelkaris::cli {

enum class TrustChoice : int { kTrust = 0, kContinue = 1, kQuit = 2 };

// Shows the report and returns the choice; a failing prompt gives its error.
using TrustPromptFn =
    std::function<base::Result<TrustChoice>(const permissions::FolderTrustReport&, const std::string& display)>;

// The full-screen prompt on the terminal (standard input and output).
base::Result<TrustChoice> RunFolderTrustPrompt(const permissions::FolderTrustReport& report,
                                               const std::string& display);

// Whether the folder's settings may be applied: kNotAsked when nothing in it
// can run code, kTrusted when the store or the user says so, kRestricted
// otherwise. Not interactive: a notice on err_fd and kRestricted, nothing
// stored. Quit: ErrQuitRequested.
base::Result<config::ProjectTrust> FolderTrustGate(const std::string& cwd, bool interactive,
                                                   const TrustPromptFn& prompt, int err_fd,
                                                   const config::HomePaths& paths);

}  // namespace pelkaris::cli
