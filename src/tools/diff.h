#pragma once
// Text helpers shared by the file tools: a unified diff, the
// added-file rendering (and, turned around, the deleted-file one), a filter
// for diff file headers, a line limit, and the numbered listing read_file
// shows. All pure.
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::tools {

// "\r\n" -> "\n", split on "\n". "" gives no lines; a final "\n" leaves a
// last empty line.
std::vector<std::string> SplitLinesLF(std::string_view text);

struct DiffText {
  std::string text;
  int added = 0;
  int removed = 0;
};

// A line diff with `context` lines around each change (< 0 means 3); changes
// closer than two contexts share a hunk. Lines compare as git compares them
// (a last line without its newline differs from the same line with one, and
// is marked "\ No newline at end of file"), so the counts are those of
// `git diff --numstat`.
DiffText UnifiedDiff(std::string_view path, std::string_view old_text, std::string_view new_text,
                     int context = 3);
// A new file: every line added. `added` is the line count (1 for an empty file).
DiffText AddedFileDiff(std::string_view path, std::string_view text);
// Turns the added lines of a diff into removed ones; `removed` counts them.
DiffText DiffToRemovals(std::string_view diff);
// Drops lines beginning with "---" or "+++"; blank results become "".
std::string StripDiffHeaders(std::string_view diff);

struct LimitedText {
  std::string text;
  int omitted = 0;
};
// The first n lines (n <= 0: unchanged) and how many were left out.
LimitedText LimitLines(std::string_view text, int n);

inline constexpr std::string_view kEmptyFileListing = "(the file is empty)";

struct NumberedListing {
  std::string listing;
  int first = 0;   // first shown line (1-based), 0 when nothing is shown
  int last = 0;    // last shown line
  int total = 0;   // lines in the text
  int hidden = 0;  // lines outside the window
};
// "%*d|%s" per shown line, numbers right-aligned to the width of the last
// shown line number. offset is 1-based (<= 0: 1), limit <= 0 means 100.
NumberedListing FormatNumberedLines(std::string_view text, int offset, int limit);

// The same listing for a window already cut out of a text: `lines` are the
// shown lines, the first of which has index first_index (0-based) in a text
// of `total` lines.
NumberedListing FormatNumberedWindow(const std::vector<std::string>& lines, int first_index, int total);

}  // namespace pelkaris::tools
