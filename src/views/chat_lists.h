#pragma once
// The chat's small lists over the input: slash-command rows (the
// completion list and the command browser) and the choice offered when a turn in plan mode has
// written a plan. The chat model owns the MenuList and the focus; these
// functions build the lists and tell what a key chose.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/input_box.h"
#include "tui/keys.h"
#include "tui/menu_list.h"
#include "views/command_list.h"

namespace pelkaris::views {

// A catalogue entry as a list row: its insert text is the id (what runs,
// or what is left in the input when it ends in a blank).
tui::MenuItem CommandItem(const CommandEntry& entry);
// The list of command rows: rich rows, label column 26, nine per page, no
// footer. Rows whose command `waits` (while a turn is busy; null: none)
// are marked. The cursor stays on `keep_id` when it is still listed, else
// goes to the first row.
tui::MenuList BuildCommandMenu(const std::vector<CommandEntry>& rows, int columns,
                               const std::function<bool(std::string_view)>& waits, const std::string& keep_id);

// What a key did on the completion list or the command browser. The chat
// runs the outcome: kSubmit sends `id` as a prompt (input already emptied),
// kInsert leaves `id` in the input for its arguments, kBrowse opens the
// command browser on "/", kClose returns to the input (kept or emptied as
// the key says), kTyped means the input changed and the list must be
// refiltered from the catalogue.
struct ListAction {
  enum class Kind { kNone, kSubmit, kInsert, kBrowse, kClose, kTyped };
  Kind kind = Kind::kNone;
  std::string id;
};

// The completion list under a "/" input. A digit picks a row of the page
// unless the input already holds a blank (then it is typed); esc closes
// with the text kept; other keys edit the input.
ListAction CompletionKey(tui::MenuList& menu, tui::InputBox& input, const tui::KeyMsg& key);
// The command browser: a digit runs that row of the page (a digit beyond
// the rows is typed), enter runs the selected row, esc closes with the
// input emptied; typing filters, and the input never becomes empty ("/").
ListAction CommandBrowserKey(tui::MenuList& menu, tui::InputBox& input, const tui::KeyMsg& key);

// Marker put before the description of a command that waits for the turn.
inline constexpr std::string_view kWaitsMarker = "(after this turn) ";

// Plan-exit choice ids.
inline constexpr std::string_view kPlanBuild = "build";
inline constexpr std::string_view kPlanStay = "stay";
// The prompt sent when the user chooses to build the plan.
inline constexpr std::string_view kPlanBuildPrompt =
    "The plan is approved. Leave plan mode and carry it out now, step by step.";

// The plan-exit list; `plan_path` is outside text (sanitised), empty when
// the plan file is not known.
tui::MenuList BuildPlanExitMenu(std::string_view plan_path, int columns);

// What a key did on the plan-exit list.
struct PlanExitAction {
  enum class Kind { kNone, kChoose, kDismiss };
  Kind kind = Kind::kNone;
  std::string choice;  // kChoose: "build" or "stay"
  // Building means leaving plan mode: the chat switches the work mode
  // before it sends the build prompt, so the work is not refused as
  // planning-only.
  bool leave_plan_mode = false;
};
// "1"/"b"/"y" build, "2"/"n"/"p" stay (any case); up/down/ctrl+p/ctrl+n
// move; enter takes the row; esc dismisses without a choice.
PlanExitAction PlanExitKey(tui::MenuList& menu, const tui::KeyMsg& key);
// The notice after a choice.
std::string PlanExitNotice(std::string_view choice);

}  // namespace pelkaris::views
