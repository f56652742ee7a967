#pragma once
// `pelkaris import`: shows what can be imported from the other coding
// agents found on the machine, previews or applies the import of one source,
// takes imports back and lists them. The command line and the in-session
// `/import` form both run RunImportCommand, which returns the text to show
// or an error and prints nothing itself.
//
//   pelkaris import                     overview of every source and scope
//   pelkaris import claude --dry-run    the plan, nothing changed
//   pelkaris import claude [--project]  apply and record
//   pelkaris import claude --undo [-n]  take back (with -n: preview only)
//   pelkaris import list                the recorded imports
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/home_paths.h"
#include "integrations/import_files.h"
#include "integrations/import_sources.h"
#include "integrations/import_state.h"

namespace pelkaris::integrations {

inline constexpr std::string_view kProjectFlag = "--project";

// The options for the program's folders and a project folder (empty: none);
// Home is the user's home folder as the system reports it.
ImportOptions DefaultImportOptions(const config::HomePaths& paths, std::string_view project);
// The state file of the program's home.
std::string ImportStatePath(const config::HomePaths& paths);

// The words after `import`; the text to show, or an error.
base::Result<std::string> RunImportCommand(const ImportOptions& opts, const std::string& state_path,
                                           const std::vector<std::string>& words);

std::string ImportUsage();
std::string ImportOverview(const ImportOptions& opts);
std::string FormatImportPlan(std::string_view source, bool project, const std::vector<Item>& items);
std::string FormatUndoReport(std::string_view source, const std::vector<Item>& removed, const std::vector<Item>& left,
                             bool dry_run = false);
std::string FormatImportList(const std::string& state_path);
std::string SummarizeItems(const std::vector<Item>& items);
// The singular for a count of exactly 1, else the plural; "" for an unknown kind.
std::string KindNoun(std::string_view kind, int count);
std::string ScopePhrase(bool project);

// The `import` sub-command: options from the program's home and the current
// folder; the text on out_fd, an error on err_fd. Returns the exit code.
int ImportCommand(const std::vector<std::string>& args, int out_fd, int err_fd);

}  // namespace pelkaris::integrations
