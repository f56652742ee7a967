#include "tui/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "base/utf8.h"
#include "tui/highlight.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::tui {
namespace {

// Containers nested deeper than this are drawn as plain wrapped text: the
// renderer recurses per level and a hostile answer can nest thousands.
constexpr int kMaxDepth = 24;
// A container's prefix is dropped when what is left would be narrower.
constexpr int kMinInnerWidth = 10;

enum Flag : unsigned {
  kBold = 1,
  kItalic = 2,
  kStrike = 4,
  kCode = 8,
  kLink = 16,
  kUrl = 32,
  kHeading = 64,
  kHtml = 128,
};

struct Frag {
  unsigned flags = 0;
  std::string text;
};
// A word: fragments with no blank between them. A word with `hard_break`
// set (and no fragments) ends the line.
struct Word {
  std::vector<Frag> frags;
  int width = 0;
  bool hard_break = false;
};

struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};

std::string_view TypeName(cmark_node* n) {
  const char* s = cmark_node_get_type_string(n);
  return s ? std::string_view(s) : std::string_view();
}

std::string Literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? SanitizeForTerminal(s) : std::string();
}

// A lexed line without its trailing blanks, cut into pieces of at most
// `room` cells and painted; a blank line gives one empty piece. Lexing comes
// first, so a string or comment cut in two keeps its colour on both sides.
void CutLexedLine(std::vector<Token> tokens, int room, int margin, const TokenPainter& painter,
                  std::vector<std::string>& out) {
  while (!tokens.empty()) {
    std::string& t = tokens.back().text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (!t.empty()) break;
    tokens.pop_back();
  }
  const std::string pad(static_cast<size_t>(margin), ' ');
  std::vector<Token> piece;
  int used = 0;
  for (const Token& t : tokens) {
    size_t from = 0;
    ForEachCluster(t.text, [&](const Cluster& c) {
      if (used > 0 && used + c.width > room) {
        if (c.begin > from) piece.push_back({t.type, t.text.substr(from, c.begin - from)});
        out.push_back(pad + painter.Paint(piece));
        piece.clear();
        used = 0;
        from = c.begin;
      }
      used += c.width;
      return true;
    });
    if (from < t.text.size()) piece.push_back({t.type, t.text.substr(from)});
  }
  out.push_back(piece.empty() ? std::string() : pad + painter.Paint(piece));
}

int CodeMargin(const MarkdownTheme& theme, int width) {
  return std::min(theme.code_margin, std::max(0, width - kMinInnerWidth));
}

// A code block's lines as drawn (the body is safe terminal text).
std::vector<std::string> CodeBlockLines(std::string_view info, std::string_view body, int width,
                                        const MarkdownTheme& theme) {
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const int margin = CodeMargin(theme, width);
  const TokenPainter painter(theme.code_block);
  std::vector<std::string> out;
  auto lexed = LexLines(LexerForFence(info), body);
  for (const auto& line : *lexed) CutLexedLine(line, width - margin, margin, painter, out);
  return out;
}

class Painter {
 public:
  Painter(const MarkdownTheme& theme, const RenderEnv& env) : theme_(theme), env_(env) {}

  const std::string& Open(unsigned flags) {
    flags &= 0xff;
    if (!cached_[flags]) {
      Style s = theme_.text;
      if (flags & kHeading) s = theme_.heading;
      if (flags & kHtml) s = theme_.html;
      if (flags & kLink) s = theme_.link_text;
      if (flags & kUrl) s = theme_.link;
      if (flags & kCode) s = theme_.code_inline;
      if (flags & kBold) s.Bold();
      if (flags & kItalic) s.Italic();
      if (flags & kStrike) s.Strikethrough();
      if (flags & (kLink | kUrl)) s.Underline();
      opens_[flags] = s.Open(env_);
      cached_[flags] = true;
    }
    return opens_[flags];
  }
  std::string Paint(unsigned flags, std::string_view text) {
    const std::string& o = Open(flags);
    if (o.empty() || text.empty()) return std::string(text);
    std::string out;
    out.reserve(o.size() + text.size() + 4);
    out += o;
    out += text;
    out += "\x1b[0m";
    return out;
  }
  std::string Styled(const Style& s, std::string_view text) {
    std::string o = s.Open(env_);
    if (o.empty() || text.empty()) return std::string(text);
    return o + std::string(text) + "\x1b[0m";
  }
  const MarkdownTheme& theme() const { return theme_; }

 private:
  const MarkdownTheme& theme_;
  RenderEnv env_;
  std::array<std::string, 256> opens_;
  std::array<bool, 256> cached_{};
};

