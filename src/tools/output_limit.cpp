#include "tools/output_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/utf8.h"

namespace pelkaris::tools {

namespace {

constexpr std::string_view kDroppedLead = "\n[... ";
constexpr std::string_view kDroppedTail = " bytes of output dropped ...]\n";

struct Dropped {
  uint64_t bytes = 0;   // what the markers stand for
  size_t marker_bytes = 0;
};

// The markers in `span`.
Dropped DroppedIn(std::string_view span) {
  Dropped d;
  for (size_t at = span.find(kDroppedLead); at != std::string_view::npos; at = span.find(kDroppedLead, at + 1)) {
    size_t digits = at + kDroppedLead.size(), end = digits;
    while (end < span.size() && span[end] >= '0' && span[end] <= '9') ++end;
    if (end == digits || span.substr(end, kDroppedTail.size()) != kDroppedTail) continue;
    uint64_t n = 0;
    std::from_chars(span.data() + digits, span.data() + end, n);
    d.bytes += n;
    d.marker_bytes += end + kDroppedTail.size() - at;
  }
  return d;
}

}  // namespace

std::string DroppedOutputMarker(uint64_t n) { return fmt::format("{}{}{}", kDroppedLead, n, kDroppedTail); }

std::string TruncateOutput(std::string_view text, size_t limit, std::string_view log_path) {
  if (text.size() <= limit) return std::string(text);
  constexpr size_t kLineSlack = 200;
  size_t head_len = limit * 3 / 10;
  size_t tail_len = limit - head_len;

  // Head edge: just after a line break close below the cut, else a character boundary.
  size_t head_end = head_len;
  {
    size_t lo = head_end > kLineSlack ? head_end - kLineSlack : 0;
    size_t nl = head_end > 0 ? text.rfind('\n', head_end - 1) : std::string_view::npos;
    if (nl != std::string_view::npos && nl >= lo)
      head_end = nl + 1;
    else
      head_end = base::utf8::CutAt(text, head_end).size();
  }
  // Tail edge: just after a line break close above the cut, else a character boundary.
  size_t tail_start = text.size() - tail_len;
  {
    size_t nl = tail_start > 0 ? text.find('\n', tail_start - 1) : std::string_view::npos;
    if (tail_start > 0 && nl != std::string_view::npos && nl < tail_start - 1 + kLineSlack && nl + 1 < text.size())
      tail_start = nl + 1;
    else
      tail_start = base::utf8::BoundaryAtOrAfter(text, tail_start);
  }
  if (tail_start < head_end) tail_start = head_end;

  std::string_view omitted = text.substr(head_end, tail_start - head_end);
  size_t lines = static_cast<size_t>(std::count(omitted.begin(), omitted.end(), '\n'));
  if (!omitted.empty() && omitted.back() != '\n') ++lines;
  // Output a bounded store dropped before it came here is left out too:
  // counted in bytes (its lines were never seen, so none are counted).
  const Dropped dropped = DroppedIn(omitted);
  std::string note;
  if (dropped.bytes > 0) {
    note = fmt::format("\n[... {} bytes omitted", omitted.size() - dropped.marker_bytes + dropped.bytes);
  } else {
    note = fmt::format("\n[... {} lines ({} bytes) omitted", lines, omitted.size());
  }
  if (!log_path.empty()) note += fmt::format("; full output in {}", log_path);
  note += "] …\n";

  std::string out;
  out.reserve(head_end + note.size() + (text.size() - tail_start));
  out.append(text.substr(0, head_end));
  out.append(note);
  out.append(text.substr(tail_start));
  return out;
}

}  // namespace pelkaris::tools
