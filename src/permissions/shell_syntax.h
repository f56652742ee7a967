#pragma once
// A parser for POSIX shell command lines with the common Bash additions
// ([[ ]], (( )), $'...', <(...), here-strings, arrays, extended globs).
// Permission checks need to know every command a line would run, so the
// parser descends into subshells, command and process substitutions,
// parameter operands and arithmetic; nothing that could start a program is
// left as opaque text. It never executes or expands anything.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::permissions::sh {

struct Stmt;

enum class PartKind {
  kLiteral,       // unquoted text, backslashes already removed
  kSingleQuoted,  // '...' or $'...' (escapes decoded)
  kDoubleQuoted,  // "..." with its own parts
  kParam,         // $x, ${x...}; text = name, op = operator, parts = operand
  kCommandSubst,  // $(...) or `...`
  kArithmetic,    // $((...)) or $[...]; text = raw expression, parts = expansions in it
  kProcessSubst,  // <(...) or >(...); op = "<" or ">"
  kExtGlob,       // @(...) and friends, kept as raw text
};

struct WordPart {
  PartKind kind = PartKind::kLiteral;
  std::string text;  // for kParam: the name with its "#" or "!" prefix
  std::string op;
  std::vector<WordPart> parts;
  std::vector<WordPart> index;  // kParam: expansions inside an [index]
  std::vector<Stmt> stmts;
  std::string index_text;  // kParam: the raw text inside an [index]
};

struct Word {
  std::vector<WordPart> parts;
  // Plain literal, single-quoted and double-quoted parts that hold only
  // literal text; anything that expands makes the word non-literal.
  bool IsLiteral() const;
  // The text after quote removal, expansions contributing nothing.
  std::string LiteralText() const;
};

struct Assignment {
  std::string name;
  std::string index;  // raw text of name[index]=..., empty without one
  std::vector<WordPart> index_parts;  // expansions inside that index
  bool append = false;
  bool is_array = false;
  Word value;
  std::vector<Word> array;
};

enum class RedirOp {
  kOut,          // >
  kAppend,       // >>
  kIn,           // <
  kInOut,        // <>
  kDupIn,        // <&
  kDupOut,       // >&
  kClobber,      // >|
  kHeredoc,      // <<
  kHeredocTabs,  // <<-
  kHereString,   // <<<
  kOutErr,       // &>
  kAppendErr,    // &>>
};
std::string_view RedirOpText(RedirOp op);

struct Redirect {
  RedirOp op = RedirOp::kOut;
  std::string fd;  // explicit descriptor ("2" in 2>x), empty otherwise
  Word target;     // the file, descriptor or here-document delimiter
  // Here-document body (shared so the parser can fill it in once the line
  // ends; immutable afterwards). Null for other operators.
  std::shared_ptr<Word> heredoc;
  bool heredoc_quoted = false;
};

enum class CommandKind {
  kSimple,      // assigns + words
  kBinary,      // op in {"&&", "||", "|", "|&"}, operands[0..1]
  kSubshell,    // lists[0]
  kBlock,       // lists[0]
  kIf,          // lists: cond, then, [cond, then]..., [else] (has_else)
  kWhile,       // lists: cond, body
  kUntil,       // lists: cond, body
  kFor,         // name, words (items, has_in), or text (C style); lists[0] body
  kSelect,      // like kFor
  kCase,        // words[0] subject, items
  kFunction,    // name, operands[0] body
  kArithmetic,  // (( text )), parts = expansions in it
  kTest,        // [[ ]]: words = operand words in order, test_ops = operators
  kTime,        // operands[0] (may be empty)
  kCoproc,      // name (may be empty), operands[0]
};

struct CaseItem {
  std::vector<Word> patterns;
  std::vector<Stmt> body;
  std::string terminator;  // ";;", ";&", ";;&" or empty before esac
};

struct Command {
  CommandKind kind = CommandKind::kSimple;
  std::vector<Assignment> assigns;
  std::vector<Word> words;
  std::string op;
  std::string name;
  std::string text;
  bool has_in = false;
  bool has_else = false;
  std::vector<WordPart> parts;
  std::vector<Stmt> operands;
  std::vector<std::vector<Stmt>> lists;
  std::vector<CaseItem> items;
  std::vector<std::string> test_ops;  // kTest: its unary and binary operators, in order
};

struct Stmt {
  std::shared_ptr<Command> cmd;  // never null in a parsed tree
  std::vector<Redirect> redirs;
  bool negated = false;
  bool background = false;
};

// Parses a whole command line (Bash dialect). Errors name the problem and
// the byte offset ("unterminated single quote at offset 5").
base::Result<std::vector<Stmt>> Parse(std::string_view src);

// Depth-first, pre-order visit of every statement (nested ones included, in
// words, substitutions and redirections), in source order.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void OnCommand(const Command&) {}
  virtual void OnRedirect(const Redirect&) {}
};
void Walk(const std::vector<Stmt>& stmts, Visitor& v);

}  // namespace pelkaris::permissions::sh
