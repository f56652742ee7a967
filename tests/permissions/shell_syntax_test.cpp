// The parser is checked against shfmt (a separate, complete shell parser) as
// an oracle: both trees are rendered to one canonical text that keeps what
// the permission checks rely on (statements and their nesting, operators,
// words after quote removal, assignments, redirections, here-documents and
// substitutions) and drops positions and formatting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "permissions/shell_syntax.h"
#include "platform/process.h"

namespace pelkaris::permissions::sh {
namespace {

using base::Json;

// ---- our tree -------------------------------------------------------------

std::string Quote(const std::string& s) { return base::DumpJson(Json(s)); }

// Declared ahead because the renderers call each other in a cycle: a word part can hold
// statements, as in $(ls), and a statement holds words.
std::string RenderStmts(const std::vector<Stmt>& stmts);
std::string RenderStmt(const Stmt& s);

// Quote style is dropped on purpose: plain, single-quoted and double-quoted text all add just
// their characters, so mixed'q'"d" becomes mixedqd. Expansions keep a marker such as ${ or $(, and
// their contents are rendered by recursion.
std::string RenderParts(const std::vector<WordPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    switch (p.kind) {
      case PartKind::kLiteral:
      case PartKind::kSingleQuoted:
      case PartKind::kExtGlob: out += p.text; break;
      case PartKind::kDoubleQuoted: out += RenderParts(p.parts); break;
      case PartKind::kParam: {
        out += "${" + p.text;
        // For these operators the operand is left out, because JParts prints only the operand it
        // finds under Exp and Word. So ${y/a/b} gives ${y} and ${z:1:2} gives ${z}, while ${x%.*}
        // gives ${x|.*}. The operator itself is not printed for any form, so this comparison does
        // not tell % from #.
        bool opaque = p.op == "/" || p.op == "//" || p.op == "/#" || p.op == "/%" || p.op == ":" || p.op == "@";
        std::string operand = RenderParts(p.parts);
        if (!opaque && !operand.empty()) out += "|" + operand;
        out += "}";
        break;
      }
      case PartKind::kCommandSubst: out += "$(" + RenderStmts(p.stmts) + ")"; break;
      case PartKind::kArithmetic: out += "$((" + RenderParts(p.parts) + "))"; break;
      // Here p.op holds the direction, < or >, so <(sort a) and >(tee b) stay distinct.
      case PartKind::kProcessSubst: out += p.op + "(" + RenderStmts(p.stmts) + ")"; break;
    }
  }
  return out;
}

std::string RenderWord(const Word& w) { return Quote(RenderParts(w.parts)); }

std::string RenderWords(const std::vector<Word>& ws) {
  std::string out;
  for (size_t i = 0; i < ws.size(); ++i) out += (i ? " " : "") + RenderWord(ws[i]);
  return out;
}

// Gives each command kind its own tag and brackets, so that a difference in nesting shows up as a
// difference in text. JCommand has to print exactly the same spelling; change the two together.
std::string RenderCommand(const Command& c) {
  switch (c.kind) {
    case CommandKind::kSimple: {
      std::string out = "call[";
      for (const auto& a : c.assigns) {
        // The name, index and += or = are joined with the value into one string before quoting.
        // FOO=1 make renders as call["FOO=1" |"make"], where the bar separates assignments from
        // words.
        std::string v = a.name + (a.index.empty() ? "" : "[" + a.index + "]") + (a.append ? "+=" : "=");
        if (a.is_array) {
          v += "(";
          for (size_t i = 0; i < a.array.size(); ++i) v += (i ? " " : "") + RenderParts(a.array[i].parts);
          v += ")";
        } else {
          v += RenderParts(a.value.parts);
        }
        out += Quote(v) + " ";
      }
      return out + "|" + RenderWords(c.words) + "]";
    }
    case CommandKind::kBinary:
      return "(" + RenderStmt(c.operands[0]) + " " + c.op + " " + RenderStmt(c.operands[1]) + ")";
    case CommandKind::kSubshell: return "sub{" + RenderStmts(c.lists[0]) + "}";
    case CommandKind::kBlock: return "blk{" + RenderStmts(c.lists[0]) + "}";
    case CommandKind::kIf: {
      std::string out;
      // The lists alternate condition and body, with the else body last when there is one. Five
      // lists with has_else give (5 - 1) / 2 = 2 pairs: the if, one elif, and then lists.back() as
      // the else.
      size_t pairs = (c.lists.size() - (c.has_else ? 1 : 0)) / 2;
      for (size_t i = 0; i < pairs; ++i)
        out += std::string(i ? "elif{" : "if{") + RenderStmts(c.lists[2 * i]) + "}then{" +
               RenderStmts(c.lists[2 * i + 1]) + "}";
      if (c.has_else) out += "else{" + RenderStmts(c.lists.back()) + "}";
      return out;
    }
    case CommandKind::kWhile:
    case CommandKind::kUntil:
      return std::string(c.kind == CommandKind::kWhile ? "while{" : "until{") + RenderStmts(c.lists[0]) +
             "}do{" + RenderStmts(c.lists[1]) + "}";
    case CommandKind::kFor:
    case CommandKind::kSelect: {
      std::string out = c.kind == CommandKind::kFor ? "for " : "select ";
      // An empty name marks the arithmetic form, for ((...)), whose expansions are in c.parts;
      // otherwise the loop runs over words.
      if (c.name.empty()) {
        out += "((" + RenderParts(c.parts) + "))";
      } else {
        out += c.name;
        // Printed even when the word list is empty, so a loop that has "in" with no words differs
        // from "for g; do", which has no "in" at all.
        if (c.has_in) out += " in [" + RenderWords(c.words) + "]";
      }
      return out + "{" + RenderStmts(c.lists[0]) + "}";
    }
    case CommandKind::kCase: {
      std::string out = "case " + RenderWord(c.words[0]) + " {";
      for (const auto& item : c.items) {
        for (size_t i = 0; i < item.patterns.size(); ++i) out += (i ? "|" : "") + RenderWord(item.patterns[i]);
        out += ") " + RenderStmts(item.body) + " " + item.terminator + " ";
      }
      return out + "}";
    }
    case CommandKind::kFunction: return "func " + c.name + "{" + RenderStmt(c.operands[0]) + "}";
    case CommandKind::kArithmetic: return "((" + RenderParts(c.parts) + "))";
    // Only the operand words are compared here. The operators of [[ ]] are kept in test_ops and
    // have their own check in KeepsTheTextThatBashEvaluates.
    case CommandKind::kTest: return "[[" + RenderWords(c.words) + "]]";
    case CommandKind::kTime: return "time{" + (c.operands.empty() ? "" : RenderStmt(c.operands[0])) + "}";
    case CommandKind::kCoproc: return "coproc " + c.name + "{" + RenderStmt(c.operands[0]) + "}";
  }
  return "?";
}

// Writes the descriptor as it was given, then operator and target: 2>&1 becomes 2>& "1", and
// without a descriptor nothing precedes the operator. A here-document adds its body after a colon.
std::string RenderRedirect(const Redirect& r) {
  std::string out = " " + r.fd + std::string(RedirOpText(r.op)) + " " + RenderWord(r.target);
  if (r.heredoc) out += ":" + RenderWord(*r.heredoc);
  return out;
}

std::string RenderStmt(const Stmt& s) {
  std::string out = s.negated ? "!" : "";
  // The command pointer is dereferenced without a check, so a statement made only of a
  // redirection, such as > /dev/null, needs a command object too. With no words and no assignments
  // it renders as call[|], the text JCommand returns for a null command.
  out += RenderCommand(*s.cmd);
  for (const auto& r : s.redirs) out += RenderRedirect(r);
  if (s.background) out += " &";
  return out;
}

std::string RenderStmts(const std::vector<Stmt>& stmts) {
  std::string out;
  for (size_t i = 0; i < stmts.size(); ++i) out += (i ? "; " : "") + RenderStmt(stmts[i]);
  return out;
}

// ---- shfmt's tree ---------------------------------------------------------

enum class LitMode { kUnquoted, kDouble, kHeredoc, kRaw };

// Removes backslashes the way the shell does in the given context. For \f, unquoted text drops the
// backslash, while double quotes and here-documents keep it. For \" the backslash goes in double
// quotes but stays in a here-document. Raw text is returned untouched.
std::string Unescape(const std::string& raw, LitMode mode) {
  if (mode == LitMode::kRaw) return raw;
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out += raw[i];
      continue;
    }
    char n = raw[i + 1];
    // A backslash before a newline joins the lines in every mode but raw: both characters vanish,
    // so a, backslash, newline, b gives ab.
    if (n == '\n') {
      ++i;
    } else if (mode == LitMode::kUnquoted || n == '$' || n == '`' || n == '\\' ||
               (mode == LitMode::kDouble && n == '"')) {
      out += n;
      ++i;
    } else {
      // Only the backslash is added; the next turn of the loop adds the character after it. That
      // character cannot be a second backslash, since the branch above has already taken that
      // case.
      out += '\\';
    }
  }
  return out;
}

