#pragma once
// What a shell command line would run: the command names that permission
// rules are keyed on, whether a line is read-only (so mode "auto" may run
// it without asking), and the classification of Shell(...) rules.
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::permissions {

// Recorded for a command whose name is only known when the line runs
// ($CMD args, "$(pick)" x). Not a safe command and not a program name.
inline constexpr std::string_view kCommandPlaceholderName = "<dynamic>";

// The distinct command names of a command line, in order of first
// appearance: the first word of every simple command anywhere in the line
// (pipelines, lists, subshells, substitutions, function bodies), as a base
// name. Commands that run another command (sudo, env, xargs, timeout,
// find -exec, sh -c '...') also name the command they run, so a rule on
// that command cannot be bypassed through the wrapper. A line that does not
// parse falls back to splitting the text at the list operators.
std::vector<std::string> CommandNames(std::string_view command);

bool IsReadOnlyShellCommand(std::string_view command);
// The literal words of a line that may name files it reads: the operands
// of its commands (words after the command word that are not options) and
// the files of input redirections. Empty when the line does not parse.
std::vector<std::string> CommandFileOperands(std::string_view command);
bool IsReadOnlyGit(std::string_view command);
bool IsHarmlessInlineCode(std::string_view command);

bool IsCommandWord(std::string_view word);
bool IsValidRule(std::string_view rule);
bool IsSimpleShellRule(std::string_view rule);
bool IsRiskyRule(std::string_view rule);
bool KeepAllowRuleOnLoad(std::string_view rule);

bool IsSafeCommandName(std::string_view name);
bool IsRiskyCommandName(std::string_view name);
bool IsShellKeyword(std::string_view word);
bool IsShellBuiltin(std::string_view name);

}  // namespace pelkaris::permissions
