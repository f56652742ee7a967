#pragma once
// The slash-command list: the built-in commands, the user's Markdown
// commands and the skills, ranked against what is typed, drawn as
// completion rows, with the argument hint shown under the input.
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::extensions::skills {
class CommandRegistry;
class SkillCatalog;
}  // namespace pelkaris::extensions::skills

namespace pelkaris::views {

struct CommandEntry {
  std::string name;           // with its leading "/"
  std::string description;    // one line
  std::string details;        // the whole description (skills only)
  std::string insert_text;    // put into the input when the row is taken
  std::string argument_hint;  // may be empty
  // Other words that run the same command, lower-case, without "/": typed
  // in full, they name this row as surely as its name does.
  std::vector<std::string> aliases{};
  bool operator==(const CommandEntry&) const = default;
};

// Where file commands and skills come from; either may be absent.
struct CommandServices {
  const extensions::skills::CommandRegistry* commands = nullptr;
  const extensions::skills::SkillCatalog* skills = nullptr;
};

// The built-in commands (the command table's rows), then file commands,
// then skills; a name listed once (the first source wins; names compare
// exactly, and a built-in alias counts as a name).
std::vector<CommandEntry> CommandList(std::vector<CommandEntry> builtins, const CommandServices* services);
// The skills alone, by name.
std::vector<CommandEntry> SkillCommandList(const CommandServices* services);
// Entries matching the typed text, best first.
std::vector<CommandEntry> MatchCommands(const std::vector<CommandEntry>& entries, std::string_view typed);
// The score MatchCommands ranks by; 0 for an entry it drops.
int CommandScore(const CommandEntry& entry, std::string_view typed);
// Whether the typed word is the entry's name or one of its aliases (any
// letter case), which outranks every other match.
bool NamesCommand(const CommandEntry& entry, std::string_view typed);
// "name hint" once the command word is followed by a blank; else "".
std::string CommandArgumentHint(const std::vector<CommandEntry>& entries, std::string_view input);
// The display lines of one row: number, name, hint at the right edge, and
// the description under a selected row.
std::vector<std::string> RenderCommandRows(int index, bool selected, int width, const CommandEntry& entry);

std::string FirstSentence(std::string_view text);
bool EndsWithAbbreviation(std::string_view text, size_t index);
std::string JoinFields(std::string_view text);
// Escape sequences and control characters removed.
std::string StripEscapes(std::string_view text);
// Each line wrapped at max(10, width - 2), indented two blanks, in the accent.
std::vector<std::string> IndentedAccentLines(std::string_view text, int width);
// A suggested completion under the input, framed; "" for blank text.
std::string RenderCompletionPopup(std::string_view text, int width);

}  // namespace pelkaris::views