// Decodes $'...' text for the escapes listed in the switch, so tab\there becomes tab, a tab
// character and here. Any other escape keeps its backslash, which matters when adding a case that
// uses one.
std::string AnsiC(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out += raw[i];
      continue;
    }
    char n = raw[++i];
    switch (n) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      default: out += '\\'; out += n;
    }
  }
  return out;
}

std::string JStmts(const Json& stmts);
std::string JStmt(const Json& s);

void CollectArith(const Json& node, std::string& out);
std::string JParts(const Json& parts, LitMode mode);

// Walks an arithmetic expression of any shape and collects only the expansions inside it. Numbers,
// operators and plain names are dropped, so $(( $(wc -l < f) + 1 )) keeps just the command
// substitution. The order of the output follows the order in which items() yields the keys, not
// the source positions.
void CollectArith(const Json& node, std::string& out) {
  if (node.is_array()) {
    for (const auto& n : node) CollectArith(n, out);
    return;
  }
  if (!node.is_object()) return;
  std::string type = base::GetString(node, "Type");
  if (type == "ParamExp" || type == "CmdSubst" || type == "ProcSubst") {
    // JParts expects an array, hence the one-element wrapper. Returning here matters: JParts
    // renders everything inside the node, and walking on into it would print nested expansions
    // twice.
    out += JParts(Json::array({node}), LitMode::kUnquoted);
    return;
  }
  for (const auto& [k, v] : node.items()) CollectArith(v, out);
}

