/*
 * Parses a bash command line into a tree of statements and words, and walks such a tree for a
 * visitor. Nothing is run or expanded: substitutions become nested statement lists, so commands
 * inside words can be visited as well. The parser goes by recursive descent from lists through
 * and-or chains and pipelines to commands and words, all moving one cursor, pos_. Text that must
 * be unwrapped or read by other rules, such as backquotes, here-document bodies and arithmetic,
 * goes to a fresh Parser one level deeper. Here-document bodies are filled in when the line's
 * newline is reached, after their redirections are already built. An error ends the whole parse,
 * so a caller gets a complete tree or none.
 */
#include "permissions/shell_syntax.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::permissions::sh {

namespace {

// Deep nesting is never a real command line; bounding it keeps recursion
// (parsing, walking and destruction) well inside the stack.
constexpr int kMaxDepth = 64;
// Caps one chain of "&&" and "||" or of pipes. Each link wraps the tree so far, so a chain of n
// commands nests about n levels on its left side, which kMaxDepth does not count but walking and
// destruction recurse through.
constexpr int kMaxChain = 2000;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// The characters that end an unquoted word. Braces and "#" are not among them, so "a}b" and "a#b"
// are single words.
bool IsMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
         c == '>' || c == '(' || c == ')';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsName(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0])) return false;
  for (char c : s)
    if (!IsNameChar(c)) return false;
  return true;
}

// After one of these ParseSimple goes on reading name=value and name=(...) among the arguments.
// After other commands, as in "echo a=(x)", the "(" is an error.
bool IsDeclBuiltin(std::string_view w) {
  return w == "declare" || w == "local" || w == "export" || w == "readonly" || w == "typeset" ||
         w == "nameref";
}

// Decides where ReadWord stops: kNormal at a metacharacter, kParamOperand at "}", kRegex at a
// newline or, outside the pattern's own parentheses, at a blank, ")", ";" or "&", and kRaw at the
// end of the text.
enum class WordCtx { kNormal, kParamOperand, kRegex, kRaw };

// A mask of tokens at which ParseList returns to the construct that called it. The token is left
// unread, for the caller to check and consume.
enum Stop : unsigned {
  kStopParen = 1u << 0,   // )
  kStopBrace = 1u << 1,   // }
  kStopThen = 1u << 2,    // then
  kStopElse = 1u << 3,    // elif else fi
  kStopFi = 1u << 4,      // fi
  kStopDo = 1u << 5,      // do
  kStopDone = 1u << 6,    // done
  kStopCase = 1u << 7,    // ;; ;& ;;& esac
};

// A here-document whose operator has been read but whose body, starting after the next newline,
// has not. body is shared with the Redirect already placed in the tree, so filling it later
// completes the tree in place.
struct PendingHeredoc {
  std::shared_ptr<Word> body;
  std::string delim;
  bool strip_tabs = false;
  bool quoted = false;
};

Word LiteralWord(std::string text) {
  Word w;
  if (!text.empty()) w.parts.push_back(WordPart{PartKind::kLiteral, std::move(text), {}, {}, {}, {}, {}});
  return w;
}

// src_ is borrowed and must outlive the parser, while the tree holds copies. Methods named At...
// only look; those that read move pos_ past what they took. depth_ goes on through sub-parsers,
// each made with depth_ + 1, so that nesting is bounded across them.
class Parser {
 public:
  Parser(std::string_view src, int depth) : src_(src), depth_(depth) {}

  base::Result<std::vector<Stmt>> ParseProgram() {
    if (depth_ > kMaxDepth) return Err("command line nested too deeply");
    PK_ASSIGN(auto stmts, ParseList(0));
    if (!AtEnd()) return Err(fmt::format("unexpected {}", TokenText()));
    // Has to follow the list: a last line without a newline has not been through ConsumeNewline,
    // so its here-documents are still waiting.
    PK_TRY(FinishHeredocs());
    return stmts;
  }

  // Text with expansions but no word splitting: here-document bodies.
  base::Result<Word> ParseHeredocText() {
    Word w;
    PK_TRY(ReadExpandingText(false, w.parts));
    return w;
  }

  // Expansions inside arithmetic or an index: every character is literal
  // except the ones that start a substitution.
  base::Result<std::vector<WordPart>> ParseExpansionsOnly() {
    PK_ASSIGN(Word w, ReadWord(WordCtx::kRaw));
    std::vector<WordPart> out;
    // Plain and single-quoted text is dropped: of "a + $(id)" only the command substitution
    // remains. Callers keep the full text themselves.
    for (auto& p : w.parts)
      if (p.kind != PartKind::kLiteral && p.kind != PartKind::kSingleQuoted) out.push_back(std::move(p));
    return out;
  }

 private:
  std::string_view src_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<PendingHeredoc> pending_;

