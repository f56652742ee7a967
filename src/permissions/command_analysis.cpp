/*
 * Judges shell command lines from their text: which commands a line names, which files it may read
 * or write, whether it only reads, and which permission rules on command names are valid or risky.
 * sh::Parse and sh::Walk turn a line into LineFacts (reduced commands, redirects, assignments),
 * and the judgements work on those. Invocations follows wrappers such as env or sudo to the
 * command behind them, and nested lines (sh -c, eval, watch, flock -c) are analysed again within a
 * depth limit. Text known only at run time becomes a placeholder name or an unknown flag. The only
 * state kept between calls is constant tables.
 */
#include "permissions/command_analysis.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/paths.h"
#include "base/strings.h"
#include "permissions/shell_syntax.h"
#include "platform/process.h"

namespace pelkaris::permissions {

namespace {

using StringSet = std::unordered_set<std::string_view>;

// Membership is one gate of several: IsReadOnlyShellCommand wants every name of the line in this
// set and then still looks at arguments, redirects and inline code. A command added here whose
// options can write or run something also needs a rule in ArgsReadOnly, which passes names it does
// not know.
const StringSet& SafeCommands() {
  static const StringSet kSet = {
      "echo", "printf", "ls",    "pwd",   "date", "true",    "false", "which",  "type",     "command",
      "head", "tail",   "wc",    "cat",   "stat", "file",    "find",  "sort",   "uniq",     "dirname",
      "test", "[",      "uname", "id",    "whoami", "env",   "sleep", "seq",    "rg",       "grep",
      "ag",   "fd",     "tree",  "git",   "node", "python",  "python3", "basename", "realpath",
      "readlink", "du", "jq",
  };
  return kSet;
}

// Answers a different question from SafeCommands(): whether a permission rule for the name is too
// broad to count as simple. env, node, python and python3 are in both sets, since what they do
// depends on their arguments.
const StringSet& RiskyCommands() {
  static const StringSet kSet = {
      "rm",     "rmdir",  "mv",    "dd",      "shred",   "mkfs",    "sudo",  "doas",   "su",     "chmod",
      "chown",  "chgrp",  "curl",  "wget",    "ssh",     "scp",     "sftp",  "rsync",  "nc",     "ncat",
      "telnet", "bash",   "sh",    "zsh",     "fish",    "dash",    "ksh",   "pwsh",   "cmd",    "eval",
      "exec",   "source", ".",     "xargs",   "env",     "nohup",   "time",  "timeout", "watch", "python",
      "python3", "node",  "deno",  "bun",     "ruby",    "perl",    "php",   "lua",    "kill",   "killall",
      "pkill",  "reboot", "crontab", "at",    "busybox", "setsid",  "stdbuf", "chroot", "systemctl",
      "docker", "npx",    "powershell",
  };
  return kSet;
}

// Words of the shell grammar. IsCommandWord refuses them, so Shell(if) is no valid rule, and
// FallbackNames uses them to find where the command in a piece of text starts.
const StringSet& ShellKeywords() {
  static const StringSet kSet = {"if",   "then", "else", "elif",  "fi",     "for", "while", "until",
                                 "do",   "done", "case", "esac",  "select", "in",  "time",  "coproc",
                                 "{",    "}",    "!",    "[[",    "]]",     "function"};
  return kSet;
}

// In the fallback a piece that starts with one of these gives no name at all: in "for f in a b" no
// word after "for" is a command.
const StringSet& LoopHeaderWords() {
  static const StringSet kSet = {"for", "case", "select", "coproc"};
  return kSet;
}

// KeepAllowRuleOnLoad keeps rules for these names without looking for a program file, since a
// builtin such as cd need not have one.
const StringSet& ShellBuiltins() {
  static const StringSet kSet = {"cd",   "echo", "pwd",   "true",    "false", "test",  "[",
                                 "export", "unset", "set", "read",   "printf", "type", "command",
                                 "alias", "pushd", "popd", "wait",   "jobs",  "poll"};
  return kSet;
}

// Runs over the raw text, so it also hits quoted text and arguments: echo "rm" is refused as
// read-only. "\b" sees a boundary at "-", so a folder named old-rm-files matches as well. Such a
// false hit only means that the line does not count as read-only. The pattern is compiled once, on
// first use.
const RE2& DangerPattern() {
  static const RE2 kRe(
      "(?i)\\bsudo\\b|\\bsu\\b|\\brm\\b|\\bmv\\b|\\bcp\\b|\\bchmod\\b|\\bchown\\b|\\bcurl\\b|\\bssh\\b|"
      "\\bscp\\b|\\bwget\\b|\\brsync\\b|\\bkill\\b|\\bmkfs\\b|\\bdd\\b|\\bshred\\b|\\bapt\\b|\\byum\\b|"
      "\\bdnf\\b|\\bpip\\b|\\bnpm\\b|\\bbrew\\b|\\bdocker\\b|\\bkubectl\\b|\\breboot\\b|\\bshutdown\\b|"
      "\\btruncate\\b|\\bln\\b|\\bmkdir\\b|\\btouch\\b|\\beval\\b|\\btee\\b|\\bpkill\\b|\\bkillall\\b|"
      "\\bsystemctl\\b|\\bcrontab\\b");
  return kRe;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// One simple command, reduced to its words' literal texts. Brace patterns
// are expanded, so {rm,-rf,x} is the three words rm -rf x.
struct SimpleCmd {
  // The three vectors run in parallel, one entry per word, so whatever adds a word has to push to
  // all of them. When literal[i] is false, words[i] holds only the fixed part of the text and must
  // not be taken for the whole word.
  std::vector<std::string> words;
  std::vector<bool> literal;
  std::vector<bool> pattern;  // holds an unquoted glob or came from a brace pattern
};

// The target as LiteralText gives it. With literal false the real file is known only at run time;
// with pattern true the shell may turn the word into another name or into several.
struct RedirInfo {
  sh::RedirOp op;
  std::string target;
  bool literal;
  bool pattern;
};

// indexed is set for NAME[i]=x and for whole arrays. CommandsReadOnly refuses those outright,
// because the shell may evaluate an index as arithmetic.
struct Assigned {
  std::string name;
  bool indexed = false;
  std::string value;  // the literal text of the value
  bool literal = true;
};

// What one parsed line holds. A statement made of assignments alone adds to assigned but not to
// commands, so each entry of commands has at least one word. hidden_evaluation belongs to the
// whole line: one such spot anywhere sets it.
struct LineFacts {
  std::vector<SimpleCmd> commands;
  std::vector<RedirInfo> redirects;
  std::vector<Assigned> assigned;  // assignments, in front of a command or alone
  bool hidden_evaluation = false;  // something evaluates a variable's text as code
};

// ---- brace patterns -----------------------------------------------------

// Text whose characters are marked as unquoted (on) or quoted.
struct MarkedText {
  // Both members always have the same length, since ExpandBraces looks up on[i] for position i of
  // s. Text added to s needs as many marks added to on.
  std::string s;
  std::vector<bool> on;
};

// Brace patterns side by side multiply: six pairs like {a,b} make 64 words, a seventh makes 128.
// Beyond the limit the word is no longer treated as literal text.
constexpr size_t kMaxBraceWords = 64;

// Reads one end of a sequence. A single character that is no digit is a character bound, so "a"
// gives 97; otherwise an optional minus and one to nine digits are wanted, so "-12" gives -12.
// Nine digits stay below 2^31, which keeps std::stol from throwing even where long has 32 bits.
// Empty text gives false.
bool SequenceBound(std::string_view t, long& v, bool& is_char) {
  if (t.size() == 1 && !std::isdigit(static_cast<unsigned char>(t[0]))) {
    v = static_cast<unsigned char>(t[0]);
    is_char = true;
    return true;
  }
  size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i >= t.size() || t.size() - i > 9) return false;
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  v = std::stol(std::string(t));
  is_char = false;
  return true;
}

// {1..5}, {a..e}, {0..10..2}: the items, or false when the text is no sequence.
bool SequenceItems(std::string_view body, std::vector<std::string>& items) {
  // For "0..10..2" the first ".." leaves a = "0" and rest = "10..2", the second splits that into b
  // = "10" and step_text = "2", and the items are 0, 2, 4, 6, 8 and 10.
  size_t dots = body.find("..");
  if (dots == std::string_view::npos) return false;
  std::string_view a = body.substr(0, dots), rest = body.substr(dots + 2);
  std::string_view b = rest, step_text;
  if (size_t d2 = rest.find(".."); d2 != std::string_view::npos) {
    b = rest.substr(0, d2);
    step_text = rest.substr(d2 + 2);
  }
  long lo = 0, hi = 0, step = 1;
  bool ca = false, cb = false, cs = false;
  // Both ends must be of one kind: {1..z} is no sequence and stays plain text.
  if (!SequenceBound(a, lo, ca) || !SequenceBound(b, hi, cb) || ca != cb) return false;
  if (!step_text.empty() && (!SequenceBound(step_text, step, cs) || cs)) return false;
  // Only the size of the step counts; the direction comes from the bounds, so {5..1..2} gives 5,
  // 3, 1. A step of 0 would repeat the first item, so it becomes 1.
  step = std::labs(step);
  if (step == 0) step = 1;
  // Stops at 65 items, one more than the limit. A huge range like {1..999999999} therefore costs
  // little here, and that one extra item is enough to make ExpandBraces report overflow.
  for (long v = lo; items.size() <= kMaxBraceWords && (lo <= hi ? v <= hi : v >= hi); v += lo <= hi ? step : -step)
    items.push_back(ca ? std::string(1, static_cast<char>(v)) : std::to_string(v));
  return true;
}

// Expands the leftmost pattern that can be expanded, puts each alternative into the whole text and
// calls itself on the result, which takes care of nested and later patterns. a{b,c}d gives abd and
// acd; text without a pattern comes out unchanged as one word. After an overflow, out holds only
// part of the list and callers must drop it.
void ExpandBraces(const MarkedText& t, std::vector<std::string>& out, bool& overflow, int depth = 0) {
  if (overflow) return;
  // Each level uses up one pattern. The word limit alone would not stop a long chain like
  // {1..1}{1..1}, whose number of words never grows.
  if (depth > 16) {
    overflow = true;
    return;
  }
  for (size_t i = 0; i < t.s.size(); ++i) {
    if (!t.on[i] || t.s[i] != '{') continue;
    int level = 0;
    size_t close = std::string::npos;
    std::vector<size_t> commas;
    // Finds the brace that closes this one and notes the commas at level 1. In {a,{b,c}} only the
    // first comma separates alternatives here; the inner one is left for the recursive call.
    // Quoted characters are passed over, so a quoted "}" closes nothing.
    for (size_t k = i; k < t.s.size(); ++k) {
      if (!t.on[k]) continue;
      char c = t.s[k];
      if (c == '{') {
        ++level;
      } else if (c == '}' && --level == 0) {
        close = k;
        break;
      } else if (c == ',' && level == 1) {
        commas.push_back(k);
      }
    }
    // An unclosed "{" is plain text, but a later one may still form a pattern: {a{b,c} gives {ab
    // and {ac.
    if (close == std::string::npos) continue;
    std::vector<MarkedText> alts;
    // Without a comma only a sequence counts, and a quoted character anywhere inside prevents it.
    // {abc} therefore stays as written, and the search goes on with the next brace.
    if (commas.empty()) {
      std::string body = t.s.substr(i + 1, close - i - 1);
      bool all_on = std::all_of(t.on.begin() + static_cast<long>(i), t.on.begin() + static_cast<long>(close),
                                [](bool b) { return b; });
      std::vector<std::string> items;
      if (!all_on || !SequenceItems(body, items)) continue;
      // Items are marked as quoted so that they are not read as syntax again: {z..~} itself
      // produces "{" and "}".
      for (auto& it : items) alts.push_back({it, std::vector<bool>(it.size(), false)});
    } else {
      size_t from = i + 1;
      // Taking the closing brace as a last comma lets each alternative end at an entry of the
      // list. Empty alternatives are kept: x{a,} gives xa and x.
      commas.push_back(close);
      for (size_t cpos : commas) {
        alts.push_back({t.s.substr(from, cpos - from),
                        std::vector<bool>(t.on.begin() + static_cast<long>(from), t.on.begin() + static_cast<long>(cpos))});
        from = cpos + 1;
      }
    }
    for (const auto& alt : alts) {
      MarkedText next;
      // The text and its marks are rebuilt from the same three pieces (before, alternative,
      // after). Cutting one differently from the other would shift the marks for the next level.
      next.s = t.s.substr(0, i) + alt.s + t.s.substr(close + 1);
      next.on.assign(t.on.begin(), t.on.begin() + static_cast<long>(i));
      next.on.insert(next.on.end(), alt.on.begin(), alt.on.end());
      next.on.insert(next.on.end(), t.on.begin() + static_cast<long>(close) + 1, t.on.end());
      ExpandBraces(next, out, overflow, depth + 1);
      if (overflow) return;
    }
    return;
  }
  out.push_back(t.s);
  if (out.size() > kMaxBraceWords) overflow = true;
}

// Quoted characters do not count: *.c is a glob, "*.c" in quotes is a file name.
bool HasGlobChar(const MarkedText& t) {
  for (size_t i = 0; i < t.s.size(); ++i)
    if (t.on[i] && (t.s[i] == '*' || t.s[i] == '?' || t.s[i] == '[')) return true;
  return false;
}

// Flattens the parts of a word into one marked text. Double quotes recurse with quoted set, so
// literals at any depth inside them come out as quoted. An extended glob only raises its flag, and
// the remaining kinds, such as expansions, add no text.
void MarkParts(const std::vector<sh::WordPart>& parts, bool quoted, MarkedText& t, bool& extglob) {
  for (const auto& p : parts) {
    switch (p.kind) {
      case sh::PartKind::kLiteral:
        t.s += p.text;
        t.on.insert(t.on.end(), p.text.size(), !quoted);
        break;
      case sh::PartKind::kSingleQuoted:
        t.s += p.text;
        t.on.insert(t.on.end(), p.text.size(), false);
        break;
      case sh::PartKind::kDoubleQuoted: MarkParts(p.parts, true, t, extglob); break;
      case sh::PartKind::kExtGlob: extglob = true; break;
      default: break;
    }
  }
}

// Appends the words one parsed word stands for.
void AddWords(const sh::Word& w, SimpleCmd& sc) {
  MarkedText t;
  bool extglob = false;
  MarkParts(w.parts, false, t, extglob);
  bool glob = extglob || HasGlobChar(t);
  // A word with an expansion stays one entry even though the shell may split it into several. Its
  // text is incomplete, which literal = false tells the later checks.
  if (!w.IsLiteral()) {
    sc.words.push_back(w.LiteralText());
    sc.literal.push_back(false);
    sc.pattern.push_back(glob);
    return;
  }
  std::vector<std::string> expanded;
  bool overflow = false;
  ExpandBraces(t, expanded, overflow);
  // Too many words to list: the unexpanded text is kept as a single entry, marked as neither
  // literal nor plain, so that the checks treat it as unknown.
  if (overflow) {
    sc.words.push_back(t.s);
    sc.literal.push_back(false);
    sc.pattern.push_back(true);
    return;
  }
  // Any change made by the expansion counts as a pattern, {a,b} as well as {1..1}. Either way at
  // least one entry is added per word, which the code that reads entry 0 relies on.
  bool braced = expanded.size() != 1 || expanded[0] != t.s;
  for (auto& e : expanded) {
    sc.words.push_back(std::move(e));
    sc.literal.push_back(true);
    sc.pattern.push_back(glob || braced);
  }
}

// ---- text that bash evaluates as code -------------------------------------

// Arithmetic evaluates the text of every variable it names (recursively, and
// an array index in that text runs its command substitutions), so only
// arithmetic on plain numbers is harmless.
bool ArithmeticNamesVariables(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Checked before names, because an expansion inside the arithmetic may produce any text.
    if (c == '$' || c == '`') return true;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Takes the rest of a number in one go, so that the letters of 0x1F or 16#ff are not
      // mistaken for a variable. "1+2" gives false, "n+1" gives true.
      while (i + 1 < text.size() && (std::isalnum(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '#' ||
                                     text[i + 1] == '_' || text[i + 1] == '@'))
        ++i;
      continue;
    }
    if (c == '_' || std::isalpha(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// Wraps loose parts in a temporary Word so that its own IsLiteral and LiteralText decide. The text
// can be relied on only when literal comes back true.
std::string OperandText(const std::vector<sh::WordPart>& parts, bool& literal) {
  sh::Word w;
  w.parts = parts;
  literal = w.IsLiteral();
  return w.LiteralText();
}

// Tells whether expanding these parts makes the shell evaluate the value of a variable as code.
// Such a value is not on the line, so one hit makes the line impossible to judge from its text.
bool PartsEvaluateCode(const std::vector<sh::WordPart>& parts) {
  for (const auto& p : parts) {
    if (p.kind == sh::PartKind::kArithmetic && ArithmeticNamesVariables(p.text)) return true;
    if (p.kind == sh::PartKind::kParam) {
      // ${!name}: the value names the variable to expand, index and all.
      if (p.text.size() > 1 && p.text[0] == '!') return true;
      // "@" and "*" select all elements and are not arithmetic. A numeric index such as ${a[3]}
      // passes, ${a[i]} does not, because the text of i would be evaluated.
      if (!p.index_text.empty() && p.index_text != "@" && p.index_text != "*" &&
          ArithmeticNamesVariables(p.index_text))
        return true;
      bool literal = true;
      std::string operand = OperandText(p.parts, literal);
      // ${x@P} expands the value as a prompt, command substitutions included.
      static const StringSet kHarmlessTransforms = {"Q", "E", "A", "a", "U", "u", "L", "K", "k"};
      if (p.op == "@" && (!literal || !kHarmlessTransforms.contains(operand))) return true;
      // ${x:offset:length} evaluates both as arithmetic.
      if (p.op == ":" && (!literal || ArithmeticNamesVariables(operand))) return true;
    }
    // Operands and indexes hold parts of their own, so a case hidden in a default value, as in
    // ${x:-$((n))}, is found as well.
    if (PartsEvaluateCode(p.parts) || PartsEvaluateCode(p.index)) return true;
  }
  return false;
}

// Inside [[ ]] these operators evaluate both sides as arithmetic, so a variable's text may run
// code there.
bool IsArithmeticTestOp(std::string_view op) {
  return op == "-eq" || op == "-ne" || op == "-lt" || op == "-le" || op == "-gt" || op == "-ge";
}

// One leading sign is allowed: "-5" and "+5" pass, while "", "-" and "--5" do not.
bool IsIntegerText(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looks at one command node: its arithmetic text, its test operators, and the words of its
// assignments, arguments and case patterns. One hit is enough, and FactsVisitor then marks the
// whole line.
bool CommandEvaluatesCode(const sh::Command& c) {
  if (c.kind == sh::CommandKind::kArithmetic && ArithmeticNamesVariables(c.text)) return true;
  if ((c.kind == sh::CommandKind::kFor || c.kind == sh::CommandKind::kSelect) && !c.text.empty() &&
      ArithmeticNamesVariables(c.text))
    return true;
  if (c.kind == sh::CommandKind::kTest) {
    for (const auto& op : c.test_ops) {
      // -v takes a variable name, and an index inside that name is evaluated.
      if (op == "-v") return true;
      // One arithmetic operator makes each word of the test subject to the integer check, also
      // those next to other operators. [[ 1 -eq 1 && $a == b ]] is therefore reported too, which
      // errs towards refusing.
      if (IsArithmeticTestOp(op)) {
        for (const auto& w : c.words)
          if (!w.IsLiteral() || !IsIntegerText(w.LiteralText())) return true;
      }
    }
  }
  for (const auto& a : c.assigns) {
    if (PartsEvaluateCode(a.value.parts)) return true;
    for (const auto& w : a.array)
      if (PartsEvaluateCode(w.parts)) return true;
  }
  for (const auto& w : c.words)
    if (PartsEvaluateCode(w.parts)) return true;
  for (const auto& item : c.items)
    for (const auto& w : item.patterns)
      if (PartsEvaluateCode(w.parts)) return true;
  return false;
}

// Fills a LineFacts owned by the caller, which has to outlive the visitor because only a reference
// is kept.
class FactsVisitor : public sh::Visitor {
 public:
  explicit FactsVisitor(LineFacts& f) : facts_(f) {}
  void OnCommand(const sh::Command& c) override {
    // Comes before the return for other kinds: arithmetic and [[ ]] commands are not simple
    // commands, yet they are the ones most likely to evaluate code.
    if (CommandEvaluatesCode(c)) facts_.hidden_evaluation = true;
    if (c.kind != sh::CommandKind::kSimple) return;
    // Recorded before the test for missing words, so that X=1 standing alone is seen too.
    for (const auto& a : c.assigns)
      facts_.assigned.push_back({a.name, !a.index.empty() || a.is_array, a.value.LiteralText(), a.value.IsLiteral()});
    if (c.words.empty()) return;
    SimpleCmd sc;
    for (const auto& w : c.words) AddWords(w, sc);
    facts_.commands.push_back(std::move(sc));
  }
  void OnRedirect(const sh::Redirect& r) override {
    // The body of a here-document can hold expansions just like the target word, so both are
    // checked.
    if (PartsEvaluateCode(r.target.parts) || (r.heredoc && PartsEvaluateCode(r.heredoc->parts)))
      facts_.hidden_evaluation = true;
    SimpleCmd one;
    AddWords(r.target, one);
    // AddWords adds at least one entry, so pattern[0] exists whenever the size is 1. A target that
    // expands to several words, such as {a,b}, names no single file.
    bool pattern = one.words.size() != 1 || one.pattern[0];
    facts_.redirects.push_back({r.op, r.target.LiteralText(), r.target.IsLiteral(), pattern});
  }

 private:
  LineFacts& facts_;
};

// nullopt means that the text does not parse, and callers react differently: NamesOfLine falls
// back to splitting the text, TargetsOfLine reports everything as unknown, and
// IsReadOnlyShellCommand refuses the line.
std::optional<LineFacts> Analyze(std::string_view text) {
  auto stmts = sh::Parse(text);
  if (!stmts) return std::nullopt;
  LineFacts facts;
  FactsVisitor v(facts);
  sh::Walk(*stmts, v);
  return facts;
}

// ---- wrappers -------------------------------------------------------------

constexpr size_t kNone = static_cast<size_t>(-1);
// Both sentinels are larger than any word index, so a comparison with words.size() rejects them.
// Adding to them is another matter: kNone + 1 wraps round to 0.
constexpr size_t kUnknown = static_cast<size_t>(-2);
// Limits two things: how many command positions a chain of wrappers yields, and how deep nested
// lines are opened. Without it, text nested in itself could drive the recursion as deep as its
// length allows.
constexpr int kMaxWrapDepth = 8;

enum class Arg { kNone, kRequired, kOptional };

// With short_name 0 the option leaves no trace in OptionScan::seen. An option that no_command or
// hides_command has to notice therefore needs a letter here.
struct LongOpt {
  std::string_view name;
  Arg arg = Arg::kNone;
  char short_name = 0;
};

// The options of a wrapper, as its option parser reads them: long options
// by any unambiguous prefix, a required value as "--opt=v" or the next word,
// an optional one only after "=".
struct OptionSpec {
  std::string_view flags;     // short options without a value
  std::string_view valued;    // short options whose value is attached or the next word
  std::string_view attached;  // short options whose value can only be attached (-l5)
  std::vector<LongOpt> longs;
  bool assignments = false;  // NAME=value words may come before the command (env)
  bool dash_option = false;  // a lone "-" is an option (env)
  bool numeric = false;      // "-N" is an option (nice -10)
};

struct OptionScan {
  size_t next = kNone;  // first word after the options; kNone at the end, kUnknown when unreadable
  std::string seen;     // short names of the options met
};

// An exact name wins at once, even when earlier entries matched as prefixes: --summary of strace
// is found although summary-only comes first. Otherwise exactly one prefix match is wanted. For
// timeout, --kill means kill-after, but --ver fits both verbose and version and gives nullptr. The
// pointer refers to an entry of a static table or of spec.
const LongOpt* FindLong(const OptionSpec& spec, std::string_view name) {
  static const std::vector<LongOpt> kCommon = {{"help", Arg::kNone, 0}, {"version", Arg::kNone, 0}};
  const LongOpt* hit = nullptr;
  int prefixed = 0;
  for (const auto* list : {&spec.longs, &kCommon}) {
    for (const auto& o : *list) {
      if (o.name == name) return &o;
      if (o.name.starts_with(name)) {
        hit = &o;
        ++prefixed;
      }
    }
  }
  return prefixed == 1 ? hit : nullptr;
}

// The part before the first "=" must be a plain variable name: A=1 and _x= qualify; =x, 1A=x, a+=1
// and a[0]=1 do not.
bool IsAssignmentWord(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = w[i];
    if (!(c == '_' || std::isalnum(static_cast<unsigned char>(c))) || (i == 0 && std::isdigit(static_cast<unsigned char>(c))))
      return false;
  }
  return true;
}

// Steps over the options that follow a wrapper's name and reports the first word after them. When
// the words run out, next keeps its initial kNone.
OptionScan ScanOptions(const SimpleCmd& c, size_t from, const OptionSpec& spec) {
  OptionScan r;
  size_t j = from;
  while (j < c.words.size()) {
    const std::string& w = c.words[j];
    // This word may be an option or the command itself. Handing it back as the next word lets the
    // caller see literal = false and treat the command as unknown.
    if (!c.literal[j]) {
      r.next = j;
      return r;
    }
    if (w == "--") {
      r.next = j + 1 < c.words.size() ? j + 1 : kNone;
      return r;
    }
    if (spec.assignments && IsAssignmentWord(w)) {
      ++j;
      continue;
    }
    // For env a lone "-" means the same as -i, so it leaves the same letter.
    if (w == "-" && spec.dash_option) {
      r.seen += 'i';
      ++j;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') {
      r.next = j;
      return r;
    }
    if (spec.numeric && IsIntegerText(std::string_view(w).substr(1))) {
      ++j;
      continue;
    }
    if (w.starts_with("--")) {
      std::string_view body = std::string_view(w).substr(2);
      size_t eq = body.find('=');
      const LongOpt* o = FindLong(spec, body.substr(0, eq));
      // With an unknown or ambiguous option, or a value given to a flag, it is unclear whether the
      // next word is a value or the command. The scan gives up rather than name the wrong word.
      if (!o || (o->arg == Arg::kNone && eq != std::string_view::npos)) {
        r.next = kUnknown;
        return r;
      }
      if (o->short_name) r.seen += o->short_name;
      // --chdir=/x takes one word, --chdir /x takes two. The index may pass the end when the value
      // is missing; the loop then ends with kNone.
      j += (o->arg == Arg::kRequired && eq == std::string_view::npos) ? 2 : 1;
      continue;
    }
    // Reads a group of short options letter by letter. For sudo, -u root takes two words, -uroot
    // one, and -nu root two again, because n is a flag and u ends the group. Once a letter takes a
    // value, the rest of the word is that value and is not read as options.
    size_t step = 1;
    for (size_t k = 1; k < w.size(); ++k) {
      char ch = w[k];
      if (spec.valued.find(ch) != std::string_view::npos) {
        r.seen += ch;
        if (k + 1 == w.size()) step = 2;
        break;
      }
      if (spec.attached.find(ch) != std::string_view::npos) {
        r.seen += ch;
        break;
      }
      if (spec.flags.find(ch) == std::string_view::npos) {
        r.next = kUnknown;
        return r;
      }
      r.seen += ch;
    }
    j += step;
  }
  return r;
}

struct Wrapper {
  OptionSpec opts;
  int operands = 0;                // words between the options and the command (timeout's duration)
  std::string_view no_command;     // options after which no command follows
  std::string_view hides_command;  // options that build the command out of sight (env -S)
};

using A = Arg;

// A row lists the short flags, the short options with a separate value, those with an attached
// value only, the long options and the switches of OptionSpec; then the operands to skip and the
// two letter lists of Wrapper. For "timeout -k 5 10 ls" the scan skips -k and 5 and stops at 10,
// and the one operand leads on to ls. WrappedIndex reports no wrapped command for names that it
// does not handle itself and that have no row here.
const std::unordered_map<std::string_view, Wrapper>& Wrappers() {
  static const std::unordered_map<std::string_view, Wrapper> kTable = {
      {"env",
       {{"i0v", "uCS", "",
         {{"ignore-environment", A::kNone, 'i'}, {"null", A::kNone, '0'}, {"unset", A::kRequired, 'u'},
          {"chdir", A::kRequired, 'C'}, {"split-string", A::kRequired, 'S'}, {"block-signal", A::kOptional},
          {"default-signal", A::kOptional}, {"ignore-signal", A::kOptional}, {"list-signal-handling", A::kNone},
          {"debug", A::kNone, 'v'}},
         true, true},
        0, "", "S"}},
      {"command", {{"pvV", "", "", {}}, 0, "vV", ""}},
      {"builtin", {{}, 0, "", ""}},
      {"nohup", {{}, 0, "", ""}},
      {"exec", {{"cl", "a", "", {}}, 0, "", ""}},
      {"nice", {{"", "n", "", {{"adjustment", A::kRequired, 'n'}}, false, false, true}, 0, "", ""}},
      {"sudo",
       {{"ABbEeHiKklNnPSsVv", "aCcDgpRrTtUu", "h",
         {{"askpass", A::kNone, 'A'},       {"auth-type", A::kRequired, 'a'},  {"background", A::kNone, 'b'},
          {"bell", A::kNone, 'B'},          {"close-from", A::kRequired, 'C'}, {"login-class", A::kRequired, 'c'},
          {"chdir", A::kRequired, 'D'},     {"preserve-env", A::kOptional, 'E'}, {"edit", A::kNone, 'e'},
          {"group", A::kRequired, 'g'},     {"set-home", A::kNone, 'H'},       {"host", A::kRequired},
          {"login", A::kNone, 'i'},         {"remove-timestamp", A::kNone, 'K'}, {"reset-timestamp", A::kNone, 'k'},
          {"list", A::kNone, 'l'},          {"non-interactive", A::kNone, 'n'}, {"preserve-groups", A::kNone, 'P'},
          {"prompt", A::kRequired, 'p'},    {"chroot", A::kRequired, 'R'},     {"role", A::kRequired, 'r'},
          {"stdin", A::kNone, 'S'},         {"shell", A::kNone, 's'},          {"type", A::kRequired, 't'},
          {"command-timeout", A::kRequired, 'T'}, {"other-user", A::kRequired, 'U'}, {"user", A::kRequired, 'u'},
          {"validate", A::kNone, 'v'}}},
        0, "", ""}},
      {"doas", {{"Lns", "Cu", "", {}}, 0, "", ""}},
      {"timeout",
       {{"v", "ks", "",
         {{"preserve-status", A::kNone}, {"foreground", A::kNone}, {"kill-after", A::kRequired, 'k'},
          {"signal", A::kRequired, 's'}, {"verbose", A::kNone, 'v'}}},
        1, "", ""}},
      {"xargs",
       {{"0oprtx", "adEILnPs", "eil",
         {{"null", A::kNone, '0'},          {"arg-file", A::kRequired, 'a'},  {"delimiter", A::kRequired, 'd'},
          {"eof", A::kOptional, 'e'},       {"replace", A::kOptional, 'i'},   {"max-lines", A::kOptional, 'l'},
          {"max-args", A::kRequired, 'n'},  {"open-tty", A::kNone, 'o'},      {"max-procs", A::kRequired, 'P'},
          {"interactive", A::kNone, 'p'},   {"process-slot-var", A::kRequired}, {"no-run-if-empty", A::kNone, 'r'},
          {"max-chars", A::kRequired, 's'}, {"show-limits", A::kNone},        {"verbose", A::kNone, 't'},
          {"exit", A::kNone, 'x'}}},
        0, "", ""}},
      {"stdbuf",
       {{"", "ioe", "", {{"input", A::kRequired, 'i'}, {"output", A::kRequired, 'o'}, {"error", A::kRequired, 'e'}}},
        0, "", ""}},
      {"setsid", {{"cfw", "", "", {{"ctty", A::kNone, 'c'}, {"fork", A::kNone, 'f'}, {"wait", A::kNone, 'w'}}}, 0, "", ""}},
      {"ionice",
       {{"t", "cnpPu", "",
         {{"class", A::kRequired, 'c'}, {"classdata", A::kRequired, 'n'}, {"pid", A::kRequired, 'p'},
          {"pgid", A::kRequired, 'P'}, {"ignore", A::kNone, 't'}, {"uid", A::kRequired, 'u'}}},
        0, "pPu", ""}},
      {"taskset",
       {{"apc", "", "", {{"all-tasks", A::kNone, 'a'}, {"pid", A::kNone, 'p'}, {"cpu-list", A::kNone, 'c'}}}, 1, "p",
        ""}},
      {"chrt",
       {{"abdfiormpvRhV", "TPD", "",
         {{"batch", A::kNone, 'b'},           {"deadline", A::kNone, 'd'},          {"fifo", A::kNone, 'f'},
          {"idle", A::kNone, 'i'},            {"other", A::kNone, 'o'},             {"rr", A::kNone, 'r'},
          {"reset-on-fork", A::kNone, 'R'},   {"sched-runtime", A::kRequired, 'T'}, {"sched-period", A::kRequired, 'P'},
          {"sched-deadline", A::kRequired, 'D'}, {"all-tasks", A::kNone, 'a'},      {"max", A::kNone, 'm'},
          {"pid", A::kNone, 'p'},             {"verbose", A::kNone, 'v'}}},
        1, "pm", ""}},
      {"unshare",
       {{"fmuinpUCTrchV", "RwSG", "",
         {{"mount", A::kOptional, 'm'},  {"uts", A::kOptional, 'u'},   {"ipc", A::kOptional, 'i'},
          {"net", A::kOptional, 'n'},    {"pid", A::kOptional, 'p'},   {"user", A::kOptional, 'U'},
          {"cgroup", A::kOptional, 'C'}, {"time", A::kOptional, 'T'},  {"fork", A::kNone, 'f'},
          {"map-user", A::kRequired},    {"map-group", A::kRequired},  {"map-root-user", A::kNone, 'r'},
          {"map-current-user", A::kNone, 'c'}, {"map-auto", A::kNone}, {"map-users", A::kRequired},
          {"map-groups", A::kRequired},  {"kill-child", A::kOptional}, {"mount-proc", A::kOptional},
          {"mount-binfmt", A::kOptional}, {"propagation", A::kRequired}, {"setgroups", A::kRequired},
          {"keep-caps", A::kNone},       {"root", A::kRequired, 'R'},  {"wd", A::kRequired, 'w'},
          {"setuid", A::kRequired, 'S'}, {"setgid", A::kRequired, 'G'}, {"monotonic", A::kRequired},
          {"boottime", A::kRequired},    {"load-interp", A::kRequired}}},
        0, "", ""}},
      {"strace",
       {{"AcCdDfFhiknqrtTvVwxyYzZ", "abeEIoOpPsSuUX", "",
         {{"env", A::kRequired, 'E'},          {"attach", A::kRequired, 'p'},       {"user", A::kRequired, 'u'},
          {"detach-on", A::kRequired, 'b'},    {"daemonize", A::kOptional, 'D'},    {"follow-forks", A::kNone, 'f'},
          {"output-separately", A::kNone},     {"interruptible", A::kRequired, 'I'}, {"trace", A::kRequired},
          {"signal", A::kRequired},            {"status", A::kRequired},            {"trace-path", A::kRequired, 'P'},
          {"successful-only", A::kNone, 'z'},  {"failed-only", A::kNone, 'Z'},      {"columns", A::kRequired, 'a'},
          {"abbrev", A::kRequired},            {"verbose", A::kRequired},           {"raw", A::kRequired},
          {"read", A::kRequired},              {"write", A::kRequired},             {"quiet", A::kOptional, 'q'},
          {"kvm", A::kRequired},               {"decode-fds", A::kOptional},        {"decode-pids", A::kRequired},
          {"instruction-pointer", A::kNone, 'i'}, {"stack-traces", A::kNone, 'k'},  {"syscall-number", A::kNone, 'n'},
          {"output", A::kRequired, 'o'},       {"output-append-mode", A::kNone, 'A'}, {"relative-timestamps", A::kOptional, 'r'},
          {"string-limit", A::kRequired, 's'}, {"absolute-timestamps", A::kOptional, 't'}, {"syscall-times", A::kOptional, 'T'},
          {"no-abbrev", A::kNone, 'v'},        {"strings-in-hex", A::kOptional, 'x'}, {"const-print-style", A::kRequired, 'X'},
          {"summary-only", A::kNone, 'c'},     {"summary", A::kNone, 'C'},          {"summary-columns", A::kRequired},
          {"summary-sort-by", A::kRequired, 'S'}, {"summary-syscall-overhead", A::kRequired, 'O'},
          {"summary-wall-clock", A::kNone, 'w'}, {"inject", A::kRequired},          {"fault", A::kRequired},
          {"seccomp-bpf", A::kNone},           {"tips", A::kOptional},              {"debug", A::kNone, 'd'},
          {"decode-fds", A::kOptional, 'y'},   {"secontext", A::kOptional},         {"argv0", A::kRequired}}},
        0, "", ""}},
      {"time",
       {{"apqvV", "fo", "",
         {{"format", A::kRequired, 'f'}, {"output", A::kRequired, 'o'}, {"append", A::kNone, 'a'},
          {"portability", A::kNone, 'p'}, {"quiet", A::kNone, 'q'}, {"verbose", A::kNone, 'v'}}},
        0, "", ""}},
  };
  return kTable;
}

// Kept apart from Wrappers() because the words after these options are joined into a shell line,
// which ShellLineOf returns, instead of naming one command.
const OptionSpec& WatchOptions() {
  static const OptionSpec kSpec = {"bcegptwxr", "nq", "d",
                                   {{"beep", A::kNone, 'b'},        {"color", A::kNone, 'c'},
                                    {"no-color", A::kNone},         {"differences", A::kOptional, 'd'},
                                    {"errexit", A::kNone, 'e'},     {"chgexit", A::kNone, 'g'},
                                    {"equexit", A::kRequired, 'q'}, {"interval", A::kRequired, 'n'},
                                    {"precise", A::kNone, 'p'},     {"no-title", A::kNone, 't'},
                                    {"no-wrap", A::kNone, 'w'},     {"exec", A::kNone, 'x'},
                                    {"no-rerun", A::kNone, 'r'}}};
  return kSpec;
}

// Used by both WrappedIndex and ShellLineOf, which have to agree on where the options end. The
// word found there is the lock file; the command or -c comes after it.
const OptionSpec& FlockOptions() {
  static const OptionSpec kSpec = {"sexnouFhV", "wE", "",
                                   {{"shared", A::kNone, 's'},      {"exclusive", A::kNone, 'x'},
                                    {"unlock", A::kNone, 'u'},      {"nonblock", A::kNone, 'n'},
                                    {"nb", A::kNone, 'n'},          {"timeout", A::kRequired, 'w'},
                                    {"wait", A::kRequired, 'w'},    {"conflict-exit-code", A::kRequired, 'E'},
                                    {"close", A::kNone, 'o'},       {"no-fork", A::kNone, 'F'},
                                    {"verbose", A::kNone}}};
  return kSpec;
}

// Programs whose -c argument is analysed as a line of its own. This is wider than IsJudgedShell,
// which is about the shell that runs the whole line.
bool IsShellName(std::string_view n) {
  return n == "sh" || n == "bash" || n == "zsh" || n == "dash" || n == "ksh" || n == "fish" || n == "mksh" ||
         n == "ash";
}

// Callers must rule out kNone and kUnknown first: After(c, kNone) would wrap to index 0 and name
// the first word again.
size_t After(const SimpleCmd& c, size_t i) { return i + 1 < c.words.size() ? i + 1 : kNone; }

// Index of the word naming the command that the command at `at` runs,
// kNone when it runs none, kUnknown when it runs something we cannot name.
// watch and flock -c run a shell line instead: see ShellLineOf.
size_t WrappedIndex(const SimpleCmd& c, size_t at) {
  if (at >= c.words.size() || !c.literal[at]) return kNone;
  const std::string name = base::BaseName(c.words[at]);
  // busybox runs the applet named by its next word, so "busybox rm x" leads to rm. An option in
  // that place means that no applet is named.
  if (name == "busybox") {
    size_t applet = After(c, at);
    if (applet == kNone || (c.literal[applet] && c.words[applet].starts_with("-"))) return kNone;
    return applet;
  }
  if (name == "flock") {
    OptionScan s = ScanOptions(c, at + 1, FlockOptions());
    if (s.next == kNone || s.next == kUnknown) return s.next;
    size_t cmd = After(c, s.next);  // the word after the lock file
    if (cmd == kNone || (c.literal[cmd] && (c.words[cmd] == "-c" || c.words[cmd] == "--command"))) return kNone;
    return cmd;
  }
  auto it = Wrappers().find(name);
  if (it == Wrappers().end()) return kNone;
  const Wrapper& w = it->second;
  OptionScan s = ScanOptions(c, at + 1, w.opts);
  // The order matters. An unreadable option list says nothing reliable about the letters seen, so
  // it is tested first. Then env -S gives kUnknown, as the command is inside a string, and
  // "command -v ls" gives kNone, as it only looks ls up.
  if (s.next == kUnknown) return kUnknown;
  for (char ch : w.hides_command)
    if (s.seen.find(ch) != std::string::npos) return kUnknown;
  for (char ch : w.no_command)
    if (s.seen.find(ch) != std::string::npos) return kNone;
  size_t d = s.next;
  // Steps over the operands a wrapper takes before its command, such as the duration of timeout.
  // The test for kNone stops the walk when they are missing.
  for (int k = 0; k < w.operands && d != kNone; ++k) d = After(c, d);
  return d;
}

// The shell line that watch (its words joined, as it hands them to sh -c)
// or flock FILE -c LINE runs. unknown is set when part of it is only known
// when it runs.
std::optional<std::string> ShellLineOf(const SimpleCmd& c, size_t at, bool& unknown) {
  const std::string name = base::BaseName(c.words[at]);
  size_t from = kNone;
  if (name == "watch") {
    // "watch -n 2 ls -l" leaves from at ls, and the line becomes "ls -l".
    OptionScan s = ScanOptions(c, at + 1, WatchOptions());
    if (s.next == kUnknown) unknown = true;
    from = s.next;
  } else if (name == "flock") {
    OptionScan s = ScanOptions(c, at + 1, FlockOptions());
    // unknown can be set together with an empty result, so NamesOfSimple looks at it whether or
    // not it got a line.
    if (s.next == kUnknown) unknown = true;
    if (s.next == kNone || s.next == kUnknown) return std::nullopt;
    size_t flag = After(c, s.next);
    if (flag == kNone || !c.literal[flag] || (c.words[flag] != "-c" && c.words[flag] != "--command"))
      return std::nullopt;
    // Exactly one word is the line; it is returned without joining it to what follows.
    size_t line = After(c, flag);
    if (line == kNone) return std::nullopt;
    if (!c.literal[line]) unknown = true;
    return c.words[line];
  } else {
    return std::nullopt;
  }
  if (from == kNone || from == kUnknown) return std::nullopt;
  std::string line;
  for (size_t j = from; j < c.words.size(); ++j) {
    if (!c.literal[j]) unknown = true;
    // The words have already lost their quotes, so joining them with single spaces gives the text
    // that the second shell parses.
    line += (line.empty() ? "" : " ") + c.words[j];
  }
  return line;
}

// Keeps the order of first appearance and drops empty names and repeats, so callers may add the
// same name from several places.
void AddName(std::vector<std::string>& names, std::string name) {
  if (name.empty()) return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// A path is cut to its last part, so /usr/bin/rm counts as rm. Text that is incomplete or empty
// gives the placeholder, which keeps the list from hiding that something else runs.
std::string NameOfText(const std::string& text, bool literal) {
  if (!literal || text.empty()) return std::string(kCommandPlaceholderName);
  return base::BaseName(text);
}

std::string NameOfWord(const SimpleCmd& c, size_t i) { return NameOfText(c.words[i], c.literal[i]); }

// Declared ahead because NamesOfSimple calls it for nested lines and it calls NamesOfSimple in
// turn. depth grows by one with each nested line.
void NamesOfLine(std::string_view text, std::vector<std::string>& names, int depth);

// The command positions of one simple command: its own first word and the
// commands it runs through wrappers, in order.
std::vector<size_t> Invocations(const SimpleCmd& c, bool* unknown) {
  // For "sudo env A=1 rm x" the result is 0, 1 and 3: sudo, env, and rm after the assignment. A
  // command with at least one word always gives at least position 0, which ReadTargetsOfCommand
  // relies on when it takes the last entry.
  std::vector<size_t> out;
  size_t at = 0;
  for (int d = 0; d < kMaxWrapDepth && at < c.words.size(); ++d) {
    out.push_back(at);
    size_t next = WrappedIndex(c, at);
    if (next == kUnknown) {
      if (unknown) *unknown = true;
      break;
    }
    // Each step has to move forward, so a chain of wrappers cannot loop.
    if (next == kNone || next <= at) break;
    at = next;
  }
  return out;
}

struct ExecTarget {
  std::string text;
  bool literal = true;
};

// The commands that find -exec/-ok and fd --exec/-x run.
std::vector<ExecTarget> ExecTargets(const SimpleCmd& c, size_t at) {
  std::vector<ExecTarget> out;
  const std::string name = base::BaseName(c.words[at]);
  // Ignores a position past the end, as when -exec is the last word of the line.
  auto word = [&](size_t j) {
    if (j < c.words.size()) out.push_back({c.words[j], c.literal[j]});
  };
  if (name == "find") {
    // find may carry several -exec actions, so the whole line is searched and each action adds its
    // own target.
    for (size_t j = at + 1; j < c.words.size(); ++j) {
      const std::string& w = c.words[j];
      if (c.literal[j] && (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir")) word(j + 1);
    }
  } else if (name == "fd" || name == "fdfind") {
    for (size_t j = at + 1; j < c.words.size(); ++j) {
      const std::string& w = c.words[j];
      if (!c.literal[j] || w.size() < 2 || w[0] != '-') continue;
      if (w == "--") break;
      if (w.starts_with("--")) {
        std::string_view body = std::string_view(w).substr(2);
        size_t eq = body.find('=');
        std::string_view opt = body.substr(0, eq);
        // Only the full spellings count here; another long option is passed over.
        if (opt != "exec" && opt != "exec-batch") continue;
        if (eq == std::string_view::npos) {
          word(j + 1);
        } else {
          std::string value(body.substr(eq + 1));
          // "--exec=" without a value is marked as not literal, so it ends up as the placeholder
          // and not as an empty name.
          out.push_back({value, !value.empty()});
        }
        continue;
      }
      // Short options, possibly grouped; the ones with a value take the rest.
      for (size_t k = 1; k < w.size(); ++k) {
        char ch = w[k];
        // In -xrm the rest of the word is the command, while in -Hx the command is the next word.
        if (ch == 'x' || ch == 'X') {
          if (k + 1 < w.size()) {
            out.push_back({w.substr(k + 1), true});
          } else {
            word(j + 1);
          }
          break;
        }
        // These letters take the rest of the word as their value. In -etxt the x belongs to the
        // extension and starts no command.
        if (std::string_view("dtecjSEoC").find(ch) != std::string_view::npos) break;
      }
    }
  }
  return out;
}

// Adds the names of one command in the order they are met: each command position, the programs it
// runs through exec options, then the names in its nested lines. An unreadable part adds the
// placeholder at the end.
void NamesOfSimple(const SimpleCmd& c, std::vector<std::string>& names, int depth) {
  bool unknown = false;
  for (size_t at : Invocations(c, &unknown)) {
    AddName(names, NameOfWord(c, at));
    // The placeholder is already in the list; without a known name there are no rules for reading
    // the rest of its words.
    if (!c.literal[at]) continue;
    const std::string name = base::BaseName(c.words[at]);
    for (const auto& t : ExecTargets(c, at)) AddName(names, NameOfText(t.text, t.literal));
    if (depth >= kMaxWrapDepth) continue;
    bool line_unknown = false;
    if (auto line = ShellLineOf(c, at, line_unknown)) NamesOfLine(*line, names, depth + 1);
    if (line_unknown) unknown = true;
    if (IsShellName(name)) {
      // sh -c 'line': the line is a command line of its own.
      bool has_c = false;
      // Walks the shell's options up to its first operand. Groups count too, so -ec sets has_c,
      // and -o takes the next word with it, as in "bash -o pipefail -c ls". Without -c the first
      // operand is a script or other argument, and nothing more is named.
      for (size_t j = at + 1; j < c.words.size(); ++j) {
        const std::string& w = c.words[j];
        if (!c.literal[j]) {
          if (has_c) AddName(names, std::string(kCommandPlaceholderName));
          break;
        }
        if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
          if (w.find('c') != std::string::npos) has_c = true;
          if ((w == "-o" || w == "-O" || w == "+o" || w == "+O") && j + 1 < c.words.size()) ++j;
          continue;
        }
        if (w.starts_with("--")) {
          if ((w == "--rcfile" || w == "--init-file") && j + 1 < c.words.size()) ++j;
          continue;
        }
        if (has_c) NamesOfLine(w, names, depth + 1);
        break;
      }
    } else if (name == "eval") {
      // eval joins its arguments before it parses them, so they are joined here as well. At the
      // first word known only at run time the placeholder is added, and the literal words before
      // it are still analysed.
      std::string line;
      for (size_t j = at + 1; j < c.words.size(); ++j) {
        if (!c.literal[j]) {
          AddName(names, std::string(kCommandPlaceholderName));
          break;
        }
        line += (line.empty() ? "" : " ") + c.words[j];
      }
      NamesOfLine(line, names, depth + 1);
    }
  }
  if (unknown) AddName(names, std::string(kCommandPlaceholderName));
}

// The fallback for lines the parser rejects: split at the list operators
// and take the first word of each part.
std::string CutComment(std::string_view seg) {
  // Follows quotes so that a "#" inside them does not start a comment. A backslash skips the next
  // character, except inside single quotes, where the shell takes it as an ordinary character.
  bool in_single = false, in_double = false;
  for (size_t i = 0; i < seg.size(); ++i) {
    char c = seg[i];
    if (in_single) {
      if (c == '\'') in_single = false;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '\'' && !in_double) {
      in_single = true;
    } else if (c == '"') {
      in_double = !in_double;
    } else if (c == '#' && !in_double) {
      return std::string(seg.substr(0, i));
    }
  }
  return std::string(seg);
}

void FallbackNames(std::string_view text, std::vector<std::string>& names, int depth) {
  // The cut takes no notice of quotes. An unfinished line such as echo 'a;b gives the pieces echo
  // 'a and b, and so the names echo and b: one name too many rather than one missed.
  std::string s(base::TrimSpace(text));
  s = base::ReplaceAll(s, "&&", "\n");
  s = base::ReplaceAll(s, "||", "\n");
  s = base::ReplaceAll(s, ";", "\n");
  s = base::ReplaceAll(s, "|", "\n");
  static constexpr std::array<std::string_view, 8> kSkipped = {"!", "do", "elif", "else", "then", "if", "until",
                                                               "while"};
  for (const auto& raw : base::Split(s, "\n")) {
    std::string seg(base::TrimSpace(CutComment(base::TrimSpace(raw))));
    auto words = base::Fields(seg);
    SimpleCmd c;
    bool started = false, none = false;
    for (auto& w : words) {
      // Finds the command word of the piece. Leading assignments are passed over, and so are words
      // like "then" or "do", after which a command follows: "then rm x" gives rm. Other keywords
      // end the piece without a name.
      if (!started) {
        if (w.find('=') != std::string::npos && w[0] != '-' && w[0] != '(') continue;
        if (ShellKeywords().contains(w)) {
          if (LoopHeaderWords().contains(w)) {
            none = true;
            break;
          }
          if (std::find(kSkipped.begin(), kSkipped.end(), w) != kSkipped.end()) continue;
          none = true;
          break;
        }
        started = true;
      }
      bool lit = w.find_first_of("$`") == std::string::npos;
      MarkedText t;
      // Quotes are simply dropped and all characters are marked as unquoted, so a brace pattern is
      // expanded here even when it was quoted.
      for (char ch : w) {
        if (ch == '\'' || ch == '"') continue;
        t.s += ch;
        t.on.push_back(true);
      }
      std::vector<std::string> expanded;
      bool overflow = false;
      if (lit) ExpandBraces(t, expanded, overflow);
      // A word with an expansion, or with too many alternatives, stays one entry and is marked as
      // not literal below.
      if (!lit || overflow) expanded = {t.s};
      for (auto& e : expanded) {
        c.words.push_back(std::move(e));
        c.literal.push_back(lit && !overflow);
        c.pattern.push_back(true);
      }
    }
    if (none || c.words.empty()) continue;
    std::string first = base::BaseName(c.words[0]);
    if (first.empty() || first == "#" || first == ":" || ShellKeywords().contains(first)) continue;
    // Goes through the same code as parsed commands, so wrappers and nested lines are followed
    // here too.
    NamesOfSimple(c, names, depth);
  }
  // Substitutions hide commands the text split cannot see.
  if (Contains(text, "$(") || Contains(text, "`") || Contains(text, "<(") || Contains(text, ">("))
    AddName(names, std::string(kCommandPlaceholderName));
}

void NamesOfLine(std::string_view text, std::vector<std::string>& names, int depth) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return;
  // The parser's view is preferred, and the text split is used only when there is none. An empty
  // line has added nothing by this point, so CommandNames gives an empty list for it.
  auto facts = Analyze(t);
  if (!facts) {
    FallbackNames(t, names, depth);
    return;
  }
  for (const auto& c : facts->commands) NamesOfSimple(c, names, depth);
}

// ---- read-only judgement ------------------------------------------------

bool IsFdWord(const std::string& s) {
  // Covers 2>&1 and 2>&-, where the "-" closes the descriptor. Any other word after ">&" may be a
  // file name.
  return s == "-" || (!s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
}

// Output may go only to /dev/null, spelled exactly so, or to another descriptor. Plain input and
// here-documents reach the default case and pass.
bool RedirectsReadOnly(const std::vector<RedirInfo>& redirects) {
  for (const auto& r : redirects) {
    switch (r.op) {
      case sh::RedirOp::kOut:
      case sh::RedirOp::kAppend:
      case sh::RedirOp::kClobber:
      case sh::RedirOp::kOutErr:
      case sh::RedirOp::kAppendErr:
      // "<>" opens for reading and writing and creates a missing file, so it is held to the rule
      // for output.
      case sh::RedirOp::kInOut:
        if (!r.literal || r.target != "/dev/null") return false;
        break;
      case sh::RedirOp::kDupOut:
      case sh::RedirOp::kDupIn:
        if (!r.literal || !IsFdWord(r.target)) return false;
        break;
      default: break;
    }
  }
  return true;
}

bool StartsWithAny(const std::string& w, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (w.starts_with(p)) return true;
  return false;
}

// Variables a read-only command may be given in front of it: they pick a
// language, a time zone or a width, and name no program or library (a
// locale named by a path is refused: it loads files from there).
bool HarmlessAssignment(std::string_view name, std::string_view value) {
  // LC_ALL=C passes and LC_ALL=./x does not. PATH or LD_PRELOAD match none of the names, and a
  // variable not listed here is refused.
  bool locale = name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_");
  if (locale) return value.find('/') == std::string_view::npos;
  return name == "TZ" || name == "NO_COLOR" || name == "COLUMNS";
}

// A long option spelled as any prefix of its name, as GNU tools accept it
// (sort --out=x is sort --output=x).
bool IsLongOption(const std::string& w, std::initializer_list<std::string_view> names) {
  // For "--o=x" the name is "o", a prefix of "output", so it matches. An ambiguous prefix matches
  // as well: sort --c could mean check or compress-program and counts as the latter, which errs
  // towards refusing. "--" alone and "--=x" never match.
  if (!w.starts_with("--") || w.size() < 3) return false;
  std::string_view name = std::string_view(w).substr(2);
  name = name.substr(0, name.find('='));
  for (auto n : names)
    if (!name.empty() && n.starts_with(name)) return true;
  return false;
}

// Safe-looking commands that write or run something through an option.
bool ArgsReadOnly(const SimpleCmd& c, size_t at) {
  // Returns true for a name that has no rule below, so the result means something only for
  // commands already known from SafeCommands().
  const std::string name = base::BaseName(c.words[at]);
  auto args = [&](auto pred) {
    for (size_t j = at + 1; j < c.words.size(); ++j)
      if (pred(c.words[j])) return true;
    return false;
  };
  // -exec is not listed because ExecTargets finds the program it runs and CommandsReadOnly judges
  // that.
  if (name == "find") {
    return !args([](const std::string& w) {
      return w == "-delete" || w == "-fprint" || w == "-fprint0" || w == "-fprintf" || w == "-fls";
    });
  }
  if (name == "sort") {
    // Any group of short options with an "o" is refused, so that -uo is caught. This also refuses
    // -to, where o is merely the separator.
    return !args([](const std::string& w) {
      return IsLongOption(w, {"output", "compress-program"}) ||
             (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('o') != std::string::npos);
    });
  }
  if (name == "uniq") {
    // -f, -s and -w take the next word with them, so "uniq -f 1 in" has one operand and passes,
    // while "uniq in out" has two and does not.
    size_t positional = 0;
    for (size_t j = at + 1; j < c.words.size(); ++j) {
      const std::string& w = c.words[j];
      if (w == "-f" || w == "-s" || w == "-w") {
        ++j;
      } else if (w.empty() || w[0] != '-' || w == "-") {
        ++positional;
      }
    }
    return positional < 2;  // the second operand is an output file
  }
  if (name == "tree") return !args([](const std::string& w) { return w == "-o" || IsLongOption(w, {"output"}); });
  if (name == "date") {
    // -s sets the clock. Looking for the letter anywhere in a group also refuses -Iseconds, a
    // false alarm that only costs the read-only verdict.
    return !args([](const std::string& w) {
      return IsLongOption(w, {"set"}) || (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('s') != std::string::npos);
    });
  }
  // rg runs --pre and --hostname-bin programs; ag runs its --pager.
  if (name == "rg") return !args([](const std::string& w) { return StartsWithAny(w, {"--pre", "--hostname-bin"}); });
  if (name == "ag") return !args([](const std::string& w) { return w.starts_with("--pager"); });
  if (name == "file") return !args([](const std::string& w) { return w == "-C" || IsLongOption(w, {"compile"}); });
  // test -v and printf -v take a variable name, and an array index in it is
  // evaluated, command substitutions included.
  if (name == "test" || name == "[") return !args([](const std::string& w) { return w == "-v"; });
  if (name == "printf") return !(at + 1 < c.words.size() && c.words[at + 1].starts_with("-v"));
  if (name == "env") {
    // env NAME=value cmd is an assignment in front of cmd.
    for (size_t j = at + 1; j < c.words.size() && c.literal[j]; ++j) {
      const std::string& w = c.words[j];
      if (IsAssignmentWord(w)) {
        size_t eq = w.find('=');
        if (!HarmlessAssignment(std::string_view(w).substr(0, eq), std::string_view(w).substr(eq + 1))) return false;
      } else if (!w.starts_with("-")) {
        break;
      }
    }
  }
  return true;
}

// A command word with a "/" runs that file (./cat, bin/ls), not the
// program the name suggests.
bool RunsNamedProgram(const std::string& word) { return word.find('/') == std::string::npos; }

// Checks each command position, wrappers included: in "env LC_ALL=C sort -o x y" env passes and
// sort is refused. Names are not compared with SafeCommands() here, so the caller has to do that
// as well.
bool CommandsReadOnly(const LineFacts& facts) {
  // Assignments count wherever they stand on the line, since in "PATH=.; ls" the first statement
  // decides which program ls is.
  for (const auto& a : facts.assigned)
    if (a.indexed || !a.literal || !HarmlessAssignment(a.name, a.value)) return false;
  for (const auto& c : facts.commands) {
    bool unknown = false;
    auto inv = Invocations(c, &unknown);
    if (unknown) return false;
    for (size_t at : inv) {
      if (!c.literal[at] || !RunsNamedProgram(c.words[at])) return false;
      if (!ArgsReadOnly(c, at)) return false;
      for (const auto& t : ExecTargets(c, at))
        if (!t.literal || !RunsNamedProgram(t.text)) return false;
    }
  }
  return true;
}

// Subcommands that run programs the repository configuration may name:
// diff drivers and text conversion, the fsmonitor hook and clean filters
// (status, diff), signature checks (log, show).
bool RunsConfiguredPrograms(std::string_view sub) {
  return sub == "status" || sub == "diff" || sub == "log" || sub == "show" || sub == "blame" || sub == "describe" ||
         sub == "stash";
}

// Looks only at the word after "git" and the one after that. An option in front of the subcommand,
// as in "git -c a=b status", is not in the list and is refused. Further arguments are the business
// of GitArgsReadOnly.
bool ReadOnlyGitSubcommand(std::string_view sub, std::string_view next, bool has_next, bool config_protected) {
  static constexpr std::array<std::string_view, 11> kAny = {"log",    "tag",     "diff",   "show",
                                                            "branch", "remote",  "status", "blame",
                                                            "rev-parse", "ls-files", "describe"};
  if (!config_protected && RunsConfiguredPrograms(sub)) return false;
  if (std::find(kAny.begin(), kAny.end(), sub) != kAny.end()) return true;
  // A bare "git stash" stashes (and reverts) the working tree changes.
  if (sub == "stash") return has_next && (next == "list" || next == "show");
  // The reading option must follow directly: "git config --get a.b" passes, "git config a.b" does
  // not.
  if (sub == "config") return has_next && (next == "--get" || next == "-l" || next == "--list");
  return false;
}

bool InList(const std::string& w, std::initializer_list<std::string_view> list) {
  for (auto l : list)
    if (w == l) return true;
  return false;
}

// Options of "git branch" and "git tag" that only list.
bool ListingRefArgs(const SimpleCmd& c, size_t from, bool tag, bool config_protected) {
  // "git branch x" creates a branch while "git branch --list x" only filters the listing. Names
  // are therefore collected first and judged at the end, when it is known whether a listing option
  // appeared before or after them.
  bool list_mode = false;
  std::vector<size_t> positional;
  for (size_t j = from; j < c.words.size(); ++j) {
    const std::string& w = c.words[j];
    if (!c.literal[j]) return false;
    if (w.empty() || w[0] != '-') {
      positional.push_back(j);
      continue;
    }
    // "git tag -v" checks signatures with the configured program.
    if (tag && (w == "-v" || w.starts_with("--verify"))) {
      if (!config_protected) return false;
      list_mode = true;
      continue;
    }
    if (InList(w, {"-l", "--list"}) ||
        StartsWithAny(w, {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at"}) ||
        (w.starts_with("-n") && w.size() > 1 && !w.starts_with("--"))) {
      list_mode = true;
      continue;
    }
    if (InList(w, {"-a", "-r", "-v", "-vv", "-i", "--all", "--remotes", "--verbose", "--show-current",
                   "--no-color", "--no-column", "--ignore-case", "--omit-empty", "--no-abbrev"}) ||
        StartsWithAny(w, {"--sort=", "--format=", "--color", "--column", "--abbrev="}))
      continue;
    // An option in neither list, such as -d or -m, may change refs and ends the check.
    return false;
  }
  return positional.empty() || list_mode;
}

// Only narrows what ReadOnlyGitSubcommand has accepted: a subcommand without a rule here gives
// true, so this must not be used on its own.
bool GitArgsReadOnly(const SimpleCmd& c, size_t at, bool config_protected) {
  if (at + 1 >= c.words.size() || !c.literal[at + 1]) return false;
  const std::string& sub = c.words[at + 1];
  if (!config_protected && RunsConfiguredPrograms(sub)) return false;
  size_t from = at + 2;
  // --output makes git write a file, and --ext-diff lets it start an external diff program.
  for (size_t j = from; j < c.words.size(); ++j)
    if (c.words[j].starts_with("--output") || c.words[j] == "--ext-diff") return false;
  if (sub == "branch" || sub == "tag") return ListingRefArgs(c, from, sub == "tag", config_protected);
  if (sub == "remote") {
    // The first word that is not a verbosity option decides. "git remote" and "git remote -v"
    // list, get-url prints, and add or set-url are refused.
    for (size_t j = from; j < c.words.size(); ++j) {
      const std::string& w = c.words[j];
      if (w == "-v" || w == "--verbose") continue;
      // "remote show NAME" asks the remote, through the configured transport.
      if (w == "show") return config_protected;
      return w == "get-url";
    }
    return true;
  }
  return true;
}

bool IsInterpreter(std::string_view name) { return name == "node" || name == "python" || name == "python3"; }

// Inline code that only prints values: every name it uses is one of a few
// pure built-ins (or a one-letter variable), and no property is looked up
// by a computed name (x['constructor'] reaches what no name would).
// String contents are skipped, except in f-strings and template literals,
// which evaluate code.
bool InlineCodeOnlyPrints(std::string_view code) {
  // All entries are in lower case because names are lowered before the lookup, which makes JSON
  // and json the same. An entry added here is accepted wherever it appears in the code, as a
  // function, a method or a variable.
  static const StringSet kNames = {
      "print", "console", "log",   "len",    "str",     "repr",   "int",       "float",  "bool",   "sum",
      "min",   "max",     "abs",   "round",  "range",   "list",   "tuple",     "dict",   "set",    "sorted",
      "reversed", "enumerate", "zip", "true", "false",  "none",   "null",      "undefined", "math", "json",
      "dumps", "stringify", "format", "join", "upper",  "lower",  "split",     "strip",  "replace", "keys",
      "values", "items",  "hex",   "oct",    "bin",     "chr",    "ord",       "pow",    "divmod", "for",
      "in",    "if",      "else",  "and",    "or",      "not",    "is",        "sqrt",   "pi",     "floor",
      "ceil",  "length",  "end",   "sep",    "tostring", "number", "string",
  };
  // Names like __import__ or __class__ lead from harmless values to the rest of the interpreter.
  // The test covers the whole text, strings included.
  if (Contains(code, "__")) return false;
  std::string prev_ident;
  size_t prev_end = std::string_view::npos;
  // Whether the last token ends a value (a name, a literal, a closing
  // bracket) or is a ".": a "[" after either looks a property up.
  bool after_value = false;
  for (size_t i = 0; i < code.size();) {
    char c = code[i];
    if (c == '\'' || c == '"' || c == '`') {
      // prev_end == i means that the name touches the quote, as in f'...'. In print('a') the
      // bracket stands between, so the "f" rule does not apply.
      bool evaluates = c == '`' || (prev_end == i && (prev_ident.find('f') != std::string::npos ||
                                                      prev_ident.find('F') != std::string::npos));
      // Three equal quotes open a triple-quoted string, which only three of them close.
      size_t q = (code.substr(i, 3) == std::string(3, c)) ? 3 : 1;
      size_t j = i + q;
      while (j < code.size() && code.substr(j, q) != std::string(q, c)) j += code[j] == '\\' ? 2 : 1;
      // The body is checked as code as a whole, plain words included, so a template literal with
      // the text hello is refused. The std::min is needed because an unclosed string or a final
      // backslash can carry j past the end.
      if (evaluates && !InlineCodeOnlyPrints(code.substr(i + q, std::min(j, code.size()) - i - q))) return false;
      i = std::min(code.size(), j + q);
      after_value = true;
      continue;
    }
    if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      size_t j = i;
      while (j < code.size() && (code[j] == '_' || std::isalnum(static_cast<unsigned char>(code[j])))) ++j;
      std::string ident(code.substr(i, j - i));
      // open('x') fails here because open is not in the list. One-letter names pass as variables.
      if (ident.size() > 1 && !kNames.contains(base::ToLower(ident))) return false;
      prev_ident = ident;
      prev_end = j;
      i = j;
      after_value = true;
      continue;
    }
    // Letters that follow a digit belong to the number, so 0xff and 1e5 are not looked up as
    // names.
    if (c >= '0' && c <= '9') {
      while (i < code.size() && std::isalnum(static_cast<unsigned char>(code[i]))) ++i;
      after_value = true;
      continue;
    }
    // print([1,2]) passes, as "[" follows a bracket that opens. x['a'] is refused, and so is "for
    // a in [1]", because the word "in" counts as a value here.
    if (c == '[' && after_value) return false;
    if (c == ')' || c == ']' || c == '}' || c == '.') {
      after_value = true;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      after_value = false;
    }
    ++i;
  }
  return true;
}

// Wants the code flag directly after the interpreter and the code directly after that: "python3 -c
// CODE" is examined, while "python3 x.py" and "python3 -I -c CODE" are refused. A line without an
// interpreter gives true. In IsReadOnlyShellCommand unreadable wrappers have been refused before
// this runs.
bool InterpreterCallsHarmless(const LineFacts& facts) {
  for (const auto& c : facts.commands) {
    for (size_t at : Invocations(c, nullptr)) {
      if (!c.literal[at]) continue;
      const std::string name = base::BaseName(c.words[at]);
      if (!IsInterpreter(name)) continue;
      if (at + 2 >= c.words.size() || !c.literal[at + 1] || !c.literal[at + 2]) return false;
      const std::string& flag = c.words[at + 1];
      bool flag_ok = name == "node" ? InList(flag, {"-e", "--eval", "-p", "--print"}) : flag == "-c";
      if (!flag_ok) return false;
      if (!InlineCodeOnlyPrints(c.words[at + 2])) return false;
    }
  }
  return true;
}

// ---- what a line reads ----------------------------------------------------

// Commands whose operands are never files they open.
bool ReadsNoOperands(std::string_view name) {
  static const StringSet kSet = {"echo",  "printf", "true",     "false", "pwd",   "sleep", "seq",  "test",
                                 "[",     ":",      "exit",     "return", "break", "continue", "shift",
                                 "export", "unset", "set",      "local", "declare", "readonly", "typeset",
                                 "wait",  "jobs",   "kill",     "read"};
  return kSet.contains(name);
}

// Finds any of the letters in any group of short options before "--". An attached value is
// searched too, so -er counts as having r. Long options match by their beginning, so "--output"
// also covers "--output=x".
bool HasShortFlag(const SimpleCmd& c, size_t at, std::string_view letters, std::initializer_list<std::string_view> longs) {
  for (size_t j = at + 1; j < c.words.size(); ++j) {
    const std::string& w = c.words[j];
    if (w == "--") break;
    if (w.starts_with("--")) {
      for (auto l : longs)
        if (w.starts_with(l)) return true;
    } else if (w.size() > 1 && w[0] == '-') {
      if (w.find_first_of(letters, 1) != std::string::npos) return true;
    }
  }
  return false;
}

// Readers that walk a folder tree, the one the line runs in when no folder
// is named. Whether a word names a folder or is an option's value cannot
// be told from the text, so every such reader counts as walking.
bool WalksFolders(const SimpleCmd& c, size_t at) {
  const std::string name = base::BaseName(c.words[at]);
  static const StringSet kWalkers = {"rg", "ag", "ack", "fd", "fdfind", "find", "tree", "du", "rgrep"};
  if (kWalkers.contains(name)) return true;
  if (name == "grep" || name == "egrep" || name == "fgrep")
    return HasShortFlag(c, at, "rR", {"--recursive", "--dereference-recursive", "--directories=recurse"}) ||
           std::any_of(c.words.begin() + static_cast<long>(at) + 1, c.words.end(),
                       [](const std::string& w) { return w == "recurse" || w.ends_with("=recurse"); });
  if (name == "ls") return HasShortFlag(c, at, "R", {"--recursive"});
  if (name == "git") {
    size_t sub = at + 1;
    if (sub >= c.words.size()) return false;
    const std::string& s = c.words[sub];
    if (s == "grep" || s == "show" || s == "diff" || s == "stash" || s == "archive" || s == "format-patch" ||
        s == "whatchanged")
      return true;
    // A plain log does not count as walking; with one of these options it goes into the files that
    // the commits touch.
    if (s == "log") {
      for (size_t j = sub + 1; j < c.words.size(); ++j)
        if (StartsWithAny(c.words[j], {"-p", "-u", "-U", "-L", "-W", "-c", "-m", "--patch", "--cc", "--word-diff",
                                       "--color-words", "--full-diff", "--function-context", "--diff-merges",
                                       "--binary", "--raw", "--ext-diff", "--textconv", "--stat", "--numstat"}))
          return true;
    }
  }
  return false;
}

// Programs that run code given on their command line or in a file they
// are handed: what that code opens cannot be read from the line.
bool RunsCodeText(std::string_view name) {
  static const StringSet kSet = {"python", "python2", "python3", "node",   "nodejs", "deno",  "bun",   "perl",
                                 "ruby",   "php",     "lua",     "luajit", "tclsh",  "wish",  "Rscript", "R",
                                 "awk",    "gawk",    "mawk",    "nawk",   "busybox", "osascript", "pwsh",
                                 "powershell", "julia", "guile", "racket", "sbcl",  "ocaml", "ghci",  "groovy",
                                 "jshell", "scala",   "kotlin",  "swift",  "dotnet", "java", "sqlite3", "vim",
                                 "nvim",   "emacs",   "ed",      "ex",     "gdb",   "expect"};
  if (kSet.contains(name)) return true;
  // Versioned names: python3.11, perl5.36, node18.
  for (std::string_view stem : {"python", "perl", "ruby", "node", "php", "lua"})
    if (name.starts_with(stem) && name.size() > stem.size() &&
        (std::isdigit(static_cast<unsigned char>(name[stem.size()])) || name[stem.size()] == '.'))
      return true;
  return false;
}

// How a command writes its operands.
enum class WriteKind {
  kNone,     // never (a reader)
  kAll,      // every operand: it removes, creates or changes each
  kLast,     // the last operand (or the -t folder): the copy's target
  kInPlace,  // every operand when an in-place option is given (sed -i)
  kTree,     // files anywhere below the folder it runs in (git checkout, tar x)
};

// Tests run from the specific to the general, and the first that fits decides. A command from
// SafeCommands() with a writing option does not count as a reader: "sort -o x y" falls through to
// the end and gets kTree, as an unknown program does.
WriteKind WriteKindOf(const SimpleCmd& c, size_t at) {
  const std::string name = base::BaseName(c.words[at]);
  static const StringSet kAll = {"rm",   "rmdir",  "unlink", "shred", "truncate", "touch", "mkdir", "chmod",
                                 "chown", "chgrp", "chattr", "setfacl", "tee",    "mv",    "rename", "mkfifo",
                                 "mknod", "split", "csplit"};
  static const StringSet kLast = {"cp", "install", "ln", "rsync", "scp", "link"};
  static const StringSet kTree = {"tar", "unzip", "7z", "7za", "bsdtar", "cpio", "patch", "make", "cmake",
                                  "ninja", "npm", "npx", "yarn", "pnpm", "pip", "pip3", "cargo", "go"};
  if (kAll.contains(name)) return WriteKind::kAll;
  if (kLast.contains(name)) return WriteKind::kLast;
  // A nested line and dd's of= are looked at where they are read.
  if (IsShellName(name) || name == "eval" || name == "dd") return WriteKind::kNone;
  if (name == "curl")
    return HasShortFlag(c, at, "oO", {"--output", "--remote-name"}) ? WriteKind::kTree : WriteKind::kNone;
  if (kTree.contains(name)) return WriteKind::kTree;
  if (name == "sed") return WriteKind::kInPlace;
  if (name == "git") {
    size_t sub = at + 1;
    // Steps over git's own options to find the subcommand: in "git -C d checkout x" it skips -C
    // and d and stops at checkout.
    while (sub < c.words.size() && c.words[sub].starts_with("-")) {
      // -C DIR, -c name=value take a value.
      if ((c.words[sub] == "-C" || c.words[sub] == "-c") && sub + 1 < c.words.size()) ++sub;
      ++sub;
    }
    if (sub >= c.words.size()) return WriteKind::kNone;
    static const StringSet kGitWriters = {"checkout", "restore", "reset", "clean", "stash", "switch", "merge",
                                          "pull", "rebase", "cherry-pick", "revert", "am", "apply", "mv", "rm",
                                          "worktree", "clone", "init", "submodule", "sparse-checkout"};
    return kGitWriters.contains(c.words[sub]) ? WriteKind::kTree : WriteKind::kNone;
  }
  // Readers: a safe command that writes nothing through its options.
  if (SafeCommands().contains(name) && ArgsReadOnly(c, at)) return WriteKind::kNone;
  if (ReadsNoOperands(name)) return WriteKind::kNone;
  static const StringSet kReaders = {"less", "more", "diff", "cmp", "od", "xxd", "hexdump", "strings", "md5sum",
                                     "sha1sum", "sha256sum", "sha512sum", "base64", "nl", "tac", "rev", "cut",
                                     "paste", "join", "comm", "fold", "fmt", "column", "expand", "unexpand",
                                     "iconv", "tr", "look", "zcat", "bzcat", "xzcat", "zless", "lsof"};
  if (kReaders.contains(name)) return WriteKind::kNone;
  return WriteKind::kTree;  // unknown: it may write what it is given, or anything
}

// Finds -i, -i.bak and groups like -ni. An "i" in an attached script, as in -es/a/i/, counts as
// well, so the files are then reported as written although they may only be read.
bool InPlaceOption(const SimpleCmd& c, size_t at) {
  for (size_t j = at + 1; j < c.words.size(); ++j) {
    const std::string& w = c.words[j];
    if (w == "--") break;
    if (w.starts_with("--in-place")) return true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('i') != std::string::npos) return true;
  }
  return false;
}

// The shell line a shell invocation runs (sh -c LINE), when it has one.
std::optional<size_t> ShellCodeWord(const SimpleCmd& c, size_t at) {
  // Walks the options as NamesOfSimple does, and the two should skip the same words. It returns
  // the index, not the text, so that the caller can see whether the word is literal.
  bool has_c = false;
  for (size_t j = at + 1; j < c.words.size(); ++j) {
    const std::string& w = c.words[j];
    if (!c.literal[j]) return has_c ? std::optional<size_t>(j) : std::nullopt;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
      if (w.find('c') != std::string::npos) has_c = true;
      if ((w == "-o" || w == "-O" || w == "+o" || w == "+O") && j + 1 < c.words.size()) ++j;
      continue;
    }
    if (w.starts_with("--")) {
      if ((w == "--rcfile" || w == "--init-file") && j + 1 < c.words.size()) ++j;
      continue;
    }
    return has_c ? std::optional<size_t>(j) : std::nullopt;
  }
  return std::nullopt;
}

// Declared ahead because nested lines lead back from ReadTargetsOfCommand through NestedLine to
// it.
void TargetsOfLine(std::string_view command, ShellReadTargets& out, int depth);

// Joins the lists without repeats. The flags can only go from false to true, so one unknown nested
// line makes the whole result unknown.
void Merge(ShellReadTargets& into, const ShellReadTargets& from) {
  auto add_all = [](std::vector<std::string>& to, const std::vector<std::string>& list) {
    for (const auto& w : list)
      if (std::find(to.begin(), to.end(), w) == to.end()) to.push_back(w);
  };
  add_all(into.operands, from.operands);
  add_all(into.repo_paths, from.repo_paths);
  add_all(into.written, from.written);
  add_all(into.maybe_written, from.maybe_written);
  into.walks_folder = into.walks_folder || from.walks_folder;
  into.unknown = into.unknown || from.unknown;
  into.write_unknown = into.write_unknown || from.write_unknown;
}

// A nested line (sh -c, eval, watch, flock -c): its own targets, or all
// unknown when its text is only known when it runs.
void NestedLine(const std::optional<std::string>& line, bool line_unknown, ShellReadTargets& out, int depth) {
  if (line_unknown || !line || depth >= kMaxWrapDepth) {
    out.unknown = true;
    out.write_unknown = true;
    return;
  }
  // Collected separately and then merged; depth + 1 makes a line nested in itself end at the limit
  // above.
  ShellReadTargets inner;
  TargetsOfLine(*line, inner, depth + 1);
  Merge(out, inner);
}

// Works in three steps: each command position is searched for nested lines and hidden inputs, then
// the last one is asked how it writes, then each word is listed as a possible file. It prefers to
// list too much: a word that is no file does less harm than a file left out. The command must have
// at least one word.
void ReadTargetsOfCommand(const SimpleCmd& c, ShellReadTargets& out, int depth) {
  auto add = [](std::vector<std::string>& list, const std::string& w) {
    if (!w.empty() && std::find(list.begin(), list.end(), w) == list.end()) list.push_back(w);
  };
  bool unknown = false;
  auto inv = Invocations(c, &unknown);
  if (unknown || !c.literal[0]) {
    out.unknown = true;
    out.write_unknown = true;
  }
  size_t last = inv.back();
  // Without the name of the command that does the work its words cannot be interpreted, so they
  // are not listed.
  if (!c.literal[last]) {
    out.unknown = true;
    out.write_unknown = true;
    return;
  }
  const std::string name = base::BaseName(c.words[last]);
  // Applies only when no wrapper is in front. Behind one, as in "env echo x", the words are listed
  // all the same.
  if (inv.size() == 1 && ReadsNoOperands(name)) return;
  // After a change of folder, relative names on the rest of the line refer to another place, so
  // the targets can no longer be told from the text.
  if (name == "cd" || name == "pushd" || name == "popd") {
    out.unknown = true;
    out.write_unknown = true;
    return;
  }
  bool git = name == "git";
  bool dd = name == "dd";
  for (size_t at : inv) {
    if (!c.literal[at]) continue;
    const std::string n = base::BaseName(c.words[at]);
    // A change of folder before the command runs makes every relative
    // operand relative to somewhere else.
    if (n == "env" && HasShortFlag(c, at, "C", {"--ch"})) out.unknown = out.write_unknown = true;
    if (n == "git" && at + 1 < c.words.size() && c.words[at + 1].starts_with("-C")) out.unknown = out.write_unknown = true;
    if (WalksFolders(c, at)) out.walks_folder = true;
    // Names fed on standard input, or code the line does not show.
    if (n == "xargs" || n == "parallel" || RunsCodeText(n)) out.unknown = out.write_unknown = true;
    // An action such as -delete or -fprint changes files whose names are not on the line.
    if (n == "find" && !ArgsReadOnly(c, at)) out.write_unknown = true;
    if (!ExecTargets(c, at).empty()) out.unknown = out.write_unknown = true;
    if (IsShellName(n)) {
      if (auto code = ShellCodeWord(c, at)) {
        NestedLine(c.words[*code], !c.literal[*code], out, depth);
      } else if (at + 1 < c.words.size()) {
        // A script file, or commands on standard input.
        out.unknown = out.write_unknown = true;
      }
    } else if (n == "eval" || n == "source" || n == ".") {
      std::string line;
      bool line_unknown = false;
      for (size_t j = at + 1; j < c.words.size(); ++j) {
        if (!c.literal[j]) line_unknown = true;
        line += (line.empty() ? "" : " ") + c.words[j];
      }
      if (n == "eval")
        NestedLine(line, line_unknown, out, depth);
      else
        out.unknown = out.write_unknown = true;  // the file's commands are not on the line
    } else {
      bool line_unknown = false;
      if (auto line = ShellLineOf(c, at, line_unknown)) NestedLine(line, line_unknown, out, depth);
    }
  }
  // What the last invocation writes.
  WriteKind writes = WriteKindOf(c, last);
  // sed without an in-place option only prints, so its operands are not written.
  if (writes == WriteKind::kInPlace && !InPlaceOption(c, last)) writes = WriteKind::kNone;
  if (writes == WriteKind::kTree) out.write_unknown = true;
  std::vector<std::string> positional;
  std::string target_dir;
  // Starts after the first word, not after the last wrapper, so "timeout 5 cat a" lists 5, cat and
  // a. Only words beyond last become positional below, and only those can be reported as written
  // operands.
  for (size_t j = 1; j < c.words.size(); ++j) {
    const std::string& w = c.words[j];
    if (!c.literal[j] || c.pattern[j]) {
      out.unknown = true;
      if (writes != WriteKind::kNone) out.write_unknown = true;
      continue;
    }
    // A URL of the local file system reads that file, however spelled.
    if (base::ToLower(w).find("file:") != std::string::npos) {
      out.unknown = true;
      std::string_view rest = std::string_view(w).substr(base::ToLower(w).find("file:") + 5);
      while (rest.starts_with("//")) rest.remove_prefix(1);
      if (rest.starts_with("/")) add(out.operands, std::string(rest));
    }
    // curl -d @file, -T file, -F name=@file: the file after "@".
    if (w.size() > 1 && w[0] == '@') add(out.operands, w.substr(1));
    if (w.size() > 1 && w[0] == '-') {
      // Values of options may name files too: --file=x, -fx.
      if (w.starts_with("--")) {
        if (size_t eq = w.find('='); eq != std::string::npos) {
          std::string value = w.substr(eq + 1);
          add(out.operands, value);
          if (value.starts_with("@")) add(out.operands, value.substr(1));
          if (IsLongOption(w, {"target-directory"})) target_dir = value;
          if (IsLongOption(w, {"output"}) && writes != WriteKind::kNone) add(out.written, value);
        }
      } else if (w.size() > 2) {
        // -fx may mean the file x, so the rest is listed. For a group of flags like -la this lists
        // "a", an entry too many that costs little.
        add(out.operands, w.substr(2));
      }
      // The next word is the folder that cp and its like copy into. It still passes through the
      // loop as an operand of its own.
      if (w == "-t" && j + 1 < c.words.size() && c.literal[j + 1]) target_dir = c.words[j + 1];
      continue;
    }
    // NAME=VALUE operands name files too (dd if=x of=y, make FILE=x).
    if (size_t eq = w.find('='); eq != std::string::npos && eq > 0 && IsAssignmentWord(w)) {
      // "of=x" of dd is a written file. The value is listed as an operand in each case, and the
      // full word is listed too, since a file may be named a=b; only if= of dd skips that.
      std::string key = w.substr(0, eq), value = w.substr(eq + 1);
      add(out.operands, value);
      if (value.starts_with("@")) add(out.operands, value.substr(1));
      if (dd && key == "of") add(out.written, value);
      if (dd && key == "if") continue;
    }
    add(out.operands, w);
    if (j > last) positional.push_back(w);
    if (git) {
      // REV:path names a file inside a revision, relative to the top of the
      // repository (":./path" to the current folder).
      if (size_t colon = w.find(':'); colon != std::string::npos) {
        std::string after = w.substr(colon + 1);
        // HEAD:src/a.c gives src/a.c. In :2:src/a.c the first colon is at position 0, so the stage
        // number is cut off and src/a.c is left.
        if (size_t second = after.find(':'); second != std::string::npos && colon == 0)
          after = after.substr(second + 1);  // :STAGE:path
        if (after.starts_with("./") || after.starts_with("../")) {
          add(out.operands, after);
        } else {
          add(out.repo_paths, after);
        }
      }
    }
  }
  // written holds what the command is taken to change, maybe_written what it could change. For "cp
  // a b c" that is c in the first list and a, b and c in the second; an unknown program gets all
  // its operands in the second and has set write_unknown above.
  switch (writes) {
    case WriteKind::kNone: break;
    case WriteKind::kAll:
    case WriteKind::kInPlace:
      for (const auto& w : positional) add(out.written, w);
      break;
    case WriteKind::kLast:
      if (!target_dir.empty()) add(out.written, target_dir);
      if (!positional.empty()) add(out.written, positional.back());
      for (const auto& w : positional) add(out.maybe_written, w);
      break;
    case WriteKind::kTree:
      for (const auto& w : positional) add(out.maybe_written, w);
      break;
  }
}

void TargetsOfLine(std::string_view command, ShellReadTargets& out, int depth) {
  std::string_view t = base::TrimSpace(command);
  if (t.empty()) return;
  auto facts = Analyze(t);
  // Unlike NamesOfLine there is no fallback to splitting the text: a file missed by a rough split
  // would go unnoticed, so both sides are reported as unknown.
  if (!facts) {
    out.unknown = true;
    out.write_unknown = true;
    return;
  }
  if (facts->hidden_evaluation) out.unknown = out.write_unknown = true;
  for (const auto& c : facts->commands) ReadTargetsOfCommand(c, out, depth);
  auto add = [](std::vector<std::string>& list, const std::string& w) {
    if (!w.empty() && std::find(list.begin(), list.end(), w) == list.end()) list.push_back(w);
  };
  // Redirects are kept per line, not per command. Here-documents and the other kinds without a
  // case name no file to list and reach the default.
  for (const auto& r : facts->redirects) {
    switch (r.op) {
      case sh::RedirOp::kIn:
        if (!r.literal || r.pattern) out.unknown = true;
        else add(out.operands, r.target);
        break;
      case sh::RedirOp::kInOut:
        // "<>" both reads and writes, so the file goes into both lists, or both flags are set when
        // its name is not fixed.
        if (!r.literal || r.pattern) out.unknown = out.write_unknown = true;
        else add(out.operands, r.target), add(out.written, r.target);
        break;
      case sh::RedirOp::kOut:
      case sh::RedirOp::kAppend:
      case sh::RedirOp::kClobber:
      case sh::RedirOp::kOutErr:
      case sh::RedirOp::kAppendErr:
        if (!r.literal || r.pattern) out.write_unknown = true;
        else if (r.target != "/dev/null") add(out.written, r.target);
        break;
      case sh::RedirOp::kDupOut:
        // >&file (not a descriptor number) writes the file.
        if (!r.literal) out.write_unknown = true;
        else if (!IsFdWord(r.target)) add(out.written, r.target);
        break;
      default: break;
    }
  }
}

}  // namespace

// "sudo rm x | tee log" gives sudo, rm and tee. Wrappers are listed beside what they run, so a
// caller that checks every name also checks the wrapper.
std::vector<std::string> CommandNames(std::string_view command) {
  std::vector<std::string> names;
  NamesOfLine(command, names, 0);
  return names;
}

// The names are returned as they stand on the line, not resolved against a folder. When unknown or
// write_unknown is set, the matching lists may be incomplete and cannot be used to rule a file
// out.
ShellReadTargets ReadTargetsOfLine(std::string_view command) {
  ShellReadTargets out;
  TargetsOfLine(command, out, 0);
  return out;
}

// Checks twice. The first pass takes the text split at blanks and treats each word ending in git
// as a call, even an argument: "echo git" is refused because no subcommand follows. The second
// pass uses the parsed commands and looks at the arguments.
bool IsReadOnlyGit(std::string_view command, bool git_config_protected) {
  auto words = base::Fields(command);
  bool found = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (base::BaseName(words[i]) != "git") continue;
    found = true;
    if (i + 1 >= words.size()) return false;
    bool has_next = i + 2 < words.size();
    if (!ReadOnlyGitSubcommand(words[i + 1], has_next ? std::string_view(words[i + 2]) : "", has_next,
                               git_config_protected))
      return false;
  }
  // A line without a plain git word is not for this function to approve. A quoted "git" is not
  // recognised by the first pass and ends here too.
  if (!found) return false;
  auto facts = Analyze(base::TrimSpace(command));
  if (!facts) return true;  // the word check above is all a line that does not parse gets
  for (const auto& c : facts->commands)
    for (size_t at : Invocations(c, nullptr))
      if (c.literal[at] && base::BaseName(c.words[at]) == "git" && !GitArgsReadOnly(c, at, git_config_protected))
        return false;
  return true;
}

// The text tests are quick refusals on the lowered line: it must print something and must not load
// modules. What decides is InterpreterCallsHarmless, which checks every name in the code, so a
// line that does not parse is refused.
bool IsHarmlessInlineCode(std::string_view command) {
  std::string lower = base::ToLower(command);
  if (!Contains(lower, "print(") && !Contains(lower, "console.log(")) return false;
  if (Contains(lower, "require(")) return false;
  if (Contains(lower, "import ") && Contains(lower, "fs")) return false;
  auto facts = Analyze(base::TrimSpace(command));
  if (!facts) return false;
  return InterpreterCallsHarmless(*facts);
}

// An empty setting counts as a shell that can be judged. Otherwise the last part of the path
// decides in any letter case, so /bin/bash passes and /bin/zsh does not.
bool IsJudgedShell(std::string_view shell) {
  std::string_view t = base::TrimSpace(shell);
  if (t.empty()) return true;
  std::string name = base::ToLower(base::BaseName(t));
  return name == "bash" || name == "dash" || name == "sh";
}

bool IsReadOnlyShellCommand(std::string_view command, const ShellRunContext& ctx) {
  // Other shells read the same text differently (zsh runs code in glob
  // qualifiers: ls *(e:'...':)), so the judgement below says nothing there.
  if (!IsJudgedShell(ctx.shell)) return false;
  std::string_view t = base::TrimSpace(command);
  if (t.empty()) return false;
  // From here on each test can only refuse, and the quick ones on the raw text come first. The
  // line counts as read-only only when it passes them all.
  if (RE2::PartialMatch(t, DangerPattern())) return false;
  // A rough test on the text: "ls > out" stops here. "ls > out 2>&1" gets through and is refused
  // by RedirectsReadOnly, which sees the target out.
  if (Contains(t, ">") && !Contains(t, "2>&1") && !Contains(t, ">/dev/null")) return false;
  auto facts = Analyze(t);
  if (!facts) return false;  // what cannot be parsed cannot be judged
  if (facts->hidden_evaluation) return false;
  if (!RedirectsReadOnly(facts->redirects)) return false;
  auto names = CommandNames(t);
  // A line of assignments alone names no command and is not approved.
  if (names.empty()) return false;
  // Shells, eval, watch and flock are not in SafeCommands(), so a line with a nested line ends
  // here. That is why the checks below can work with the commands of the line itself.
  for (const auto& n : names)
    if (!SafeCommands().contains(n)) return false;
  if (!CommandsReadOnly(*facts)) return false;
  if (std::find(names.begin(), names.end(), "git") != names.end() && !IsReadOnlyGit(t, ctx.git_config_protected))
    return false;
  // The name alone says nothing about an interpreter, so its inline code has the last word.
  for (const auto& n : names)
    if (IsInterpreter(n)) return IsHarmlessInlineCode(t);
  return true;
}

// Decides which names may stand in a Shell(...) rule: at most 64 characters, no blanks, slashes or
// shell syntax, no leading "-" or ".". Plain numbers are refused, also with a dot at the end, so
// "12" and "12." fail while "7z" passes.
bool IsCommandWord(std::string_view w) {
  if (w.empty() || ShellKeywords().contains(w) || w.size() > 64) return false;
  for (char c : w) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '+';
    if (!ok) return false;
  }
  if (w[0] == '-' || w[0] == '.') return false;
  std::string_view digits = w;
  if (digits.ends_with('.')) digits.remove_suffix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return true;
}

namespace {
// Cuts off "Shell(" with its 6 characters and the closing ")". The rule must have both, so at
// least 7 characters; callers check that first. Shell(ls:*) gives ls:*.
std::string_view ShellInner(std::string_view rule) {
  std::string_view inner = rule.substr(6);
  inner.remove_suffix(1);
  return inner;
}
}  // namespace

// Shell(git) and Shell(git:*) are valid; Shell() and Shell(git status) are not, as neither holds
// one command word. A rule for another tool only has to be non-empty.
bool IsValidRule(std::string_view rule) {
  if (rule.ends_with("(*)")) return true;
  if (rule.starts_with("Shell(")) {
    if (!rule.ends_with(")") || rule.size() < 7) return false;
    std::string_view inner = ShellInner(rule);
    if (inner.ends_with(":*")) inner.remove_suffix(2);
    return IsCommandWord(inner);
  }
  return !rule.empty();
}

// A ":*" is not cut off here, unlike in IsValidRule. Shell(ls) is simple, Shell(ls:*) is not
// because ":" cannot be part of a command word, and Shell(rm) is not because of its name.
bool IsSimpleShellRule(std::string_view rule) {
  if (rule.starts_with("Shell(") && rule.ends_with(")") && rule.size() >= 7) {
    std::string_view inner = ShellInner(rule);
    return IsCommandWord(inner) && !RiskyCommands().contains(inner);
  }
  return !rule.empty() && !rule.ends_with("(*)");
}

// The valid Shell rules that are not simple: Shell(*), Shell(git:*) and Shell(rm) among them.
// Rules for other tools are never reported here, whatever they cover.
bool IsRiskyRule(std::string_view rule) {
  return IsValidRule(rule) && rule.starts_with("Shell(") && !IsSimpleShellRule(rule);
}

// The validity test comes first because ShellInner relies on the form it checks. A rule for one
// command is kept when the name is a builtin, holds a dot or is found by platform::LookPath, so
// the answer can differ from one machine to the next.
bool KeepAllowRuleOnLoad(std::string_view rule) {
  if (!IsValidRule(rule)) return false;
  if (!rule.starts_with("Shell(") || rule.ends_with("(*)")) return true;
  std::string_view inner = ShellInner(rule);
  if (inner.ends_with(":*")) inner.remove_suffix(2);
  if (ShellBuiltins().contains(inner) || Contains(inner, ".")) return true;
  return platform::LookPath(inner).has_value();
}

// These four lookups compare the bare name exactly, in the given letter case. A path has to be cut
// to its last part first, and the answer says nothing about the arguments.
bool IsSafeCommandName(std::string_view name) { return SafeCommands().contains(name); }
bool IsRiskyCommandName(std::string_view name) { return RiskyCommands().contains(name); }
bool IsShellKeyword(std::string_view word) { return ShellKeywords().contains(word); }
bool IsShellBuiltin(std::string_view name) { return ShellBuiltins().contains(name); }

}  // namespace pelkaris::permissions
