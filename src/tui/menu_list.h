#pragma once
// MenuList: the one selectable list of the terminal UI. Every menu and
// picker keeps a MenuList value, moves its cursor with Move, reads the row
// with Selected and draws it with View. It is a plain value: copy it into
// the menu that owns it; only the owner's loop touches it.
//
// Drawing modes: plain rows ("› " on the selected row, a highlight across
// the width), rich rows (an arrow cursor, a label column with wrapped
// descriptions, scroll indicators), labels only, and numbered choices
// (drawn by ChoicePrompt). Texts given to a MenuList are drawn as they
// are: callers pass outside text through SanitizeForTerminal first.
#include <string>
#include <utility>
#include <vector>

namespace pelkaris::tui {

struct MenuItem {
  std::string label;
  std::string description;
  // What the owner's handler compares. By convention "/name" runs a slash
  // command and "insert:text" pre-fills the input.
  std::string id;
  std::string detail;  // shown instead of description on the selected rich row
  std::string extra;   // carried for the owner; never drawn
};

// Marker words that, with a title beginning "Allow ", pick the approval
// wordings of the key hint.
inline constexpr const char* kApprovalMarkerRich = "approval";
inline constexpr const char* kApprovalMarkerPlain = "permission";

struct MenuList {
  std::string title;
  std::string body;  // drawn only when preview is empty
  std::vector<MenuItem> items;
  int cursor = 0;
  int width = 0;  // below 40 the list lays itself out for 60
  bool show_rule = false;
  std::string preview;
  std::string raw_block;  // already styled, written as it is
  std::string subtitle;
  bool rich_rows = false;
  bool labels_only = false;
  int label_width = 0;  // rich label column bound; <= 0 means 26
  int page_size = 0;    // rows shown at once; <= 0 or >= rows means all
  int offset = 0;
  bool hide_footer = false;
  bool as_choices = false;
  // Read only when drawn as numbered choices (see ChoicePrompt).
  std::vector<std::string> choice_lines;
  bool free_text = false;
  std::string free_text_view;
  std::string free_text_label;
  std::string hint;
  bool free_text_selected = false;

  // Wraps around: +1 on the last row goes to the first; a step that leaves
  // a negative remainder lands on the last row. The window then follows.
  void Move(int delta);
  // The row under the cursor; false when there is none.
  std::pair<MenuItem, bool> Selected() const;
  // The first row with exactly this id; an empty or unknown id changes
  // nothing.
  void SelectByID(const std::string& id);
  std::string View() const;

  void EnsureVisible();
};

// The general, approval and rich-approval key hints.
std::string MenuKeyHint(const MenuList& list);

}  // namespace pelkaris::tui
