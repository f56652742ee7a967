#pragma once
// The program's home folder and the fixed layout below it. Everything the
// program keeps outside a project lives under one home; HomePaths is built
// once at start and handed by value to every store that needs a location.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"

namespace pelkaris::config {

// Overrides the home folder (default: ~/.pelkaris).
inline constexpr std::string_view kHomeEnv = "PELKARIS_HOME";
// When non-blank, the home counts as custom even if it is the default one,
// so the program's files go one folder below it.
inline constexpr std::string_view kNestedHomeEnv = "PELKARIS_NESTED_HOME";
// Name of the default home below the user's home folder.
inline constexpr std::string_view kDefaultHomeName = ".pelkaris";
// Subfolder of a custom home that holds the program's files (also the
// folder of the nested configuration candidate).
inline constexpr std::string_view kCustomHomeSubdir = ".pelkaris";
inline constexpr std::string_view kConfigFileName = "config.json";

struct HomePaths {
  std::string Home;                  // the home folder, cleaned
  bool CustomHome = false;           // files live one folder below Home
  std::string ConfigFile;            // user configuration file (from Home)
  std::string PermissionsFile;       // user permission rules
  std::string TrustedFoldersFile;    // trusted project folders
  std::string SkillsDir;             // user skills
  std::string BuiltinSkillsDir;      // refreshed from the embedded skills at every start
  std::string AgentsDir;             // user agent definitions
  std::string SessionsDir;           // stored sessions
  std::string LogsDir;               // log files
  std::string ServicesDir;           // one folder per sidecar service
  std::string PlansDir;              // saved plans
  std::string BriefingsDir;          // standalone briefing documents
  std::string PeersDir;              // peer session registrations and sockets
  std::string InboxDir;              // messages for headless runs
  std::string MemoryDir;             // per-project memory stores
  std::string JobsDir;               // background shell job files
  std::string TasksDir;              // background task records
  std::string PluginsDir;            // installed plugins
  std::string CommandsDir;           // user Markdown commands
  std::string UserInstructionsFile;  // user-wide instructions for the system prompt
  std::string ImportDir;             // state of the import command

  // The folder of the program's own files: Home, or its subfolder when custom.
  std::string CliRoot() const;
};

// PELKARIS_HOME made absolute and cleaned, else DefaultHomeDir.
base::Result<std::string> HomeDir();
// The user's home folder joined with ".pelkaris".
base::Result<std::string> DefaultHomeDir();
bool IsCustomHome(std::string_view home);
HomePaths NewHomePaths(std::string_view home);
// The nested candidate when it exists and is not a folder, else the standard path.
std::string ConfigFilePath(std::string_view home);
std::string NestedConfigCandidate(std::string_view home);
std::string StandardConfigPath(std::string_view home);
// Creates the home folders in a fixed order; stops at the first failure.
base::Status EnsureHomeDirs(const HomePaths& paths);

// Lexical clean and join of a path: no repeated separators, "." or ".."
// elements and no trailing separator; "" becomes ".".
using base::CleanPath;
using base::JoinPath;

}  // namespace pelkaris::config
