/*
 * Keeps a cursor and a scroll window over a list of items and turns them into styled terminal
 * text. Move and SelectByID set the cursor and then call EnsureVisible, which shifts offset so the
 * cursor's row falls inside the window. View only reads that state: it writes the header texts,
 * the rows of the window and a key hint, or hands everything to ChoicePrompt for numbered choices.
 * Rich rows go through DrawColumnRow or DrawLabelRow, while plain rows are built in View itself.
 */
#include "tui/menu_list.h"

#include <algorithm>

#include "base/strings.h"
#include "tui/choice_prompt.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::tui {
namespace {

constexpr const char* kHintGeneral = "↑/↓ move · enter select · esc close";
constexpr const char* kHintApproval = "↑/↓ choose · enter confirm · esc deny";
constexpr const char* kHintApprovalRich = "↑/↓ choose · enter confirm · tab details · esc deny";
// The five leading blanks line up with the five-character prefix of rich rows.
constexpr const char* kMoreAbove = "     ↑ more above";
constexpr const char* kMoreBelow = "     ↓ more below";

// Pages only when page_size is positive and smaller than n: 10 rows with page_size 4 give 4, with
// 0 or 12 give 10. The result is 0 only for an empty list.
int Window(int n, int page_size) { return (page_size > 0 && page_size < n) ? page_size : n; }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Clears the end of a description before "…" is added, so "Open file..." becomes "Open file…".
std::string TrimRightDots(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

void DrawColumnRow(std::string& out, const std::string& prefix, int col_w, int inner, bool sel, const MenuItem& it) {
  const NamedStyles& st = Styles();
  Style label_style = sel ? Style(st.accent).Bold() : st.muted;
  const Style& desc_style = sel ? st.muted : st.dim;
  std::string d;
  if (sel) {
    // The selected row shows the fuller text. Other rows end in "…" only when detail says
    // something different from description, blanks at the ends aside.
    d = it.detail.empty() ? it.description : it.detail;
  } else if (!it.detail.empty() && base::TrimSpace(it.detail) != base::TrimSpace(it.description)) {
    d = TrimRightDots(it.description) + "…";
  } else {
    d = it.description;
  }
  int pw = StringWidth(prefix);
  // One cell is the gap after the label column: inner 56, col_w 14 and a prefix of 5 leave 36. The
  // floor of 16 keeps descriptions readable in narrow layouts.
  int desc_w = std::max(16, inner - col_w - pw - 1);
  std::string indent(static_cast<size_t>(col_w + pw + 1), ' ');
  // A label too wide for its column is kept whole on its own line, and the description starts
  // below it at the same indent.
  bool fits = StringWidth(it.label) <= col_w;
  std::string head = prefix + label_style.Render(fits ? PadToWidth(it.label, col_w) : it.label);
  if (d.empty()) {
    out += head + "\n";
    return;
  }
  std::vector<std::string> lines = WrapToWidth(d, desc_w);
  size_t keep = sel ? 6 : 3;
  if (lines.size() > keep) {
    lines.resize(keep);
    // Adding the marker can push a full line past desc_w, so it is cut to the width again.
    lines.back() = TruncateToWidth(lines.back() + " …", desc_w);
  }
  if (fits) {
    out += head + " " + desc_style.Render(lines[0]) + "\n";
    for (size_t i = 1; i < lines.size(); ++i) out += indent + desc_style.Render(lines[i]) + "\n";
  } else {
    out += head + "\n";
    for (const auto& l : lines) out += indent + desc_style.Render(l) + "\n";
  }
}

void DrawLabelRow(std::string& out, const std::string& prefix, const std::string& label, int inner, bool sel) {
  const NamedStyles& st = Styles();
  const Style& style = sel ? st.text : st.muted;
  int pw = StringWidth(prefix);
  int wrap_w = std::max(8, inner - pw);
  std::vector<std::string> pieces = WrapToWidth(label, wrap_w);
  // An empty label still needs one piece, or the row and its cursor arrow would not be drawn.
  if (pieces.empty()) pieces.emplace_back();
  std::string pad(static_cast<size_t>(pw), ' ');
  for (size_t i = 0; i < pieces.size(); ++i) out += (i == 0 ? prefix : pad) + style.Render(pieces[i]) + "\n";
}

}  // namespace

std::string MenuKeyHint(const MenuList& list) {
  bool allow = list.title.starts_with("Allow ");
  // This test must come first, since a title beginning "Allow " also passes the next one.
  // "approval" counts only with rich_rows; "permission" gives the plain approval hint either way.
  if (list.rich_rows && (allow || list.title.find(kApprovalMarkerRich) != std::string::npos)) return kHintApprovalRich;
  if (allow || list.title.find(kApprovalMarkerPlain) != std::string::npos) return kHintApproval;
  return kHintGeneral;
}

void MenuList::EnsureVisible() {
  int n = static_cast<int>(items.size());
  int win = Window(n, page_size);
  if (win <= 0 || n == 0) {
    offset = 0;
    return;
  }
  if (offset > cursor) offset = cursor;
  // Scrolls just far enough to make the cursor's row the last one shown: cursor 6 with a window of
  // 4 gives offset 3, rows 3 to 6.
  if (cursor >= offset + win) offset = cursor - win + 1;
  if (offset < 0) offset = 0;
  // Pulls the window back when the list has become shorter, so the last page stays full.
  offset = std::min(offset, std::max(n - win, 0));
}

void MenuList::Move(int delta) {
  int n = static_cast<int>(items.size());
  if (n == 0) return;
  int next = (cursor + delta) % n;  // remainder takes the dividend's sign
  // From row 1 of 5, a delta of -3 leaves -2 and lands on row 4.
  if (next < 0) next = n - 1;
  cursor = next;
  EnsureVisible();
}

std::pair<MenuItem, bool> MenuList::Selected() const {
  // Owners can change cursor and items directly, so the index is checked before use.
  if (items.empty() || cursor < 0 || cursor >= static_cast<int>(items.size())) return {MenuItem{}, false};
  return {items[static_cast<size_t>(cursor)], true};
}

void MenuList::SelectByID(const std::string& id) {
  if (id.empty()) return;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].id == id) {
      cursor = static_cast<int>(i);
      EnsureVisible();
      return;
    }
  }
}