// The counterpart of RenderParts for shfmt's JSON. The mode says how backslashes in literal text
// are read and changes to kDouble inside double quotes. Anything that is not an array, such as
// null, renders as nothing.
std::string JParts(const Json& parts, LitMode mode) {
  std::string out;
  if (!parts.is_array()) return out;
  for (const auto& p : parts) {
    std::string type = base::GetString(p, "Type");
    if (type == "Lit") {
      out += Unescape(base::GetString(p, "Value"), mode);
    } else if (type == "SglQuoted") {
      std::string v = base::GetString(p, "Value");
      out += base::GetBool(p, "Dollar") ? AnsiC(v) : v;
    } else if (type == "DblQuoted") {
      out += JParts(p.value("Parts", Json::array()), LitMode::kDouble);
    } else if (type == "ParamExp") {
      out += "${";
      // The # and ! prefixes are flags in this tree, while RenderParts prints them only if they
      // are part of p.text. ${#PATH} therefore needs the text #PATH on that side.
      if (base::GetBool(p, "Length")) out += "#";
      if (base::GetBool(p, "Excl")) out += "!";
      out += base::GetString(p.value("Param", Json::object()), "Value");
      const Json* exp = base::Find(p, "Exp");
      // Some operators take no operand: ${x^^} renders as plain ${x}, and RenderParts likewise
      // leaves out the bar when the operand is empty.
      if (exp && exp->contains("Word")) {
        std::string operand = JParts((*exp)["Word"].value("Parts", Json::array()), LitMode::kUnquoted);
        if (!operand.empty()) out += "|" + operand;
      }
      out += "}";
    } else if (type == "CmdSubst") {
      out += "$(" + JStmts(p.value("Stmts", Json::array())) + ")";
    } else if (type == "ArithmExp") {
      std::string inner;
      CollectArith(p.value("X", Json()), inner);
      out += "$((" + inner + "))";
    } else if (type == "ProcSubst") {
      out += std::string(base::GetInt(p, "Op") == 66 ? "<" : ">") + "(" +
             JStmts(p.value("Stmts", Json::array())) + ")";
    } else if (type == "ExtGlob") {
      static const char* kOps[] = {"?(", "*(", "+(", "@(", "!("};
      // Turns shfmt's operator number into a table index: 123 gives 1, which selects *(. The range
      // check on the next line keeps an unexpected number from reading outside the table and
      // prints ? instead.
      int64_t op = base::GetInt(p, "Op") - 122;
      out += std::string(op >= 0 && op < 5 ? kOps[op] : "?") +
             base::GetString(p.value("Pattern", Json::object()), "Value") + ")";
    } else {
      // An unknown node type is printed by name rather than skipped, so a construct these
      // renderers do not cover fails the comparison visibly.
      out += "<" + type + ">";
    }
  }
  return out;
}