// Inline content of a block flattened into words.
class InlineCollector {
 public:
  void Add(unsigned flags, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      if (text[i] == ' ' || text[i] == '\n') {
        EndWord();
        ++i;
        continue;
      }
      size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
      std::string_view piece = text.substr(i, j - i);
      if (!cur_.frags.empty() && cur_.frags.back().flags == flags) {
        cur_.frags.back().text += piece;
      } else {
        cur_.frags.push_back({flags, std::string(piece)});
      }
      i = j;
    }
  }
  void Space() { EndWord(); }
  void HardBreak() {
    EndWord();
    Word w;
    w.hard_break = true;
    words_.push_back(std::move(w));
  }
  std::vector<Word> Take() {
    EndWord();
    return std::move(words_);
  }

 private:
  void EndWord() {
    // Fragments are painted apart where a style opens between them and
    // joined where none does (a selector after a digit then makes a keycap):
    // the word takes the wider of the two measures, so it never overruns.
    std::string joined;
    int apart = 0;
    for (const auto& f : cur_.frags) {
      apart += StringWidth(f.text);
      joined += f.text;
    }
    cur_.width = cur_.frags.size() > 1 ? std::max(apart, StringWidth(joined)) : apart;
    if (!cur_.frags.empty()) words_.push_back(std::move(cur_));
    cur_ = Word{};
  }
  std::vector<Word> words_;
  Word cur_;
};

std::string PlainText(cmark_node* node);

void CollectInline(cmark_node* node, unsigned flags, InlineCollector& out, int depth) {
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    cmark_node_type t = cmark_node_get_type(c);
    std::string_view name = TypeName(c);
    if (depth > kMaxDepth * 4) {
      // Deep emphasis chains: keep the words (read without recursion), drop
      // the styling.
      out.Add(flags, PlainText(c));
      out.Space();
      continue;
    }
    switch (t) {
      case CMARK_NODE_TEXT:
        out.Add(flags, Literal(c));
        break;
      case CMARK_NODE_SOFTBREAK:
        out.Space();
        break;
      case CMARK_NODE_LINEBREAK:
        out.HardBreak();
        break;
      case CMARK_NODE_CODE:
        out.Add(flags | kCode, Literal(c));
        break;
      case CMARK_NODE_HTML_INLINE:
        out.Add(flags | kHtml, Literal(c));
        break;
      case CMARK_NODE_EMPH:
        CollectInline(c, flags | kItalic, out, depth + 1);
        break;
      case CMARK_NODE_STRONG:
        CollectInline(c, flags | kBold, out, depth + 1);
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        InlineCollector probe;
        CollectInline(c, 0, probe, depth + 1);
        std::string shown;
        for (const auto& w : probe.Take())
          for (const auto& f : w.frags) shown += f.text;
        CollectInline(c, flags | kLink, out, depth + 1);
        const char* url = cmark_node_get_url(c);
        std::string target = url ? SanitizeForTerminal(url) : std::string();
        std::string bare = target;
        if (bare.rfind("mailto:", 0) == 0) bare = bare.substr(7);
        if (!target.empty() && target != shown && bare != shown) {
          out.Space();
          out.Add(flags | kUrl, "(" + target + ")");
        }
        break;
      }
      default:
        if (name == "strikethrough") {
          CollectInline(c, flags | kStrike, out, depth + 1);
        } else {
          if (const char* lit = cmark_node_get_literal(c)) out.Add(flags, SanitizeForTerminal(lit));
          CollectInline(c, flags, out, depth + 1);
        }
        break;
    }
  }
}

