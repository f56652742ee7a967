/*
 * Runs a menu that borrows the input box as its filter. OpenMenu puts a spec into m.menu.open, and
 * ApplyMenuFilter builds m.menu.list anew from the spec's items and the text in the box, so the
 * spec stays the full source of rows. MenuKey offers a key to the spec's own handler first, then
 * moves, deletes, activates or filters. CloseMenu gives focus, text and placeholder back to the
 * chat. Callbacks may close or replace the open menu, so what is needed after such a call is
 * copied out of the spec beforehand.
 */
#include "chat/menus.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "chat/turn_api.h"
#include "tui/text.h"

namespace pelkaris::chat {

namespace {

constexpr int kMenuLabelColumn = 28;
// MenuPageSize renders at most this many rows to estimate how tall a row is.
constexpr int kMeasuredRows = 40;
constexpr std::string_view kHintWithDelete = "↑/↓ move · enter select · del remove · esc close";
constexpr std::string_view kHintPlain = "↑/↓ move · enter select · esc close";
constexpr std::string_view kRemovedPrefix = "Removed ";

// The NUL keeps the two parts apart: id "a" with label "bc" and id "ab" with label "c" would
// otherwise both give "abc".
std::string Identity(const tui::MenuItem& it) { return it.id + std::string(1, '\0') + it.label; }

int Newlines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// No words at all gives true, so an empty filter keeps every row.
bool ContainsAll(std::string_view text, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (text.find(w) == std::string_view::npos) return false;
  return true;
}

// Commands that change what their own menu shows: after one runs from the
// menu, the menu comes back with fresh rows instead of closing for good.
bool RefreshesMenu(std::string_view id) {
  // The verb is the second word, as in "/name toggle item"; a command of one word does not refresh
  // its menu.
  std::vector<std::string> words = base::Fields(id);
  if (words.size() < 2) return false;
  const std::string& verb = words[1];
  return verb == "toggle" || verb == "enable" || verb == "disable" || verb == "on" || verb == "off";
}

void PageMove(ChatModel& m, bool down) {
  const int n = static_cast<int>(m.menu.list.items.size());
  if (n == 0) return;
  int step = m.menu.list.page_size;
  // A page size that is unset or covers all rows makes the step the whole list, which the clamp
  // turns into a jump to the first or last row. With 25 rows, a page of 10 and the cursor at 20,
  // page down aims at 30, is held at 24 and moves by 4.
  if (step <= 0 || step >= n) step = n;
  int target = m.menu.list.cursor + (down ? step : -step);
  target = std::clamp(target, 0, n - 1);
  m.menu.list.Move(target - m.menu.list.cursor);
}

tui::Cmd DeleteSelected(ChatModel& m) {
  auto [item, ok] = m.menu.list.Selected();
  const MenuSpec& spec = *m.menu.open;
  // Ids that start with "/" or "insert:" are actions for Activate and not names the delete command
  // could take.
  if (!ok || spec.delete_command.empty() || item.id.empty() || item.id.starts_with('/') ||
      item.id.starts_with("insert:"))
    return {};
  commands::CommandResult r = commands::HandleSlashCommand(m.launch.env, spec.delete_command + " " + item.id);
  if (r.ok)
    AppendSystemNotice(m, std::string(kRemovedPrefix) + item.label + ".");
  else
    AppendSystemNotice(m, tui::SanitizeForTerminal(r.text));
  if (spec.reopen) {
    // Reopening clears the box and releases the spec that the reference above points into, so the
    // filter and the callback are copied first. The filter is put back just when a menu really
    // came up again.
    std::string filter = m.input.Value();
    auto reopen = spec.reopen;
    reopen(m);
    if (m.focus == FocusState::kMenu && m.menu.open) {
      m.input.SetValue(filter);
      ApplyMenuFilter(m);
    }
  }
  return {};
}

tui::Cmd Activate(ChatModel& m) {
  auto [item, ok] = m.menu.list.Selected();
  if (!ok || item.id.empty()) return {};
  // Copied before CloseMenu lets go of the spec.
  auto reopen = m.menu.open->reopen;
  CloseMenu(m);
  if (item.id.starts_with("insert:")) {
    // The text after the seven characters of "insert:" is left in the box for the user to finish.
    // It is set after CloseMenu, which empties the box.
    m.input.SetValue(std::string_view(item.id).substr(7));
    return {};
  }
  if (!item.id.starts_with('/')) return {};
  tui::Cmd c = SubmitPrompt(m, item.id);
  // If the command opened an overlay of its own, the focus is no longer kInput and the menu does
  // not cover it.
  if (reopen && m.focus == FocusState::kInput && RefreshesMenu(item.id)) reopen(m);
  return c;
}

}  // namespace

std::string MenuSpec::HintText() const {
  if (!key_hint.empty()) return key_hint;
  return std::string(delete_command.empty() ? kHintPlain : kHintWithDelete);
}

void OpenMenu(ChatModel& m, MenuSpec spec) {
  // Closing the earlier menu first runs its on_close and restores the chat's placeholder. Without
  // that, the filter hint would be saved below as the text to return to.
  if (m.menu.open && m.focus == FocusState::kMenu) CloseMenu(m);
  m.menu.open = std::make_shared<MenuSpec>(std::move(spec));
  m.input.SetValue("");
  m.menu.saved_placeholder = m.input_placeholder;
  SetInputPlaceholder(m, std::string(kMenuFilterHint));
  // The plain list under the input is no completion from here on.
  m.menu.is_completion = false;
  // Runs before the focus becomes kMenu, so the selection of the previous list is not carried over
  // into the new menu.
  ApplyMenuFilter(m);
  m.focus = FocusState::kMenu;
  m.input.Focus();
  ResizeInput(m);
}

void ApplyMenuFilter(ChatModel& m) {
  if (!m.menu.open) return;
  const MenuSpec& spec = *m.menu.open;
  const std::vector<std::string> words = base::Fields(base::ToLower(m.input.Value()));
  std::vector<tui::MenuItem> first, second;
  // Each word must occur somewhere in the row, in any order and regardless of case. Rows whose
  // label holds all the words come first, then those that needed the description or detail; both
  // groups keep the spec's order.
  for (const auto& it : spec.items) {
    const std::string label = base::ToLower(it.label);
    const std::string full = base::ToLower(it.label + " " + it.description + " " + it.detail);
    if (!ContainsAll(full, words)) continue;
    (ContainsAll(label, words) ? first : second).push_back(it);
  }
  first.insert(first.end(), second.begin(), second.end());

  std::string title;
  if (words.empty())
    title = spec.title + " (" + std::to_string(spec.items.size()) + ")";
  else
    title = spec.title + " (" + std::to_string(first.size()) + " of " + std::to_string(spec.items.size()) + ")";
  if (!spec.heading.empty()) title = spec.heading + "\n\n" + title;

  // The selected row is remembered by identity, not by position, as filtering shifts positions. If
  // it no longer matches, the cursor stays where a new list has it.
  std::string remembered;
  if (auto [sel, ok] = m.menu.list.Selected(); ok && m.focus == FocusState::kMenu) remembered = Identity(sel);

  tui::MenuList list;
  list.title = std::move(title);
  list.body = spec.note;
  list.items = std::move(first);
  list.rich_rows = true;
  list.label_width = kMenuLabelColumn;
  list.hide_footer = true;
  list.width = m.width;
  list.page_size = MenuPageSize(m, list.items);
  if (!remembered.empty()) {
    for (size_t i = 0; i < list.items.size(); ++i)
      if (Identity(list.items[i]) == remembered) list.cursor = static_cast<int>(i);
    list.EnsureVisible();
  }
  m.menu.list = std::move(list);
}

int MenuPageSize(const ChatModel& m, const std::vector<tui::MenuItem>& items) {
  const MenuSpec* spec = m.menu.open.get();
  std::string title = spec ? spec->title : "";
  if (spec && !spec->heading.empty()) title = spec->heading + "\n\n" + title;
  // For a height of 40, a one-line title and no note, 25 lines are available; rows averaging 2
  // lines then give (25 - 4) / 2 = 10.5, cut to a page of 10.
  int available = m.height - Newlines(title) - 15;
  if (spec && !spec->note.empty()) available = m.height - Newlines(title) - Newlines(spec->note) - 17;

  double average = 1;
  if (!items.empty()) {
    const int row_width = std::max(20, m.width - 4);
    int lines = 0;
    const int n = std::min(static_cast<int>(items.size()), kMeasuredRows);
    for (int i = 0; i < n; ++i) {
      tui::MenuList one;
      // Each row is rendered alone, with no cursor on it, to count its lines. A last line without
      // a newline is counted too, and one more is added per row: a view of "a\nb" counts as 1 + 1
      // + 1 = 3.
      one.items = {items[static_cast<size_t>(i)]};
      one.cursor = -1;
      one.rich_rows = true;
      one.hide_footer = true;
      one.label_width = std::min(row_width / 3, kMenuLabelColumn);
      one.width = row_width;
      const std::string v = one.View();
      lines += Newlines(v) + (v.empty() || v.back() == '\n' ? 0 : 1) + 1;
    }
    average = static_cast<double>(lines) / n;
  }
  // The page keeps at least three rows, even when a low window makes the available height
  // negative.
  return std::max(3, static_cast<int>((available - 4) / average));
}

void CloseMenu(ChatModel& m) {
  // The spec is moved out before on_close runs: the callback stays alive while it executes and
  // already sees no open menu.
  std::shared_ptr<MenuSpec> spec = std::move(m.menu.open);
  m.menu.open.reset();
  if (spec && spec->on_close) spec->on_close(m);
  if (m.plugins_menu.detail) {
    m.plugins_menu.detail->Close();
    m.plugins_menu.detail.reset();
  }
  m.focus = FocusState::kInput;
  m.input.Focus();
  m.input.SetValue("");
  m.menu.list = tui::MenuList();
  SetInputPlaceholder(m, m.menu.saved_placeholder);
  ResizeInput(m);
}

tui::Cmd MenuKey(ChatModel& m, const tui::KeyMsg& key) {
  if (!m.menu.open) {
    CloseMenu(m);
    return {};
  }
  if (m.menu.open->on_key) {
    auto [item, ok] = m.menu.list.Selected();
    // The handler is copied because it may close the menu, which would destroy the function while
    // it runs. Once it reports the key as handled, the keys below are skipped.
    auto handler = m.menu.open->on_key;
    auto [handled, cmd] = handler(m, key, item, ok);
    if (handled) return std::move(cmd);
  }
  const std::string name = key.Name();
  if (key.key == tui::Key::kPgDown) {
    PageMove(m, true);
    return {};
  }
  if (key.key == tui::Key::kPgUp) {
    PageMove(m, false);
    return {};
  }
  if (key.key == tui::Key::kDown || name == "ctrl+n") {
    m.menu.list.Move(1);
    return {};
  }
  if (key.key == tui::Key::kUp || name == "ctrl+p") {
    m.menu.list.Move(-1);
    return {};
  }
  if (key.key == tui::Key::kDelete || name == "ctrl+d") return DeleteSelected(m);
  if (key.key == tui::Key::kEnter) return Activate(m);
  if (key.key == tui::Key::kEscape) {
    // The first Esc clears the filter and brings all rows back; on an empty filter it closes the
    // menu.
    if (!m.input.Value().empty()) {
      m.input.SetValue("");
      ApplyMenuFilter(m);
    } else {
      CloseMenu(m);
    }
    return {};
  }
  m.input.Update(key);
  ApplyMenuFilter(m);
  return {};
}

void OpenChoicesMenu(ChatModel& m, const commands::Choices& choices) {
  MenuSpec spec;
  spec.title = tui::SanitizeForTerminal(choices.title);
  for (const auto& c : choices.options) {
    tui::MenuItem it;
    it.label = tui::SanitizeForTerminal(c.label);
    it.description = tui::SanitizeForTerminal(c.description);
    // Label and description are cleaned for display, but the command is kept as it is because
    // Activate runs it.
    it.id = c.command;
    spec.items.push_back(std::move(it));
  }
  OpenMenu(m, std::move(spec));
}

}  // namespace pelkaris::chat