std::string JWord(const Json& w, LitMode mode = LitMode::kUnquoted) {
  return Quote(JParts(w.value("Parts", Json::array()), mode));
}

std::string JWords(const Json& ws) {
  std::string out;
  if (!ws.is_array()) return out;
  for (size_t i = 0; i < ws.size(); ++i) out += (i ? " " : "") + JWord(ws[i]);
  return out;
}

// Renders one assignment in the format RenderCommand uses. JCommand also calls it for the
// arguments of export, local and the like, which our tree holds as ordinary words.
std::string JAssign(const Json& a) {
  std::string name = base::GetString(a.value("Name", Json::object()), "Value");
  // A naked entry has no equals sign. In "local -r D=x" the option -r comes as a value and renders
  // as a word; in "export A=1 C" the C comes as a name only.
  if (base::GetBool(a, "Naked")) {
    if (a.contains("Value")) return JWord(a["Value"]);
    return Quote(name);
  }
  std::string v = name;
  if (a.contains("Index")) v += "[" + JParts(a["Index"].value("Parts", Json::array()), LitMode::kRaw) + "]";
  v += base::GetBool(a, "Append") ? "+=" : "=";
  if (a.contains("Array")) {
    v += "(";
    const Json& elems = a["Array"].value("Elems", Json::array());
    for (size_t i = 0; i < elems.size(); ++i)
      v += (i ? " " : "") + JParts(elems[i]["Value"].value("Parts", Json::array()), LitMode::kUnquoted);
    v += ")";
  } else if (a.contains("Value")) {
    v += JParts(a["Value"].value("Parts", Json::array()), LitMode::kUnquoted);
  }
  return Quote(v);
}

// Gathers the operands of [[ ]] from left to right and drops operators and parentheses. [[ -f x &&
// ( $a == b ) ]] yields "x", "${a}" and "b", matching the flat word list that RenderCommand
// prints.
void TestLeaves(const Json& x, std::vector<std::string>& out) {
  std::string type = base::GetString(x, "Type");
  if (type == "Word") {
    out.push_back(JWord(x));
  } else if (type == "BinaryTest") {
    TestLeaves(x["X"], out);
    TestLeaves(x["Y"], out);
  } else if (type == "UnaryTest" || type == "ParenTest") {
    TestLeaves(x["X"], out);
  }
}

// shfmt chains each elif or else as a nested clause under Else, while our tree keeps a flat list.
// The recursion flattens the chain. After the first clause, an empty condition means a plain else,
// which ends it.
std::string JIf(const Json& c, bool first) {
  std::string out;
  const Json& cond = c.value("Cond", Json::array());
  if (!first && cond.empty()) return "else{" + JStmts(c.value("Then", Json::array())) + "}";
  out += std::string(first ? "if{" : "elif{") + JStmts(cond) + "}then{" + JStmts(c.value("Then", Json::array())) + "}";
  if (c.contains("Else") && c["Else"].is_object()) out += JIf(c["Else"], false);
  return out;
}

