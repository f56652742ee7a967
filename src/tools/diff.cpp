#include "tools/diff.h"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <unordered_map>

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

namespace {

// A line as git compares it: its text and whether a newline ended it, so
// "a" and "a\n" differ as `git diff` says they do.
struct DiffLine {
  std::string_view text;
  bool newline = true;
  bool operator==(const DiffLine&) const = default;
};

std::vector<DiffLine> LinesOf(std::string_view text, std::string& storage) {
  std::vector<DiffLine> out;
  std::vector<std::string_view> parts = SplitViewsLF(text, storage);
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    if (last && parts[i].empty()) break;  // the text ended with its newline
    out.push_back({parts[i], !last});
  }
  return out;
}

enum class Op { kKeep, kRemove, kAdd };

// Beyond this many lines between the first and the last change, the middle
// is taken as removed and added whole: the line diff costs up to the
// product of the two sides.
constexpr size_t kLineDiffLimit = 20000;

// The edit script of a and b: common lines kept around a shortest edit of
// the part between the first and the last difference.
std::vector<Op> EditScript(const std::vector<DiffLine>& a, const std::vector<DiffLine>& b) {
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  const size_t na = a.size() - p - s, nb = b.size() - p - s;
  std::vector<Op> ops(p, Op::kKeep);
  if (na == 0 || nb == 0 || na + nb > kLineDiffLimit) {
    ops.insert(ops.end(), na, Op::kRemove);
    ops.insert(ops.end(), nb, Op::kAdd);
  } else {
    // Lines compared as numbers: each distinct line gets one.
    std::unordered_map<std::string_view, long long> ids[2];
    auto id = [&](const DiffLine& l) {
      auto& m = ids[l.newline ? 1 : 0];
      return m.try_emplace(l.text, static_cast<long long>(m.size())).first->second * 2 + (l.newline ? 1 : 0);
    };
    std::vector<long long> x, y;
    x.reserve(na);
    y.reserve(nb);
    for (size_t i = 0; i < na; ++i) x.push_back(id(a[p + i]));
    for (size_t i = 0; i < nb; ++i) y.push_back(id(b[p + i]));
    dtl::Diff<long long> d(x, y);
    d.compose();
    for (const auto& [_, info] : d.getSes().getSequence())
      ops.push_back(info.type == dtl::SES_COMMON ? Op::kKeep : info.type == dtl::SES_DELETE ? Op::kRemove : Op::kAdd);
  }
  ops.insert(ops.end(), s, Op::kKeep);
  // Within a run of changes the removed lines come first, as diff and git
  // show them; the run reads and writes the same lines in any order.
  for (size_t i = 0; i < ops.size();) {
    if (ops[i] == Op::kKeep) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < ops.size() && ops[j] != Op::kKeep) ++j;
    std::stable_partition(ops.begin() + long(i), ops.begin() + long(j), [](Op o) { return o == Op::kRemove; });
    i = j;
  }
  return ops;
}

void AppendDiffLine(std::string& out, char mark, const DiffLine& line) {
  out += mark;
  out += line.text;
  out += '\n';
  if (!line.newline) out += "\\ No newline at end of file\n";
}

}  // namespace

DiffText UnifiedDiff(std::string_view path, std::string_view old_text, std::string_view new_text, int context) {
  if (context < 0) context = 3;
  std::string sa, sb;
  const std::vector<DiffLine> a = LinesOf(old_text, sa);
  const std::vector<DiffLine> b = LinesOf(new_text, sb);
  DiffText out;
  if (a == b) return out;
  const std::vector<Op> ops = EditScript(a, b);
  const size_t ctx = static_cast<size_t>(context);

  std::string body;
  // Positions in a and b reached by the script so far, and where each op
  // lands: ops[k] reads a[ai[k]] and/or b[bi[k]].
  std::vector<size_t> ai(ops.size() + 1), bi(ops.size() + 1);
  for (size_t k = 0; k < ops.size(); ++k) {
    ai[k + 1] = ai[k] + (ops[k] != Op::kAdd ? 1 : 0);
    bi[k + 1] = bi[k] + (ops[k] != Op::kRemove ? 1 : 0);
  }
  size_t k = 0;
  while (k < ops.size()) {
    if (ops[k] == Op::kKeep) {
      ++k;
      continue;
    }
    // A hunk: this change and every later one less than two contexts away.
    size_t last = k, j = k;
    while (j < ops.size()) {
      if (ops[j] != Op::kKeep) {
        last = j++;
        continue;
      }
      size_t run = j;
      while (run < ops.size() && ops[run] == Op::kKeep) ++run;
      if (run == ops.size() || run - j > 2 * ctx) break;
      j = run;
    }
    const size_t from = k >= ctx ? k - ctx : 0;
    const size_t to = std::min(ops.size(), last + 1 + ctx);
    const size_t old_count = ai[to] - ai[from], new_count = bi[to] - bi[from];
    body += "@@ -" + std::to_string(old_count ? ai[from] + 1 : ai[from]) + "," + std::to_string(old_count) + " +" +
            std::to_string(new_count ? bi[from] + 1 : bi[from]) + "," + std::to_string(new_count) + " @@\n";
    for (size_t q = from; q < to; ++q) {
      if (ops[q] == Op::kKeep) {
        AppendDiffLine(body, ' ', a[ai[q]]);
      } else if (ops[q] == Op::kRemove) {
        AppendDiffLine(body, '-', a[ai[q]]);
        ++out.removed;
      } else {
        AppendDiffLine(body, '+', b[bi[q]]);
        ++out.added;
      }
    }
    k = to;
  }
  std::string name = DisplayName(path);
  out.text = "--- a/" + name + "\n+++ b/" + name + "\n" + body;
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
    } else if (l.starts_with("@@ -")) {
      // The two ranges change places too: the lines are numbered from 1
      // in the old file, which the new one no longer has.
      size_t minus_end = l.find(' ', 4), plus_end = minus_end == std::string::npos ? minus_end : l.find(' ', minus_end + 1);
      if (plus_end != std::string::npos && l[minus_end + 1] == '+') {
        std::string old_range = l.substr(4, minus_end - 4);
        std::string new_range = l.substr(minus_end + 2, plus_end - minus_end - 2);
        l = "@@ -" + new_range + " +" + old_range + l.substr(plus_end);
      }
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
