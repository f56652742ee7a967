#pragma once
// The list under the input in the popup states and the full menu that may
// own it (menus.cpp, options.cpp, keys.cpp).
#include <memory>
#include <string>

#include "tui/menu_list.h"

namespace pelkaris::chat {

struct MenuSpec;

struct MenuState {
  tui::MenuList list;
  bool is_completion = false;  // kPopupList shows the "/" completion
  std::shared_ptr<MenuSpec> open;
  std::string saved_placeholder;  // the input's placeholder while a menu is open
  // The option list shown in kPopupList when it is not the "/" completion:
  // "effort", "footer", "search" or "fetch"; "" for none.
  std::string option_list;
};

}  // namespace pelkaris::chat