std::string JCommand(const Json& c) {
  // A statement without a command, for example one that only redirects, has to look like a simple
  // command with no words.
  if (c.is_null()) return "call[|]";
  std::string type = base::GetString(c, "Type");
  if (type == "CallExpr") {
    std::string out = "call[";
    for (const auto& a : c.value("Assigns", Json::array())) out += JAssign(a) + " ";
    return out + "|" + JWords(c.value("Args", Json::array())) + "]";
  }
  // shfmt has a separate node for declaration builtins, but our tree treats them as simple
  // commands. So the keyword becomes the first word: export A=1 C gives call[|"export" "A=1" "C"].
  if (type == "DeclClause") {
    std::string out = "call[|" + Quote(base::GetString(c.value("Variant", Json::object()), "Value"));
    for (const auto& a : c.value("Args", Json::array())) out += " " + JAssign(a);
    return out + "]";
  }
  if (type == "BinaryCmd") {
    static const char* kOps[] = {"&&", "||", "|", "|&"};
    // The number is shifted to a table index, so 10 selects && and 13 selects |&. A number outside
    // the table prints ?, which no operator of our tree should equal.
    int64_t op = base::GetInt(c, "Op") - 10;
    return "(" + JStmt(c["X"]) + " " + (op >= 0 && op < 4 ? kOps[op] : "?") + " " + JStmt(c["Y"]) + ")";
  }
  if (type == "Subshell") return "sub{" + JStmts(c.value("Stmts", Json::array())) + "}";
  if (type == "Block") return "blk{" + JStmts(c.value("Stmts", Json::array())) + "}";
  if (type == "IfClause") return JIf(c, true);
  if (type == "WhileClause")
    return std::string(base::GetBool(c, "Until") ? "until{" : "while{") + JStmts(c.value("Cond", Json::array())) +
           "}do{" + JStmts(c.value("Do", Json::array())) + "}";
  if (type == "ForClause") {
    std::string out = base::GetBool(c, "Select") ? "select " : "for ";
    const Json& loop = c["Loop"];
    if (base::GetString(loop, "Type") == "WordIter") {
      out += base::GetString(loop.value("Name", Json::object()), "Value");
      // A position with a line above zero is the sign that "in" was written. This is what
      // separates "for g in ..." from "for g; do".
      if (loop.contains("InPos") && base::GetInt(loop["InPos"], "Line") > 0)
        out += " in [" + JWords(loop.value("Items", Json::array())) + "]";
    } else {
      std::string inner;
      // The whole loop header is walked at once, so ((i=0; i<$(nproc); i++)) comes down to the one
      // substitution in it.
      CollectArith(loop, inner);
      out += "((" + inner + "))";
    }
    return out + "{" + JStmts(c.value("Do", Json::array())) + "}";
  }
  if (type == "CaseClause") {
    static const char* kOps[] = {";;", ";&", ";;&"};
    std::string out = "case " + JWord(c["Word"]) + " {";
    for (const auto& item : c.value("Items", Json::array())) {
      const Json& pats = item.value("Patterns", Json::array());
      for (size_t i = 0; i < pats.size(); ++i) out += (i ? "|" : "") + JWord(pats[i]);
      int64_t op = base::GetInt(item, "Op") - 30;
      // shfmt reports ";;" for a last item that has no terminator.
      out += ") " + JStmts(item.value("Stmts", Json::array())) + " " + (op >= 0 && op < 3 ? kOps[op] : "") + " ";
    }
    return out + "}";
  }
  if (type == "FuncDecl") return "func " + base::GetString(c["Name"], "Value") + "{" + JStmt(c["Body"]) + "}";
  if (type == "ArithmCmd") {
    std::string inner;
    CollectArith(c.value("X", Json()), inner);
    return "((" + inner + "))";
  }
  if (type == "TestClause") {
    std::vector<std::string> leaves;
    TestLeaves(c["X"], leaves);
    std::string out = "[[";
    for (size_t i = 0; i < leaves.size(); ++i) out += (i ? " " : "") + leaves[i];
    return out + "]]";
  }
  if (type == "TimeClause") return "time{" + (c.contains("Stmt") ? JStmt(c["Stmt"]) : "") + "}";
  if (type == "CoprocClause")
    return "coproc " + (c.contains("Name") ? base::GetString(c["Name"], "Value") : "") + "{" + JStmt(c["Stmt"]) + "}";
  return "<" + type + ">";
}

// Removes the leading tabs of every line, as <<- asks for: a tab followed by indented becomes
// indented, while tabs further along a line stay.
std::string StripHeredocTabs(const std::string& s) {
  std::string out;
  bool line_start = true;
  for (char ch : s) {
    if (line_start && ch == '\t') continue;
    line_start = ch == '\n';
    out += ch;
  }
  return out;
}

