#include "commands/help.h"

#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "commands/dispatcher.h"

namespace pelkaris::commands {

namespace {

constexpr std::string_view kCliLines[] = {
    "  pelkaris ls",
    "  pelkaris resume [id]",
    "  pelkaris continue",
    "  pelkaris service list|up|down|logs <name>",
};

constexpr size_t kLeftColumn = 22;

std::string HelpLineText(const HelpLine& e) {
  std::string line = "  ";
  line += e.left;
  if (!e.text.empty()) {
    // The column is counted in characters; the two entries whose left
    // text ends in "…" are one blank shorter, as the text has always been.
    size_t width = kLeftColumn - (e.left.ends_with("…") ? 1 : 0);
    size_t runes = base::utf8::RuneCount(e.left);
    if (runes < width) line.append(width - runes, ' ');
    line += e.text;
  }
  return line + "\n";
}

}  // namespace

std::string HelpText(const std::vector<HelpLine>& keys) {
  std::string out = "Pelkaris commands:\n";
  for (const auto& row : CommandTable())
    for (const auto& e : row.help) out += HelpLineText(e);
  if (!keys.empty()) {
    out += "\nKeys:\n";
    for (const auto& e : keys) out += HelpLineText(e);
  }
  out += "\nCLI (outside TUI):\n";
  for (auto l : kCliLines) out += std::string(l) + "\n";
  return std::string(base::TrimSpace(out));
}

CommandResult HelpCommand(const CommandContext* ctx) { return Ok("\n" + HelpText(ctx ? ctx->key_help : std::vector<HelpLine>{})); }

}  // namespace pelkaris::commands
