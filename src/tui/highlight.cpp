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

class CollectFormatter : public srchilite::Formatter {
 public:
  explicit CollectFormatter(int type) : type_(type) {}
  void format(const std::string& s, const srchilite::FormatterParams*) override {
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

const srchilite::FormatterManager& Formatters() {
  static srchilite::FormatterManager* fm = [] {
    auto* m = new srchilite::FormatterManager(srchilite::FormatterPtr(new CollectFormatter(kTokenText)));
    for (const auto& [name, type] : kElementTypes)
      m->addFormatter(std::string(name), srchilite::FormatterPtr(new CollectFormatter(type)));
    return m;
  }();
  return *fm;
}

std::string_view BaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A lexer for a file name, asked of the library; must hold LibraryMutex.
LexerPtr FindLexer(const std::string& base_name) {
  try {
    srchilite::LangMap* map = srchilite::Instances::getLangMap();
    std::string file = map->getMappedFileNameFromFileName(base_name);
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

std::string LexerKey(std::string_view path) {
  std::string_view base = BaseName(path);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::string(base);
  return base::ToLower(base.substr(dot));
}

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
  auto [it, inserted] = cache.emplace(key, found);
  return it->second;
}

std::string LexerName(const LexerPtr& lexer) { return lexer ? lexer->lang_file : ""; }

std::vector<std::string> HighlightCode(const LexerPtr& lexer, std::string_view code, const Style& base) {
  std::vector<std::string> lines = base::Split(code, "\n");
  if (lines.empty()) lines.emplace_back();
  Style plain = base;
  plain.Padding(0, 0).Width(0);
  const RenderEnv env = CurrentRenderEnv();
  const std::string base_open = plain.Open(env);
  auto paint = [&](const std::string& open, std::string_view text) {
    if (open.empty() || text.empty()) return std::string(text);
    return open + std::string(text) + "\x1b[0m";
  };
  std::vector<std::string> out;
  out.reserve(lines.size());

  std::vector<std::vector<Piece>> lexed;
  if (lexer && lexer->state) {
    std::lock_guard lib(LibraryMutex());
    try {
      srchilite::SourceHighlighter hl(lexer->state);
      hl.setFormatterManager(&Formatters());
      hl.setOptimize(true);
      lexed.reserve(lines.size());
      for (const auto& line : lines) {
        std::vector<Piece> pieces;
        if (line.size() > kMaxLexedLine) {
          pieces.push_back({kTokenText, line});
        } else {
          g_sink = &pieces;
          hl.highlightParagraph(line);
          g_sink = nullptr;
        }
        lexed.push_back(std::move(pieces));
      }
    } catch (...) {
      g_sink = nullptr;
      lexed.clear();
    }
  }
  if (lexed.size() != lines.size()) {
    for (const auto& line : lines) out.push_back(paint(base_open, line));
    return out;
  }

  std::map<int, std::string> opens;
  auto open_for = [&](int type) -> const std::string& {
    auto it = opens.find(type);
    if (it != opens.end()) return it->second;
    auto color = TokenColor(type);
    std::string o = color ? Style(plain).Fg(PaletteColor(*color)).Open(env) : base_open;
    return opens.emplace(type, std::move(o)).first->second;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string row;
    size_t covered = 0;
    for (const auto& p : lexed[i]) {
      row += paint(open_for(p.type), p.text);
      covered += p.text.size();
    }
    // The library hands every byte to a formatter; should one be missing,
    // the rest of the line still shows.
    if (covered < lines[i].size()) row += paint(base_open, std::string_view(lines[i]).substr(covered));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace pelkaris::tui