std::string JStmt(const Json& s) {
  std::string out = base::GetBool(s, "Negated") ? "!" : "";
  out += JCommand(s.value("Cmd", Json()));
  // The order of this table is fixed by the subtraction below: number 54 selects > and 59 selects
  // >&. Index 8 is <<-, which the tab stripping further down relies on.
  static const char* kOps[] = {">", ">>", "<", "<>", "<&", ">&", ">|", "<<", "<<-", "<<<", "&>", "&>>"};
  for (const auto& r : s.value("Redirs", Json::array())) {
    int64_t op = base::GetInt(r, "Op") - 54;
    std::string fd = r.contains("N") ? base::GetString(r["N"], "Value") : "";
    out += " " + fd + (op >= 0 && op < 12 ? kOps[op] : "?") + " " + JWord(r["Word"]);
    if (r.contains("Hdoc")) {
      // Quoting any part of the delimiter makes the body literal. The word is dumped as JSON and
      // searched for a quoted node or for a backslash, which JSON writes as two. With <<'EOF' the
      // body keeps $x and `y` as plain text.
      std::string delim_raw = base::DumpJson(r["Word"]);
      bool quoted = delim_raw.find("SglQuoted") != std::string::npos ||
                    delim_raw.find("DblQuoted") != std::string::npos || delim_raw.find("\\\\") != std::string::npos;
      std::string body = JParts(r["Hdoc"].value("Parts", Json::array()), quoted ? LitMode::kRaw : LitMode::kHeredoc);
      // Tabs must go before Quote runs, because Quote turns tabs and newlines into escape
      // sequences that StripHeredocTabs would not recognise.
      if (op == 8) body = StripHeredocTabs(body);
      out += ":" + Quote(body);
    }
  }
  if (base::GetBool(s, "Background")) out += " &";
  return out;
}

std::string JStmts(const Json& stmts) {
  std::string out;
  for (size_t i = 0; i < stmts.size(); ++i) out += (i ? "; " : "") + JStmt(stmts[i]);
  return out;
}

bool HaveShfmt() { return platform::LookPath("shfmt").has_value(); }

// Feeds the source to shfmt on standard input and renders the JSON it prints. Each failure returns
// a message that no rendered tree can begin with, so the comparison in the test fails and shows
// the reason.
std::string ShfmtRender(const std::string& src) {
  platform::ProcessSpec spec;
  spec.argv = {"shfmt", "-ln", "bash", "--to-json"};
  spec.stdin_data = src;
  // A bound on the wait, so a stuck child process cannot hang the test run.
  spec.timeout = std::chrono::milliseconds(20000);
  auto r = platform::RunProcess(spec);
  if (!r) return "start failed: " + r.error().message();
  if (r->exit_code != 0) return "shfmt error: " + r->err;
  auto j = base::ParseJson(r->out);
  if (!j) return "bad json: " + j.error().message();
  return JStmts(j->value("Stmts", Json::array()));
}

