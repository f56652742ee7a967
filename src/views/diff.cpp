/*
 * Renders diffs, patches and file text as styled terminal rows. The previews sanitise their text
 * and expand tabs before they measure any width. The diff, patch and new-file previews queue their
 * rows as Pending, and Finish then colours them, so that neighbouring rows with the same lexer are
 * lexed in one pass while ready-made rows keep their place. RenderNumberedPreview does without the
 * queue: it splits numbers from code, highlights the code as one text and puts the numbers back.
 */
#include "views/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "tools/patch.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::views {
namespace {

// "@@ -a[,b] +c[,d] @@": the two start numbers.
bool ParseHunkHeader(std::string_view line, long* old_start, long* new_start) {
  if (line.substr(0, 4) != "@@ -") return false;
  // Reads a start number at i and moves i past it, along with an optional ",count" that is checked
  // but not kept. "@@ -12,3 +14 @@ name" therefore gives 12 and 14.
  auto number = [&](size_t& i, long* out) {
    size_t j = i;
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
    // Nine digits fit even a 32-bit long, so the conversion below cannot overflow and its result
    // needs no check.
    if (j == i || j - i > 9) return false;
    std::from_chars(line.data() + i, line.data() + j, *out);
    i = j;
    if (i < line.size() && line[i] == ',') {
      ++i;
      size_t k = i;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (i == k) return false;
    }
    return true;
  };
  size_t i = 4;
  if (!number(i, old_start)) return false;
  // The index never passes the end of the line, so substr returns a short or empty piece on a
  // truncated header and does not throw.
  if (line.substr(i, 2) != " +") return false;
  i += 2;
  if (!number(i, new_start)) return false;
  // Text after the closing marker is accepted, since git may put the enclosing function's name
  // there.
  return line.substr(i, 3) == " @@";
}

// A tab has no fixed width in cells, so it becomes four blanks before anything is measured.
std::string Expand(std::string_view s) { return base::ReplaceAll(s, "\t", "    "); }

std::string Fit(std::string_view text, int width) {
  if (tui::StringWidth(text) <= width) return std::string(text);
  return tui::TruncateToWidth(base::ReplaceAll(text, "\n", " "), width);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The extended header lines git writes between "diff --git" and a hunk.
bool IsGitHeaderLine(std::string_view line) {
  for (std::string_view p : {"index ", "new file mode", "deleted file mode", "old mode", "new mode", "similarity index",
                             "dissimilarity index", "rename from", "rename to", "copy from", "copy to", "Binary files"})
    if (StartsWith(line, p)) return true;
  return false;
}

}  // namespace

namespace {

// A diff style without its padding, and what painting in it needs.
struct LinePaint {
  // The member order matters: tokens is built from plain, so plain must be declared first.
  explicit LinePaint(const tui::Style& s) : plain(tui::Style(s).Padding(0, 0)), tokens(plain) {}
  tui::Style plain;
  tui::TokenPainter tokens;
};

std::string PaintLine(const LinePaint& p, std::string_view marker, const std::vector<tui::Token>& code, int text_width,
                      int width) {
  std::string out = p.plain.Render(" " + std::string(marker));
  out += p.tokens.Paint(code);
  // The blank and the marker take 2 cells. A 5-cell text in a width of 20 uses 7 and gets 13
  // blanks, which carry the background to the edge; a text that is too wide gets none and is not
  // cut here.
  int used = 2 + text_width;
  if (used < width) out += p.plain.Render(std::string(static_cast<size_t>(width - used), ' '));
  return out;
}

// Lines waiting for their colour: all code of a preview is lexed at once.
struct Pending {
  std::string prefix;  // already styled (number column), or the whole line
  std::string marker;
  // The pointer is not owned. It refers to a LinePaint local to the rendering function, which must
  // stay alive until Finish has returned.
  const LinePaint* paint = nullptr;  // nullptr: `prefix` is the whole line
  std::string text;
  int width = 0;
  tui::LexerPtr lexer;
};

// Produces one output row per pending entry, in the same order. Entries without paint are copied
// through; the others are grouped into runs, lexed and painted.
std::vector<std::string> Finish(const std::vector<Pending>& pending) {
  std::vector<std::string> out;
  out.reserve(pending.size());
  // Consecutive lines of one lexer are lexed together.
  size_t i = 0;
  while (i < pending.size()) {
    if (!pending[i].paint) {
      out.push_back(pending[i].prefix);
      ++i;
      continue;
    }
    size_t j = i;
    std::string code;
    // A run ends at a ready-made row or at a different lexer. Lexing the run as one text lets a
    // construct that spans lines, such as a block comment, keep its colour on the later ones.
    while (j < pending.size() && pending[j].paint && pending[j].lexer == pending[i].lexer) {
      if (j > i) code += '\n';
      code += pending[j].text;
      ++j;
    }
    auto lexed = tui::LexLines(pending[i].lexer, code);
    for (size_t k = i; k < j; ++k) {
      const Pending& p = pending[k];
      static const std::vector<tui::Token> kNone;
      // The texts were joined with one newline each, so lexed line k - i belongs to entry k. If
      // the lexer returns fewer lines, the row is still painted, with its marker and no tokens.
      const auto& tokens = k - i < lexed->size() ? (*lexed)[k - i] : kNone;
      out.push_back(p.prefix + PaintLine(*p.paint, p.marker, tokens, tui::StringWidth(p.text), p.width));
    }
    // The run holds at least entry i itself, so the loop always moves forward.
    i = j;
  }
  return out;
}

}  // namespace

std::string PaintDiffLine(std::string_view marker, std::string_view text, const tui::Style& style,
                          const tui::LexerPtr& lexer, int width) {
  LinePaint p(style);
  auto lexed = tui::LexLines(lexer, text);
  // Only the first lexed line is painted, so the text should be a single line; an empty result
  // gives a row with just marker and blanks.
  return PaintLine(p, marker, lexed->empty() ? std::vector<tui::Token>{} : lexed->front(), tui::StringWidth(text),
                   width);
}

std::vector<std::string> RenderDiffPreview(std::string_view diff, std::string_view path, int width) {
  const tui::NamedStyles& st = tui::Styles();
  tui::LexerPtr lexer = tui::LexerFor(path);
  const LinePaint removed(st.diff_removed), added(st.diff_added), context(st.diff_context);
  std::vector<Pending> out;
  auto plain_line = [&](std::string line) {
    Pending p;
    p.prefix = std::move(line);
    out.push_back(std::move(p));
  };
  long old_n = 0, new_n = 0;
  std::string text = tui::SanitizeForTerminal(diff);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  bool in_header = true;  // before a file's first hunk
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line = Expand(raw);
    if (StartsWith(line, "---") || StartsWith(line, "+++")) continue;
    if (StartsWith(line, "diff --git ")) {
      in_header = true;
      continue;
    }
    // These words are filtered only between a "diff --git" line and the next hunk, or before the
    // first hunk. Inside a hunk they are content.
    if (in_header && IsGitHeaderLine(line)) continue;
    long a = 0, b = 0;
    if (ParseHunkHeader(line, &a, &b)) {
      in_header = false;
      old_n = a;
      new_n = b;
      // The separator goes between hunks, so none is drawn before the first rows.
      if (!out.empty()) plain_line(st.dim.Render("   ⋮"));
      continue;
    }
    if (StartsWith(line, "@@")) continue;
    if (StartsWith(line, "\\")) continue;  // "\ No newline at end of file" belongs to the line above
    std::string marker = " ";
    std::string_view text = line;
    // A line without a marker, including an empty one, is kept whole and counted as context.
    if (!line.empty() && (line[0] == '+' || line[0] == '-' || line[0] == ' ')) {
      marker = line.substr(0, 1);
      text.remove_prefix(1);
    }
    long n;
    const LinePaint* paint;
    // Removed lines advance the old counter, added lines the new one, and context both. After "@@
    // -10 +12 @@", the lines " a", "-b", "+c", " d" are numbered 12, 11, 13 and 14.
    if (marker == "-") {
      n = old_n++;
      paint = &removed;
    } else if (marker == "+") {
      n = new_n++;
      paint = &added;
    } else {
      n = new_n;
      ++old_n;
      ++new_n;
      paint = &context;
    }
    std::string number = fmt::format("{:4d}", n);
    // At width 80 a four-cell number leaves 74 cells for text, and the painted part is 76 wide
    // with its blank and marker. The number is measured because it grows beyond four cells from
    // 10000 on. On very narrow screens the text keeps 8 cells even if the row then exceeds the
    // width.
    int rest = std::max(8, width - tui::StringWidth(number) - 2);
    Pending p;
    p.prefix = st.dim.Render(number);
    p.marker = marker;
    p.paint = paint;
    p.text = Fit(text, rest);
    p.width = width - tui::StringWidth(number);
    p.lexer = lexer;
    out.push_back(std::move(p));
  }
  return Finish(out);
}

