#pragma once
// The settings commands: `model …`, `credential …` and `config path`. They
// share one argument parser (ManageArgs), the two settings scopes (the
// user's file and the working folder's project file), questions on the
// input, hidden input for secrets, and one rule: each call changes exactly
// one configuration file, through SaveConfig, which writes only the keys
// that changed (0600 once the file holds credentials).
//
// Nothing here prints an error: failures come back as errors whose text
// the caller prints. Secrets typed for credentials are read without echo
// on a terminal, never written to any output, and shown masked in lists.
#include <initializer_list>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_lock.h"
#include "config/config.h"
#include "commands/config_editor.h"
#include "config/home_paths.h"

namespace pelkaris::cli {

inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";

struct ManageArgs {
  std::string Scope;
  bool ScopeGiven = false;
  std::vector<std::string> Extra;  // positional words after the first
  std::vector<std::string> Positional;  // every word that is no option, in order
  std::map<std::string, std::string> Values;  // last value of each option
  std::map<std::string, bool> Switches;       // options given without a value
  std::map<std::string, std::vector<std::string>> AllValues;
  std::string Name;  // first positional word
  std::string BaseCustomParameters;  // custom credential kept on edit

  bool Has(std::string_view key) const { return Values.count(std::string(key)) > 0; }
  bool HasSwitch(std::string_view key) const;
  // The value, or "" when absent.
  std::string Value(std::string_view key) const;
};

// An input that answers questions itself (the in-session settings editor).
class PromptAsker {
 public:
  virtual ~PromptAsker() = default;
  virtual base::Result<std::string> Ask(std::string_view prompt, bool secret) = 0;
};

// Where a management command reads its answers and writes its results.
// Questions read through one buffer over in_fd, so lines typed ahead stay
// for the later questions.
class ManageIO {
 public:
  ManageIO(int in_fd, int out_fd, int err_fd, PromptAsker* asker = nullptr);
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  PromptAsker* asker() const { return asker_; }
  // The input is a terminal (a form may be offered).
  bool InputIsTerminal() const;
  void Out(std::string_view text) const;
  void Err(std::string_view text) const;

  base::Result<std::string> PromptLine(std::string_view prompt);
  // No echo on a terminal; a piped secret is read as a plain line.
  base::Result<std::string> PromptSecret(std::string_view prompt);

 private:
  base::Result<std::string> ReadLine();

  int in_, out_, err_;
  PromptAsker* asker_;
  std::string buf_;
  bool eof_ = false;
};

// The error code of a request for help: its text is the help text, which
// the entry prints on standard output.
inline constexpr std::string_view kHelpCode = "help";
inline constexpr std::string_view kUnknownOptionCode = "unknown_option";
// The help text of the settings commands (ends with a line end).
const std::string& ManageHelpText();

// Only -h/--help fails (with the help text as the error).
base::Result<ManageArgs> ParseManageArgs(const std::vector<std::string>& words, std::string_view default_scope);
// Refuses (kUnknownOptionCode, exit 2) an option the sub-command does not read, naming it
// and the nearest option it does read: a typo must never pass for a change
// that was made. --user and --project are read by every sub-command.
// It also refuses every word beyond the `positional` ones the sub-command
// reads (a one-dash "-temperature" is told "did you mean --temperature?"),
// and a positional word that starts with "-": every word is read or refused.
base::Status CheckOptions(const ManageArgs& a, std::string_view command, std::initializer_list<std::string_view> known,
                          size_t positional = 0);
// "project" when the project has a settings file, else "user" (a .pelkaris
// folder the program made itself is no project settings).
std::string DefaultScope(std::string_view cwd);
// The scope whose file holds an entry: with --user or --project given,
// that one; else the project's file when it has the entry, else the user's.
std::string ScopeHolding(const ManageArgs& a, std::string_view cwd, const config::HomePaths& paths,
                         const std::function<bool(const config::Config&)>& holds);

struct ScopeFile {
  std::string Path;
  config::Config Config;
  config::Config Loaded;  // the record as loaded, against which a save writes what changed
  bool Exists = false;
  base::FileLock Lock;  // held from the load to the save of a change
};
// Saves the keys the command changed in f.Config, and only those.
base::Status SaveScopeFile(const ScopeFile& f);
// The scope's file as stored (a missing one is a fresh record).
base::Result<ScopeFile> LoadScopeConfig(std::string_view scope, std::string_view cwd, const config::HomePaths& paths);
// The same, for a change: the file's lock is taken first and held by the
// returned record, so no other writer's change is lost between the load
// and the save.
base::Result<ScopeFile> LoadScopeConfigForChange(std::string_view scope, std::string_view cwd,
                                                 const config::HomePaths& paths);
config::Config FreshConfig();

void ReportConfigPaths(std::string_view cwd, const ManageIO& io, const config::HomePaths& paths);

// words: the command word first ("model", "models", "credential", "creds",
// "cred" or "config").
base::Status CredentialCommand(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                               const config::HomePaths& paths);
base::Status ManageModels(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                          const config::HomePaths& paths);
base::Status ManageCredentials(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                               const config::HomePaths& paths);

// ---- Interactive forms ----

struct FormField {
  std::string Key;
  std::string Label;
  std::string Default;
  bool Clearable = false;
};

// The switch that asks for the form.
inline constexpr std::string_view kInteractiveSwitch = "interactive";
bool WantsInteractiveForm(const ManageIO& io, const ManageArgs& args);
base::Status PromptFormFields(ManageIO& io, const std::vector<FormField>& fields, ManageArgs& args);
std::vector<FormField> ModelFormFields(const std::vector<std::string>& credentials, const config::ModelEntry& entry);
std::vector<std::string> CredentialNames(const config::Config& cfg);
base::Status PromptCredentialParameters(ManageIO& io, std::string_view type, std::string_view parameters,
                                        ManageArgs& args);

// ---- Credential pieces ----

struct CustomField {
  std::string Key;
  std::string Value;
  std::string LocatedIn;
};
// fixed_placement empty: the placement may lead the key ("cookie:sid=abc").
base::Result<CustomField> ParseCustomField(std::string_view text, std::string_view fixed_placement);
base::Result<std::vector<CustomField>> ParseCustomFields(const ManageArgs& args);

// The management commands for the chat's /config, run in this process.
commands::ManagementRunner InProcessManagement(config::HomePaths paths);

}  // namespace pelkaris::cli
