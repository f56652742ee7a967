#include "tools/diff.h"

#include <algorithm>

#include "base/strings.h"

namespace pelkaris::tools {

std::vector<std::string> SplitLinesLF(std::string_view text) {
  if (text.empty()) return {};
  std::string norm = base::ReplaceAll(text, "\r\n", "\n");
  return base::Split(norm, "\n");
}

namespace {

// SplitLinesLF as views into text (or into storage when line ends had to
// be rewritten), so large files are not copied line by line.
std::vector<std::string_view> SplitViewsLF(std::string_view text, std::string& storage) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  if (text.find("\r\n") != std::string_view::npos) {
    storage = base::ReplaceAll(text, "\r\n", "\n");
    text = storage;
  }
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string_view> DiffLines(std::string_view text, std::string& storage) {
  std::vector<std::string_view> l = SplitViewsLF(text, storage);
  if (l.size() == 1 && l[0].empty()) l.clear();
  return l;
}

void AppendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  out += '\n';
}

std::string DisplayName(std::string_view path) { return path.empty() ? "file" : std::string(path); }

void TrimTrailingNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

}  // namespace

DiffText UnifiedDiff(std::string_view path, std::string_view old_text, std::string_view new_text, int context) {
  if (context < 0) context = 3;
  std::string sa, sb;
  const std::vector<std::string_view> a = DiffLines(old_text, sa);
  const std::vector<std::string_view> b = DiffLines(new_text, sb);
  DiffText out;
  if (a == b) return out;
  const long na = long(a.size()), nb = long(b.size());
  long p = 0;
  while (p < na && p < nb && a[size_t(p)] == b[size_t(p)]) ++p;
  long i = na - 1, j = nb - 1;
  while (i >= p && j >= p && a[size_t(i)] == b[size_t(j)]) {
    --i;
    --j;
  }
  const long start = std::max(p - context, 0L);
  std::string body;
  body.reserve(old_text.size() + new_text.size() + 64);
  long before = 0, after = 0;
  for (long k = start; k < p && k < na; ++k, ++before) AppendLine(body, ' ', a[size_t(k)]);
  for (long k = p; k <= i; ++k, ++out.removed) AppendLine(body, '-', a[size_t(k)]);
  for (long k = p; k <= j; ++k, ++out.added) AppendLine(body, '+', b[size_t(k)]);
  const long tail_end = std::min(i + context, na - 1);
  for (long k = std::max(p, i + 1); k <= tail_end; ++k, ++after) AppendLine(body, ' ', a[size_t(k)]);

  const long old_count = before + out.removed + after;
  const long new_count = before + out.added + after;
  const long old_start = old_count == 0 ? 0 : start + 1;
  const long new_start = new_count == 0 ? 0 : start + 1;
  std::string name = DisplayName(path);
  out.text = "--- a/" + name + "\n+++ b/" + name + "\n@@ -" + std::to_string(old_start) + "," +
             std::to_string(old_count) + " +" + std::to_string(new_start) + "," + std::to_string(new_count) +
             " @@\n" + body;
  TrimTrailingNewlines(out.text);
  return out;
}

DiffText AddedFileDiff(std::string_view path, std::string_view text) {
  std::string storage;
  std::vector<std::string_view> lines = DiffLines(text, storage);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  DiffText out;
  std::string body;
  if (lines.empty()) {
    body = "+\n";
    out.added = 1;
  } else {
    body.reserve(text.size() + lines.size() + 1);
    for (std::string_view l : lines) AppendLine(body, '+', l);
    out.added = int(lines.size());
  }
  out.text = "--- /dev/null\n+++ b/" + DisplayName(path) + "\n@@ -0,0 +1," + std::to_string(out.added) + " @@\n" + body;
  TrimTrailingNewlines(out.text);
  return out;
}

DiffText DiffToRemovals(std::string_view diff) {
  std::vector<std::string> lines = base::Split(diff, "\n");
  DiffText out;
  for (std::string& l : lines) {
    if (l.starts_with("+") && !l.starts_with("+++")) {
      l[0] = '-';
      ++out.removed;
    }
  }
  out.text = base::Join(lines, "\n");
  return out;
}

std::string StripDiffHeaders(std::string_view diff) {
  std::string out;
  out.reserve(diff.size());
  bool first = true;
  size_t pos = 0;
  while (pos <= diff.size()) {
    size_t nl = diff.find('\n', pos);
    std::string_view line = diff.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.starts_with("---") && !line.starts_with("+++")) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (base::TrimSpace(out).empty()) return {};
  return out;
}

LimitedText LimitLines(std::string_view text, int n) {
  LimitedText out;
  if (n <= 0) {
    out.text = std::string(text);
    return out;
  }
  // Walk to the n-th newline instead of splitting: long texts stay cheap.
  size_t pos = 0;
  int seen = 0;
  while (seen < n) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.text = std::string(text);
      return out;
    }
    ++seen;
    pos = nl + 1;
  }
  out.text = std::string(text.substr(0, pos - 1));
  out.omitted = 1 + int(std::count(text.begin() + long(pos), text.end(), '\n'));
  return out;
}

NumberedListing FormatNumberedWindow(const std::vector<std::string>& lines, int first_index, int total) {
  NumberedListing out;
  out.total = total;
  const int start = std::clamp(first_index, 0, total);
  const int end = std::min(start + int(lines.size()), total);
  const int width = int(std::to_string(std::max(end, 1)).size());
  std::string listing;
  for (int k = start; k < end; ++k) {
    std::string num = std::to_string(k + 1);
    if (int(num.size()) < width) listing.append(size_t(width) - num.size(), ' ');
    listing += num;
    listing += '|';
    listing += lines[size_t(k - start)];
    listing += '\n';
  }
  if (total == 0) listing = std::string(kEmptyFileListing);
  while (!listing.empty() && listing.back() == '\n') listing.pop_back();
  out.listing = std::move(listing);
  out.first = end == 0 ? 0 : start + 1;
  out.last = end;
  out.hidden = std::max(total - (end - start), 0);
  return out;
}

NumberedListing FormatNumberedLines(std::string_view text, int offset, int limit) {
  std::vector<std::string> all = SplitLinesLF(text);
  if (!all.empty() && all.back().empty()) all.pop_back();
  const int total = int(all.size());
  if (limit <= 0) limit = 100;
  const int start = std::min(offset > 0 ? offset - 1 : 0, total);
  const int end = int(std::min<long>(long(start) + limit, total));
  std::vector<std::string> window(all.begin() + start, all.begin() + end);
  return FormatNumberedWindow(window, start, total);
}

}  // namespace pelkaris::tools
