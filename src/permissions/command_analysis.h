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
// find -exec, sh -c '...', watch '...') also name the command they run, and
// brace patterns ({rm,-rf,x}) are expanded first, so a rule on that command
// is harder to bypass. This is best effort: a line can always build a
// command name the analysis cannot see. A line that does not parse falls
// back to splitting the text at the list operators.
std::vector<std::string> CommandNames(std::string_view command);

// Where a line will run, as far as judging it read-only needs to know.
struct ShellRunContext {
  // The shell program that runs the line (a path or a name). Lines are
  // judged with bash's grammar, so only bash, dash and sh lines can be
  // read-only; empty means bash.
  std::string shell;
  // Whether the repository configuration (.git/config) is out of reach of
  // the commands the agent runs. Without that, git commands that run
  // programs the configuration names (diff drivers, fsmonitor, filters,
  // signature checks) are not read-only.
  bool git_config_protected = false;
};

bool IsReadOnlyShellCommand(std::string_view command, const ShellRunContext& ctx = {});
// Whether read-only judgement applies to lines run by this shell program.
bool IsJudgedShell(std::string_view shell);

// What a line may read and write, for checks against Read(...) and
// Write(...) deny rules. Nested lines (sh -c, eval, watch, flock -c) are
// looked into; code the line hands an interpreter (python3 -c, node -e,
// awk), names fed on standard input (xargs), a script file and file: URLs
// make the targets unknown.
struct ShellReadTargets {
  // Literal words that may name files or folders the line reads (operands,
  // option values, input redirections), relative to the line's folder.
  std::vector<std::string> operands;
  // Paths named inside git revisions (HEAD:path), relative to the top of
  // the repository.
  std::vector<std::string> repo_paths;
  // A recursive reader (rg, grep -r, find, git log -p, ...) walks the folder
  // the line runs in, or one only known when it runs.
  bool walks_folder = false;
  // Some target is only known when the line runs: an expansion, a glob or
  // brace pattern, a change of folder, or a line that does not parse.
  bool unknown = false;

  // Literal paths the line writes, creates or removes: output
  // redirections, tee, rm, mv, touch, the target of cp and ln, sed -i's
  // files, dd of=.
  std::vector<std::string> written;
  // Operands of commands that may write them (a program the analysis does
  // not know, a copy's sources).
  std::vector<std::string> maybe_written;
  // Some write is only known when the line runs, or the line may write
  // anywhere below its folder (git checkout, tar x, make, an interpreter).
  bool write_unknown = false;
};
ShellReadTargets ReadTargetsOfLine(std::string_view command);

bool IsReadOnlyGit(std::string_view command, bool git_config_protected = false);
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
