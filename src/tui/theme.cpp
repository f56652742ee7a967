/*
 * Builds the shared palette and then the named styles out of it, each held in a function-local
 * static that a lambda fills on the first call. Styles calls Colors while it builds, so the
 * palette is complete before a style reads it, whichever function is reached first. Colors must
 * not call Styles in turn, as the two initializers would then wait on each other.
 */
#include "tui/theme.h"

namespace pelkaris::tui {

const Palette& Colors() {
  static const Palette p = [] {
    Palette c;
    c.text = Color::Adaptive("#1a1a1a", "#e8ece9");
    c.muted = Color::Adaptive("#565f58", "#9ea7a0");
    c.dim = Color::Adaptive("#7b847d", "#737c75");
    c.accent = Color::Adaptive("#3d8f3b", "#7bc978");
    c.tool = Color::Adaptive("#2f6f37", "#5bae59");
    c.warn = Color::Adaptive("#a15c07", "#f0b45e");
    c.error = Color::Adaptive("#b42318", "#ef6661");
    c.ok = Color::Adaptive("#2f7d46", "#76cf8a");
    // Each text and background pair has to keep its two shades in matching order: here near-black
    // text goes with the pale green background, and white with the dark one.
    c.selected_text = Color::Adaptive("#1a1a1a", "#ffffff");
    c.selected_bg = Color::Adaptive("#d9eed8", "#1f3d28");
    c.panel_bg = Color::Adaptive("#edf1ed", "#1c211d");
    c.panel_text = Color::Adaptive("#000000", "#ffffff");
    c.user_bg = Color::Adaptive("#edf1ed", "#1c211d");
    c.user_text = Color::Adaptive("#1a1a1a", "#eef2ef");
    c.track = Color::Adaptive("#d3dbd4", "#333b35");
    // The diff colours are one fixed set, not adaptive pairs, so a text colour and its background
    // have to be changed together.
    c.diff_added_bg = Color::Complete("#143d28", "22", "2");
    c.diff_added_text = Color::Complete("#b6f0c4", "157", "15");
    c.diff_removed_bg = Color::Complete("#4a1820", "52", "1");
    c.diff_removed_text = Color::Complete("#ffc0c8", "224", "15");
    // The bar colours are copies, so they have to come after the entries they read; a later change
    // to ok does not reach bar_ok.
    c.bar_ok = c.ok;
    c.bar_warn = c.warn;
    c.bar_full = c.error;
    return c;
  }();
  return p;
}

const NamedStyles& Styles() {
  static const NamedStyles s = [] {
    const Palette& c = Colors();
    NamedStyles n;
    n.title = Style().Fg(c.text).Bold();
    n.muted = Style().Fg(c.muted);
    n.dim = Style().Fg(c.dim);
    n.accent = Style().Fg(c.accent);
    n.text = Style().Fg(c.text);
    n.tool_entry = Style().Fg(c.tool);
    n.warn = Style().Fg(c.warn);
    n.error = Style().Fg(c.error);
    n.ok = Style().Fg(c.ok);
    n.notice = Style().Fg(c.muted);
    n.activity = Style().Fg(c.accent);
    n.strong = Style().Fg(c.text).Bold();
    n.added_strong = Style().Fg(c.diff_added_text).Bold();
    n.removed_strong = Style().Fg(c.diff_removed_text).Bold();
    n.card_output = Style().Fg(c.muted);
    n.user_message = Style().Fg(c.user_text).Bg(c.user_bg).Padding(1, 1).MarginTop(1).MarginBottom(1);
    n.panel = Style().Fg(c.panel_text).Bg(c.panel_bg).Padding(1, 1);
    n.accent_box = Style().WithBorder(RoundedBorder()).BorderFg(c.accent).Padding(0, 1);
    n.diff_added = Style().Fg(c.diff_added_text).Bg(c.diff_added_bg).Padding(0, 1);
    n.diff_removed = Style().Fg(c.diff_removed_text).Bg(c.diff_removed_bg).Padding(0, 1);
    n.diff_context = Style().Fg(c.muted).Padding(0, 1);
    n.menu_item = Style().Fg(c.muted).PaddingLeft(2);
    n.menu_selected = Style().Fg(c.selected_text).Bg(c.selected_bg).Bold().PaddingLeft(1).PaddingRight(1);
    n.accent_bold = Style().Fg(c.accent).Bold();
    n.faint = Style().Fg(c.dim);
    return n;
  }();
  return s;
}

}  // namespace pelkaris::tui