// Greedy word wrap of painted words; no line is wider than width. Runs of
// one style share one escape sequence, blanks between words included.
std::vector<std::string> WrapWords(const std::vector<Word>& words, int width, Painter& p) {
  std::vector<std::string> lines;
  std::vector<Frag> runs;
  int cur_w = 0;
  bool have = false;
  auto add = [&](unsigned flags, std::string_view text) {
    if (!runs.empty() && runs.back().flags == flags) {
      runs.back().text += text;
    } else {
      runs.push_back({flags, std::string(text)});
    }
  };
  auto flush = [&] {
    std::string line;
    for (const auto& r : runs) line += p.Paint(r.flags, r.text);
    lines.push_back(std::move(line));
    runs.clear();
    cur_w = 0;
    have = false;
  };
  for (const auto& w : words) {
    if (w.hard_break) {
      flush();
      continue;
    }
    if (have && cur_w + 1 + w.width <= width) {
      // The blank takes the style around it only when both sides share it
      // (an underline must not run under the gap after a link).
      add(runs.back().flags == w.frags.front().flags ? runs.back().flags : 0u, " ");
      ++cur_w;
    } else if (have) {
      flush();
    }
    if (w.width <= width - cur_w) {
      for (const auto& f : w.frags) add(f.flags, f.text);
      cur_w += w.width;
      have = true;
      continue;
    }
    // Wider than a whole line: cut between clusters, carrying the styles.
    struct Piece {
      unsigned flags;
      std::string_view text;
      int width;
    };
    // Clusters are found in the word as a whole, so one that runs across a
    // change of style (a selector after an emphasised digit) stays one
    // piece, painted in the style it began in.
    std::string joined;
    std::vector<std::pair<size_t, unsigned>> starts;  // where each fragment begins
    for (const auto& f : w.frags) {
      starts.emplace_back(joined.size(), f.flags);
      joined += f.text;
    }
    std::vector<Piece> pieces;
    size_t frag = 0;
    ForEachCluster(joined, [&](const Cluster& cl) {
      while (frag + 1 < starts.size() && starts[frag + 1].first <= cl.begin) ++frag;
      const unsigned flags = starts[frag].second;
      // A cluster wider than the whole line cannot be shown: the cut mark
      // stands for it.
      if (cl.width > width)
        pieces.push_back({flags, "…", 1});
      else
        pieces.push_back({flags, std::string_view(joined).substr(cl.begin, cl.size), cl.width});
      return true;
    });
    std::vector<size_t> cuts;  // indexes of the pieces that start a line
    for (size_t i = 0, used = static_cast<size_t>(cur_w); i < pieces.size(); ++i) {
      if (used + static_cast<size_t>(pieces[i].width) > static_cast<size_t>(width) && (used > 0)) {
        cuts.push_back(i);
        used = 0;
      }
      used += static_cast<size_t>(pieces[i].width);
    }
    // Closing punctuation never starts the last line alone ("." under a
    // link that filled the line): the cluster before it goes along.
    auto closing = [](std::string_view t) { return t.size() == 1 && std::strchr(".,;:!?)]}'\"", t[0]); };
    if (!cuts.empty()) {
      const size_t floor = cuts.size() > 1 ? cuts[cuts.size() - 2] + 1 : 1;
      bool only_closing = true;
      int tail = 0;
      for (size_t i = cuts.back(); i < pieces.size(); ++i) {
        only_closing = only_closing && closing(pieces[i].text);
        tail += pieces[i].width;
      }
      // The last line starts at the nearest cluster that is no closing
      // mark, if the line then still fits.
      for (size_t j = cuts.back(); only_closing && j > floor;) {
        --j;
        tail += pieces[j].width;
        if (tail > width) break;
        if (!closing(pieces[j].text)) {
          cuts.back() = j;
          break;
        }
      }
    }
    size_t next_cut = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (next_cut < cuts.size() && cuts[next_cut] == i) {
        flush();
        ++next_cut;
      }
      add(pieces[i].flags, pieces[i].text);
      cur_w += pieces[i].width;
      have = true;
    }
  }
  if (have || lines.empty()) flush();
  return lines;
}

std::string PlainText(cmark_node* node) {
  std::string out;
  cmark_iter* it = cmark_iter_new(node);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    if (const char* lit = cmark_node_get_literal(n)) {
      if (!out.empty()) out += ' ';
      out += lit;
    }
    if (cmark_node_get_type(n) == CMARK_NODE_LINK || cmark_node_get_type(n) == CMARK_NODE_IMAGE) {
      if (const char* url = cmark_node_get_url(n)) {
        out += ' ';
        out += url;
      }
    }
  }
  cmark_iter_free(it);
  return SanitizeForTerminal(out);
}

class BlockRenderer {
 public:
  BlockRenderer(Painter& p) : p_(p) {}

