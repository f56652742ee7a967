#pragma once
// Key messages as the terminal reader hands them to a widget, for key tables.
#include <string>
#include <utility>

#include "tui/keys.h"

namespace pelkaris::tui::testing {

// A typed character (or several), with ctrl held when asked.
inline KeyMsg Rune(std::string text, bool ctrl = false) {
  KeyMsg k;
  k.key = Key::kRune;
  k.text = std::move(text);
  k.ctrl = ctrl;
  return k;
}

// A named key such as Enter or Tab, with shift held when asked.
inline KeyMsg Named(Key key, bool shift = false) {
  KeyMsg k;
  k.key = key;
  k.shift = shift;
  return k;
}

// A bracketed paste, as one message.
inline KeyMsg Paste(std::string text) {
  KeyMsg k;
  k.paste = true;
  k.text = std::move(text);
  return k;
}

}  // namespace pelkaris::tui::testing
