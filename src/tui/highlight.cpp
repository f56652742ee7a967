/*
 * Turns source text into coloured terminal lines. A path or fence name is mapped to a shared
 * lexer, the lexer splits text into typed tokens, and a painter wraps the tokens in escape
 * sequences. Whole texts go through LexLines, which keeps results by language and text; a growing
 * block goes through LineLexer, which keeps one highlighter alive between lines. Both collect the
 * library's output through a global pointer set for the length of one call under the library lock.
 * The two caches have their own locks, released before the library lock is taken, so a cached
 * answer does not wait for lexing.
 */
#include "tui/highlight.h"

#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/instances.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/sourcehighlighter.h>

#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/strings.h"

namespace pelkaris::tui {

// Filled in by FindLexer and handed out as a pointer to const, so one lexer can serve many
// callers. The state is still library data: highlighting with it needs LibraryMutex.
struct Lexer {
  std::string lang_file;
  srchilite::HighlightStatePtr state;
};

namespace {

// Lines longer than this are drawn uncoloured: the regex engine's cost
// grows with the line and a preview only ever shows its first cells.
constexpr size_t kMaxLexedLine = 2000;

// One lock for every source-highlight object: its language manager, maps
// and highlighters share caches without locks of their own.
std::mutex& LibraryMutex() {
  static std::mutex mu;
  return mu;
}

struct Piece {
  int type;
  std::string text;
};

// The pieces of the line being lexed; set only under LibraryMutex.
std::vector<Piece>* g_sink = nullptr;

// The library's output side: where other formatters print, this one appends to g_sink, tagged with
// the token kind it was built for. Pieces arrive in line order, so their texts joined give the
// line back.
class CollectFormatter : public srchilite::Formatter {
 public:
  explicit CollectFormatter(int type) : type_(type) {}
  void format(const std::string& s, const srchilite::FormatterParams*) override {
    // Without a sink there is nowhere to put the text; outside LexOneLine the pointer is null.
    if (!g_sink || s.empty()) return;
    if (!g_sink->empty() && g_sink->back().type == type_) {
      g_sink->back().text += s;  // neighbours of one kind become one token
    } else {
      g_sink->push_back({type_, s});
    }
  }

