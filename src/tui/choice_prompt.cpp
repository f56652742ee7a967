/*
 * Draws a question and its numbered options as one block of styled text. View gathers the rows,
 * frames and indents them, and puts the hint below; RenderChoiceRow returns an option as
 * newline-joined rows, which View splits again.
 */
#include "tui/choice_prompt.h"

#include <algorithm>

#include "base/strings.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::tui {

std::string RenderChoiceRow(int width, const MenuItem& item, int number, bool selected) {
  const NamedStyles& st = Styles();
  std::string marker = selected ? st.accent.Render("❯ ") : "  ";
  std::string num = std::to_string(number) + "  ";
  // For "1  " the head is 2 + 3 = 5 cells, the same as the description indent; at width 40 the
  // label gets 35.
  int head_w = 2 + StringWidth(num);
  std::string label = TruncateToWidth(item.label, std::max(1, width - head_w));
  std::string out = marker + (selected ? st.accent_bold : st.text).Render(num + label);
  if (!item.description.empty()) {
    std::string indent(5, ' ');
    for (const auto& l : WrapToWidth(item.description, std::max(8, width - 5)))
      out += "\n" + indent + st.dim.Render(l);
  }
  return out;
}

std::string ChoicePrompt::View() const {
  const NamedStyles& st = Styles();
  // Width 80 gives 76 inside the border and 74 for text, after one padding cell on each side. The
  // minimum leaves 18.
  const int frame_inner = std::max(20, width - 4);
  const int content = frame_inner - 2;
  std::vector<std::string> rows;
  for (const auto& l : WrapToWidth(title, content)) {
    for (const auto& piece : base::Split(l, "\n")) rows.push_back(st.strong.Render(piece));
  }
  if (!lines.empty()) {
    rows.emplace_back();
    for (const auto& l : lines) rows.push_back(FitToWidth(l, content));
  }
  if (!items.empty() || free_text) rows.emplace_back();
  for (size_t i = 0; i < items.size(); ++i) {
    // While the free-text row is selected no option is highlighted, whatever cursor holds.
    bool sel = static_cast<int>(i) == cursor && !free_text_selected;
    for (const auto& r : base::Split(RenderChoiceRow(content, items[i], static_cast<int>(i) + 1, sel), "\n"))
      rows.push_back(r);
  }
  if (free_text) {
    std::string row = free_text_selected ? st.accent.Render("❯ ") : "  ";
    // Numbering continues from the options: after three of them this row is 4.
    if (!items.empty()) row += st.dim.Render(std::to_string(items.size() + 1) + "  ");
    // A selected row shows the input even when empty, so the label gives way as soon as the row is
    // chosen.
    if (free_text_selected || !free_text_view.empty()) {
      row += free_text_view;
    } else {
      row += st.dim.Render(free_text_label);
    }
    rows.push_back(std::move(row));
  }
  Style frame = Style().WithBorder(RoundedBorder()).BorderFg(Color::Hex("#3d8f3b")).Padding(0, 1).Width(frame_inner + 2);
  std::string block = frame.Render(base::Join(rows, "\n"));
  std::string out;
  for (const auto& l : base::Split(block, "\n")) {
    if (!out.empty()) out += "\n";
    out += "  " + l;
  }
  if (!hint.empty()) out += "\n" + st.dim.Render(hint);
  return out;
}

}  // namespace pelkaris::tui