// Command lines that exercise quoting, nesting and the places where a
// command can hide.
const char* const kOracleCases[] = {
    "ls -la | grep foo",
    "git status && rm -rf x || echo failed; ls",
    "a | b | c && d",
    "! a && b &",
    "FOO=1 BAR+=x make -j4 install",
    "echo 'single $x' \"double $y and $(date)\" mixed'q'\"d\"\\ esc",
    "\\rm -f a\\ b \"c\\\"d\" 'e\\f'",
    "echo \"nested $(echo \"inner $(whoami)\")\"",
    "echo `ls \\`pwd\\``",
    "echo ${HOME:-$(id -un)} ${#PATH} ${x%.*} ${y/a/b} ${z:1:2} $1 $@ $$ $?",
    "cat <(sort a) >(tee b) < in > out 2>&1 >> log 2>/dev/null &> all <> rw >| clob 3<&0 >&-",
    "cat <<EOF | wc -l\nline $x\n$(hostname)\nEOF\necho after",
    "cat <<'EOF'\nliteral $x `y`\nEOF",
    "cat <<-END\n\tindented\n\tEND\n",
    "grep x <<< \"$var here\"",
    "(cd /tmp && ls) ; { echo a; echo b; } > out",
    "if test -f a; then cat a; elif [ -d b ]; then ls b; else echo none; fi",
    "while read -r line; do echo \"$line\"; done < file",
    "until false; do sleep 1; done",
    "for f in *.go \"x y\"; do gofmt -l \"$f\"; done; for g; do echo $g; done",
    "for ((i=0; i<$(nproc); i++)); do echo $i; done",
    "case \"$1\" in start|run) serve ;; stop) kill $(cat pid) ;& *) echo usage ;;& esac",
    "f() { rm -rf \"$1\"; }; function g { curl x; }",
    "[[ -f x && ( $a == b || ! c =~ ^a(b|c)$ ) ]] && echo yes",
    "(( x = $(date +%s) + 1 )) && echo $(( y * 2 ))",
    "time ls -l | sort",
    "export A=1 B=\"two words\" C; local -r D=x",
    "echo $'tab\\there' $\"loc\"",
    "ls @(a|b) !(c) +(d)",
    "a=(one two) b[1]=x",
    "echo a\\\nb # comment here\nls",
    "x=$(false) ; echo ${x:=$(pwd)}",
    "find . -name '*.c' -exec rm {} \\; -print",
    "select opt in a b; do break; done",
    "coproc cat",
    "echo ${arr[$(id -u)]} done",
    "> /dev/null",
    "sudo -u root env X=1 bash -c 'echo hi; rm -rf /'",
    "echo {a,b} ~user a\\ b",
    "case $x in (a) ;; esac",
    "echo \"${x:-\"nested quote\"}\" ${x^^} ${x,,} ${x%%/*}",
    "cat file | while read x; do echo $x; done",
    "echo >&2 msg; exec 3>&-",
    "find . -type f -print0 | xargs -0 rm -f",
    "trap 'rm -f $tmp' EXIT",
    "echo $(( $(wc -l < f) + 1 ))",
    "ls & ls",
    "git commit -m \"fix: \\\"quoted\\\" thing\"",
    "docker run --rm -v \"$PWD\":/w img make",
    "if [ \"$(id -u)\" -ne 0 ]; then echo not root; fi",
    "x=1\ny=2\n\nz=3",
};

TEST(ShellSyntax, AgreesWithShfmtOnTrickyCommandLines) {
  // shfmt is an optional tool on the test machine; without it the test is reported as skipped, not
  // as passed.
  if (!HaveShfmt()) GTEST_SKIP() << "shfmt is not installed";
  for (const char* src : kOracleCases) {
    SCOPED_TRACE(src);
    auto ours = Parse(src);
    // A case we cannot parse ends the whole test here, since there is no tree to render. A
    // mismatch further down only records a failure and goes on to the next case.
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    std::string want = ShfmtRender(src);
    EXPECT_EQ(RenderStmts(*ours), want);
    // HasFailure covers the whole test so far, so after one mismatch no later render is printed
    // either.
    if (::testing::Test::HasFailure()) continue;
    if (getenv("PELKARIS_SHOW_RENDER")) printf("%s\n", want.c_str());
  }
}

// Cut-off command lines (as a model might send) fail cleanly or parse;
// nothing reads past the end or loops.
TEST(ShellSyntax, EveryPrefixOfACommandLineIsHandled) {
  // Cuts each case at every length, including zero and the full length: "ls & ls" has 7 characters
  // and gives 8 inputs. Either result is fine for a cut-off line; what counts is that Parse
  // returns.
  size_t failed = 0, total = 0;
  for (const char* src : kOracleCases) {
    std::string s(src);
    for (size_t n = 0; n <= s.size(); ++n, ++total) {
      auto r = Parse(std::string_view(s).substr(0, n));
      if (!r) ++failed;
    }
    EXPECT_TRUE(Parse(s).has_value()) << s;
  }
  // Both outcomes have to occur. A parser that accepted everything, or refused everything, would
  // pass the loop's mere "it returns" condition.
  EXPECT_GT(failed, 0u);
  EXPECT_LT(failed, total);
}

