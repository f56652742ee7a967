#pragma once
// ChoicePrompt: a question with numbered options in a rounded frame, an
// optional free-text row, and a key hint under the frame. It only draws;
// the dialog that owns it handles the keys.
#include <string>
#include <vector>

#include "tui/menu_list.h"

namespace pelkaris::tui {

struct ChoicePrompt {
  std::string title;
  std::vector<std::string> lines;
  std::vector<MenuItem> items;
  int cursor = 0;
  bool free_text = false;
  std::string free_text_view;   // the rendered free-text input
  std::string free_text_label;  // shown while nothing is typed
  bool free_text_selected = false;
  std::string hint;
  int width = 0;

  // Frame width (content and padding) is max(20, width - 4); with the
  // border and the two-blank indent the block is that plus 4 wide.
  std::string View() const;
};

// One option: "❯ " (or two blanks), "%d  " and the label, then the
// description lines indented by five blanks, all within `width` cells.
std::string RenderChoiceRow(int width, const MenuItem& item, int number, bool selected);

}  // namespace pelkaris::tui
