/*
 * Builds menus and turns key presses into small action values for the caller to carry out. The key
 * functions move the cursor and edit the input box directly, but start nothing themselves. In both
 * command lists a key is tried as a row digit, then enter, movement and esc, and what is left goes
 * to the input. The plan choice has no input, so keys it does not know are ignored.
 */
#include "views/chat_lists.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "tui/text.h"

namespace pelkaris::views {

tui::MenuItem CommandItem(const CommandEntry& e) {
  tui::MenuItem it;
  it.label = tui::SanitizeForTerminal(e.name);
  it.description = tui::SanitizeForTerminal(e.description);
  // Kept as it is, unlike the drawn fields, because this text is run or put into the input and
  // must match the command exactly.
  it.id = e.insert_text;
  if (e.argument_hint.empty()) {
    it.detail = tui::SanitizeForTerminal(e.details);
  } else {
    // With a hint, the detail ends in the usage: name "/x", hint "FILE" and description "Do it"
    // without details give "Do it — /x FILE".
    it.detail = tui::SanitizeForTerminal((e.details.empty() ? e.description : e.details) + " — " + e.name + " " +
                                         e.argument_hint);
  }
  return it;
}

tui::MenuList BuildCommandMenu(const std::vector<CommandEntry>& rows, int columns,
                               const std::function<bool(std::string_view)>& waits, const std::string& keep_id) {
  tui::MenuList m;
  m.rich_rows = true;
  m.label_width = 26;
  m.page_size = 9;
  m.hide_footer = true;
  m.width = columns;
  for (const auto& r : rows) {
    tui::MenuItem it = CommandItem(r);
    // The test receives the insert text, which can end in a blank, as in "/x ", and not the bare
    // command name.
    if (waits && waits(it.id)) {
      it.description = std::string(kWaitsMarker) + it.description;
      if (!it.detail.empty()) it.detail = "Runs after the current turn. " + it.detail;
    }
    m.items.push_back(std::move(it));
  }
  // The row is found again by id because filtering changes row numbers. Items and page size are
  // already set, and the cursor is final before EnsureVisible runs.
  m.SelectByID(keep_id);
  if (m.cursor >= static_cast<int>(m.items.size())) m.cursor = 0;
  m.EnsureVisible();
  return m;
}

namespace {

// Gives 1 to 9 for a plain digit key and 0 for everything else, so "0", pasted text and ctrl or
// alt combinations never pick a row.
int TypedDigit(const tui::KeyMsg& key) {
  if (key.key != tui::Key::kRune || key.ctrl || key.alt || key.paste || key.text.size() != 1) return 0;
  return key.text[0] >= '1' && key.text[0] <= '9' ? key.text[0] - '0' : 0;
}

// Accepting a completion row: the browser for the skills list, the id left
// in the input when it wants arguments, else the id is run.
ListAction AcceptRow(tui::InputBox& input, const std::string& id, bool by_enter) {
  // This row opens the browser instead of being sent. The form without a slash counts only on
  // enter, not when a digit picks the row.
  if (id == "/skills" || (by_enter && id == "skills")) return {ListAction::Kind::kBrowse, ""};
  // A trailing blank marks a command that still takes arguments, so nothing is sent yet.
  if (id.ends_with(' ')) {
    input.SetValue(id);
    return {ListAction::Kind::kInsert, id};
  }
  input.SetValue("");
  return {ListAction::Kind::kSubmit, id};
}

bool MoveKey(tui::MenuList& menu, const std::string& name) {
  if (name == "down" || name == "ctrl+n")
    menu.Move(1);
  else if (name == "up" || name == "ctrl+p")
    menu.Move(-1);
  else
    return false;
  return true;
}

}  // namespace

ListAction CompletionKey(tui::MenuList& menu, tui::InputBox& input, const tui::KeyMsg& key) {
  const std::string name = key.Name();
  // Dropped before the input sees them, so neither key edits the text or moves the cursor.
  if (name == "tab" || name == "shift+tab") return {};
  if (int d = TypedDigit(key); d > 0 && input.Value().find(' ') == std::string::npos) {
    // Digits count from the top of the page: with offset 9, key 2 gives index 10, the eleventh
    // row. A digit without a row falls through and is typed.
    int index = d - 1 + (menu.page_size > 0 ? menu.offset : 0);
    if (index >= 0 && index < static_cast<int>(menu.items.size())) {
      menu.cursor = index;
      return AcceptRow(input, menu.items[static_cast<size_t>(index)].id, false);
    }
  }
  if (name == "enter") {
    auto [item, ok] = menu.Selected();
    if (!ok) return {};
    return AcceptRow(input, item.id, true);
  }
  if (MoveKey(menu, name)) return {};
  if (name == "esc") return {ListAction::Kind::kClose, ""};
  input.Update(key);
  return {ListAction::Kind::kTyped, ""};
}

ListAction CommandBrowserKey(tui::MenuList& menu, tui::InputBox& input, const tui::KeyMsg& key) {
  const std::string name = key.Name();
  // Unlike AcceptRow, this submits an id that ends in a blank as it stands and does not wait for
  // arguments.
  auto run = [&](int index) -> ListAction {
    menu.cursor = index;
    input.SetValue("");
    return {ListAction::Kind::kSubmit, menu.items[static_cast<size_t>(index)].id};
  };
  if (int d = TypedDigit(key); d > 0) {
    int index = menu.offset + d - 1;
    // When the digit has no row, the else branches are skipped and control reaches input.Update
    // below.
    if (index < static_cast<int>(menu.items.size())) return run(index);
  } else if (name == "enter") {
    auto [item, ok] = menu.Selected();
    if (!ok) return {};
    return run(menu.cursor);
  } else if (MoveKey(menu, name)) {
    return {};
  } else if (name == "esc") {
    input.SetValue("");
    return {ListAction::Kind::kClose, ""};
  }
  input.Update(key);
  if (input.Value().empty() || input.Value() == "/") input.SetValue("/");
  return {ListAction::Kind::kTyped, ""};
}

tui::MenuList BuildPlanExitMenu(std::string_view plan_path, int columns) {
  tui::MenuList m;
  m.title = "The plan is ready";
  // Line breaks in the path are flattened so that it cannot spread over further lines of the body.
  std::string path = tui::FlattenNewlines(tui::SanitizeForTerminal(plan_path), 0);
  m.body = path.empty() ? "Build it now, or keep planning?" : "Plan saved to " + path;
  // PlanExitKey compares the id with kPlanBuild to set leave_plan_mode, so the row has to carry
  // that constant.
  m.items.push_back({"Build it", "Leave plan mode and start the work", std::string(kPlanBuild), "", ""});
  m.items.push_back({"Keep planning", "Stay in plan mode and refine the plan", std::string(kPlanStay), "", ""});
  m.width = columns;
  return m;
}

PlanExitAction PlanExitKey(tui::MenuList& menu, const tui::KeyMsg& key) {
  const std::string name = key.Name();
  if (name == "down" || name == "ctrl+n") {
    menu.Move(1);
    return {};
  }
  if (name == "up" || name == "ctrl+p") {
    menu.Move(-1);
    return {};
  }
  if (name == "enter") {
    auto [item, ok] = menu.Selected();
    if (!ok) return {};
    return {PlanExitAction::Kind::kChoose, item.id, item.id == kPlanBuild};
  }
  if (name == "esc") return {PlanExitAction::Kind::kDismiss, ""};
  // Ctrl+n and ctrl+p have already moved the cursor above; from here only plain typed characters
  // count, so neither can be taken for "stay".
  if (key.key != tui::Key::kRune || key.ctrl || key.alt || key.paste) return {};
  const std::string t = base::ToLower(key.text);
  if (t == "1" || t == "b" || t == "y") return {PlanExitAction::Kind::kChoose, std::string(kPlanBuild), true};
  if (t == "2" || t == "n" || t == "p") return {PlanExitAction::Kind::kChoose, std::string(kPlanStay)};
  return {};
}

std::string PlanExitNotice(std::string_view choice) {
  // Every value other than kPlanBuild, including an empty one, gives the staying notice.
  return choice == kPlanBuild ? "Leaving plan mode to build the plan." : "Staying in plan mode.";
}

}  // namespace pelkaris::views