  std::vector<std::string> Blocks(cmark_node* parent, int width, int depth, bool tight = false) {
    std::vector<std::string> out;
    bool first = true;
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
      std::vector<std::string> lines = Block(c, width, depth);
      if (lines.empty()) continue;
      if (!first && !tight) out.emplace_back();
      first = false;
      for (auto& l : lines) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  std::vector<std::string> Inline(cmark_node* n, unsigned flags, int width) {
    InlineCollector col;
    CollectInline(n, flags, col, 0);
    return WrapWords(col.Take(), width, p_);
  }

  std::vector<std::string> Plain(cmark_node* n, int width) {
    InlineCollector col;
    col.Add(0, PlainText(n));
    return WrapWords(col.Take(), width, p_);
  }

  // Child lines under a prefix; the first line may get its own.
  std::vector<std::string> Prefixed(cmark_node* n, int width, int depth, const std::string& first_prefix,
                                    const std::string& rest_prefix, int prefix_width, bool tight) {
    if (width - prefix_width < kMinInnerWidth) return Blocks(n, width, depth + 1, tight);
    std::vector<std::string> inner = Blocks(n, width - prefix_width, depth + 1, tight);
    if (inner.empty()) inner.emplace_back();
    for (size_t i = 0; i < inner.size(); ++i) inner[i] = (i == 0 ? first_prefix : rest_prefix) + inner[i];
    return inner;
  }

  std::vector<std::string> Block(cmark_node* n, int width, int depth) {
    if (depth > kMaxDepth) return Plain(n, width);
    std::string_view name = TypeName(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        return Inline(n, 0, width);
      case CMARK_NODE_HEADING: {
        int level = cmark_node_get_heading_level(n);
        InlineCollector col;
        if (level > 1) {
          col.Add(kHeading | kBold, std::string(static_cast<size_t>(level), '#'));
          col.Space();
        }
        CollectInline(n, kHeading | kBold, col, 0);
        return WrapWords(col.Take(), width, p_);
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        std::string bar = p_.Styled(p_.theme().quote_bar, "│") + " ";
        return Prefixed(n, width, depth, bar, bar, 2, false);
      }
      case CMARK_NODE_LIST:
        return List(n, width, depth);
      case CMARK_NODE_ITEM:
        return Blocks(n, width, depth + 1);
      case CMARK_NODE_CODE_BLOCK:
        return Code(n, width);
      case CMARK_NODE_HTML_BLOCK:
        return Raw(Literal(n), width, p_.theme().html);
      case CMARK_NODE_THEMATIC_BREAK:
        return {p_.Styled(p_.theme().rule, Repeat("─", std::min(width, 40)))};
      default:
        break;
    }
    if (name == "table") return Table(n, width);
    if (cmark_node_first_child(n)) return Blocks(n, width, depth + 1);
    return Raw(Literal(n), width, p_.theme().text);
  }

  static std::string Repeat(std::string_view glyph, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += glyph;
    return s;
  }

  std::vector<std::string> Raw(const std::string& text, int width, const Style& style) {
    std::vector<std::string> out;
    std::string_view t = text;
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    for (const auto& line : base::Split(t, "\n")) {
      std::string_view l = line;
      while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
      if (l.empty()) {
        out.emplace_back();
        continue;
      }
      for (const auto& piece : HardSplitWord(l, width)) out.push_back(p_.Styled(style, piece));
    }
    return out;
  }

  std::vector<std::string> Code(cmark_node* n, int width) {
    const char* f = cmark_node_get_fence_info(n);
    return CodeBlockLines(f ? f : "", Literal(n), width, p_.theme());
  }

  std::vector<std::string> List(cmark_node* n, int width, int depth) {
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(n) != 0;
    const char delim = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ')' : '.';
    long number = cmark_node_get_list_start(n);
    std::vector<std::string> out;
    bool first = true;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item), ++number) {
      std::string marker;
      if (TypeName(item) == "tasklist") {
        marker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[✓] " : "[ ] ";
      } else if (ordered) {
        marker = std::to_string(number) + delim + " ";
      } else {
        marker = depth % 2 == 0 ? "• " : "◦ ";
      }
      int mw = StringWidth(marker);
      std::vector<std::string> lines =
          Prefixed(item, width, depth, p_.Styled(p_.theme().marker, marker), std::string(static_cast<size_t>(mw), ' '),
                   mw, tight);
      if (!first && !tight) out.emplace_back();
      first = false;
      for (auto& l : lines) out.push_back(std::move(l));
    }
    return out;
  }

  std::vector<std::string> Table(cmark_node* table, int width) {
    struct Cell {
      std::vector<Word> words;
      int natural = 0;
      int longest = 1;  // the widest single word
    };
    std::vector<std::vector<Cell>> rows;
    std::vector<bool> header;
    size_t cols = 0;
    for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
      std::vector<Cell> cells;
      const bool is_header = cmark_gfm_extensions_get_table_row_is_header(row) != 0;
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        InlineCollector col;
        CollectInline(cell, is_header ? static_cast<unsigned>(kBold) : 0u, col, 0);
        Cell c;
        c.words = col.Take();
        for (size_t i = 0; i < c.words.size(); ++i) {
          c.natural += c.words[i].width + (i ? 1 : 0);
          c.longest = std::max(c.longest, c.words[i].width);
        }
        cells.push_back(std::move(c));
      }
      cols = std::max(cols, cells.size());
      header.push_back(is_header);
      rows.push_back(std::move(cells));
    }
    if (cols == 0) return {};
    const int sep = 3;  // " │ "
    std::vector<int> w(cols, 1), floor(cols, 1);
    for (const auto& r : rows)
      for (size_t i = 0; i < r.size(); ++i) {
        w[i] = std::max(w[i], r[i].natural);
        floor[i] = std::max(floor[i], r[i].longest);
      }
    const int avail = width - sep * static_cast<int>(cols - 1);
    int floor_total = 0;
    for (int f : floor) floor_total += f;
    if (floor_total > avail) return TableAsRecords(rows, header, width);
    auto total = [&] {
      int s = 0;
      for (int x : w) s += x;
      return s;
    };
    // Narrow the widest columns first, never below their longest word, so
    // words wrap between cells' lines and are not cut.
    while (total() > avail) {
      size_t pick = cols;
      for (size_t i = 0; i < cols; ++i)
        if (w[i] > floor[i] && (pick == cols || w[i] > w[pick])) pick = i;
      if (pick == cols) break;
      --w[pick];
    }
    const uint8_t* align = cmark_gfm_extensions_get_table_alignments(table);
    std::string bar = p_.Styled(p_.theme().rule, "│");
    std::vector<std::string> out;
    for (size_t ri = 0; ri < rows.size(); ++ri) {
      std::vector<std::vector<std::string>> cell_lines(cols);
      size_t height = 1;
      for (size_t i = 0; i < cols; ++i) {
        if (i < rows[ri].size() && !rows[ri][i].words.empty())
          cell_lines[i] = WrapWords(rows[ri][i].words, w[i], p_);
        height = std::max(height, cell_lines[i].size());
      }
      for (size_t k = 0; k < height; ++k) {
        std::string line;
        for (size_t i = 0; i < cols; ++i) {
          std::string cell = k < cell_lines[i].size() ? cell_lines[i][k] : "";
          int pad = w[i] - StringWidth(cell);
          char a = align && i < cmark_gfm_extensions_get_table_columns(table) ? static_cast<char>(align[i]) : 'l';
          int left = a == 'r' ? pad : a == 'c' ? pad / 2 : 0;
          if (i) line += " " + bar + " ";
          line += std::string(static_cast<size_t>(left), ' ') + cell;
          if (i + 1 < cols) line += std::string(static_cast<size_t>(pad - left), ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(std::move(line));
      }
      if (header[ri] && (ri + 1 == rows.size() || !header[ri + 1])) {
        std::string rule;
        for (size_t i = 0; i < cols; ++i) {
          if (i) rule += "─┼─";
          rule += Repeat("─", w[i]);
        }
        out.push_back(p_.Styled(p_.theme().rule, rule));
      }
    }
    return out;
  }

  // A table too wide for the view: each body row as "Header: value" lines.
  template <class Rows>
  std::vector<std::string> TableAsRecords(const Rows& rows, const std::vector<bool>& header, int width) {
    std::vector<const std::vector<Word>*> names;
    for (size_t r = 0; r < rows.size(); ++r)
      if (header[r]) {
        for (const auto& c : rows[r]) names.push_back(&c.words);
        break;
      }
    std::vector<std::string> out;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (header[r]) continue;
      if (!out.empty()) out.emplace_back();
      for (size_t i = 0; i < rows[r].size(); ++i) {
        std::vector<Word> line;
        if (i < names.size() && !names[i]->empty()) {
          line = *names[i];
          line.back().frags.push_back({kBold, ":"});
          line.back().width += 1;
        }
        for (const auto& wd : rows[r][i].words) line.push_back(wd);
        for (auto& l : WrapWords(line, width, p_)) out.push_back(std::move(l));
      }
    }
    if (out.empty())  // a header alone
      for (const auto* n : names)
        for (auto& l : WrapWords(*n, width, p_)) out.push_back(std::move(l));
    return out;
  }

  Painter& p_;
};