  bool AtEnd() const { return pos_ >= src_.size(); }
  // Past the end this gives a zero byte, which equals none of the syntax characters, so looking
  // ahead needs no bounds check of its own.
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }
  bool StartsWith(std::string_view s) const { return src_.substr(pos_).starts_with(s); }

  // The offset counts from the start of this parser's own text; in a sub-parser it is relative to
  // the inner text.
  std::unexpected<base::Error> Err(std::string msg) const {
    return base::Fail(fmt::format("{} at offset {}", msg, pos_), base::codes::kInvalid);
  }
  // Shows up to three metacharacters, enough for "<<<", or up to twenty other bytes. That cut may
  // fall inside a multi-byte character, hence Sanitize.
  std::string TokenText() const {
    if (AtEnd()) return "end of input";
    char c = src_[pos_];
    if (c == '\n') return "newline";
    size_t end = pos_;
    if (IsMeta(c)) {
      end = pos_ + 1;
      while (end < src_.size() && end < pos_ + 3 && IsMeta(src_[end]) && !IsBlank(src_[end]) &&
             src_[end] != '\n')
        ++end;
    } else {
      while (end < src_.size() && !IsMeta(src_[end]) && end < pos_ + 20) ++end;
    }
    return fmt::format("\"{}\"", base::utf8::Sanitize(src_.substr(pos_, end - pos_)));
  }

  // A reserved word or operator-like word at the cursor, followed by a
  // delimiter.
  bool AtWord(std::string_view w) const {
    // Matches "if" in "if x" and "if;" but not in "iffy". A quote is no delimiter either, so a
    // reserved word with a quote touching it stays an ordinary word.
    if (!StartsWith(w)) return false;
    size_t end = pos_ + w.size();
    return end >= src_.size() || IsMeta(src_[end]);
  }

  // Takes "#" as the start of a comment, which holds because this is called between tokens; a "#"
  // inside a word is read by ReadWord. It stops before a newline, which separates commands and may
  // be followed by here-document bodies.
  void SkipBlanks() {
    while (!AtEnd()) {
      char c = src_[pos_];
      if (IsBlank(c)) {
        ++pos_;
      } else if (c == '\\' && Peek(1) == '\n') {
        pos_ += 2;
      } else if (c == '#') {
        while (!AtEnd() && src_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // A newline between tokens has to be passed through here and not by moving pos_ alone, or the
  // here-document bodies that begin after it would be parsed as commands.
  base::Status ConsumeNewline() {
    ++pos_;
    return ReadHeredocBodies();
  }

  // Crosses newlines, so it fits only where the grammar allows a line break, as after "&&" or "|".
  // Elsewhere SkipBlanks leaves the newline to end the command.
  base::Status SkipSpace() {
    while (true) {
      SkipBlanks();
      if (Peek() != '\n' || AtEnd()) return {};
      PK_TRY(ConsumeNewline());
    }
  }

  // Bodies follow one another in the order of their operators: after "cat <<A <<B" the lines up to
  // "A" belong to the first and those up to "B" to the second.
  base::Status ReadHeredocBodies() {
    if (pending_.empty()) return {};
    auto pending = std::move(pending_);
    // A moved-from vector has unspecified contents, hence the clear.
    pending_.clear();
    for (auto& h : pending) {
      std::string body;
      while (!AtEnd()) {
        size_t eol = src_.find('\n', pos_);
        std::string_view line =
            src_.substr(pos_, eol == std::string_view::npos ? std::string_view::npos : eol - pos_);
        pos_ = eol == std::string_view::npos ? src_.size() : eol + 1;
        // Tabs go before the comparison with the marker, so after "<<-" an indented end marker
        // counts too.
        if (h.strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        // The marker has to be the whole line; "EOF" with a trailing blank is body text. If no
        // such line comes, the body runs to the end of input.
        if (line == h.delim) break;
        body.append(line);
        if (eol != std::string_view::npos) body += '\n';
      }
      PK_TRY(FillHeredoc(h, body));
    }
    return {};
  }

  // Any quoting in the marker makes the body literal. After <<'EOF' a "$(id)" is plain text, while
  // after <<EOF the sub-parser turns it into a nested command.
  base::Status FillHeredoc(PendingHeredoc& h, const std::string& body) {
    if (h.quoted) {
      *h.body = LiteralWord(body);
      return {};
    }
    Parser sub(body, depth_ + 1);
    PK_ASSIGN(*h.body, sub.ParseHeredocText());
    return {};
  }

  base::Status FinishHeredocs() {
    // A here-document still open at the end of input ends there, as in
    // the shell itself.
    for (auto& h : pending_) PK_TRY(FillHeredoc(h, ""));
    pending_.clear();
    return {};
  }

  // Asked between statements only, so "echo done" keeps "done" as an argument. The test for ";;"
  // covers ";;&" as well.
  bool AtStop(unsigned mask) const {
    if ((mask & kStopParen) && Peek() == ')') return true;
    if ((mask & kStopBrace) && AtWord("}")) return true;
    if ((mask & kStopThen) && AtWord("then")) return true;
    if ((mask & kStopElse) && (AtWord("elif") || AtWord("else") || AtWord("fi"))) return true;
    if ((mask & kStopFi) && AtWord("fi")) return true;
    if ((mask & kStopDo) && AtWord("do")) return true;
    if ((mask & kStopDone) && AtWord("done")) return true;
    if ((mask & kStopCase) && (StartsWith(";;") || StartsWith(";&") || AtWord("esac"))) return true;
    return false;
  }

  // Reads statements up to a stop token or the end of input. An empty list is no error here, and a
  // missing closing token is left for the caller to report.
  base::Result<std::vector<Stmt>> ParseList(unsigned stop) {
    std::vector<Stmt> out;
    while (true) {
      PK_TRY(SkipSpace());
      if (AtEnd() || AtStop(stop)) break;
      PK_ASSIGN(Stmt s, ParseAndOr());
      SkipBlanks();
      // ";;" and ";&" end a case item and have to stay unread for ParseCase.
      if (Peek() == ';' && Peek(1) != ';' && Peek(1) != '&') {
        ++pos_;
      } else if (Peek() == '&' && Peek(1) != '&' && Peek(1) != '>') {
        // A lone "&": ParseAndOr has already taken any "&&", and "&>" opens a redirection.
        s.background = true;
        ++pos_;
      } else if (Peek() == '\n' && !AtEnd()) {
        PK_TRY(ConsumeNewline());
      } else if (!AtEnd() && !AtStop(stop)) {
        // Two statements need a separator between them; the "b" of "(a) b" ends up here.
        return Err(fmt::format("unexpected {}", TokenText()));
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // Chains lean to the left: "a && b || c" becomes ((a && b) || c), in line with the equal
  // precedence the shell gives both operators. operands[0] is the left side.
  static Stmt MakeBinary(std::string op, Stmt left, Stmt right) {
    auto cmd = std::make_shared<Command>();
    cmd->kind = CommandKind::kBinary;
    cmd->op = std::move(op);
    cmd->operands.push_back(std::move(left));
    cmd->operands.push_back(std::move(right));
    Stmt s;
    s.cmd = std::move(cmd);
    return s;
  }

  base::Result<Stmt> ParseAndOr() {
    PK_ASSIGN(Stmt left, ParsePipeline());
    for (int n = 0;; ++n) {
      SkipBlanks();
      std::string op;
      if (StartsWith("&&")) {
        op = "&&";
      } else if (StartsWith("||")) {
        op = "||";
      } else {
        break;
      }
      if (n > kMaxChain) return Err("command line too long a chain");
      pos_ += 2;
      // A line break may follow the operator but not come before it; the same holds for pipes.
      PK_TRY(SkipSpace());
      PK_ASSIGN(Stmt right, ParsePipeline());
      left = MakeBinary(op, std::move(left), std::move(right));
    }
    return left;
  }

  // Asked after "time", which may stand alone: "time; ls" gives a kTime command without an
  // operand. "&>" is no end, because a redirection can open the timed command.
  bool AtPipelineEnd() const {
    char c = Peek();
    return AtEnd() || c == '\n' || c == ';' || c == ')' || (c == '&' && Peek(1) != '>') ||
           (c == '|' && Peek(1) == '|');
  }

  base::Result<Stmt> ParsePipeline() {
    SkipBlanks();
    bool negated = false;
    // Needs a delimiter behind it, so "!x" stays a word. The negation is put on the outermost
    // statement once the pipes are joined: "! a | b" negates the pipeline, not "a".
    if (AtWord("!")) {
      negated = true;
      ++pos_;
      SkipBlanks();
    }
    if (AtWord("time")) {
      pos_ += 4;
      SkipBlanks();
      if (AtWord("-p")) {
        pos_ += 2;
        SkipBlanks();
      }
      auto cmd = std::make_shared<Command>();
      cmd->kind = CommandKind::kTime;
      // What is timed is the whole pipeline: for "time a | b" the operand is the joined pair.
      if (!AtPipelineEnd()) {
        PK_ASSIGN(Stmt inner, ParsePipeline());
        cmd->operands.push_back(std::move(inner));
      }
      Stmt s;
      s.cmd = std::move(cmd);
      s.negated = negated;
      return s;
    }
    PK_ASSIGN(Stmt left, ParseCommand());
    for (int n = 0;; ++n) {
      SkipBlanks();
      std::string op;
      // Has to come before the test for a single "|", which would also accept "|&" and leave the
      // "&" behind.
      if (StartsWith("|&")) {
        op = "|&";
      } else if (Peek() == '|' && Peek(1) != '|') {
        op = "|";
      } else {
        break;
      }
      if (n > kMaxChain) return Err("command line too long a chain");
      pos_ += op.size();
      PK_TRY(SkipSpace());
      PK_ASSIGN(Stmt right, ParseCommand());
      left = MakeBinary(op, std::move(left), std::move(right));
    }
    if (negated) left.negated = true;
    return left;
  }

  // Crosses newlines before it looks, so "do" may stand on the line after "for x in a b".
  base::Status Expect(std::string_view word) {
    PK_TRY(SkipSpace());
    if (!AtWord(word)) return Err(fmt::format("expected \"{}\", found {}", word, TokenText()));
    pos_ += word.size();
    return {};
  }

  base::Status ExpectChar(char c) {
    SkipBlanks();
    if (Peek() != c || AtEnd()) return Err(fmt::format("expected \"{}\", found {}", c, TokenText()));
    ++pos_;
    return {};
  }

  // Redirections behind a compound command apply to all of it, so they go on the enclosing Stmt:
  // "{ a; b; } > f" has one, outside the block's own list.
  base::Status TrailingRedirects(Stmt& s) {
    while (true) {
      SkipBlanks();
      if (!AtRedirect()) return {};
      PK_ASSIGN(Redirect r, ParseRedirect());
      s.redirs.push_back(std::move(r));
    }
  }

  base::Result<Stmt> Compound(std::shared_ptr<Command> cmd) {
    Stmt s;
    s.cmd = std::move(cmd);
    PK_TRY(TrailingRedirects(s));
    return s;
  }

  // Has to name the same openers that ParseCommandInner handles. FunctionBody and ParseCoproc use
  // it to tell a compound command from a simple one.
  bool AtCompoundStart() const {
    return AtWord("{") || Peek() == '(' || AtWord("if") || AtWord("while") || AtWord("until") ||
           AtWord("for") || AtWord("select") || AtWord("case") || AtWord("[[") ||
           AtWord("function") || AtWord("coproc");
  }

  // The result is held while depth_ is lowered again, so the count is right after an error too.
  base::Result<Stmt> ParseCommand() {
    SkipBlanks();
    if (depth_ > kMaxDepth) return Err("command line nested too deeply");
    ++depth_;
    auto r = ParseCommandInner();
    --depth_;
    return r;
  }

  base::Result<Stmt> ParseCommandInner() {
    // Reserved words that cannot open a command. One that closes an open construct is caught by
    // AtStop first, so a word that gets here is out of place, as in "a && fi".
    static constexpr std::array<std::string_view, 10> kMisplaced = {
        "then", "elif", "else", "fi", "do", "done", "esac", "}", "]]", "in"};
    for (auto w : kMisplaced)
      if (AtWord(w)) return Err(fmt::format("unexpected \"{}\"", w));
    if (AtWord("{")) {
      ++pos_;
      auto cmd = std::make_shared<Command>();
      cmd->kind = CommandKind::kBlock;
      PK_ASSIGN(auto body, ParseList(kStopBrace));
      cmd->lists.push_back(std::move(body));
      PK_TRY(Expect("}"));
      return Compound(std::move(cmd));
    }
    if (Peek() == '(') {
      if (Peek(1) == '(') {
        // The closing side decides: "((1+2))" ends in "))" and is arithmetic, while "((a); b)"
        // does not and is read below as a subshell inside a subshell.
        auto arith = TryArithmetic(pos_ + 2);
        if (arith) {
          auto cmd = std::make_shared<Command>();
          cmd->kind = CommandKind::kArithmetic;
          cmd->text = std::string(src_.substr(pos_ + 2, *arith - (pos_ + 2)));
          PK_ASSIGN(cmd->parts, ExpansionsIn(cmd->text));
          // The offset is that of the first closing parenthesis, so adding 2 steps over both.
          pos_ = *arith + 2;
          return Compound(std::move(cmd));
        }
      }
      ++pos_;
      auto cmd = std::make_shared<Command>();
      cmd->kind = CommandKind::kSubshell;
      PK_ASSIGN(auto body, ParseList(kStopParen));
      cmd->lists.push_back(std::move(body));
      PK_TRY(ExpectChar(')'));
      return Compound(std::move(cmd));
    }
    if (AtWord("if")) return ParseIf();
    if (AtWord("while")) return ParseLoop(CommandKind::kWhile, 5);
    if (AtWord("until")) return ParseLoop(CommandKind::kUntil, 5);
    if (AtWord("for")) return ParseFor(CommandKind::kFor, 3);
    if (AtWord("select")) return ParseFor(CommandKind::kSelect, 6);
    if (AtWord("case")) return ParseCase();
    if (AtWord("[[")) return ParseTest();
    if (AtWord("function")) return ParseFunctionKeyword();
    if (AtWord("coproc")) return ParseCoproc();
    return ParseSimple();
  }

  // lists holds conditions and bodies in turn: "if a; then b; elif c; then d; else e; fi" gives a,
  // b, c, d, e. has_else says that the last list is the else branch.
  base::Result<Stmt> ParseIf() {
    pos_ += 2;
    auto cmd = std::make_shared<Command>();
    cmd->kind = CommandKind::kIf;
    PK_ASSIGN(auto cond, ParseList(kStopThen));
    PK_TRY(Expect("then"));
    PK_ASSIGN(auto body, ParseList(kStopElse));
    cmd->lists.push_back(std::move(cond));
    cmd->lists.push_back(std::move(body));
    while (AtWord("elif")) {
      pos_ += 4;
      PK_ASSIGN(auto c2, ParseList(kStopThen));
      PK_TRY(Expect("then"));
      PK_ASSIGN(auto b2, ParseList(kStopElse));
      cmd->lists.push_back(std::move(c2));
      cmd->lists.push_back(std::move(b2));
    }
    if (AtWord("else")) {
      pos_ += 4;
      PK_ASSIGN(auto e, ParseList(kStopFi));
      cmd->lists.push_back(std::move(e));
      cmd->has_else = true;
    }
    PK_TRY(Expect("fi"));
    return Compound(std::move(cmd));
  }

  // len is the length of the keyword at the cursor, five for both "while" and "until". lists[0] is
  // the condition and lists[1] the body.
  base::Result<Stmt> ParseLoop(CommandKind kind, size_t len) {
    pos_ += len;
    auto cmd = std::make_shared<Command>();
    cmd->kind = kind;
    PK_ASSIGN(auto cond, ParseList(kStopDo));
    PK_TRY(Expect("do"));
    PK_ASSIGN(auto body, ParseList(kStopDone));
    PK_TRY(Expect("done"));
    cmd->lists.push_back(std::move(cond));
    cmd->lists.push_back(std::move(body));
    return Compound(std::move(cmd));
  }

  base::Result<Stmt> ParseFor(CommandKind kind, size_t len) {
    pos_ += len;
    SkipBlanks();
    auto cmd = std::make_shared<Command>();
    cmd->kind = kind;
    // The form "for ((i=0;i<3;i++))" keeps its expressions unsplit in text, with what expands in
    // them in parts. "select" has no such form.
    if (kind == CommandKind::kFor && StartsWith("((")) {
      auto end = TryArithmetic(pos_ + 2);
      if (!end) return Err("unterminated arithmetic for loop");
      cmd->text = std::string(src_.substr(pos_ + 2, *end - (pos_ + 2)));
      PK_ASSIGN(cmd->parts, ExpansionsIn(cmd->text));
      pos_ = *end + 2;
      SkipBlanks();
      if (Peek() == ';') ++pos_;
    } else {
      size_t start = pos_;
      PK_ASSIGN(Word name, ReadWord(WordCtx::kNormal));
      if (!name.IsLiteral() || !IsName(name.LiteralText())) {
        // Goes back so that the offset in the error points at the name and not behind it.
        pos_ = start;
        return Err("expected a loop variable name");
      }
      cmd->name = name.LiteralText();
      PK_TRY(SkipSpace());
      if (AtWord("in")) {
        pos_ += 2;
        // Tells "for x in; do", which runs no rounds, from "for x; do", which goes over the
        // positional parameters; words is empty for both.
        cmd->has_in = true;
        while (true) {
          SkipBlanks();
          if (AtEnd() || Peek() == ';' || Peek() == '\n') break;
          // "<" and ">" may open a process substitution and are let through. A plain redirection
          // gives a word without parts and is refused below.
          if (IsMeta(Peek()) && Peek() != '<' && Peek() != '>')
            return Err(fmt::format("unexpected {}", TokenText()));
          PK_ASSIGN(Word w, ReadWord(WordCtx::kNormal));
          if (w.parts.empty()) return Err(fmt::format("unexpected {}", TokenText()));
          cmd->words.push_back(std::move(w));
        }
      }
      SkipBlanks();
      if (Peek() == ';') ++pos_;
    }
    PK_TRY(Expect("do"));
    PK_ASSIGN(auto body, ParseList(kStopDone));
    PK_TRY(Expect("done"));
    cmd->lists.push_back(std::move(body));
    return Compound(std::move(cmd));
  }

  base::Result<Stmt> ParseCase() {
    pos_ += 4;
    SkipBlanks();
    auto cmd = std::make_shared<Command>();
    cmd->kind = CommandKind::kCase;
    PK_ASSIGN(Word subject, ReadWord(WordCtx::kNormal));
    if (subject.parts.empty()) return Err("expected a word after \"case\"");
    cmd->words.push_back(std::move(subject));
    PK_TRY(Expect("in"));
    while (true) {
      PK_TRY(SkipSpace());
      // Looked for at the start of each item, so a case without items is accepted and the last
      // item may end in ";;".
      if (AtWord("esac")) break;
      if (AtEnd()) return Err("expected \"esac\"");
      CaseItem item;
      // The "(" before a pattern is optional: "(a)" and "a)" mean the same.
      if (Peek() == '(') ++pos_;
      while (true) {
        SkipBlanks();
        PK_ASSIGN(Word p, ReadWord(WordCtx::kNormal));
        if (p.parts.empty()) return Err(fmt::format("expected a case pattern, found {}", TokenText()));
        item.patterns.push_back(std::move(p));
        SkipBlanks();
        if (Peek() == '|') {
          ++pos_;
          continue;
        }
        break;
      }
      PK_TRY(ExpectChar(')'));
      PK_ASSIGN(item.body, ParseList(kStopCase));
      SkipBlanks();
      // Longest first, or ";;" would match the start of ";;&" and leave a stray "&".
      for (std::string_view t : {";;&", ";;", ";&"}) {
        if (StartsWith(t)) {
          item.terminator = std::string(t);
          pos_ += t.size();
          break;
        }
      }
      // The last item may go without a terminator, and then only "esac" can follow.
      bool ended = item.terminator.empty();
      cmd->items.push_back(std::move(item));
      if (ended) break;
    }
    PK_TRY(Expect("esac"));
    return Compound(std::move(cmd));
  }

  base::Status SkipTestSpace() { return SkipSpace(); }

  bool AtTestOperandEnd() const {
    return AtWord("]]") || Peek() == ')' || StartsWith("&&") || StartsWith("||") || AtEnd();
  }

  // TestOr, TestAnd, TestNot and TestPrimary follow the precedence of "||", "&&" and "!" but build
  // no tree. Operands go flat into cmd.words and test operators into cmd.test_ops, in reading
  // order; the connectives, "!" and parentheses leave no trace. The command thus shows what a test
  // expands, not its logic.
  base::Status TestOr(Command& cmd) {
    PK_TRY(TestAnd(cmd));
    while (true) {
      PK_TRY(SkipTestSpace());
      if (!StartsWith("||")) return {};
      pos_ += 2;
      PK_TRY(TestAnd(cmd));
    }
  }
  base::Status TestAnd(Command& cmd) {
    PK_TRY(TestNot(cmd));
    while (true) {
      PK_TRY(SkipTestSpace());
      if (!StartsWith("&&")) return {};
      pos_ += 2;
      PK_TRY(TestNot(cmd));
    }
  }
  base::Status TestNot(Command& cmd) {
    PK_TRY(SkipTestSpace());
    if (AtWord("!")) {
      ++pos_;
      return TestNot(cmd);
    }
    return TestPrimary(cmd);
  }

  base::Result<Word> TestWord() {
    PK_TRY(SkipTestSpace());
    if (AtTestOperandEnd()) return Err(fmt::format("expected a test operand, found {}", TokenText()));
    PK_ASSIGN(Word w, ReadWord(WordCtx::kNormal));
    if (w.parts.empty()) return Err(fmt::format("unexpected {}", TokenText()));
    return w;
  }

  static bool IsUnaryTestOp(std::string_view s) {
    return s.size() == 2 && s[0] == '-' &&
           std::string_view("abcdefghknoprstuvwxzGLNORS").find(s[1]) != std::string_view::npos;
  }
  static bool IsBinaryTestOp(std::string_view s) {
    for (std::string_view op : {"==", "=", "!=", "=~", "-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-nt",
                                "-ot", "-ef"})
      if (s == op) return true;
    return false;
  }

  base::Status TestPrimary(Command& cmd) {
    if (depth_ > kMaxDepth) return Err("command line nested too deeply");
    PK_TRY(SkipTestSpace());
    if (Peek() == '(') {
      ++pos_;
      // Parentheses recurse without passing through ParseCommand, so the depth is counted here. st
      // is checked only after depth_ is restored, because PK_TRY may return.
      ++depth_;
      auto st = TestOr(cmd);
      --depth_;
      PK_TRY(st);
      PK_TRY(SkipTestSpace());
      return ExpectChar(')');
    }
    PK_ASSIGN(Word first, TestWord());
    if (first.IsLiteral() && IsUnaryTestOp(first.LiteralText())) {
      // "-f" is an operator only if an operand follows. In "[[ -f ]]" the text "-f" is itself the
      // operand, so the cursor looks ahead and then goes back.
      size_t save = pos_;
      PK_TRY(SkipTestSpace());
      bool operand_follows = !AtTestOperandEnd();
      pos_ = save;
      if (operand_follows) {
        cmd.test_ops.push_back(first.LiteralText());
        PK_ASSIGN(Word arg, TestWord());
        cmd.words.push_back(std::move(arg));
        return {};
      }
    }
    cmd.words.push_back(std::move(first));
    PK_TRY(SkipTestSpace());
    std::string op;
    // Between operands these compare and do not redirect. ReadWord would stop at them, so they are
    // taken by hand; a doubled "<<" is left to fail below.
    if ((Peek() == '<' || Peek() == '>') && Peek(1) != Peek()) {
      op = std::string(1, Peek());
      ++pos_;
    } else if (!AtTestOperandEnd()) {
      size_t save = pos_;
      PK_ASSIGN(Word w, ReadWord(WordCtx::kNormal));
      if (w.IsLiteral() && IsBinaryTestOp(w.LiteralText())) {
        op = w.LiteralText();
      } else {
        pos_ = save;
        return Err(fmt::format("expected a test operator, found {}", TokenText()));
      }
    }
    // Without an operator the single word is the test, and no entry is added to test_ops.
    if (op.empty()) return {};
    cmd.test_ops.push_back(op);
    PK_TRY(SkipTestSpace());
    // A regular expression may contain "(" and "|", which end a normal word, so it is read in a
    // context of its own.
    if (op == "=~") {
      PK_ASSIGN(Word re, ReadWord(WordCtx::kRegex));
      if (re.parts.empty()) return Err("expected a regular expression");
      cmd.words.push_back(std::move(re));
      return {};
    }
    PK_ASSIGN(Word second, TestWord());
    cmd.words.push_back(std::move(second));
    return {};
  }

  base::Result<Stmt> ParseTest() {
    pos_ += 2;
    auto cmd = std::make_shared<Command>();
    cmd->kind = CommandKind::kTest;
    PK_TRY(TestOr(*cmd));
    PK_TRY(Expect("]]"));
    return Compound(std::move(cmd));
  }

  // The body has to be a compound command and may start on a later line. Redirections behind it
  // end up on the body's Stmt, inside operands[0], not on the function's.
  base::Result<Stmt> FunctionBody(std::shared_ptr<Command> fn) {
    PK_TRY(SkipSpace());
    if (!AtCompoundStart()) return Err(fmt::format("expected a function body, found {}", TokenText()));
    PK_ASSIGN(Stmt body, ParseCommand());
    fn->operands.push_back(std::move(body));
    Stmt s;
    s.cmd = std::move(fn);
    return s;
  }

  base::Result<Stmt> ParseFunctionKeyword() {
    pos_ += 8;
    SkipBlanks();
    PK_ASSIGN(Word name, ReadWord(WordCtx::kNormal));
    if (name.parts.empty()) return Err("expected a function name");
    auto fn = std::make_shared<Command>();
    fn->kind = CommandKind::kFunction;
    fn->name = name.LiteralText();
    SkipBlanks();
    // With the keyword the "()" is optional; without it, ParseSimple recognises a function by the
    // "(".
    if (Peek() == '(') {
      ++pos_;
      PK_TRY(ExpectChar(')'));
    }
    return FunctionBody(std::move(fn));
  }

  base::Result<Stmt> ParseCoproc() {
    pos_ += 6;
    SkipBlanks();
    auto cmd = std::make_shared<Command>();
    cmd->kind = CommandKind::kCoproc;
    // "coproc NAME compound": a name is only taken before a compound command.
    size_t save = pos_;
    size_t end = pos_;
    while (end < src_.size() && IsNameChar(src_[end])) ++end;
    if (end > pos_ && IsName(src_.substr(pos_, end - pos_)) && end < src_.size() && IsBlank(src_[end])) {
      std::string name(src_.substr(pos_, end - pos_));
      pos_ = end;
      SkipBlanks();
      if (AtCompoundStart() && !AtWord("coproc")) {
        cmd->name = std::move(name);
      } else {
        // In "coproc ls -l" the first word is the command and not a name, so the cursor goes back
        // to it; "coproc W { cat; }" takes "W" as the name.
        pos_ = save;
      }
    }
    PK_ASSIGN(Stmt inner, ParseCommand());
    cmd->operands.push_back(std::move(inner));
    Stmt s;
    s.cmd = std::move(cmd);
    return s;
  }

  // Offset of the first ")" of the closing "))" of an arithmetic text that
  // starts at from, or nullopt when the parentheses do not close that way
  // (then "((" was two subshells or a subshell in a substitution).
  std::optional<size_t> TryArithmetic(size_t from) const {
    // Escaped and quoted characters are skipped, so parentheses in them do not count. In
    // "(1+2)*3))" depth rises to 1 and returns to 0, and the ")" after the 3 is then met at depth
    // 0 with another one behind it, which is the result.
    int depth = 0;
    for (size_t i = from; i < src_.size(); ++i) {
      char c = src_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '\'') {
        size_t q = src_.find('\'', i + 1);
        if (q == std::string_view::npos) return std::nullopt;
        i = q;
      } else if (c == '"') {
        size_t j = i + 1;
        while (j < src_.size() && src_[j] != '"') j += src_[j] == '\\' ? 2 : 1;
        if (j >= src_.size()) return std::nullopt;
        i = j;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) {
          if (i + 1 < src_.size() && src_[i + 1] == ')') return i;
          return std::nullopt;
        }
        --depth;
      }
    }
    return std::nullopt;
  }

  base::Result<std::vector<WordPart>> ExpansionsIn(std::string_view text) {
    Parser sub(text, depth_ + 1);
    // Tested here because ParseExpansionsOnly does not check the depth it starts with.
    if (depth_ + 1 > kMaxDepth) return Err("command line nested too deeply");
    return sub.ParseExpansionsOnly();
  }

  // Digits are a descriptor only when "<" or ">" touches them: "2>f" is a redirection, while "2
  // >f" begins with the word "2". "<(" and ">(" open process substitutions instead.
  bool AtRedirect() const {
    size_t i = pos_;
    while (i < src_.size() && IsDigit(src_[i])) ++i;
    if (i > pos_) return i < src_.size() && (src_[i] == '<' || src_[i] == '>');
    char c = Peek();
    if (c == '<' || c == '>') return Peek(1) != '(';
    return c == '&' && Peek(1) == '>';
  }

  // Gives the marker as it will stand on its own line: \EOF and 'EOF' both become EOF. It works on
  // the source text and expands nothing, so a "$x" in a marker stays those two characters.
  static std::string RemoveQuotes(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '\'' || c == '"') continue;
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
        continue;
      }
      out += c;
    }
    return out;
  }

  base::Result<Redirect> ParseRedirect() {
    Redirect r;
    size_t i = pos_;
    while (i < src_.size() && IsDigit(src_[i])) ++i;
    r.fd = std::string(src_.substr(pos_, i - pos_));
    pos_ = i;
    struct OpText {
      std::string_view text;
      RedirOp op;
    };
    // Tried in order, so each operator has to come before its own beginnings: with "<" first, "<<"
    // and "<<<" would not be found.
    static constexpr OpText kOps[] = {
        {"<<<", RedirOp::kHereString}, {"<<-", RedirOp::kHeredocTabs}, {"<<", RedirOp::kHeredoc},
        {"<>", RedirOp::kInOut},       {"<&", RedirOp::kDupIn},        {"<", RedirOp::kIn},
        {">>", RedirOp::kAppend},      {">&", RedirOp::kDupOut},       {">|", RedirOp::kClobber},
        {">", RedirOp::kOut},          {"&>>", RedirOp::kAppendErr},   {"&>", RedirOp::kOutErr},
    };
    bool found = false;
    for (const auto& o : kOps) {
      if (StartsWith(o.text)) {
        r.op = o.op;
        pos_ += o.text.size();
        found = true;
        break;
      }
    }
    if (!found) return Err("expected a redirection operator");
    if (!r.fd.empty() && (r.op == RedirOp::kOutErr || r.op == RedirOp::kAppendErr))
      return Err("unexpected \"&\" after a descriptor");
    SkipBlanks();
    size_t start = pos_;
    PK_ASSIGN(r.target, ReadWord(WordCtx::kNormal));
    if (r.target.parts.empty()) return Err(fmt::format("expected a redirection target, found {}", TokenText()));
    if (r.op == RedirOp::kHeredoc || r.op == RedirOp::kHeredocTabs) {
      // Taken from the source because a backslash leaves no mark in the parsed word, yet makes the
      // body literal just as quotes do.
      std::string_view raw = src_.substr(start, pos_ - start);
      PendingHeredoc h;
      h.body = std::make_shared<Word>();
      h.delim = RemoveQuotes(raw);
      h.strip_tabs = r.op == RedirOp::kHeredocTabs;
      h.quoted = raw.find_first_of("'\"\\") != std::string_view::npos;
      r.heredoc = h.body;
      r.heredoc_quoted = h.quoted;
      pending_.push_back(std::move(h));
    }
    return r;
  }

  // name=, name+=, name[index]= at the cursor; consumes it when it is one.
  base::Result<bool> TryAssignment(Assignment& a) {
    // Scans with i and moves pos_ only once the "=" is found, so after false ReadWord can read the
    // same text as an ordinary word.
    size_t i = pos_;
    if (i >= src_.size() || !IsNameStart(src_[i])) return false;
    while (i < src_.size() && IsNameChar(src_[i])) ++i;
    std::string name(src_.substr(pos_, i - pos_));
    std::string index;
    if (i < src_.size() && src_[i] == '[') {
      int depth = 0;
      size_t j = i;
      for (; j < src_.size(); ++j) {
        if (src_[j] == '[') ++depth;
        // Brackets are counted, so "a[b[0]]=1" has the index "b[0]".
        if (src_[j] == ']' && --depth == 0) break;
        if (src_[j] == '\n') return false;
      }
      if (j >= src_.size()) return false;
      index = std::string(src_.substr(i + 1, j - i - 1));
      i = j + 1;
    }
    bool append = false;
    if (i + 1 < src_.size() && src_[i] == '+' && src_[i + 1] == '=') {
      append = true;
      i += 2;
    } else if (i < src_.size() && src_[i] == '=') {
      i += 1;
    } else {
      return false;
    }
    if (!index.empty()) {
      // Parsed only now that the text is known to be an assignment, so a word that merely contains
      // brackets cannot fail here.
      PK_ASSIGN(a.index_parts, ExpansionsIn(index));
    }
    pos_ = i;
    a.name = std::move(name);
    a.index = std::move(index);
    a.append = append;
    // Only a "(" that touches the "=" opens an array. Elements may run over several lines, and one
    // written as "[k]=v" is kept as an ordinary word.
    if (Peek() == '(') {
      ++pos_;
      a.is_array = true;
      while (true) {
        PK_TRY(SkipSpace());
        if (AtEnd()) return Err("unterminated array assignment");
        if (Peek() == ')') {
          ++pos_;
          break;
        }
        PK_ASSIGN(Word w, ReadWord(WordCtx::kNormal));
        if (w.parts.empty()) return Err(fmt::format("unexpected {} in an array", TokenText()));
        a.array.push_back(std::move(w));
      }
    } else {
      // May be empty: "a= cmd" assigns an empty word and goes on with the command.
      PK_ASSIGN(a.value, ReadWord(WordCtx::kNormal));
    }
    return true;
  }

  // An assignment written as an argument of a declaration builtin, kept as
  // one word so that the argument order stays as written.
  static Word AssignmentAsWord(Assignment a) {
    Word w;
    // For "declare a[1]+=x" the parts are the literal "a[1]+=" and then those of the value. Array
    // elements are joined by single blanks between parentheses.
    std::string head = a.name;
    if (!a.index.empty()) head += "[" + a.index + "]";
    head += a.append ? "+=" : "=";
    if (a.is_array) head += "(";
    w.parts.push_back(WordPart{PartKind::kLiteral, head, {}, {}, {}, {}, {}});
    // The index is evaluated too; keep what expands in it visible.
    for (auto& p : a.index_parts) w.parts.push_back(std::move(p));
    if (a.is_array) {
      for (size_t i = 0; i < a.array.size(); ++i) {
        if (i > 0) w.parts.push_back(WordPart{PartKind::kLiteral, " ", {}, {}, {}, {}, {}});
        for (auto& p : a.array[i].parts) w.parts.push_back(std::move(p));
      }
      w.parts.push_back(WordPart{PartKind::kLiteral, ")", {}, {}, {}, {}, {}});
    } else {
      for (auto& p : a.value.parts) w.parts.push_back(std::move(p));
    }
    return w;
  }

  // Reads redirections, assignments and words in the order they come, until a character that ends
  // the command. Assignments count only before the first word: "A=1 env B=2" has one assignment
  // and two words.
  base::Result<Stmt> ParseSimple() {
    Stmt stmt;
    auto cmd = std::make_shared<Command>();
    cmd->kind = CommandKind::kSimple;
    bool decl = false;
    while (true) {
      SkipBlanks();
      if (AtEnd()) break;
      if (AtRedirect()) {
        PK_ASSIGN(Redirect r, ParseRedirect());
        stmt.redirs.push_back(std::move(r));
        continue;
      }
      char c = Peek();
      // The "&" of "&>" does not get here, because the redirection test comes first.
      if (c == '\n' || c == ';' || c == '&' || c == '|' || c == ')') break;
      if (c == '(') {
        // "name(" defines a function only when that one plain word is all that came before; in
        // "echo a (b)" the parenthesis is an error.
        if (cmd->words.size() == 1 && cmd->assigns.empty() && stmt.redirs.empty() &&
            cmd->words[0].IsLiteral()) {
          ++pos_;
          PK_TRY(ExpectChar(')'));
          auto fn = std::make_shared<Command>();
          fn->kind = CommandKind::kFunction;
          fn->name = cmd->words[0].LiteralText();
          return FunctionBody(std::move(fn));
        }
        return Err("unexpected \"(\"");
      }
      if (cmd->words.empty() || decl) {
        Assignment a;
        PK_ASSIGN(bool is_assign, TryAssignment(a));
        if (is_assign) {
          if (decl) {
            cmd->words.push_back(AssignmentAsWord(std::move(a)));
          } else {
            cmd->assigns.push_back(std::move(a));
          }
          continue;
        }
      }
      PK_ASSIGN(Word w, ReadWord(WordCtx::kNormal));
      if (w.parts.empty()) return Err(fmt::format("unexpected {}", TokenText()));
      // Only the command's own name counts, so "echo export a=1" keeps "a=1" as an ordinary
      // argument.
      if (cmd->words.empty() && w.IsLiteral() && IsDeclBuiltin(w.LiteralText())) decl = true;
      cmd->words.push_back(std::move(w));
    }
    // Words are not required: "> f" and "a=1" are commands as well.
    if (cmd->words.empty() && cmd->assigns.empty() && stmt.redirs.empty())
      return Err(fmt::format("expected a command, found {}", TokenText()));
    stmt.cmd = std::move(cmd);
    return stmt;
  }

  // Turns the gathered text into one literal part. It has to run before a part of another kind is
  // pushed, or the parts would no longer be in source order. Empty text adds nothing.
  static void Flush(std::string& buf, std::vector<WordPart>& parts) {
    if (buf.empty()) return;
    parts.push_back(WordPart{PartKind::kLiteral, std::move(buf), {}, {}, {}, {}, {}});
    buf.clear();
  }

  // Gathers plain characters in buf and gives each quoted or expanding piece a part of its own:
  // a"b$c"d becomes a literal, a double-quoted part with two parts inside, and a literal. No parts
  // at all means that no word began here, whereas an empty pair of quotes still yields a part;
  // callers use this to tell a missing word from an empty one.
  base::Result<Word> ReadWord(WordCtx ctx) {
    Word w;
    std::string buf;
    int paren_depth = 0;
    while (!AtEnd()) {
      char c = src_[pos_];
      if (ctx == WordCtx::kNormal) {
        // Only at the start of a word; after other text "<" or ">" ends the word like any
        // metacharacter.
        if ((c == '<' || c == '>') && Peek(1) == '(' && buf.empty() && w.parts.empty()) {
          PK_ASSIGN(auto part, ParseProcessSubst());
          w.parts.push_back(std::move(part));
          continue;
        }
        if (IsMeta(c)) break;
      } else if (ctx == WordCtx::kParamOperand) {
        if (c == '}') break;
      } else if (ctx == WordCtx::kRegex) {
        // The pattern's own parentheses are counted, so in "[[ x =~ (a b) ]]" the blank between a
        // and b is kept and the word ends at the one after ")".
        if (c == '\n' || (paren_depth == 0 && (IsBlank(c) || c == ')' || c == ';' || c == '&')))
          break;
        if (c == '(') ++paren_depth;
        if (c == ')') --paren_depth;
      }
      if (c == '\\') {
        char n = Peek(1);
        if (n == '\n') {
          pos_ += 2;
        } else if (pos_ + 1 >= src_.size()) {
          buf += c;
          ++pos_;
        } else if (ctx == WordCtx::kRaw) {
          // ParseExpansionsOnly drops this text later. What matters is stepping over both
          // characters, so that an escaped "$" or backquote opens no expansion.
          buf += c;
          buf += n;
          pos_ += 2;
        } else {
          buf += n;
          pos_ += 2;
        }
        continue;
      }
      if (c == '\'') {
        size_t end = src_.find('\'', pos_ + 1);
        if (end == std::string_view::npos) return Err("unterminated single quote");
        Flush(buf, w.parts);
        w.parts.push_back(
            WordPart{PartKind::kSingleQuoted, std::string(src_.substr(pos_ + 1, end - pos_ - 1)), {}, {}, {}, {}, {}});
        pos_ = end + 1;
        continue;
      }
      if (c == '"') {
        Flush(buf, w.parts);
        PK_ASSIGN(auto part, ParseDoubleQuoted());
        w.parts.push_back(std::move(part));
        continue;
      }
      if (c == '`') {
        Flush(buf, w.parts);
        PK_ASSIGN(auto part, ParseBackquote(false));
        w.parts.push_back(std::move(part));
        continue;
      }
      if (c == '$') {
        PK_ASSIGN(auto part, ParseDollar(false));
        // Flushed only when an expansion came back. For a lone "$" ParseDollar has moved past it,
        // and the character joins buf, so "a$" is one literal.
        if (part) {
          Flush(buf, w.parts);
          w.parts.push_back(std::move(*part));
        } else {
          buf += '$';
        }
        continue;
      }
      // A pattern such as "?(a|b)" is read in one piece, or its "(" would end the word. It is left
      // out for arithmetic, where "2*(3)" multiplies, and for regular expressions, where the sign
      // repeats what precedes it.
      if (ctx != WordCtx::kRaw && ctx != WordCtx::kRegex && Peek(1) == '(' &&
          std::string_view("@!+*?").find(c) != std::string_view::npos) {
        Flush(buf, w.parts);
        PK_ASSIGN(auto part, ParseExtGlob());
        w.parts.push_back(std::move(part));
        continue;
      }
      buf += c;
      ++pos_;
    }
    Flush(buf, w.parts);
    return w;
  }

  // Keeps the pattern as source text, nested parentheses included: "@(a|+(b))" is one part.
  // Word::IsLiteral is false for a word that holds one.
  base::Result<WordPart> ParseExtGlob() {
    size_t start = pos_;
    int depth = 0;
    for (size_t i = pos_ + 1; i < src_.size(); ++i) {
      char c = src_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        pos_ = i + 1;
        return WordPart{PartKind::kExtGlob, std::string(src_.substr(start, pos_ - start)), {}, {}, {}, {}, {}};
      }
    }
    return Err("unterminated extended glob");
  }

  base::Result<WordPart> ParseProcessSubst() {
    WordPart part;
    part.kind = PartKind::kProcessSubst;
    // Keeps "<" or ">", which tells whether the word stands for the output of the inner commands
    // or for their input.
    part.op = std::string(1, Peek());
    pos_ += 2;
    PK_ASSIGN(part.stmts, ParseNested(kStopParen));
    if (Peek() != ')' || AtEnd()) return Err("unterminated process substitution");
    ++pos_;
    return part;
  }

  // Goes on with this parser's own cursor and waiting here-documents, unlike a sub-parser, so
  // error offsets still fit the surrounding text. The closing token is left for the caller.
  base::Result<std::vector<Stmt>> ParseNested(unsigned stop) {
    if (depth_ >= kMaxDepth) return Err("command line nested too deeply");
    ++depth_;
    auto r = ParseList(stop);
    --depth_;
    return r;
  }

  base::Result<WordPart> ParseDoubleQuoted() {
    ++pos_;  // opening quote
    WordPart part;
    part.kind = PartKind::kDoubleQuoted;
    PK_TRY(ReadExpandingText(true, part.parts));
    return part;
  }

  // Literal text with "$" and backquote expansions, up to the closing quote
  // of a double-quoted string or, for a here-document body, the end of
  // input. A backslash escapes only "$", "`", "\", a newline and, inside
  // double quotes, the quote itself.
  base::Status ReadExpandingText(bool in_dquote, std::vector<WordPart>& parts) {
    std::string buf;
    while (true) {
      if (AtEnd()) {
        if (in_dquote) return Err("unterminated double quote");
        break;
      }
      char c = src_[pos_];
      if (in_dquote && c == '"') {
        ++pos_;
        break;
      }
      if (c == '\\' && pos_ + 1 < src_.size()) {
        char n = src_[pos_ + 1];
        if (n == '\n') {
          pos_ += 2;
          continue;
        }
        if (n == '$' || n == '`' || n == '\\' || (in_dquote && n == '"')) {
          buf += n;
          pos_ += 2;
          continue;
        }
        // A backslash before any other character stays, so "\n" in double quotes remains two
        // characters; the second is handled in the next round.
        buf += c;
        ++pos_;
        continue;
      }
      if (c == '$') {
        // True for here-documents as well, since the $'...' and $"..." quotes have no special
        // meaning there either.
        PK_ASSIGN(auto inner, ParseDollar(true));
        if (inner) {
          Flush(buf, parts);
          parts.push_back(std::move(*inner));
        } else {
          buf += '$';
        }
        continue;
      }
      if (c == '`') {
        Flush(buf, parts);
        PK_ASSIGN(auto inner, ParseBackquote(in_dquote));
        parts.push_back(std::move(inner));
        continue;
      }
      buf += c;
      ++pos_;
    }
    Flush(buf, parts);
    return {};
  }

  // Removes one level of backslashes and then parses what is left as a program of its own. That is
  // how nesting works: in `a \`b\`` the content becomes "a `b`", and the sub-parser finds the
  // inner pair.
  base::Result<WordPart> ParseBackquote(bool in_dquote) {
    ++pos_;
    std::string content;
    while (true) {
      if (AtEnd()) return Err("unterminated backquote");
      char c = src_[pos_];
      if (c == '`') {
        ++pos_;
        break;
      }
      if (c == '\\' && pos_ + 1 < src_.size()) {
        char n = src_[pos_ + 1];
        if (n == '`' || n == '\\' || n == '$' || (in_dquote && n == '"')) {
          content += n;
          pos_ += 2;
          continue;
        }
      }
      content += c;
      ++pos_;
    }
    if (depth_ + 1 > kMaxDepth) return Err("command line nested too deeply");
    Parser sub(content, depth_ + 1);
    auto stmts = sub.ParseProgram();
    // The inner message has an offset within content, and Err adds the one in this text; the
    // prefix tells them apart.
    if (!stmts) return Err("in backquoted command: " + stmts.error().message());
    WordPart part;
    part.kind = PartKind::kCommandSubst;
    part.stmts = std::move(*stmts);
    return part;
  }

  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    base::utf8::Append(out, static_cast<char32_t>(cp));
  }

  // Decodes the escapes at once, so the part holds the text a command would receive: $'\x2d'
  // becomes "-". Nothing expands inside, so it is stored as kSingleQuoted, with "$" in op as the
  // mark of its origin.
  base::Result<WordPart> ParseAnsiC() {
    pos_ += 2;  // $'
    std::string out;
    while (true) {
      if (AtEnd()) return Err("unterminated $'...' quote");
      char c = src_[pos_];
      if (c == '\'') {
        ++pos_;
        break;
      }
      // A backslash that is the last character is kept as text; the next round then reports the
      // missing quote.
      if (c != '\\' || pos_ + 1 >= src_.size()) {
        out += c;
        ++pos_;
        continue;
      }
      char n = src_[pos_ + 1];
      pos_ += 2;
      switch (n) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'e':
        case 'E': out += '\x1b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case '?': out += '?'; break;
        case 'c':
          if (!AtEnd()) {
            // "\cA" keeps the low five bits: 0x41 & 0x1f is 1.
            out += static_cast<char>(src_[pos_] & 0x1f);
            ++pos_;
          }
          break;
        case 'x':
        case 'u':
        case 'U': {
          // At most two, four or eight digits, so the longest form just fits the 32 bits of v.
          // "\x414" is "A" followed by "4", and an escape without any digit stays as written.
          size_t max = n == 'x' ? 2 : n == 'u' ? 4 : 8;
          uint32_t v = 0;
          size_t k = 0;
          while (k < max && !AtEnd() && base::HexValue(src_[pos_]) >= 0) {
            v = v * 16 + static_cast<uint32_t>(base::HexValue(src_[pos_]));
            ++pos_;
            ++k;
          }
          if (k == 0) {
            out += '\\';
            out += n;
          } else if (n == 'x') {
            out += static_cast<char>(v);
          } else {
            AppendUtf8(out, v);
          }
          break;
        }
        default:
          // Up to three octal digits, the first already in n: "\101" is 1*64 + 0*8 + 1 = 65, "A".
          // "\777" comes to 511, of which the mask keeps 255.
          if (n >= '0' && n <= '7') {
            uint32_t v = static_cast<uint32_t>(n - '0');
            for (int k = 0; k < 2 && !AtEnd() && src_[pos_] >= '0' && src_[pos_] <= '7'; ++k) {
              v = v * 8 + static_cast<uint32_t>(src_[pos_] - '0');
              ++pos_;
            }
            out += static_cast<char>(v & 0xff);
          } else {
            out += '\\';
            out += n;
          }
      }
    }
    return WordPart{PartKind::kSingleQuoted, std::move(out), "$", {}, {}, {}, {}};
  }

  // Stores the pieces apart: "${a[1]:-x}" has text "a", index_text "1", op ":-" and the operand
  // "x" in parts. A leading "#" or "!" stays in text.
  base::Result<WordPart> ParseBracedParam() {
    pos_ += 2;  // ${
    WordPart part;
    part.kind = PartKind::kParam;
    std::string prefix;
    // "${#x}" is a length and "${!x}" an indirect use, but "${#}" and "${!}" are parameters
    // themselves; the character behind decides.
    if ((Peek() == '#' || Peek() == '!') && Peek(1) != '}') {
      prefix = std::string(1, Peek());
      ++pos_;
    }
    std::string name;
    if (IsNameStart(Peek())) {
      while (!AtEnd() && IsNameChar(src_[pos_])) name += src_[pos_++];
    } else if (IsDigit(Peek())) {
      while (!AtEnd() && IsDigit(src_[pos_])) name += src_[pos_++];
    } else if (!AtEnd() && std::string_view("@*#?-$!").find(Peek()) != std::string_view::npos) {
      name = std::string(1, src_[pos_++]);
    } else {
      return Err("bad parameter expansion");
    }
    part.text = prefix + name;
    if (Peek() == '[') {
      size_t start = pos_ + 1;
      int depth = 0;
      size_t j = pos_;
      for (; j < src_.size(); ++j) {
        if (src_[j] == '\\') {
          ++j;
          continue;
        }
        if (src_[j] == '[') ++depth;
        if (src_[j] == ']' && --depth == 0) break;
      }
      if (j >= src_.size()) return Err("unterminated parameter index");
      part.index_text = std::string(src_.substr(start, j - start));
      PK_ASSIGN(part.index, ExpansionsIn(part.index_text));
      pos_ = j + 1;
    }
    if (Peek() != '}') {
      // Two-character operators come before the single ones, or "${a:-b}" would be read as ":"
      // with the operand "-b".
      static constexpr std::string_view kOps[] = {":-", ":=", ":?", ":+", "##", "%%", "//", "/#", "/%",
                                                  "^^", ",,", "-",  "=",  "?",  "+",  "#",  "%",  "/",
                                                  "^",  ",",  "@",  ":"};
      for (auto op : kOps) {
        if (StartsWith(op)) {
          part.op = std::string(op);
          pos_ += op.size();
          break;
        }
      }
      // "${!ab*}" stands for the names that begin with "ab". "*" is missing from the table because
      // it is an operator only after "!".
      if (part.op.empty() && prefix == "!" && (Peek() == '*' || Peek() == '@')) {
        part.op = std::string(1, Peek());
        ++pos_;
      }
      if (part.op.empty()) return Err("bad parameter expansion");
      if (depth_ >= kMaxDepth) return Err("command line nested too deeply");
      ++depth_;
      // Reads up to the "}" and parses expansions on the way, so the command in "${a:-$(id)}"
      // shows up in parts. The result is checked after depth_ is restored.
      auto operand = ReadWord(WordCtx::kParamOperand);
      --depth_;
      PK_TRY(operand);
      part.parts = std::move(operand->parts);
    }
    if (Peek() != '}' || AtEnd()) return Err("unterminated parameter expansion");
    ++pos_;
    return part;
  }

  // nullopt: a lone "$" that is literal text.
  base::Result<std::optional<WordPart>> ParseDollar(bool in_dquote) {
    char n = Peek(1);
    if (n == '\'' && !in_dquote) {
      PK_ASSIGN(auto p, ParseAnsiC());
      return std::optional<WordPart>(std::move(p));
    }
    if (n == '"' && !in_dquote) {
      // $"..." is handled as a double-quoted string; this steps over the "$", as ParseDoubleQuoted
      // expects the cursor on the quote.
      ++pos_;
      PK_ASSIGN(auto p, ParseDoubleQuoted());
      return std::optional<WordPart>(std::move(p));
    }
    if (n == '(') {
      if (Peek(2) == '(') {
        auto end = TryArithmetic(pos_ + 3);
        // Without a closing "))", as in "$((a); b)", this is a command substitution that starts
        // with a subshell, and the code below reads it.
        if (end) {
          WordPart part;
          part.kind = PartKind::kArithmetic;
          part.text = std::string(src_.substr(pos_ + 3, *end - (pos_ + 3)));
          PK_ASSIGN(part.parts, ExpansionsIn(part.text));
          pos_ = *end + 2;
          return std::optional<WordPart>(std::move(part));
        }
      }
      pos_ += 2;
      WordPart part;
      part.kind = PartKind::kCommandSubst;
      PK_ASSIGN(part.stmts, ParseNested(kStopParen));
      if (Peek() != ')' || AtEnd()) return Err("unterminated command substitution");
      ++pos_;
      return std::optional<WordPart>(std::move(part));
    }
    if (n == '{') {
      PK_ASSIGN(auto p, ParseBracedParam());
      return std::optional<WordPart>(std::move(p));
    }
    if (n == '[') {
      // The old spelling of $((...)); bash still evaluates it.
      int depth = 0;
      // Starts on the "[" itself, so depth is 1 after the first character and the matching "]"
      // brings it back to 0.
      for (size_t j = pos_ + 1; j < src_.size(); ++j) {
        if (src_[j] == '\\') {
          ++j;
          continue;
        }
        if (src_[j] == '[') ++depth;
        if (src_[j] == ']' && --depth == 0) {
          WordPart part;
          part.kind = PartKind::kArithmetic;
          part.text = std::string(src_.substr(pos_ + 2, j - pos_ - 2));
          PK_ASSIGN(part.parts, ExpansionsIn(part.text));
          pos_ = j + 1;
          return std::optional<WordPart>(std::move(part));
        }
      }
      return Err("unterminated $[...] arithmetic");
    }
    if (IsNameStart(n)) {
      size_t i = pos_ + 1;
      while (i < src_.size() && IsNameChar(src_[i])) ++i;
      WordPart part{PartKind::kParam, std::string(src_.substr(pos_ + 1, i - pos_ - 1)), {}, {}, {}, {}, {}};
      pos_ = i;
      return std::optional<WordPart>(std::move(part));
    }
    if (IsDigit(n) || (n != '\0' && std::string_view("@*#?-$!").find(n) != std::string_view::npos)) {
      // One character only: "$12" is "$1" followed by the text "2", while "${12}" names the
      // twelfth parameter.
      WordPart part{PartKind::kParam, std::string(1, n), {}, {}, {}, {}, {}};
      pos_ += 2;
      return std::optional<WordPart>(std::move(part));
    }
    ++pos_;
    return std::optional<WordPart>();
  }
};