 private:
  int type_;
};

// Several elements share one kind, which keeps the colour table small. TokenTypeForElement
// searches the same table that registers the formatters, so the two cannot disagree.
constexpr std::array<std::pair<std::string_view, int>, 17> kElementTypes{{
    {"keyword", kTokenKeyword},
    {"preproc", kTokenKeyword},
    {"type", kTokenKeywordType},
    {"predef_func", kTokenNameBuiltin},
    {"predef_var", kTokenNameBuiltin},
    {"usertype", kTokenNameClass},
    {"classname", kTokenNameClass},
    {"function", kTokenNameFunction},
    {"string", kTokenString},
    {"regexp", kTokenString},
    {"specialchar", kTokenString},
    {"number", kTokenNumber},
    {"comment", kTokenComment},
    {"todo", kTokenComment},
    {"symbol", kTokenText},
    {"cbracket", kTokenText},
    {"normal", kTokenText},
}};

// Built on first use and never freed, so no destructor runs at exit while a highlighter may still
// point to it. The formatter passed to the constructor is the default: elements missing from
// kElementTypes come out as kTokenText.
const srchilite::FormatterManager& Formatters() {
  static srchilite::FormatterManager* fm = [] {
    auto* m = new srchilite::FormatterManager(srchilite::FormatterPtr(new CollectFormatter(kTokenText)));
    for (const auto& [name, type] : kElementTypes)
      m->addFormatter(std::string(name), srchilite::FormatterPtr(new CollectFormatter(type)));
    return m;
  }();
  return *fm;
}

// Cuts at either kind of slash, so both "src/a.cpp" and "src\a.cpp" give "a.cpp". A path ending in
// a slash gives an empty name.
std::string_view BaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A lexer for a file name, asked of the library; must hold LibraryMutex.
LexerPtr FindLexer(const std::string& base_name) {
  try {
    srchilite::LangMap* map = srchilite::Instances::getLangMap();
    std::string file = map->getMappedFileNameFromFileName(base_name);
    // The name is tried as written first and in lower case second, so "MAIN.CPP" can still find
    // the entry for "main.cpp".
    if (file.empty()) file = map->getMappedFileNameFromFileName(base::ToLower(base_name));
    if (file.empty()) return nullptr;
    auto lexer = std::make_shared<Lexer>();
    lexer->lang_file = file;
    lexer->state = srchilite::Instances::getLangDefManager()->getHighlightState(file);
    if (!lexer->state) return nullptr;
    return lexer;
  } catch (...) {
    // A missing data folder or a broken language file: no colour.
    return nullptr;
  }
}

// Builds one colour in three depths from a decimal index, which must be digits alone as nothing
// here checks it. "116" gives k = 100, so levels 2, 4, 4 and "#87d7d7"; "242" lies on the grey
// ramp, 8 + 10 * 10 = 108, so "#6c6c6c". Indexes below 16 have no fixed place in the cube and
// become a middle grey.
Color PaletteColor(std::string_view index) {
  int n = 0;
  for (char c : index) n = n * 10 + (c - '0');
  // The xterm 256-colour cube and grey ramp, for true-colour terminals.
  int r, g, b;
  if (n >= 232) {
    r = g = b = 8 + 10 * (n - 232);
  } else if (n >= 16) {
    static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
    int k = n - 16;
    r = kLevels[k / 36];
    g = kLevels[(k / 6) % 6];
    b = kLevels[k % 6];
  } else {
    r = g = b = 128;
  }
  std::string hex = fmt::format("#{:02x}{:02x}{:02x}", r, g, b);
  // On 16 colours the nearest colour of these pastels is white or grey,
  // unreadable on a light background: each kind gets its own hue instead.
  std::string c16;
  if (index == "116") c16 = "6";
  else if (index == "176") c16 = "5";
  else if (index == "111") c16 = "4";
  else if (index == "242") c16 = "8";
  else if (index == "150") c16 = "2";
  else if (index == "180") c16 = "3";
  else c16 = std::to_string(Rgb16(Rgb{r, g, b}));
  return Color::Complete(hex, index, c16);
}

}  // namespace

// The order of the tests matters: kTokenKeywordType is 1006 and also lies in the keyword range, so
// it has to be caught first or types would be painted as keywords. The views returned point to
// string literals and stay valid.
std::optional<std::string_view> TokenColor(int type) {
  if (type == kTokenKeywordType || type == kTokenNameClass || type == kTokenNameBuiltin) return "116";
  if (type >= 1000 && type <= 1999) return "176";
  if (type == kTokenNameFunction) return "111";
  if (type >= 6000 && type <= 6999) return "242";
  if (type >= 3100 && type <= 3199) return "150";
  if (type >= 3200 && type <= 3299) return "180";
  return std::nullopt;
}

int TokenTypeForElement(std::string_view element) {
  for (const auto& [name, type] : kElementTypes)
    if (name == element) return type;
  return kTokenText;
}

// "a/Main.CPP" gives ".cpp". A leading dot counts as an extension, so ".bashrc" is its own key,
// while a name without a dot, such as "Makefile", keeps its case.
std::string LexerKey(std::string_view path) {
  std::string_view base = BaseName(path);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::string(base);
  return base::ToLower(base.substr(dot));
}

// Looks under a shared lock, asks the library with no cache lock held, then stores the answer. A
// null answer is stored too, so an unknown file type costs one search and not one per call.
LexerPtr LexerFor(std::string_view path) {
  if (path.empty()) return nullptr;
  static std::shared_mutex cache_mu;
  static std::unordered_map<std::string, LexerPtr> cache;
  std::string key = LexerKey(path);
  {
    std::shared_lock lock(cache_mu);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  LexerPtr found;
  {
    std::lock_guard lib(LibraryMutex());
    found = FindLexer(std::string(BaseName(path)));
  }
  std::unique_lock lock(cache_mu);
  // Two threads may have searched for the same key meanwhile. emplace keeps the first entry, and
  // both return that one.
  auto [it, inserted] = cache.emplace(key, found);
  return it->second;
}

std::string LexerName(const LexerPtr& lexer) { return lexer ? lexer->lang_file : ""; }

namespace {

// Lexed texts by language and text, dropped all at once past a size.
constexpr size_t kLexCacheBytes = 16u << 20;

// The mutex guards both fields. Entries are shared pointers, so clearing the map does not pull
// lines away from a caller still drawing them.
struct LexCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const LexedLines>> entries;
  size_t bytes = 0;
};
LexCache& Cache() {
  static LexCache c;
  return c;
}

// The fallback without colour: one token per line, also for an empty line. LexOneLine differs
// there and may give an empty line no tokens.
std::shared_ptr<const LexedLines> Plain(const std::vector<std::string>& lines) {
  auto out = std::make_shared<LexedLines>();
  out->reserve(lines.size());
  for (const auto& l : lines) out->push_back({Token{kTokenText, l}});
  return out;
}

// One line through a highlighter, whose state moves past it; must hold
// LibraryMutex. Throws what the library throws.
std::vector<Token> LexOneLine(srchilite::SourceHighlighter& hl, const std::string& line) {
  std::vector<Piece> pieces;
  // An overlong line bypasses the highlighter, so its state stays as the line before left it.
  if (line.size() > kMaxLexedLine) {
    pieces.push_back({kTokenText, line});
  } else {
    // The sink points to a local vector, so it must be cleared on both ways out; left set, it
    // would dangle once this function returns.
    g_sink = &pieces;
    try {
      hl.highlightParagraph(line);
    } catch (...) {
      g_sink = nullptr;
      throw;
    }
    g_sink = nullptr;
  }
  std::vector<Token> tokens;
  size_t covered = 0;
  for (auto& p : pieces) {
    // The size is added before the text is moved out of the piece.
    covered += p.text.size();
    tokens.push_back({p.type, std::move(p.text)});
  }
  // The library hands every byte to a formatter; should one be
  // missing, the rest of the line still shows.
  if (covered < line.size()) tokens.push_back({kTokenText, line.substr(covered)});
  return tokens;
}

// Optimizing makes the library join neighbouring output of the same element before it reaches a
// formatter. Callers hold LibraryMutex, which also covers the first build of the formatters.
std::unique_ptr<srchilite::SourceHighlighter> NewHighlighter(const Lexer& lexer) {
  auto hl = std::make_unique<srchilite::SourceHighlighter>(lexer.state);
  hl->setFormatterManager(&Formatters());
  hl->setOptimize(true);
  return hl;
}

// Must hold LibraryMutex.
std::shared_ptr<const LexedLines> Lex(const Lexer& lexer, const std::vector<std::string>& lines) {
  auto out = std::make_shared<LexedLines>();
  out->reserve(lines.size());
  try {
    // One highlighter serves all the lines, which is how a comment opened on one line still
    // colours the next. If a line throws, the lines done so far are discarded and the caller falls
    // back to plain ones for the whole text.
    auto hl = NewHighlighter(lexer);
    for (const auto& line : lines) out->push_back(LexOneLine(*hl, line));
  } catch (...) {
    return nullptr;
  }
  return out;
}

}  // namespace

// The text is split first, since the plain fallback needs the lines as well. A result is looked
// up, lexed on a miss, and stored under the cache lock taken a second time.
std::shared_ptr<const LexedLines> LexLines(const LexerPtr& lexer, std::string_view code) {
  std::vector<std::string> lines = base::Split(code, "\n");
  if (lines.empty()) lines.emplace_back();
  if (!lexer || !lexer->state) return Plain(lines);
  // The zero byte keeps the language name and the code apart, so different pairs do not run
  // together into the same key.
  std::string key = lexer->lang_file;
  key += '\0';
  key += code;
  LexCache& cache = Cache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) return it->second;
  }
  std::shared_ptr<const LexedLines> lexed;
  {
    std::lock_guard lib(LibraryMutex());
    lexed = Lex(*lexer, lines);
  }
  // The plain fallback is returned without being stored, so the same text is tried again on the
  // next call.
  if (!lexed) return Plain(lines);
  std::lock_guard lock(cache.mu);
  if (cache.bytes + key.size() > kLexCacheBytes) {
    cache.entries.clear();
    cache.bytes = 0;
  }
  // A key above 4 MiB, a quarter of the limit, is not stored. A stored one is charged three times
  // its key size, so that the tokens weigh in as well. The charge is made just when emplace really
  // inserts: another thread may have stored the same text first.
  if (key.size() <= kLexCacheBytes / 4 && cache.entries.emplace(key, lexed).second) cache.bytes += key.size() * 3;
  return lexed;
}

