#pragma once
// The dispatcher's table: each row binds the words of one command group to
// its handler. Rows are tried in order on the lower-cased command word;
// built-in rows win over file-based commands and skills of the same name.
// A row without a handler is a word whose command is not part of this
// build yet: it answers like an unknown command, and no file command or
// skill can take the word over in the meantime.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

// One typed command line, split.
struct Invocation {
  std::string word;               // lower-cased, one leading "/" removed
  std::string typed;              // the same word as typed
  std::vector<std::string> args;  // words after the first, as typed
  std::string rest;               // the line after the first word, trimmed
};

using CommandHandler = std::function<CommandResult(CommandContext* ctx, const Invocation& in)>;

struct CommandRow {
  std::vector<std::string_view> words;
  CommandHandler run;  // empty: reserved word, not available yet
  // Runs while a turn is in progress: it only shows something, or works on
  // what has its own lock. A command that changes the session or the
  // settings the turn reads waits for the turn's end.
  bool during_turn = false;
};

// Whether the command a line starts with runs during a turn (by its row's
// during_turn); false for no command or one the table does not know.
bool RunsDuringTurn(std::string_view line);
// The table HandleSlashCommand uses, in matching order.
const std::vector<CommandRow>& CommandTable();
// The line split as the dispatcher splits it; nullopt for no command (empty,
// or not starting with "/").
std::optional<Invocation> ParseCommandLine(const std::string& line);
// The notice for a word no command knows.
CommandResult UnknownCommand(std::string_view word);

}  // namespace pelkaris::commands
