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

// A key by the name a person writes: "enter", "esc", "ctrl+c", "shift+tab",
// "alt+left"; any other name is typed as text.
inline KeyMsg K(const std::string& name) {
  KeyMsg k;
  std::string n = name;
  auto take = [&](const std::string& p) {
    if (n.size() > p.size() && n.starts_with(p)) {
      n = n.substr(p.size());
      return true;
    }
    return false;
  };
  if (take("ctrl+")) k.ctrl = true;
  if (take("alt+")) k.alt = true;
  if (take("shift+")) k.shift = true;
  static const std::pair<const char*, Key> kNamed[] = {
      {"enter", Key::kEnter}, {"esc", Key::kEscape}, {"tab", Key::kTab},   {"backspace", Key::kBackspace},
      {"delete", Key::kDelete}, {"left", Key::kLeft}, {"right", Key::kRight}, {"up", Key::kUp},
      {"down", Key::kDown},   {"home", Key::kHome},  {"end", Key::kEnd},   {"space", Key::kSpace},
      {"pgdown", Key::kPgDown}, {"pgup", Key::kPgUp}};
  for (const auto& [s, key] : kNamed)
    if (n == s) {
      k.key = key;
      return k;
    }
  k.text = n;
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
