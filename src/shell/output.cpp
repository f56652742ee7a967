/*
 * Bounds and trims command output. OutputBuffer keeps a fixed head, a ring for the tail and a
 * running byte count, so a reader can ask by absolute offset while the writer goes on. The two
 * free functions below it are stateless text filters.
 */
#include "shell/output.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::shell {

namespace {

std::string DroppedMarker(uint64_t n) { return tools::DroppedOutputMarker(n); }

}  // namespace

OutputBuffer::OutputBuffer(size_t head_cap, size_t tail_cap) : head_cap_(head_cap), tail_cap_(tail_cap) {}

// Fills the head, then the tail, then overwrites the ring. With caps 4 and 3, "abcdefghi" leaves
// head "abcd", tail "ghi" and 2 bytes dropped.
void OutputBuffer::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  total_ += data.size();
  if (head_.size() < head_cap_) {
    size_t n = std::min(head_cap_ - head_.size(), data.size());
    head_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (data.empty() || tail_cap_ == 0) return;
  if (data.size() >= tail_cap_) {
    tail_.assign(data.substr(data.size() - tail_cap_));
    // The tail is in plain write order again, so its oldest byte is at 0.
    tail_pos_ = 0;
    return;
  }
  if (tail_.size() < tail_cap_) {
    size_t n = std::min(tail_cap_ - tail_.size(), data.size());
    tail_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (data.empty()) return;
  }
  // Ring full: overwrite the oldest bytes.
  while (!data.empty()) {
    // A write past the ring's end is split in two. Adding "jk" to "ghi" gives "jki" with position
    // 2, which reads back as "ijk".
    size_t n = std::min(tail_cap_ - tail_pos_, data.size());
    tail_.replace(tail_pos_, n, data.substr(0, n));
    tail_pos_ = (tail_pos_ + n) % tail_cap_;
    data.remove_prefix(n);
  }
}

uint64_t OutputBuffer::Size() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::pair<std::string, uint64_t> OutputBuffer::Since(int64_t offset) const {
  std::lock_guard lk(mu_);
  uint64_t off = offset < 0 ? 0 : static_cast<uint64_t>(offset);
  if (off >= total_) return {std::string(), total_};
  const uint64_t h = head_.size();
  const uint64_t t = tail_.size();
  const uint64_t dropped = total_ - h - t;
  std::string out;
  if (off < h) out.append(head_, off, std::string::npos);
  // Counts just the dropped bytes from the offset on: with head 4 and 2 dropped, offset 5 reports
  // 1.
  if (dropped > 0 && off < h + dropped) out += DroppedMarker(h + dropped - std::max(off, h));
  uint64_t tail_from = std::max(off, h + dropped) - (h + dropped);  // index into the tail in write order
  if (tail_from < t) {
    // In write order the tail starts at tail_pos_.
    std::string ordered = tail_.substr(tail_pos_) + tail_.substr(0, tail_pos_);
    out.append(ordered, tail_from, std::string::npos);
  }
  return {std::move(out), total_};
}

std::string AnnotateShellResult(std::string_view command, std::string_view output) {
  if (output.empty()) return {};
  std::string cmd = base::ToLower(command);
  // The name may stand anywhere in the command, so a pipeline that contains it also keeps its full
  // output.
  if (cmd.find("nmcli") != std::string::npos || cmd.find("journalctl") != std::string::npos)
    return std::string(output);
  static constexpr std::string_view kNoise[] = {
      "npm notice",
      "npm fund",
      "packages are looking for funding",
      "run `npm fund` for details",
      "to address all issues, run",
      "warning: the requested image's platform",
  };
  std::vector<std::string> kept;
  for (auto& line : base::Split(output, "\n")) {
    std::string lower = base::ToLower(line);
    if (base::TrimSpace(lower) == "stderr:") {
      kept.push_back(std::move(line));
      continue;
    }
    bool noise = false;
    for (auto phrase : kNoise)
      if (lower.find(phrase) != std::string::npos) {
        noise = true;
        break;
      }
    if (!noise) kept.push_back(std::move(line));
  }
  std::string out = base::Join(kept, "\n");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// "a\nb\nc" with n = 1 gives "a" and 2: one newline in the rest, plus a last line without one.
std::pair<std::string, int64_t> HeadLines(std::string_view text, int64_t n) {
  if (n <= 0) return {std::string(text), 0};
  size_t pos = 0;
  int64_t seen = 0;
  while (seen < n) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return {std::string(text), 0};
    pos = nl + 1;
    ++seen;
  }
  // "a\nb\n" with n = 2 ends here and keeps its final newline.
  if (pos >= text.size()) return {std::string(text), 0};  // only a final newline left
  std::string_view rest = text.substr(pos);
  int64_t left = static_cast<int64_t>(std::count(rest.begin(), rest.end(), '\n'));
  if (!rest.empty() && rest.back() != '\n') ++left;
  return {std::string(text.substr(0, pos - 1)), left};
}

}  // namespace pelkaris::shell
