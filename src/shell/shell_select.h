#pragma once
// Which shell runs a command line, and how the line is handed to it. Every
// command the agent, a hook or the user's shell escape runs goes through the
// user's own shell; the program never parses commands itself to run them.
#include <string>
#include <string_view>

#include "platform/process.h"

namespace pelkaris::shell {

// Overrides every other choice of shell when set.
inline constexpr std::string_view kShellEnvVar = "PELKARIS_SHELL";

// The shell program, evaluated on every call: $PELKARIS_SHELL, $SHELL, a
// bash at a usual install path, bash / pwsh / zsh on PATH, else /bin/sh.
std::string DetectShell();

// The argument vector for running command_line in shell (blank: the detected
// one). POSIX shells take "-c" ("-lc" for a bash or zsh login run); the
// PowerShell family takes its command options; cmd takes "/C". The line is
// passed as one argument, unchanged. Only argv is set: the caller adds the
// folder, environment, input and the context it runs under.
platform::ProcessSpec BuildShellCommand(std::string_view shell, std::string_view command_line, bool login);

// BuildShellCommand with the detected shell, login off / on.
platform::ProcessSpec ShellCommand(std::string_view command_line);
platform::ProcessSpec LoginShellCommand(std::string_view command_line);

}  // namespace pelkaris::shell