// Declared ahead because words hold statements and statements hold words, so the walkers call one
// another.
void WalkParts(const std::vector<WordPart>& parts, Visitor& v);
void WalkStmt(const Stmt& s, Visitor& v);

void WalkWord(const Word& w, Visitor& v) { WalkParts(w.parts, v); }

// Goes into the index, inner parts and nested statements of each part whatever its kind, as fields
// a kind does not use are empty.
void WalkParts(const std::vector<WordPart>& parts, Visitor& v) {
  for (const auto& p : parts) {
    WalkParts(p.index, v);
    WalkParts(p.parts, v);
    Walk(p.stmts, v);
  }
}

// Reports a command before anything inside it, then goes on field by field. That order is not
// always the one in the source, so a visitor should not read the order of execution from it.
void WalkCommand(const Command& c, Visitor& v) {
  v.OnCommand(c);
  for (const auto& a : c.assigns) {
    WalkParts(a.index_parts, v);
    WalkWord(a.value, v);
    for (const auto& w : a.array) WalkWord(w, v);
  }
  for (const auto& w : c.words) WalkWord(w, v);
  WalkParts(c.parts, v);
  for (const auto& s : c.operands) WalkStmt(s, v);
  for (const auto& l : c.lists) Walk(l, v);
  for (const auto& item : c.items) {
    for (const auto& p : item.patterns) WalkWord(p, v);
    Walk(item.body, v);
  }
}

