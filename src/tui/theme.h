#pragma once
// The one look of the terminal UI: the palette and the named styles every
// view takes its colours and emphasis from. Both are built on first use and
// never change; a view that needs a variant copies a named style. Styles
// with equal settings stay separate names so each view says its role.
#include "tui/style.h"

namespace pelkaris::tui {

struct Palette {
  Color text, muted, dim, accent, tool, warn, error, ok;
  Color selected_text, selected_bg, panel_bg, panel_text, user_bg, user_text, track;
  Color diff_added_bg, diff_added_text, diff_removed_bg, diff_removed_text;
  Color bar_ok, bar_warn, bar_full;
};
const Palette& Colors();

struct NamedStyles {
  Style title, muted, dim, accent, text, tool_entry, warn, error, ok, notice, activity, strong;
  Style added_strong, removed_strong, card_output, user_message, panel, accent_box;
  Style diff_added, diff_removed, diff_context, menu_item, menu_selected, accent_bold, faint;
};
const NamedStyles& Styles();

}  // namespace pelkaris::tui