struct LineLexer::Impl {
  LexerPtr lexer;
  std::unique_ptr<srchilite::SourceHighlighter> hl;  // null: plain lines
};

// A missing lexer or a highlighter that cannot be built leaves hl null, which Next and Peek read
// as "plain lines".
LineLexer::LineLexer(LexerPtr lexer) : impl_(std::make_unique<Impl>()) {
  impl_->lexer = std::move(lexer);
  if (!impl_->lexer || !impl_->lexer->state) return;
  std::lock_guard lib(LibraryMutex());
  try {
    impl_->hl = NewHighlighter(*impl_->lexer);
  } catch (...) {
    impl_->hl.reset();
  }
}

LineLexer::~LineLexer() {
  // The highlighter's states belong to the library's caches.
  std::lock_guard lib(LibraryMutex());
  // Reset here, while the lock is held; impl_ itself is destroyed after this body has ended and
  // the lock is gone.
  impl_->hl.reset();
}

std::vector<Token> LineLexer::Next(std::string_view line) {
  std::string text(line);
  if (!impl_->hl) return {Token{kTokenText, std::move(text)}};
  std::lock_guard lib(LibraryMutex());
  try {
    return LexOneLine(*impl_->hl, text);
  } catch (...) {
    impl_->hl.reset();  // the state is unknown from here: the rest is plain
    return {Token{kTokenText, std::move(text)}};
  }
}

