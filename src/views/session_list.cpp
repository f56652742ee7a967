/*
 * Builds the whole listing as one string in the order the records come in, cleans titles and
 * project names before they are padded, and ends with a count of the sessions left out.
 */
#include "views/session_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "conversation/store.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

// Cells of a label; the time follows after two blanks.
constexpr int kLabelCells = 48;

std::string Clean(std::string_view text) { return tui::FlattenNewlines(tui::SanitizeForTerminal(text), 0); }

}  // namespace

std::string FormatSessionList(const std::vector<conversation::Session>& records, int limit) {
  if (records.empty()) return "No saved sessions.\n";
  const conversation::Timestamp now = conversation::Timestamp::Now();
  if (limit <= 0) limit = 20;
  std::string out = "Saved sessions (newest first):\n";
  // The cast needs the check above: a negative limit turned into size_t would be huge and show
  // every session. With 25 records and limit 0, 20 rows are shown and 5 counted as more.
  const size_t shown = std::min(records.size(), static_cast<size_t>(limit));
  for (size_t i = 0; i < shown; ++i) {
    const conversation::Session& r = records[i];
    std::string label = Clean(conversation::SessionTitle(r));
    std::string project = Clean(conversation::ShortProjectName(r.Cwd));
    if (!project.empty()) label += "  " + project;
    out += "  " + tui::PadToWidth(label, kLabelCells) + "  " + conversation::FormatSessionTime(r.UpdatedAt, now) + "\n";
  }
  if (records.size() > shown) out += fmt::format("  … and {} more\n", records.size() - shown);
  return out;
}

}  // namespace pelkaris::views
