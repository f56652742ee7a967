#pragma once
// Syntax colour for code shown in the chat: a lexer per file type (found
// once per extension and cached, misses included), token kinds mapped onto
// a small 256-colour table, and code split into one styled line per line.
//
// The lexing is GNU source-highlight's; its language definitions are read
// from the library's data folder. Its objects are not thread-safe, so every
// use of them here runs under one lock.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.h"

namespace pelkaris::tui {

// Token kinds, numbered as the colour table below reads them.
enum TokenType : int {
  kTokenText = 0,
  kTokenKeyword = 1000,
  kTokenKeywordType = 1006,
  kTokenNameBuiltin = 2002,
  kTokenNameClass = 2100,
  kTokenNameFunction = 2300,
  kTokenString = 3100,
  kTokenNumber = 3200,
  kTokenComment = 6000,
};

// Foreground for a token kind as a 256-colour index ("116", "176", ...),
// nullopt for the base style's own foreground.
std::optional<std::string_view> TokenColor(int type);
// The token kind of one of source-highlight's element names ("keyword",
// "type", "comment", ...); kTokenText for names without a colour.
int TokenTypeForElement(std::string_view element);

// A language definition; shared and never changed once made.
struct Lexer;
using LexerPtr = std::shared_ptr<const Lexer>;

// The cache key of a path: its extension with the dot, lower-cased, or the
// base name when it has none ("dir.d/README" -> "README").
std::string LexerKey(std::string_view path);
// The lexer for a file name, nullptr when the type has none. The first path
// seen with a key decides for every later path with that key.
LexerPtr LexerFor(std::string_view path);
// The language file the lexer reads ("cpp.lang"); for tests and logs.
std::string LexerName(const LexerPtr& lexer);

// One run of a line: its token kind and text.
struct Token {
  int type = kTokenText;
  std::string text;
};
using LexedLines = std::vector<std::vector<Token>>;
// The tokens of each line (split at "\n"), lexed as one text so that
// comments and strings carry across lines; every line as one plain token
// without a lexer or when lexing fails. Results are kept for texts seen
// again (a streaming answer is drawn many times over).
std::shared_ptr<const LexedLines> LexLines(const LexerPtr& lexer, std::string_view code);
// The lexer for a code fence's info string ("rust", "typescript", "c++",
// "py title=x"): the first word, by the usual fence names (a language the
// highlighter lacks gets its nearest one), else as a file extension.
LexerPtr LexerForFence(std::string_view info);

// Lexes code line after line, carrying the lexer's state (an open comment
// or string) from one line to the next: a code block that grows is lexed
// once per line, never again from its start. Without a lexer every line is
// one plain token.
class LineLexer {
 public:
  explicit LineLexer(LexerPtr lexer);
  ~LineLexer();
  LineLexer(const LineLexer&) = delete;
  LineLexer& operator=(const LineLexer&) = delete;
  // The tokens of the next line; the state moves past it.
  std::vector<Token> Next(std::string_view line);
  // The tokens of a line that may still change; the state stays.
  std::vector<Token> Peek(std::string_view line) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Paints lines of tokens in a base style with the token colours over it;
// the escape sequences are worked out once, for the current environment.
class TokenPainter {
 public:
  explicit TokenPainter(const Style& base);
  std::string Paint(const std::vector<Token>& tokens) const;

 private:
  const std::string& Open(int type) const;
  std::string base_open_;
  std::string opens_[6];  // the coloured kinds, in TokenColor's order
};

// One rendered line per line of code (split at "\n"); without a lexer, or
// when lexing fails, each line in the base style alone. The code must be
// safe terminal text already.
std::vector<std::string> HighlightCode(const LexerPtr& lexer, std::string_view code, const Style& base);

}  // namespace pelkaris::tui
