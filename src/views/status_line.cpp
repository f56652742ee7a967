/*
 * Cleans the output of a user's command for the footer and picks what the footer shows.
 * StatusLineOutput cuts the text into lines and passes each through SanitizeKeepingSgr, which uses
 * IsSgr to find the colour sequences it may keep; RenderStatusLine chooses between the stored
 * error and the stored text.
 */
#include "views/status_line.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::views {

namespace {

constexpr std::string_view kFailurePrefix = "status line: ";

// Sets `len` just on a match. ESC followed by "[1;31m" gives 7; a sequence cut off before its "m"
// does not count.
bool IsSgr(std::string_view text, size_t i, size_t* len) {
  if (i + 1 >= text.size() || text[i] != '\x1b' || text[i + 1] != '[') return false;
  size_t j = i + 2;
  while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == ':')) ++j;
  if (j >= text.size() || text[j] != 'm') return false;
  *len = j + 1 - i;
  return true;
}

}  // namespace

std::string SanitizeKeepingSgr(std::string_view text) {
  std::string out;
  size_t plain_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t len = 0;
    if (!IsSgr(text, i, &len)) continue;
    out += tui::SanitizeForTerminal(text.substr(plain_start, i - plain_start));
    out.append(text.substr(i, len));
    // With the loop's own ++i this lands right behind the sequence: at i = 0 and len 7, the next
    // byte looked at is 7.
    i += len - 1;
    plain_start = i + 1;
  }
  out += tui::SanitizeForTerminal(text.substr(plain_start));
  return out;
}

std::string StatusLineOutput(std::string_view text, int max_lines) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= text.size() && static_cast<int>(kept.size()) < max_lines) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string clean = SanitizeKeepingSgr(line);
    // Blankness is tested without the colour codes, so a line of nothing but colours is dropped
    // and does not use up max_lines.
    if (!base::TrimSpace(tui::StripAnsi(clean)).empty()) {
      // A colour the command left on must not run into the rest of the footer.
      if (clean.find('\x1b') != std::string::npos) clean += "\x1b[0m";
      kept.push_back(std::move(clean));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return base::Join(kept, "\n");
}

std::string RenderStatusLine(std::string_view command, const StatusLineState& state) {
  if (base::TrimSpace(command).empty()) return "";
  if (!state.error.empty()) return tui::Styles().dim.Render(std::string(kFailurePrefix) + state.error);
  return state.text;
}

}  // namespace pelkaris::views