// Lexes as Next does, then puts the highlighter back. It is const to the caller but moves shared
// state for a moment, which the library lock hides from other threads.
std::vector<Token> LineLexer::Peek(std::string_view line) const {
  std::string text(line);
  if (!impl_->hl) return {Token{kTokenText, std::move(text)}};
  std::lock_guard lib(LibraryMutex());
  srchilite::SourceHighlighter& hl = *impl_->hl;
  auto state = hl.getCurrentState();
  // The stack is copied, not just its pointer, because lexing pushes and pops on that same object.
  // Both the state and the stack are put back below, after a failure too, so unlike Next this
  // keeps the highlighter.
  srchilite::HighlightStateStackPtr stack(new srchilite::HighlightStateStack(*hl.getStateStack()));
  std::vector<Token> out;
  try {
    out = LexOneLine(hl, text);
  } catch (...) {
    out = {Token{kTokenText, text}};
  }
  hl.setCurrentState(state);
  hl.setStateStack(stack);
  return out;
}

// "py title=x" is cut to "py" and looked up as "code.py". An info string starting with a brace is
// cut to nothing and gives null. The listed names go through a made-up file name, so a "ts" fence
// shares the cache entry of ".js" files.
LexerPtr LexerForFence(std::string_view info) {
  std::string name = base::ToLower(base::TrimSpace(info));
  if (auto cut = name.find_first_of(" \t{,"); cut != std::string::npos) name.resize(cut);
  if (name.empty()) return nullptr;
  // Fence names the highlighter does not know as extensions, each mapped to
  // its language or, where it has none, the nearest one.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"rust", "x.rs"},        {"typescript", "x.js"}, {"ts", "x.js"},        {"tsx", "x.js"},
      {"jsx", "x.js"},         {"mjs", "x.js"},        {"cjs", "x.js"},       {"node", "x.js"},
      {"c++", "x.cpp"},        {"objc", "x.c"},        {"objective-c", "x.c"}, {"cuda", "x.cpp"},
      {"c#", "x.cs"},          {"golang", "x.go"},     {"kotlin", "x.java"},  {"kt", "x.java"},
      {"python3", "x.py"},     {"py3", "x.py"},        {"console", "x.sh"},   {"shellsession", "x.sh"},
      {"jsonc", "x.json"},     {"json5", "x.json"},    {"yaml", "x.conf"},    {"yml", "x.conf"},
      {"toml", "x.ini"},       {"dockerfile", "x.sh"}, {"make", "Makefile"},  {"svg", "x.xml"},
      {"gradle", "x.groovy"},  {"elisp", "x.el"},      {"clojure", "x.lisp"}, {"ps1", "x.sh"},
  };
  for (const auto& [fence, file] : kNames)
    if (fence == name) return LexerFor(file);
  return LexerFor("code." + name);
}

namespace {
// The order fixes the slots of TokenPainter's opens_. A colour added to TokenColor has to be added
// here and in that array's size, or its tokens are drawn in the base style.
constexpr std::string_view kColoured[6] = {"116", "176", "111", "242", "150", "180"};
int ColourSlot(int type) {
  auto c = TokenColor(type);
  if (!c) return -1;
  for (int i = 0; i < 6; ++i)
    if (kColoured[i] == *c) return i;
  return -1;
}
}  // namespace

TokenPainter::TokenPainter(const Style& base) {
  Style plain = base;
  // Tokens are painted piece by piece within a line, so padding and width are taken off; the
  // opening sequence is to carry the text's look alone.
  plain.Padding(0, 0).Width(0);
  const RenderEnv env = CurrentRenderEnv();
  base_open_ = plain.Open(env);
  // Each slot starts from a fresh copy of the plain style, so one colour does not carry over into
  // the next.
  for (int i = 0; i < 6; ++i) opens_[i] = Style(plain).Fg(PaletteColor(kColoured[i])).Open(env);
}

const std::string& TokenPainter::Open(int type) const {
  int slot = ColourSlot(type);
  return slot < 0 ? base_open_ : opens_[slot];
}

// The reset after a token clears the base style too, which is why each opening sequence holds the
// base style and the colour together. Where a style opens with nothing, the text is added bare,
// without a reset.
std::string TokenPainter::Paint(const std::vector<Token>& tokens) const {
  std::string out;
  for (const auto& t : tokens) {
    if (t.text.empty()) continue;
    const std::string& open = Open(t.type);
    if (open.empty()) {
      out += t.text;
    } else {
      out += open;
      out += t.text;
      out += "\x1b[0m";
    }
  }
  return out;
}

std::vector<std::string> HighlightCode(const LexerPtr& lexer, std::string_view code, const Style& base) {
  auto lexed = LexLines(lexer, code);
  std::vector<std::string> out;
  out.reserve(lexed->size());
  TokenPainter painter(base);
  for (const auto& line : *lexed) out.push_back(painter.Paint(line));
  return out;
}

}  // namespace pelkaris::tui
