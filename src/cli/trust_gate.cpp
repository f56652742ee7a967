/*
 * Decides whether a folder's project settings may be used, going from the cheapest answer to the
 * question itself. FolderTrustGate ends early for the home folder, for a folder with nothing to
 * decide and for one already stored as trusted; only then does it ask, through the prompt function
 * it is given. RunFolderTrustPrompt is the terminal version of that function.
 */
#include "cli/trust_gate.h"

#include <fmt/format.h>
#include <unistd.h>

#include "cli/entry.h"
#include "config/merge.h"
#include "extensions/agents/registry.h"
#include "permissions/trust_store.h"
#include "screens/trust_prompt.h"
#include "tui/text.h"

namespace pelkaris::cli {

base::Result<TrustChoice> RunFolderTrustPrompt(const permissions::FolderTrustReport& report,
                                               const std::string& display) {
  screens::TrustPrompt model(report, display);
  tui::ProgramOptions options;
  options.flush_typeahead = true;
  options.detect_background = true;
  tui::Program program(model, options);
  PK_TRY(program.Run());
  // A program that ends without an answer counts as quitting, never as consent.
  if (!model.done()) return TrustChoice::kQuit;
  // The cast needs the prompt's decision values and TrustChoice to keep the same numbers.
  return static_cast<TrustChoice>(static_cast<int>(model.decision()));
}

base::Result<config::ProjectTrust> FolderTrustGate(const std::string& cwd, bool interactive,
                                                   const TrustPromptFn& prompt, int err_fd,
                                                   const config::HomePaths& paths) {
  using config::ProjectTrust;
  // In the home folder the "project" settings are the user's own: there is
  // nothing to ask about, and nothing is stored.
  if (config::ProjectIsTheUsersHome(paths, cwd)) return ProjectTrust::kNotAsked;
  // Agent files with hooks or servers count as much as the config file.
  permissions::FolderTrustReport report = permissions::ScanFolderTrust(cwd, extensions::agents::AgentTrustSource());
  if (!report.NeedsDecision()) return ProjectTrust::kNotAsked;
  PK_ASSIGN(auto store, permissions::LoadTrustStore(paths.TrustedFoldersFile));
  if (store->IsTrusted(cwd)) return ProjectTrust::kTrusted;
  // An older wide entry grants nothing here; it only adds a note to the prompt.
  if (auto wide = store->WideEntryCovering(cwd))
    report.note = fmt::format(
        "You trusted {} before. A stored folder used to trust every folder inside it; the home folder and \"/\" now "
        "trust only themselves, so each project below them is asked about on its own.",
        tui::ShortenHome(*wide));
  std::string display = tui::ShortenHome(cwd);
  // Without a terminal nothing is asked or stored, and the run goes on restricted.
  if (!interactive) {
    std::string notice = tui::SanitizeForTerminal(fmt::format(
        "pelkaris: {} is not a trusted folder; its project settings and agent files are ignored (start pelkaris "
        "on a terminal there to trust it)",
        display));
    // Added after sanitising, so the line end does not depend on what the sanitiser does with
    // control characters.
    notice += "\n";
    (void)!::write(err_fd, notice.data(), notice.size());
    return ProjectTrust::kRestricted;
  }
  PK_ASSIGN(TrustChoice choice, prompt(report, display));
  if (choice == TrustChoice::kTrust) {
    // A failed save ends the gate with an error instead of granting trust that was not recorded.
    if (auto st = store->Trust(cwd); !st) return base::Fail(std::move(st.error()).Wrap("remember the trusted folder"));
    return ProjectTrust::kTrusted;
  }
  // Not stored, so the next start asks again.
  if (choice == TrustChoice::kContinue) return ProjectTrust::kRestricted;
  return base::Fail(ErrQuitRequested());
}

}  // namespace pelkaris::cli