cmark_syntax_extension* Extension(const char* name) {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  return cmark_find_syntax_extension(name);
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

size_t CountOccurrences(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

MarkdownTheme MarkdownStyleConfig() {
  const bool dark = CurrentRenderEnv().dark_background;
  const Palette& c = Colors();
  MarkdownTheme t;
  t.dark = dark;
  const Color accent = Color::Hex(dark ? "#7bc978" : "#3d8f3b");
  const Color code = Color::Hex(dark ? "#a5dda2" : "#2f6f37");
  // Base: body text, quiet markers and rules; code on the terminal's own
  // background so a copied block pastes cleanly.
  t.text = Style().Fg(Color::Hex(dark ? "#dadfdb" : "#262a27"));
  t.marker = Style().Fg(c.muted);
  t.rule = Style().Fg(c.dim);
  t.quote_bar = Style().Fg(c.dim);
  t.html = Style().Fg(c.muted);
  t.code_block = Style().Fg(Color::Hex(dark ? "#c8cdc9" : "#303632"));
  t.code_margin = 0;
  // The chat's accents over the base.
  t.heading = Style().Fg(accent).Bold();
  t.link = Style().Fg(accent);
  t.link_text = Style().Fg(accent);
  t.code_inline = Style().Fg(code);
  return t;
}

namespace {

// Pieces are cut at the first block start after this many bytes.
constexpr size_t kPieceBytes = 2048;
// The drawn pieces a renderer keeps, in bytes of source and output.
constexpr size_t kPieceCacheBytes = 32u << 20;

// "[label]: destination" lines, which may serve links in any piece.
bool IsLinkDefinition(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '[') return false;
  size_t close = line.find("]:", i + 1);
  return close != std::string_view::npos && close > i + 1;
}

// The text cut into pieces that draw alone as they draw together: cuts fall
// only before an unindented line that follows a blank line outside a
// fence, and depend only on the text before them, so a text that grows at
// its end keeps its earlier pieces.
std::vector<std::string_view> SplitPieces(std::string_view s, std::string* definitions) {
  std::vector<std::string_view> out;
  size_t start = 0, pos = 0;
  bool in_fence = false, prev_blank = false;
  // Whether the piece so far is one fenced block (and blank lines), closed.
  bool piece_is_fence = false, fence_closed = false;
  char fence_char = 0;
  size_t fence_len = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(pos, end - pos);
    // A fenced block is a piece of its own whatever its size or the size
    // before it, so a code block that streams is drawn apart from the text
    // around it.
    const bool fence_opens = !in_fence && !line.empty() && (line[0] == '`' || line[0] == '~') &&
                             line.find_first_not_of(line[0]) >= 3;
    if (!in_fence && prev_blank && !line.empty() && line[0] != ' ' && line[0] != '\t' &&
        (pos - start >= kPieceBytes || (fence_opens && pos > start) || (piece_is_fence && fence_closed))) {
      out.push_back(s.substr(start, pos - start));
      start = pos;
      piece_is_fence = false;
    }
    if (pos == start) {
      piece_is_fence = fence_opens;
      fence_closed = false;
    } else if (!in_fence && fence_closed && !IsBlank(line)) {
      piece_is_fence = false;
    }
    size_t ind = 0;
    while (ind < line.size() && ind < 4 && line[ind] == ' ') ++ind;
    if (ind < 4 && ind < line.size() && (line[ind] == '`' || line[ind] == '~')) {
      char c = line[ind];
      size_t n = 0;
      while (ind + n < line.size() && line[ind + n] == c) ++n;
      if (n >= 3) {
        if (!in_fence) {
          in_fence = true;
          fence_char = c;
          fence_len = n;
        } else if (c == fence_char && n >= fence_len && IsBlank(line.substr(ind + n))) {
          in_fence = false;
          fence_closed = true;
          prev_blank = false;
          pos = nl == std::string_view::npos ? s.size() : nl + 1;
          continue;
        }
      }
    } else if (!in_fence && IsLinkDefinition(line)) {
      *definitions += line;
      *definitions += '\n';
    }
    prev_blank = IsBlank(line);
    pos = nl == std::string_view::npos ? s.size() : nl + 1;
  }
  if (start < s.size() || out.empty()) out.push_back(s.substr(start));
  return out;
}

// A fence line: its character and length, or 0 when the line is none.
// Opening lines take up to three blanks before them, as in CommonMark.
size_t FenceRun(std::string_view line, char* c) {
  size_t ind = 0;
  while (ind < line.size() && ind < 3 && line[ind] == ' ') ++ind;
  if (ind >= line.size() || (line[ind] != '`' && line[ind] != '~')) return 0;
  *c = line[ind];
  size_t n = 0;
  while (ind + n < line.size() && line[ind + n] == *c) ++n;
  return n >= 3 ? n : 0;
}

// A piece that is exactly one fenced code block opened at the line start:
// its info string and body (lines as written, each ending "\n"); false for
// anything else, which goes through the parser.
bool SplitFence(std::string_view piece, std::string_view* info, std::string_view* body) {
  if (piece.empty() || (piece[0] != '`' && piece[0] != '~')) return false;
  size_t nl = piece.find('\n');
  std::string_view open = piece.substr(0, nl);
  char c = 0;
  size_t n = FenceRun(open, &c);
  if (n == 0) return false;
  std::string_view rest_of_open = open.substr(n);
  if (c == '`' && rest_of_open.find('`') != std::string_view::npos) return false;
  // Escapes and entities in the info string are the parser's to read.
  if (rest_of_open.find_first_of("\\&") != std::string_view::npos) return false;
  *info = rest_of_open;
  if (nl == std::string_view::npos) {
    *body = {};
    return true;
  }
  size_t from = nl + 1, pos = from;
  while (pos < piece.size()) {
    size_t end = piece.find('\n', pos);
    if (end == std::string_view::npos) end = piece.size();
    std::string_view line = piece.substr(pos, end - pos);
    char cc = 0;
    size_t run = FenceRun(line, &cc);
    if (run >= n && cc == c && IsBlank(line.substr(line.find(c) + run))) {
      // Closed: nothing but blank lines may follow.
      for (size_t after = end; after < piece.size(); ++after)
        if (piece[after] != '\n' && piece[after] != ' ' && piece[after] != '\t') return false;
      *body = piece.substr(from, pos - from);
      return true;
    }
    pos = end + 1;
  }
  *body = piece.substr(from);  // an open fence runs to the end
  return true;
}

}  // namespace