// Covers quotes, substitutions and compound commands left open, operators with a side missing, and
// stray closers. "f() ls" is included because bash wants a compound command as the function body.
TEST(ShellSyntax, RejectsWhatTheShellRejects) {
  struct Case {
    const char* src;
  } cases[] = {
      {"echo 'open; ls"}, {"echo \"open"}, {"echo $(ls"}, {"ls |"}, {"&& ls"}, {"if true; then ls"},
      {"for 1 in a; do x; done"}, {"case x in a) b"}, {"{ ls"}, {"echo ${x"}, {"echo `ls"}, {"ls ;;"},
      {"( ls"}, {"ls )"}, {"cat <"}, {"f() ls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto r = Parse(c.src);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      // The message has to say where parsing stopped, not only that it failed.
      EXPECT_NE(r.error().message().find("offset"), std::string::npos);
    }
  }
}

// The inputs are balanced and would be valid at a small depth, so depth is the only ground for
// refusing them. Substitutions and subshells are tried separately because the limit has to hold
// for both kinds of nesting.
TEST(ShellSyntax, BoundsNestingInsteadOfOverflowing) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "$(";
  deep += "ls";
  for (int i = 0; i < 5000; ++i) deep += ")";
  EXPECT_FALSE(Parse("echo " + deep).has_value());
  std::string subshells;
  // The space keeps two parentheses from joining into ((, which would start an arithmetic command
  // instead of nested subshells.
  for (int i = 0; i < 5000; ++i) subshells += "( ";
  subshells += "ls";
  for (int i = 0; i < 5000; ++i) subshells += " )";
  EXPECT_FALSE(Parse(subshells).has_value());
}

TEST(ShellSyntax, WalkVisitsCommandsInSourceOrderIncludingNestedOnes) {
  struct Names : Visitor {
    std::vector<std::string> names;
    void OnCommand(const Command& c) override {
      // Commands that have only assignments are passed over, as they have no name. Compound
      // commands are passed over too, but the simple commands inside them are still reported.
      if (c.kind == CommandKind::kSimple && !c.words.empty()) names.push_back(c.words[0].LiteralText());
    }
  } v;
  auto r = Parse("X=$(a) b \"$(c)\" <(d) > \"$(e)\" && { f; } | (g) ; h() { i; }; [[ $(j) ]]; echo ${k[$(l)]} $((1 + $(m)))");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Walk(*r, v);
  // A command is reported before the substitutions it contains: b comes ahead of a, although
  // X=$(a) stands first in the text. The function name h is absent because defining h does not run
  // it, while i in its body is listed.
  EXPECT_EQ(v.names, (std::vector<std::string>{"b", "a", "c", "d", "e", "f", "g", "i", "j", "echo", "l", "m"}));
}

// What bash evaluates as code stays visible: array indexes in assignments,
// the old $[...] arithmetic, the raw text of a parameter's index and the
// operators of [[ ]].
TEST(ShellSyntax, KeepsTheTextThatBashEvaluates) {
  struct Names : Visitor {
    std::vector<std::string> names;
    void OnCommand(const Command& c) override {
      if (c.kind == CommandKind::kSimple && !c.words.empty()) names.push_back(c.words[0].LiteralText());
    }
  } v;
  auto r = Parse("a[$(x)]=1; declare b[$(y)]=2; echo $[1 + $(z)]");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Walk(*r, v);
  // The first statement only assigns, so it contributes x from its index but no name of its own.
  // declare is an ordinary command word and comes before the y inside its argument.
  EXPECT_EQ(v.names, (std::vector<std::string>{"x", "declare", "y", "echo", "z"}));

  auto w = Parse("echo $[n] ${a[i + 1]}");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // These are the words of the first statement: echo, then $[n], then ${a[i + 1]}.
  const auto& parts = (*w)[0].cmd->words;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].parts.at(0).kind, PartKind::kArithmetic);
  EXPECT_EQ(parts[1].parts.at(0).text, "n");
  // The index keeps its spaces, because it is stored as raw text and not rebuilt from parsed
  // pieces.
  EXPECT_EQ(parts[2].parts.at(0).index_text, "i + 1");

  auto t = Parse("[[ -v x && y -eq 1 || $z == q ]]");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // Only the operators that test something are listed, in source order; the && and || that join
  // the tests are not among them.
  EXPECT_EQ((*t)[0].cmd->test_ops, (std::vector<std::string>{"-v", "-eq", "=="}));
}

}  // namespace
}  // namespace pelkaris::permissions::sh
