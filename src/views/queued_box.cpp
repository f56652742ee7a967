#include "views/queued_box.h"

#include <algorithm>

#include "base/utf8.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::views {

namespace {

constexpr std::string_view kQueuedTitle = "Queued messages";
constexpr std::string_view kQueuedHint = "sent in order when the agent is ready";

// One row of the box: line breaks flattened (a queued prompt can hold
// several lines, the box shows one row per prompt), outside controls gone,
// then the byte cut of the box moved back to a character start.
std::string QueuedRow(const std::string& text, int width) {
  std::string flat = tui::FlattenNewlines(tui::SanitizeForTerminal(text), 0);
  const long room = static_cast<long>(width) - 6;
  if (static_cast<long>(flat.size()) <= room) return flat;
  const size_t keep = static_cast<size_t>(std::max(0L, static_cast<long>(width) - 9));
  return std::string(base::utf8::CutAt(flat, keep)) + "…";
}

}  // namespace

std::string RenderQueuedMessages(const std::vector<std::string>& queued, int selected, int width) {
  if (queued.empty()) return "";
  const auto& st = tui::Styles();
  // Inside the border and the padding; the fixed texts are cut to it so no
  // row of the box wraps.
  const int inner = std::max(20, width) - 4;
  std::vector<std::string> lines;
  lines.push_back(st.warn.Render(tui::FitToWidth(kQueuedTitle, inner)));
  for (size_t i = 0; i < queued.size(); ++i) {
    std::string row = QueuedRow(queued[i], width);
    if (static_cast<int>(i) == selected)
      lines.push_back(st.accent.Render("● " + row));
    else
      lines.push_back(st.muted.Render("○ " + row));
  }
  lines.push_back(st.dim.Render(tui::FitToWidth(kQueuedHint, inner)));
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) body += '\n';
    body += lines[i];
  }
  tui::Style box = tui::Style()
                       .WithBorder(tui::RoundedBorder())
                       .BorderFg(tui::Colors().warn)
                       .Padding(0, 1)
                       .Width(std::max(20, width));
  return box.Render(body);
}

}  // namespace pelkaris::views