struct MarkdownRenderer::Fence {
  std::string info;
  std::string done;  // body bytes whose lines are lexed and drawn
  std::unique_ptr<LineLexer> lexer;
  std::string drawn;       // the drawn lines of `done`, each ending "\n"
  size_t drawn_kept = 0;   // bytes of `drawn` up to its last non-blank line
};

std::string MarkdownRenderer::RenderFence(std::string_view info, std::string_view body) const {
  if (!fence_ || fence_->info != info || body.substr(0, fence_->done.size()) != fence_->done) {
    fence_ = std::make_shared<Fence>();
    fence_->info = std::string(info);
    fence_->lexer = std::make_unique<LineLexer>(LexerForFence(info));
  }
  Fence& f = *fence_;
  const int margin = CodeMargin(theme_, width_);
  const TokenPainter painter(theme_.code_block);
  std::vector<std::string> lines;
  auto draw = [&](std::vector<Token> tokens, std::string* out, size_t* kept) {
    lines.clear();
    CutLexedLine(std::move(tokens), width_ - margin, margin, painter, lines);
    for (auto& l : lines) {
      *out += l;
      if (!l.empty() && kept) *kept = out->size();
      *out += '\n';
    }
  };
  // Every line but the last is final: the last may still grow, and a fence
  // closed by the repair of a cut-off answer ends the last line early.
  std::string_view whole = body;
  if (!whole.empty() && whole.back() == '\n') whole.remove_suffix(1);
  size_t last_nl = whole.rfind('\n');
  const size_t final_end = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  if (final_end < f.done.size()) {  // the text shrank: start again
    fence_.reset();
    return RenderFence(info, body);
  }
  for (size_t pos = f.done.size(); pos < final_end;) {
    size_t nl = body.find('\n', pos);
    draw(f.lexer->Next(SanitizeForTerminal(body.substr(pos, nl - pos))), &f.drawn, &f.drawn_kept);
    pos = nl + 1;
  }
  f.done.append(body.substr(f.done.size(), final_end - f.done.size()));
  std::string_view open_line = body.substr(final_end);
  while (!open_line.empty() && open_line.back() == '\n') open_line.remove_suffix(1);
  std::string tail;
  size_t tail_kept = 0;
  if (!open_line.empty()) draw(f.lexer->Peek(SanitizeForTerminal(open_line)), &tail, &tail_kept);
  if (tail_kept > 0) return f.drawn + tail.substr(0, tail_kept);
  return f.drawn.substr(0, f.drawn_kept);
}