std::string RenderNumberedPreview(std::string_view text, std::string_view path, int width) {
  const tui::NamedStyles& st = tui::Styles();
  std::vector<std::string> numbers;
  std::string code;
  bool first = true;
  for (const auto& raw : base::Split(tui::SanitizeForTerminal(text), "\n")) {
    std::string line = Fit(Expand(raw), width);
    std::string_view l = line;
    size_t i = 0;
    while (i < l.size() && l[i] == ' ') ++i;
    size_t d = i;
    while (d < l.size() && l[d] >= '0' && l[d] <= '9') ++d;
    std::string number, body;
    // "  12|int x;" splits into "  12" and "int x;", so the number never reaches the lexer.
    // Without digits followed directly by "|", the whole line is code and its number stays empty,
    // which keeps both lists in step.
    if (d > i && d < l.size() && l[d] == '|') {
      number = std::string(l.substr(0, d));
      body = std::string(l.substr(d + 1));
    } else {
      body = line;
    }
    numbers.push_back(number);
    if (!first) code += '\n';
    first = false;
    code += body;
  }
  std::vector<std::string> coloured = tui::HighlightCode(tui::LexerFor(path), code, st.card_output);
  std::vector<std::string> out;
  // The row count follows the shorter list, so a highlighter result of another length cannot cause
  // a read past the end.
  for (size_t i = 0; i < numbers.size() && i < coloured.size(); ++i)
    out.push_back((numbers[i].empty() ? std::string() : st.dim.Render(numbers[i]) + " ") + coloured[i]);
  return base::Join(out, "\n");
}