void WalkStmt(const Stmt& s, Visitor& v) {
  if (s.cmd) WalkCommand(*s.cmd, v);
  // Redirections are reported after the command they belong to, even when written before it.
  for (const auto& r : s.redirs) {
    v.OnRedirect(r);
    WalkWord(r.target, v);
    // Set only for here-documents. The parser fills the shared word before Parse returns, so a
    // finished tree has the body in place.
    if (r.heredoc) WalkWord(*r.heredoc, v);
  }
}

}  // namespace

// Writes an operator the way ParseRedirect reads it. A new RedirOp needs an entry in the table
// there and a case here, or it shows as "?".
std::string_view RedirOpText(RedirOp op) {
  switch (op) {
    case RedirOp::kOut: return ">";
    case RedirOp::kAppend: return ">>";
    case RedirOp::kIn: return "<";
    case RedirOp::kInOut: return "<>";
    case RedirOp::kDupIn: return "<&";
    case RedirOp::kDupOut: return ">&";
    case RedirOp::kClobber: return ">|";
    case RedirOp::kHeredoc: return "<<";
    case RedirOp::kHeredocTabs: return "<<-";
    case RedirOp::kHereString: return "<<<";
    case RedirOp::kOutErr: return "&>";
    case RedirOp::kAppendErr: return "&>>";
  }
  return "?";
}