base::Result<std::string> MarkdownRenderer::Render(std::string_view markdown) const {
  const std::string input = base::utf8::Sanitize(markdown);
  std::string definitions;
  std::vector<std::string_view> pieces = SplitPieces(input, &definitions);
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // A fenced block is drawn by lines; the last piece, still growing while
    // the answer streams, is never worth keeping.
    std::string_view info, body;
    const bool fence = SplitFence(piece, &info, &body);
    if (fence && i + 1 == pieces.size()) {
      std::string drawn;
      {
        std::lock_guard lock(mu_);
        drawn = RenderFence(info, body);
      }
      if (drawn.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += drawn;
      continue;
    }
    std::string source(piece);
    if (!definitions.empty() && source.find('[') != std::string::npos) source += "\n\n" + definitions;
    std::string drawn;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      auto it = pieces_.find(source);
      if (it != pieces_.end()) {
        drawn = it->second;
        found = true;
      }
    }
    if (!found) {
      if (fence) {
        std::lock_guard lock(mu_);
        drawn = RenderFence(info, body);
      } else {
        auto r = RenderPiece(source);
        if (!r) return r;
        drawn = TrimRenderedLines(*r);
      }
      std::lock_guard lock(mu_);
      size_t cost = source.size() + drawn.size();
      if (piece_bytes_ + cost > kPieceCacheBytes) {
        pieces_.clear();
        piece_bytes_ = 0;
      }
      if (cost <= kPieceCacheBytes / 4 && pieces_.emplace(source, drawn).second) piece_bytes_ += cost;
    }
    if (drawn.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += drawn;
  }
  return out;
}