std::string RenderPatchPreview(std::string_view patch, int width, int limit) {
  const tui::NamedStyles& st = tui::Styles();
  tui::LexerPtr lexer;
  const LinePaint removed(st.diff_removed), added(st.diff_added), context(st.diff_context);
  std::vector<Pending> pending;
  // Blank and marker take two of the three cells held back, so a full-length text still leaves one
  // painted blank at the right edge.
  const int room = std::max(8, width - 3);
  // The lambda captures lexer by reference, so each line gets the lexer of the latest update or
  // add header; before the first such header it is null.
  auto painted = [&](std::string_view marker, std::string_view text, const LinePaint& paint) {
    Pending p;
    p.marker = std::string(marker);
    p.paint = &paint;
    p.text = Fit(text, room);
    p.width = width;
    p.lexer = lexer;
    pending.push_back(std::move(p));
  };
  // Queues a finished string as an entry without paint, so headers and painted lines share one
  // list and keep the patch's order.
  struct Out {
    std::vector<Pending>* pending;
    void push_back(std::string line) {
      Pending p;
      p.prefix = std::move(line);
      pending->push_back(std::move(p));
    }
  } out{&pending};
  for (const auto& raw : base::Split(tui::SanitizeForTerminal(patch), "\n")) {
    std::string line = Expand(raw);
    if (StartsWith(line, tools::kPatchBegin) || StartsWith(line, tools::kPatchEnd) ||
        StartsWith(line, tools::kPatchEndOfFile))
      continue;
    auto path_after = [&](std::string_view marker) { return std::string(base::TrimSpace(line.substr(marker.size()))); };
    if (StartsWith(line, tools::kPatchUpdateFile)) {
      std::string p = path_after(tools::kPatchUpdateFile);
      lexer = tui::LexerFor(p);
      out.push_back(st.strong.Render(Fit("✎ " + p, width)));
    } else if (StartsWith(line, tools::kPatchAddFile)) {
      std::string p = path_after(tools::kPatchAddFile);
      lexer = tui::LexerFor(p);
      out.push_back(st.strong.Render(Fit("+ " + p, width)) + st.dim.Render(" (new file)"));
    } else if (StartsWith(line, tools::kPatchDeleteFile)) {
      std::string p = path_after(tools::kPatchDeleteFile);
      out.push_back(st.strong.Render(Fit("− " + p, width)) + st.dim.Render(" (deleted)"));
    } else if (StartsWith(line, tools::kPatchMoveTo)) {
      out.push_back(st.dim.Render(Fit("  moved to " + path_after(tools::kPatchMoveTo), width)));
    } else if (StartsWith(line, "@@")) {
      out.push_back(st.dim.Render(Fit(line, width)));
    } else if (StartsWith(line, "+")) {
      painted("+", std::string_view(line).substr(1), added);
    } else if (StartsWith(line, "-")) {
      painted("-", std::string_view(line).substr(1), removed);
    } else if (StartsWith(line, " ")) {
      painted(" ", std::string_view(line).substr(1), context);
    } else if (line.empty()) {
      out.push_back(tui::Style(st.diff_context).Padding(0, 0).Render(" "));
    } else {
      // A line with no known marker is shown whole as context, so unexpected patch text stays
      // visible.
      painted(" ", line, context);
    }
  }
  // The limit applies to finished rows, so file headers and hunk markers count towards it as well.
  return LimitPreviewLines(Finish(pending), limit);
}

