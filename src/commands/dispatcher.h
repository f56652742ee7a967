#pragma once
// The command table: one row per command, holding its words, its handler,
// when it may run, what the chat does with the bare word, its rows in the
// completion list and its lines in /help. The dispatcher, the completion
// list, /help, the during-turn check and the session-switch check all read
// it. Built-in rows win over file-based commands and skills of the same
// name. A row without a handler is a word the chat handles itself (the
// dispatcher answers it like an unknown command, and no file command or
// skill can take the word over).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"
#include "views/command_list.h"

namespace pelkaris::commands {

// One typed command line, split.
struct Invocation {
  std::string word;               // lower-cased, one leading "/" removed
  std::string typed;              // the same word as typed
  std::vector<std::string> args;  // words after the first, as typed
  std::string rest;               // the line after the first word, trimmed
};

using CommandHandler = std::function<CommandResult(CommandContext* ctx, const Invocation& in)>;

// What the chat does with the command word typed alone, instead of (or
// before) running it.
enum class BareAction {
  kNone,
  kHelpMenu,
  kSessionPicker,
  kSkillsBrowser,
  kPluginsMenu,
  kContextView,
  kTasksPanel,
  kToolsMenu,
  kPermissionsMenu,
  kApprovalMenu,
  kMcpMenu,
  kHooksMenu,
  kModelPicker,
  kAgentsMenu,
  kEffortMenu,
  kFooterMenu,
  kPasteImage,
};

// One row of the completion list.
struct ListedCommand {
  std::string_view name;  // with its leading "/"
  std::string_view description;
  std::string_view insert;  // put into the input when the row is taken
  std::string_view hint;    // the argument hint; may be empty
};

struct CommandRow {
  std::vector<std::string_view> words;  // lower-case, without "/"
  CommandHandler run{};                 // empty: the chat handles the word itself
  // Runs while a turn is in progress: it only shows something, or works on
  // what has its own lock. A command that changes the session or the
  // settings the turn reads waits for the turn's end.
  bool during_turn = false;
  // Replaces the current session when it succeeds: the chat then shows the
  // new one and runs its next turn on it.
  bool switches_session = false;
  BareAction bare = BareAction::kNone;
  std::vector<ListedCommand> listed{};
  std::vector<HelpLine> help{};
};

// The table, in the order /help and the completion list show it.
const std::vector<CommandRow>& CommandTable();
// The row of a command word (any case, one leading "/" ignored); null when none.
const CommandRow* FindCommand(std::string_view word);
// The built-in rows of the completion list, in the table's order.
const std::vector<views::CommandEntry>& ListedCommands();
// Whether the command a line starts with runs during a turn (by its row's
// during_turn); false for no command or one the table does not know.
bool RunsDuringTurn(std::string_view line);
// Whether the command a line starts with replaces the session (by its
// row's switches_session).
bool SwitchesSession(std::string_view line);
// The line split as the dispatcher splits it; nullopt for no command (empty,
// or not starting with "/").
std::optional<Invocation> ParseCommandLine(const std::string& line);
// The notice for a word no command knows.
CommandResult UnknownCommand(std::string_view word);

}  // namespace pelkaris::commands