base::Result<std::string> MarkdownRenderer::RenderPiece(const std::string& input) const {
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return base::Fail("markdown: cannot create a parser");
  for (const char* ext : {"table", "strikethrough", "tasklist", "autolink"}) {
    cmark_syntax_extension* e = Extension(ext);
    if (!e) return base::Fail(std::string("markdown: extension ") + ext + " is missing");
    cmark_parser_attach_syntax_extension(parser.get(), e);
  }
  cmark_parser_feed(parser.get(), input.data(), input.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return base::Fail("markdown: the parser returned no document");
  Painter painter(theme_, CurrentRenderEnv());
  BlockRenderer blocks(painter);
  std::vector<std::string> lines = blocks.Blocks(doc.get(), width_, 0);
  return base::Join(lines, "\n");
}

std::shared_ptr<const MarkdownRenderer> MarkdownRendererFor(int width) {
  width = std::max(width, 20);
  static std::mutex mu;
  static std::shared_ptr<const MarkdownRenderer> cached;
  static RenderEnv cached_env;
  std::lock_guard lock(mu);
  RenderEnv env = CurrentRenderEnv();
  if (cached && cached->width() == width && cached_env.dark_background == env.dark_background &&
      cached_env.profile == env.profile)
    return cached;
  try {
    cached = std::make_shared<const MarkdownRenderer>(MarkdownStyleConfig(), width);
    cached_env = env;
  } catch (...) {
    cached.reset();
  }
  return cached;
}

std::string RenderMarkdownTrimmed(std::string_view text, int width) {
  std::string_view t = TrimNewlines(text);
  if (IsBlank(t)) return "";
  return RenderMarkdown(t, width);
}

std::string RenderMarkdown(std::string_view text, int width) {
  std::string_view trimmed = TrimNewlines(text);
  if (IsBlank(trimmed)) return "";
  auto fallback = [&] { return TrimRenderedLines(SanitizeForTerminal(trimmed)); };
  auto renderer = MarkdownRendererFor(width);
  if (!renderer) return fallback();
  try {
    auto rendered = renderer->Render(RepairMarkdown(trimmed));
    if (!rendered) return fallback();
    return std::move(*rendered);  // pieces come tidied already
  } catch (...) {
    return fallback();
  }
}

std::string RepairMarkdown(std::string_view text) {
  if (text.empty()) return std::string(text);
  std::string s(text);
  if (CountOccurrences(s, "```") % 2 == 1) s += "\n```";
  size_t ticks = 0;
  bool fence = false;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, "```") == 0) {
      fence = !fence;
      i += 3;
      continue;
    }
    if (!fence && s[i] == '`') ++ticks;
    ++i;
  }
  if (ticks % 2 == 1) s += "`";
  if (CountOccurrences(s, "**") % 2 == 1) s += "**";
  if (CountOccurrences(s, "__") % 2 == 1) s += "__";
  return s;
}

std::string TrimRenderedLines(std::string_view text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  for (auto& l : lines)
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
  while (!lines.empty() && IsBlank(lines.back())) lines.pop_back();
  return base::Join(lines, "\n");
}

std::string RenderPlainTail(std::string_view text, int offset, std::string_view drawn, int width) {
  if (offset <= 0 || static_cast<size_t>(offset) >= text.size()) return "";
  size_t at = static_cast<size_t>(offset);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // The drawn part ends without its trailing blank lines: the break the
  // text has before the tail comes back, so a new paragraph stays apart.
  size_t breaks = 0;
  while (breaks < 2 && at > breaks && text[at - 1 - breaks] == '\n') ++breaks;
  std::string tail = SanitizeForTerminal(text.substr(at));
  width = std::max(width, 1);
  size_t line_start = drawn.rfind('\n');
  int used = breaks > 0 || drawn.empty()
                 ? 0
                 : StringWidth(drawn.substr(line_start == std::string_view::npos ? 0 : line_start + 1));
  const Style& style = Styles().text;
  std::string out(breaks, '\n');
  if (drawn.empty()) out.clear();
  bool first = true;
  for (std::string_view line : base::Split(tail, "\n")) {
    if (!first) {
      out += '\n';
      used = 0;
    }
    first = false;
    // The first words fill what is left of the line being continued.
    size_t i = 0;
    while (used > 0 && i < line.size()) {
      size_t j = i;
      while (j < line.size() && line[j] == ' ') ++j;
      while (j < line.size() && line[j] != ' ') ++j;
      std::string_view chunk = line.substr(i, j - i);  // the blanks before a word, and the word
      int w = StringWidth(chunk);
      if (used + w > width) break;
      out += style.Render(std::string(chunk));
      used += w;
      i = j;
    }
    std::string_view rest = line.substr(i);
    if (used > 0 && !rest.empty()) {
      out += '\n';
      used = 0;
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    bool first_row = true;
    for (const auto& row : WrapToWidth(rest, width)) {
      if (!first_row) out += '\n';
      first_row = false;
      if (!row.empty()) out += style.Render(row);
    }
  }
  return out;
}

}  // namespace pelkaris::tui