std::string RenderNewFilePreview(std::string_view path, std::string_view content, int width, int limit) {
  const tui::NamedStyles& st = tui::Styles();
  std::string p = tui::SanitizeForTerminal(path);
  // The first slot holds the path row. It has no paint, so Finish copies it through as it is.
  std::vector<Pending> pending(1);
  pending[0].prefix = st.strong.Render(Fit("+ " + p, width));
  tui::LexerPtr lexer = tui::LexerFor(p);
  const LinePaint added(st.diff_added);
  std::string body = Expand(tui::SanitizeForTerminal(content));
  while (!body.empty() && body.back() == '\n') body.pop_back();
  const int room = std::max(8, width - 3);
  for (const auto& line : base::Split(body, "\n")) {
    Pending l;
    l.marker = "+";
    l.paint = &added;
    l.text = Fit(line, room);
    l.width = width;
    l.lexer = lexer;
    pending.push_back(std::move(l));
  }
  return LimitPreviewLines(Finish(pending), limit);
}

std::string LimitPreviewLines(const std::vector<std::string>& lines, int limit) {
  // A limit of zero or less means no limit.
  if (limit <= 0 || static_cast<int>(lines.size()) <= limit) return base::Join(lines, "\n");
  std::vector<std::string> kept(lines.begin(), lines.begin() + (limit - 1));
  // The note takes one of the allowed rows, so the line it replaces is counted as left out: 10
  // lines with a limit of 4 keep 3 and report 7 more. A limit of 1 leaves the note alone.
  size_t left = lines.size() - static_cast<size_t>(limit) + 1;
  kept.push_back(tui::Styles().dim.Render(fmt::format("… {} more lines", left)));
  return base::Join(kept, "\n");
}

}  // namespace pelkaris::views
