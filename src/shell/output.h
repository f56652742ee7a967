#pragma once
// Shaping of command output before it reaches the model: a bounded store for
// output that keeps its start and its end, the head-and-tail cut with a note
// on what was left out (tools/output_limit.h, shared with the other tools
// whose output can be large), removal of known noise lines, and the line
// preview of tool cards.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tools/output_limit.h"

namespace pelkaris::shell {

using tools::TruncateOutput;

// Keeps the first head_cap bytes and the last tail_cap bytes ever written and
// counts the rest. Locked: one task writes while others read.
class OutputBuffer {
 public:
  OutputBuffer(size_t head_cap, size_t tail_cap);
  void Write(std::string_view data);
  // Bytes ever written.
  uint64_t Size() const;
  // The text after offset (below 0 counts as 0) and the total written. Where
  // bytes between head and tail were dropped, a marker with their count
  // stands in their place.
  std::pair<std::string, uint64_t> Since(int64_t offset) const;

 private:
  mutable std::mutex mu_;
  size_t head_cap_;
  size_t tail_cap_;
  std::string head_;
  std::string tail_;    // ring of at most tail_cap_ bytes
  size_t tail_pos_ = 0; // where the oldest tail byte is once the ring is full
  uint64_t total_ = 0;
};

// Drops known noise lines (package-manager notices and the like) from a
// command's output and removes trailing newlines. Output of commands whose
// every line matters (network managers, log readers) is returned as is.
std::string AnnotateShellResult(std::string_view command, std::string_view output);

// The first n lines joined with "\n" and how many were left out; with n <= 0
// or at most n lines, the whole text and 0.
std::pair<std::string, int64_t> HeadLines(std::string_view text, int64_t n);

}  // namespace pelkaris::shell
