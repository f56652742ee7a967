#include "permissions/command_analysis.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <unordered_set>

#include "base/paths.h"
#include "base/strings.h"
#include "permissions/shell_syntax.h"
#include "platform/process.h"

namespace pelkaris::permissions {

namespace {

using StringSet = std::unordered_set<std::string_view>;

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

const StringSet& ShellKeywords() {
  static const StringSet kSet = {"if",   "then", "else", "elif",  "fi",     "for", "while", "until",
                                 "do",   "done", "case", "esac",  "select", "in",  "time",  "coproc",
                                 "{",    "}",    "!",    "[[",    "]]",     "function"};
  return kSet;
}

const StringSet& LoopHeaderWords() {
  static const StringSet kSet = {"for", "case", "select", "coproc"};
  return kSet;
}

const StringSet& ShellBuiltins() {
  static const StringSet kSet = {"cd",   "echo", "pwd",   "true",    "false", "test",  "[",
                                 "export", "unset", "set", "read",   "printf", "type", "command",
                                 "alias", "pushd", "popd", "wait",   "jobs",  "poll"};
  return kSet;
}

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

// One simple command, reduced to its words' literal texts.
struct SimpleCmd {
  std::vector<std::string> words;
  std::vector<bool> literal;
};

struct RedirInfo {
  sh::RedirOp op;
  std::string target;
  bool literal;
};

struct LineFacts {
  std::vector<SimpleCmd> commands;
  std::vector<RedirInfo> redirects;
};

class FactsVisitor : public sh::Visitor {
 public:
  explicit FactsVisitor(LineFacts& f) : facts_(f) {}
  void OnCommand(const sh::Command& c) override {
    if (c.kind != sh::CommandKind::kSimple || c.words.empty()) return;
    SimpleCmd sc;
    for (const auto& w : c.words) {
      sc.words.push_back(w.LiteralText());
      sc.literal.push_back(w.IsLiteral());
    }
    facts_.commands.push_back(std::move(sc));
  }
  void OnRedirect(const sh::Redirect& r) override {
    facts_.redirects.push_back({r.op, r.target.LiteralText(), r.target.IsLiteral()});
  }

