#pragma once
// The chat's keys: the one table the key handler and /help read, the "/"
// completion, the command browser and the session picker.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "chat/model.h"
#include "commands/context.h"
#include "tui/keys.h"
#include "tui/program.h"

namespace pelkaris::chat {

// One key binding of the input: the key names it answers (as
// tui::KeyMsg::Name gives them, lower-cased), its /help line (none: not
// listed) and what it does. HandleKey and /help both read the table.
struct KeyBinding {
  std::vector<std::string_view> keys;
  commands::HelpLine help;
  tui::Cmd (*run)(ChatModel& m, const tui::KeyMsg& key);
  // The key's words in the footer's hint while idle or while a turn runs.
  std::string_view idle_hint = {};
  std::string_view busy_hint = {};
};
const std::vector<KeyBinding>& KeyBindings();
// The footer's key hints, from the table: what the typed characters open,
// then the keys of the moment.
std::string IdleKeysHint();
std::string BusyKeysHint();
// The /help lines of the bindings, in the table's order.
std::vector<commands::HelpLine> KeyHelp();
tui::Cmd HandleKey(ChatModel& m, const tui::KeyMsg& key);
// The in-chat session picker; a listing failure is a notice.
void OpenSessionPicker(ChatModel& m);
// Flips `expanded` on the newest entry that can show more.
bool ToggleLastExpandable(ChatModel& m);

}  // namespace pelkaris::chat
