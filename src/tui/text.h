#pragma once
// Text as the terminal shows it: display widths in cells, cuts and wraps
// that never split a grapheme cluster, and the one sanitiser every piece of
// outside text goes through before it is styled or drawn.
//
// Width policy (utf8proc's Unicode tables): a cluster is as wide as its
// first code point (East Asian wide and full-width, and emoji presentation:
// 2; ambiguous: 1; marks, joiners and selectors: 0). A cluster of several
// code points that forms an emoji (a VS16, a ZWJ sequence, a skin-tone
// modifier or a flag pair) counts 2. Escape sequences count 0, and the
// width of a text of several lines is that of its widest line.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::tui {

// Outside text made safe to draw: invalid UTF-8 becomes U+FFFD; escape
// sequences, C0 controls (except "\n"), DEL, C1 controls, and the bidi
// embedding, override and isolate controls are removed (so a file name
// cannot move the cursor, retitle the window, set the clipboard or reorder
// what the user reads); "\r\n" becomes "\n" and a tab four blanks.
std::string SanitizeForTerminal(std::string_view text);
// Removes escape sequences only (for measuring styled text).
std::string StripAnsi(std::string_view text);

// One grapheme cluster of a text: bytes [begin, begin + size), its cells.
// An escape sequence is reported as one cluster of width 0 with escape set.
struct Cluster {
  size_t begin = 0;
  size_t size = 0;
  int width = 0;
  bool escape = false;
};
// Calls fn for each cluster in order until fn returns false.
void ForEachCluster(std::string_view text, const std::function<bool(const Cluster&)>& fn);

// Cells of the widest line.
int StringWidth(std::string_view text);

// The text cut to `width` cells with "…" as the cut mark (see the helpers'
// contracts: width <= 0 gives "", width 1 a lone "…").
std::string TruncateToWidth(std::string_view text, int width);
// Unchanged when it fits or width <= 0; else TruncateToWidth.
std::string FitToWidth(std::string_view text, int width);
// Exactly `width` cells: cut with "…", or padded with blanks.
std::string PadToWidth(std::string_view text, int width);
// Greedy word wrap to `width` cells; a text that fits comes back as one
// element (line breaks kept), an over-long word is split by cells.
std::vector<std::string> WrapToWidth(std::string_view text, int width);
// Whole clusters per piece, each at most `width` cells.
std::vector<std::string> HardSplitWord(std::string_view word, int width);
// Line breaks become blanks; above max_bytes (when positive) the first
// max_bytes - 1 bytes, backed off to a character start, and "…".
std::string FlattenNewlines(std::string_view text, int max_bytes);

// "~" for the home folder itself and "~/..." for paths below it; any other
// path unchanged ("/home/al" does not shorten "/home/alice").
std::string ShortenHomeWith(std::string_view path, std::string_view home);
// With the home folder the system reports (HOME, else the user database).
std::string ShortenHome(std::string_view path);

}  // namespace pelkaris::tui