std::string MenuList::View() const {
  if (as_choices) {
    ChoicePrompt p;
    p.title = title;
    p.lines = choice_lines;
    p.items = items;
    p.cursor = cursor;
    p.free_text = free_text;
    p.free_text_view = free_text_view;
    p.free_text_label = free_text_label;
    p.free_text_selected = free_text_selected;
    p.hint = hint;
    p.width = width;
    return p.View();
  }
  const NamedStyles& st = Styles();
  const int W = width < 40 ? 60 : width;
  const int inner = std::max(24, W - 4);
  std::string out;
  if (show_rule) out += st.dim.Render(Repeat("─", std::min(inner, 120))) + "\n";
  if (!preview.empty()) {
    for (const auto& l : base::Split(preview, "\n")) {
      std::string line = StringWidth(l) > inner ? FlattenNewlines(l, inner) : l;
      out += st.text.Render(line) + "\n";
    }
    out += "\n";
  }
  if (!title.empty()) out += st.accent_bold.Render(title) + "\n";
  if (!subtitle.empty()) out += st.muted.Render(subtitle) + "\n";
  if (!raw_block.empty()) out += raw_block + "\n";
  if (!body.empty() && preview.empty()) {
    if (StringWidth(body) <= inner) {
      out += st.muted.Render(body) + "\n";
    } else {
      for (const auto& line : base::Split(body, "\n")) {
        size_t lead = 0;
        while (lead < line.size() && line[lead] == ' ') ++lead;
        std::vector<std::string> pieces = WrapToWidth(line, inner);
        std::string hang(lead + 2, ' ');
        for (size_t i = 0; i < pieces.size(); ++i) out += st.muted.Render(i == 0 ? pieces[i] : hang + pieces[i]) + "\n";
      }
    }
  }
  if (!title.empty() || !body.empty() || !preview.empty() || !subtitle.empty()) out += "\n";

  const int n = static_cast<int>(items.size());
  int widest = 0;
  for (const auto& it : items) widest = std::max(widest, StringWidth(it.label));
  // The smallest bound wins: label_width 0, a widest label of 12 and inner 56 give min(26, 14, 18)
  // = 14.
  const int col_w = std::min({label_width <= 0 ? 26 : label_width, widest + 2, std::max(12, inner / 3)});
  const int win = Window(n, page_size);
  // View never scrolls, so an owner that sets cursor directly must call EnsureVisible before
  // drawing.
  const int start = std::max(0, offset);
  const int end = win <= 0 ? n : std::min(start + win, n);
  // Plain rows use the full width up to 120 cells, but are never narrower than inner: W 100 gives
  // 100, W 200 gives 196.
  const int w = std::max(inner, std::min(W, 120));
  if (start > 0 && rich_rows) out += st.dim.Render(kMoreAbove) + "\n";
  for (int i = start; i < end; ++i) {
    const MenuItem& it = items[static_cast<size_t>(i)];
    const bool sel = i == cursor;
    if (rich_rows) {
      std::string prefix = sel ? "   → " : "     ";
      if (labels_only) {
        DrawLabelRow(out, prefix, it.label, inner, sel);
      } else {
        DrawColumnRow(out, prefix, col_w, inner, sel, it);
      }
      continue;
    }
    // The row styles pad by two cells; the text is fitted to what is left
    // so each row is exactly w cells and never wraps.
    if (sel) {
      std::string line = "› " + it.label;
      // The description is added unstyled here, so the selected style is applied to the line as a
      // whole.
      if (!labels_only && !it.description.empty()) line += "  " + it.description;
      out += Style(st.menu_selected).Width(w).Render(FitToWidth(line, w - 2)) + "\n";
    } else {
      std::string line = "  " + it.label;
      if (!labels_only && !it.description.empty()) line += "  " + st.dim.Render(it.description);
      out += Style(st.menu_item).Width(w).Render(FitToWidth(line, w - 2)) + "\n";
    }
  }
  if (end < n && rich_rows) out += st.dim.Render(kMoreBelow) + "\n";
  if (hide_footer) {
    // Drops one final line break, so the owner can place its own text after the list.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  out += "\n";
  // The hint field is not used here; the wording follows from title and rich_rows.
  out += st.dim.Render(MenuKeyHint(*this));
  return out;
}

}  // namespace pelkaris::tui
