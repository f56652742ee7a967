#pragma once
// The chat's option lists and mode keys.
//
// Option lists sit under the input (FocusState::kPopupList with
// `menu_is_completion` clear): the reasoning-effort list, the footer
// segments and the web back ends for searching and for reading pages.
// Every row's id is a slash command, so choosing a row runs the same
// command the user could type; the lists never change a setting
// themselves. The footer list reopens on the toggled segment after each
// toggle, so it stays up while the user works through it.
//
// The two cycles (shift+tab for the work mode, kApprovalModeKey for the
// approval mode) change the setting directly: the running configuration
// first, then only that one key in the user's file. The running record is
// merged from the user file and the project file, so writing more than the
// changed key would make a project's endpoint or search address the
// user's global default.
#include <string>
#include <string_view>

#include "chat/model.h"
#include "config/config.h"
#include "tui/keys.h"
#include "tui/program.h"

namespace pelkaris::chat {

// Terminals without extended key reports send this as plain shift+tab,
// which then cycles the work mode; /approval still sets the mode directly.
inline constexpr std::string_view kApprovalModeKey = "ctrl+shift+tab";
// The cycles' orders and the names shown are the modes' rows (config/modes.h).

// Each returns the notice for the transcript ("" when the chat has no
// configuration). A failed save keeps the change for this chat and adds a
// warning line to the notice.
std::string CycleApprovalMode(ChatModel& m);
std::string CycleWorkMode(ChatModel& m);
// What the cycle and leaving plan mode share: sets the work mode (the idle
// runtime's too) and saves only "work_mode". Returns "" or the warning of a
// failed save; nothing happens without a configuration.
std::string SetWorkMode(ChatModel& m, config::WorkMode mode);

// Notifications are on unless the setting is "off" (any case, blanks
// around ignored).
FocusNotifier NewFocusNotifier(std::string_view setting);

// "tier · model id", then the price per million tokens when one is set.
std::string ModelDescription(std::string_view name, const config::ModelEntry& entry);

// The option lists. Each opens under the input with the current choice
// marked " ✓" (effort) or "✓ " (shown footer segments) and selected.
void OpenEffortMenu(ChatModel& m);
// `focus_name` is the segment to select ("" selects the first row).
void OpenFooterMenu(ChatModel& m, std::string_view focus_name);
// The segment of a "/footer toggle NAME" line; "" for anything else.
std::string ParseFooterToggle(std::string_view command);

// The web back-end lists: `which` is "search" or "fetch"; anything else
// opens nothing. The status text (keys masked) heads the list; the search
// list also starts the Firecrawl credit check off the loop, whose
// WebSearchStatusMsg refreshes it.
tui::Cmd OpenWebBackendList(ChatModel& m, std::string_view which);
// After a WebSearchStatusMsg: the shown web list is rebuilt in place.
void RefreshWebBackendList(ChatModel& m);
// Asks the loop to open a web back-end list: for callbacks of a dialog,
// which gives the focus back to the input after they return.
struct OpenOptionListMsg {
  std::string which;
};
tui::Cmd OpenOptionListLater(std::string which);

// Keys on an open option list: up/down (ctrl+p/ctrl+n) move, a digit or
// enter runs the row's command, esc closes; other keys go to the input.
tui::Cmd OptionListKey(ChatModel& m, const tui::KeyMsg& key);


// The settings a turn reads from its runtime, brought up to date with the
// running configuration before a turn starts (a mode or effort chosen since
// the runtime was made). Never called while a turn runs.
void ApplySettingsToRuntime(ChatModel& m);

}  // namespace pelkaris::chat
