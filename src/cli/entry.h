#pragma once
// The program entry: which mode runs is decided from the command line
// alone (the sandbox child, the stdio server, the headless run, the
// follow-up writer, or everything else), the interactive command line is
// parsed into CliOptions, and a guard keeps a session's own shell from
// starting a second session inside it.
//
// Exit codes: 0 normal end, help, version, or the user quit at a start-up
// question; 1 a refused nested start or a start-up error; 2 a command line
// that does not parse; 126 the sandbox child returned; the commands' own
// codes for run, follow-up, acp and plugin.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/modes.h"
#include "base/error.h"

namespace pelkaris::cli {

struct CliOptions {
  bool List = false;
  std::string ResumeID;  // "latest" or a session id
  bool NewSession = false;
  std::optional<std::vector<std::string>> InstallArgs;
  std::optional<std::vector<std::string>> ServiceArgs;
  std::optional<std::vector<std::string>> ManagementCommandLine;  // command word first
  std::optional<std::vector<std::string>> PluginArgs;
  std::optional<std::vector<std::string>> ImportArgs;
  bool Network = false;
  std::optional<config::ApprovalMode> ApprovalMode;  // a flag's mode for this start only
  std::string Prompt;
  bool operator==(const CliOptions&) const = default;
};

// Set to "1" by a top-level instance; its children inherit it.
inline constexpr const char* kNestingEnv = "PELKARIS_SESSION";
// The mode of the instance that set the marker: cli, run, acp or follow-up.
inline constexpr const char* kModeEnv = "PELKARIS_MODE";

// The fixed error a start-up question returns when the user chose to quit;
// the entry then ends with 0 and prints nothing. Known by its code, which
// survives wrapping.
inline constexpr std::string_view kQuitCode = "quit";
base::Error ErrQuitRequested();
bool IsQuitRequested(const base::Error& e);

const std::string& UsageText();
std::string VersionLine();

// Help and version are written to out_fd and give nullopt.
base::Result<std::optional<CliOptions>> ParseCommandLine(const std::vector<std::string>& args, int out_fd);

bool IsNestedInstance();
void MarkInstance(std::string_view mode);
bool IsManagementInvocation(const std::vector<std::string>& args);
base::Status GuardNesting(std::string_view mode, bool allowed);

// The whole entry; returns the process exit code.
int Main(int argc, char** argv);

}  // namespace pelkaris::cli
