#pragma once
// Full menus: a titled list under the input (settings screens, the model
// picker, the plugins menu, a command's offered choices). While one is open
// the input box is its filter: every typed word must occur in a row's
// label, description or detail, and rows whose label holds every word come
// first. The rows are drawn by tui::MenuList.
#include <vector>

#include "chat/model.h"
#include "commands/context.h"

namespace pelkaris::chat {

// The input's placeholder while a menu is open.
inline constexpr std::string_view kMenuFilterHint = "Type to filter";

// Stores the menu, empties the input (its placeholder saved), filters, and
// gives the menu the keys.
void OpenMenu(ChatModel& m, MenuSpec spec);
// Rebuilds the shown list from the input's words; the selected row stays
// selected while it is still shown.
void ApplyMenuFilter(ChatModel& m);
// Rows of items shown at once for this terminal size: at least 3.
int MenuPageSize(const ChatModel& m, const std::vector<tui::MenuItem>& items);
// Releases what the menu held, restores the input and its placeholder.
void CloseMenu(ChatModel& m);
tui::Cmd MenuKey(ChatModel& m, const tui::KeyMsg& key);
// The menu a command offered instead of acting: each option runs its
// command line as if typed.
void OpenChoicesMenu(ChatModel& m, const commands::Choices& choices);

}  // namespace pelkaris::chat