// True when the text is known without expanding a parameter or running a command. Unquoted "*" and
// "?" still count as plain text, so "*.c" is literal. A word without parts is literal too, with
// empty text, so callers that need a word also have to test parts.
bool Word::IsLiteral() const {
  for (const auto& p : parts) {
    if (p.kind == PartKind::kLiteral || p.kind == PartKind::kSingleQuoted) continue;
    if (p.kind == PartKind::kDoubleQuoted) {
      // Looks one level into the quotes: "a b" is literal, "a $b" is not.
      for (const auto& q : p.parts)
        if (q.kind != PartKind::kLiteral) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Joins the plain pieces with their quotes removed: g"i"'t' gives git. Expansions are left out
// without a mark, so the result is the whole word only when IsLiteral is true.
std::string Word::LiteralText() const {
  std::string out;
  for (const auto& p : parts) {
    if (p.kind == PartKind::kLiteral || p.kind == PartKind::kSingleQuoted) {
      out += p.text;
    } else if (p.kind == PartKind::kDoubleQuoted) {
      for (const auto& q : p.parts)
        if (q.kind == PartKind::kLiteral) out += q.text;
    }
  }
  return out;
}

// The tree holds copies of its text, so src has to live only until this returns.
base::Result<std::vector<Stmt>> Parse(std::string_view src) {
  Parser p(src, 0);
  return p.ParseProgram();
}

// Serves as the entry point and as the step for nested lists, so a visitor gets the commands
// inside a substitution the same way as those at the top.
void Walk(const std::vector<Stmt>& stmts, Visitor& v) {
  for (const auto& s : stmts) WalkStmt(s, v);
}

}  // namespace pelkaris::permissions::sh