 private:
  LineFacts& facts_;
};

std::optional<LineFacts> Analyze(std::string_view text) {
  auto stmts = sh::Parse(text);
  if (!stmts) return std::nullopt;
  LineFacts facts;
  FactsVisitor v(facts);
  sh::Walk(*stmts, v);
  return facts;
}

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr size_t kUnknown = static_cast<size_t>(-2);
constexpr int kMaxWrapDepth = 8;

// Walks the options of a wrapper. value_opts take the next word as their
// value (unless given as --opt=value or attached, -uNAME).
struct OptionSpec {
  std::string_view value_short;  // letters of short options with a value
  std::vector<std::string_view> value_long;
};

size_t SkipOptions(const SimpleCmd& c, size_t from, const OptionSpec& spec, bool skip_assignments = false) {
  size_t j = from;
  while (j < c.words.size()) {
    const std::string& w = c.words[j];
    if (!c.literal[j]) return j;
    if (w == "--") return j + 1 < c.words.size() ? j + 1 : kNone;
    if (skip_assignments && w.find('=') != std::string::npos && w[0] != '-' && w[0] != '=') {
      ++j;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') return j;
    if (w.starts_with("--")) {
      std::string_view name = std::string_view(w).substr(2);
      bool has_inline = name.find('=') != std::string_view::npos;
      name = name.substr(0, name.find('='));
      bool takes = std::find(spec.value_long.begin(), spec.value_long.end(), name) != spec.value_long.end();
      j += (takes && !has_inline) ? 2 : 1;
      continue;
    }
    // Short options, possibly grouped: the first one that takes a value
    // consumes the rest of the word or, when nothing is attached, the next word.
    size_t step = 1;
    for (size_t k = 1; k < w.size(); ++k) {
      if (spec.value_short.find(w[k]) != std::string_view::npos) {
        if (k + 1 == w.size()) step = 2;
        break;
      }
    }
    j += step;
  }
  return kNone;
}

bool HasWord(const SimpleCmd& c, size_t from, std::initializer_list<std::string_view> any) {
  for (size_t j = from; j < c.words.size(); ++j)
    for (auto a : any)
      if (c.literal[j] && c.words[j] == a) return true;
  return false;
}

bool IsShellName(std::string_view n) {
  return n == "sh" || n == "bash" || n == "zsh" || n == "dash" || n == "ksh" || n == "fish" || n == "mksh";
}

// Index of the word naming the command that the command at `at` runs,
// kNone when it runs none, kUnknown when it runs something we cannot name.
size_t WrappedIndex(const SimpleCmd& c, size_t at) {
  if (at >= c.words.size() || !c.literal[at]) return kNone;
  const std::string name = base::BaseName(c.words[at]);
  size_t from = at + 1;
  if (name == "env") {
    for (size_t j = from; j < c.words.size(); ++j) {
      if (!c.literal[j]) break;
      const std::string& w = c.words[j];
      if (w == "-S" || w.starts_with("--split-string") || (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
                                                           w.find('S') != std::string::npos))
        return kUnknown;
      if (w == "--" || (!w.empty() && w[0] != '-')) break;
    }
    return SkipOptions(c, from, {"uC", {"unset", "chdir"}}, true);
  }
  if (name == "command") {
    if (HasWord(c, from, {"-v", "-V", "-pv", "-vp", "-pV", "-Vp"})) return kNone;
    return SkipOptions(c, from, {"", {}});
  }
  if (name == "builtin" || name == "nohup") return SkipOptions(c, from, {"", {}});
  if (name == "exec") return SkipOptions(c, from, {"a", {}});
  if (name == "nice") return SkipOptions(c, from, {"n", {"adjustment"}});
  if (name == "sudo") {
    return SkipOptions(c, from, {"ugCDhprtUTR",
                                 {"user", "group", "close-from", "chdir", "host", "prompt", "role", "type",
                                  "other-user", "command-timeout", "chroot"}});
  }
  if (name == "doas") return SkipOptions(c, from, {"uC", {}});
  if (name == "timeout") {
    size_t d = SkipOptions(c, from, {"sk", {"signal", "kill-after"}});
    if (d == kNone || d == kUnknown) return d;
    return d + 1 < c.words.size() ? d + 1 : kNone;
  }
  if (name == "xargs") {
    size_t k = SkipOptions(c, from, {"InPLsdEa", {"max-args", "max-procs", "max-lines", "max-chars",
                                                   "delimiter", "eof", "arg-file", "replace"}});
    return k;
  }
  if (name == "stdbuf") return SkipOptions(c, from, {"ioe", {}});
  if (name == "setsid") return SkipOptions(c, from, {"", {}});
  if (name == "watch") return SkipOptions(c, from, {"nq", {"interval", "equexit"}});
  if (name == "ionice") {
    if (HasWord(c, from, {"-p", "-P", "-u"})) return kNone;
    return SkipOptions(c, from, {"cn", {"class", "classdata"}});
  }
  return kNone;
}

void AddName(std::vector<std::string>& names, std::string name) {
  if (name.empty()) return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

std::string NameOfWord(const SimpleCmd& c, size_t i) {
  if (!c.literal[i] || c.words[i].empty()) return std::string(kCommandPlaceholderName);
  return base::BaseName(c.words[i]);
}

void NamesOfLine(std::string_view text, std::vector<std::string>& names, int depth);

// The command positions of one simple command: its own first word and the
// commands it runs through wrappers, in order.
std::vector<size_t> Invocations(const SimpleCmd& c, bool* unknown) {
  std::vector<size_t> out;
  size_t at = 0;
  for (int d = 0; d < kMaxWrapDepth && at < c.words.size(); ++d) {
    out.push_back(at);
    size_t next = WrappedIndex(c, at);
    if (next == kUnknown) {
      if (unknown) *unknown = true;
      break;
    }
    if (next == kNone || next <= at) break;
    at = next;
  }
  return out;
}

void NamesOfSimple(const SimpleCmd& c, std::vector<std::string>& names, int depth) {
  bool unknown = false;
  for (size_t at : Invocations(c, &unknown)) {
    AddName(names, NameOfWord(c, at));
    if (!c.literal[at]) continue;
    const std::string name = base::BaseName(c.words[at]);
    if (name == "find" || name == "fd" || name == "fdfind") {
      for (size_t j = at + 1; j + 1 < c.words.size(); ++j) {
        const std::string& w = c.words[j];
        bool exec = name == "find" ? (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir")
                                   : (w == "-x" || w == "--exec" || w == "-X" || w == "--exec-batch");
        if (exec && c.literal[j]) AddName(names, NameOfWord(c, j + 1));
      }
    } else if (IsShellName(name) && depth < kMaxWrapDepth) {
      // sh -c 'line': the line is a command line of its own.
      bool has_c = false;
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
    } else if (name == "eval" && depth < kMaxWrapDepth) {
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
      std::string t;
      for (char ch : w)
        if (ch != '\'' && ch != '"') t += ch;
      c.words.push_back(t);
      c.literal.push_back(lit);
    }
    if (none || c.words.empty()) continue;
    std::string first = base::BaseName(c.words[0]);
    if (first.empty() || first == "#" || first == ":" || ShellKeywords().contains(first)) continue;
    NamesOfSimple(c, names, depth);
  }
  // Substitutions hide commands the text split cannot see.
  if (Contains(text, "$(") || Contains(text, "`") || Contains(text, "<(") || Contains(text, ">("))
    AddName(names, std::string(kCommandPlaceholderName));
}

void NamesOfLine(std::string_view text, std::vector<std::string>& names, int depth) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return;
  auto facts = Analyze(t);
  if (!facts) {
    FallbackNames(t, names, depth);
    return;
  }
  for (const auto& c : facts->commands) NamesOfSimple(c, names, depth);
}

// ---- read-only judgement ------------------------------------------------

bool IsFdWord(const std::string& s) {
  return s == "-" || (!s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
}

bool RedirectsReadOnly(const std::vector<RedirInfo>& redirects) {
  for (const auto& r : redirects) {
    switch (r.op) {
      case sh::RedirOp::kOut:
      case sh::RedirOp::kAppend:
      case sh::RedirOp::kClobber:
      case sh::RedirOp::kOutErr:
      case sh::RedirOp::kAppendErr:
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

// Safe-looking commands that write or run something through an option.
bool ArgsReadOnly(const SimpleCmd& c, size_t at) {
  const std::string name = base::BaseName(c.words[at]);
  auto args = [&](auto pred) {
    for (size_t j = at + 1; j < c.words.size(); ++j)
      if (pred(c.words[j])) return true;
    return false;
  };
  if (name == "find") {
    return !args([](const std::string& w) {
      return w == "-delete" || w == "-fprint" || w == "-fprint0" || w == "-fprintf" || w == "-fls";
    });
  }
  if (name == "sort") {
    return !args([](const std::string& w) {
      return StartsWithAny(w, {"--output", "--compress-program"}) ||
             (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('o') != std::string::npos);
    });
  }
  if (name == "uniq") {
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
  if (name == "tree") return !args([](const std::string& w) { return w == "-o" || w.starts_with("--output"); });
  if (name == "date") {
    return !args([](const std::string& w) {
      return w.starts_with("--set") || (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('s') != std::string::npos);
    });
  }
  if (name == "rg") return !args([](const std::string& w) { return w.starts_with("--pre"); });
  if (name == "file") return !args([](const std::string& w) { return w == "-C" || w == "--compile"; });
  return true;
}

bool CommandsReadOnly(const LineFacts& facts) {
  for (const auto& c : facts.commands) {
    bool unknown = false;
    auto inv = Invocations(c, &unknown);
    if (unknown) return false;
    for (size_t at : inv) {
      if (!c.literal[at]) return false;
      if (!ArgsReadOnly(c, at)) return false;
    }
  }
  return true;
}

bool ReadOnlyGitSubcommand(std::string_view sub, std::string_view next, bool has_next) {
  static constexpr std::array<std::string_view, 11> kAny = {"log",    "tag",     "diff",   "show",
                                                            "branch", "remote",  "status", "blame",
                                                            "rev-parse", "ls-files", "describe"};
  if (std::find(kAny.begin(), kAny.end(), sub) != kAny.end()) return true;
  // A bare "git stash" stashes (and reverts) the working tree changes.
  if (sub == "stash") return has_next && (next == "list" || next == "show");
  if (sub == "config") return has_next && (next == "--get" || next == "-l" || next == "--list");
  return false;
}

bool InList(const std::string& w, std::initializer_list<std::string_view> list) {
  for (auto l : list)
    if (w == l) return true;
  return false;
}

// Options of "git branch" and "git tag" that only list.
bool ListingRefArgs(const SimpleCmd& c, size_t from) {
  bool list_mode = false;
  std::vector<size_t> positional;
  for (size_t j = from; j < c.words.size(); ++j) {
    const std::string& w = c.words[j];
    if (!c.literal[j]) return false;
    if (w.empty() || w[0] != '-') {
      positional.push_back(j);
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
    return false;
  }
  return positional.empty() || list_mode;
}

bool GitArgsReadOnly(const SimpleCmd& c, size_t at) {
  if (at + 1 >= c.words.size() || !c.literal[at + 1]) return false;
  const std::string& sub = c.words[at + 1];
  size_t from = at + 2;
  for (size_t j = from; j < c.words.size(); ++j)
    if (c.words[j].starts_with("--output") || c.words[j] == "--ext-diff") return false;
  if (sub == "branch" || sub == "tag") return ListingRefArgs(c, from);
  if (sub == "remote") {
    for (size_t j = from; j < c.words.size(); ++j) {
      const std::string& w = c.words[j];
      if (w == "-v" || w == "--verbose") continue;
      return w == "show" || w == "get-url";
    }
    return true;
  }
  return true;
}

bool IsInterpreter(std::string_view name) { return name == "node" || name == "python" || name == "python3"; }

// Inline code that only prints values: every name it uses is one of a few
// pure built-ins (or a one-letter variable). String contents are skipped,
// except in f-strings and template literals, which evaluate code.
bool InlineCodeOnlyPrints(std::string_view code) {
  static const StringSet kNames = {
      "print", "console", "log",   "len",    "str",     "repr",   "int",       "float",  "bool",   "sum",
      "min",   "max",     "abs",   "round",  "range",   "list",   "tuple",     "dict",   "set",    "sorted",
      "reversed", "enumerate", "zip", "true", "false",  "none",   "null",      "undefined", "math", "json",
      "dumps", "stringify", "format", "join", "upper",  "lower",  "split",     "strip",  "replace", "keys",
      "values", "items",  "hex",   "oct",    "bin",     "chr",    "ord",       "pow",    "divmod", "for",
      "in",    "if",      "else",  "and",    "or",      "not",    "is",        "sqrt",   "pi",     "floor",
      "ceil",  "length",  "end",   "sep",    "tostring", "number", "string",
  };
  if (Contains(code, "__")) return false;
  std::string prev_ident;
  size_t prev_end = std::string_view::npos;
  for (size_t i = 0; i < code.size();) {
    char c = code[i];
    if (c == '\'' || c == '"' || c == '`') {
      bool evaluates = c == '`' || (prev_end == i && (prev_ident.find('f') != std::string::npos ||
                                                      prev_ident.find('F') != std::string::npos));
      size_t q = (code.substr(i, 3) == std::string(3, c)) ? 3 : 1;
      size_t j = i + q;
      while (j < code.size() && code.substr(j, q) != std::string(q, c)) j += code[j] == '\\' ? 2 : 1;
      if (evaluates && !InlineCodeOnlyPrints(code.substr(i + q, std::min(j, code.size()) - i - q))) return false;
      i = std::min(code.size(), j + q);
      continue;
    }
    if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      size_t j = i;
      while (j < code.size() && (code[j] == '_' || std::isalnum(static_cast<unsigned char>(code[j])))) ++j;
      std::string ident(code.substr(i, j - i));
      if (ident.size() > 1 && !kNames.contains(base::ToLower(ident))) return false;
      prev_ident = ident;
      prev_end = j;
      i = j;
      continue;
    }
    if (c >= '0' && c <= '9') {
      while (i < code.size() && std::isalnum(static_cast<unsigned char>(code[i]))) ++i;
      continue;
    }
    ++i;
  }
  return true;
}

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

}  // namespace

std::vector<std::string> CommandNames(std::string_view command) {
  std::vector<std::string> names;
  NamesOfLine(command, names, 0);
  return names;
}

std::vector<std::string> CommandFileOperands(std::string_view command) {
  std::vector<std::string> out;
  auto facts = Analyze(base::TrimSpace(command));
  if (!facts) return out;
  auto add = [&](const std::string& w) {
    if (!w.empty() && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  };
  for (const auto& c : facts->commands)
    for (size_t j = 1; j < c.words.size(); ++j)
      if (c.literal[j] && !c.words[j].starts_with("-")) add(c.words[j]);
  for (const auto& r : facts->redirects)
    if ((r.op == sh::RedirOp::kIn || r.op == sh::RedirOp::kInOut) && r.literal) add(r.target);
  return out;
}

bool IsReadOnlyGit(std::string_view command) {
  auto words = base::Fields(command);
  bool found = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (base::BaseName(words[i]) != "git") continue;
    found = true;
    if (i + 1 >= words.size()) return false;
    bool has_next = i + 2 < words.size();
    if (!ReadOnlyGitSubcommand(words[i + 1], has_next ? std::string_view(words[i + 2]) : "", has_next)) return false;
  }
  if (!found) return false;
  auto facts = Analyze(base::TrimSpace(command));
  if (!facts) return true;  // the word check above is all a line that does not parse gets
  for (const auto& c : facts->commands)
    for (size_t at : Invocations(c, nullptr))
      if (c.literal[at] && base::BaseName(c.words[at]) == "git" && !GitArgsReadOnly(c, at)) return false;
  return true;
}

bool IsHarmlessInlineCode(std::string_view command) {
  std::string lower = base::ToLower(command);
  if (!Contains(lower, "print(") && !Contains(lower, "console.log(")) return false;
  if (Contains(lower, "require(")) return false;
  if (Contains(lower, "import ") && Contains(lower, "fs")) return false;
  auto facts = Analyze(base::TrimSpace(command));
  if (!facts) return false;
  return InterpreterCallsHarmless(*facts);
}

bool IsReadOnlyShellCommand(std::string_view command) {
  std::string_view t = base::TrimSpace(command);
  if (t.empty()) return false;
  if (RE2::PartialMatch(t, DangerPattern())) return false;
  if (Contains(t, ">") && !Contains(t, "2>&1") && !Contains(t, ">/dev/null")) return false;
  auto facts = Analyze(t);
  if (!facts) return false;  // what cannot be parsed cannot be judged
  if (!RedirectsReadOnly(facts->redirects)) return false;
  auto names = CommandNames(t);
  if (names.empty()) return false;
  for (const auto& n : names)
    if (!SafeCommands().contains(n)) return false;
  if (!CommandsReadOnly(*facts)) return false;
  if (std::find(names.begin(), names.end(), "git") != names.end() && !IsReadOnlyGit(t)) return false;
  for (const auto& n : names)
    if (IsInterpreter(n)) return IsHarmlessInlineCode(t);
  return true;
}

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
std::string_view ShellInner(std::string_view rule) {
  std::string_view inner = rule.substr(6);
  inner.remove_suffix(1);
  return inner;
}
}  // namespace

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

bool IsSimpleShellRule(std::string_view rule) {
  if (rule.starts_with("Shell(") && rule.ends_with(")") && rule.size() >= 7) {
    std::string_view inner = ShellInner(rule);
    return IsCommandWord(inner) && !RiskyCommands().contains(inner);
  }
  return !rule.empty() && !rule.ends_with("(*)");
}

bool IsRiskyRule(std::string_view rule) {
  return IsValidRule(rule) && rule.starts_with("Shell(") && !IsSimpleShellRule(rule);
}

bool KeepAllowRuleOnLoad(std::string_view rule) {
  if (!IsValidRule(rule)) return false;
  if (!rule.starts_with("Shell(") || rule.ends_with("(*)")) return true;
  std::string_view inner = ShellInner(rule);
  if (inner.ends_with(":*")) inner.remove_suffix(2);
  if (ShellBuiltins().contains(inner) || Contains(inner, ".")) return true;
  return platform::LookPath(inner).has_value();
}

bool IsSafeCommandName(std::string_view name) { return SafeCommands().contains(name); }
bool IsRiskyCommandName(std::string_view name) { return RiskyCommands().contains(name); }
bool IsShellKeyword(std::string_view word) { return ShellKeywords().contains(word); }
bool IsShellBuiltin(std::string_view name) { return ShellBuiltins().contains(name); }

}  // namespace pelkaris::permissions
