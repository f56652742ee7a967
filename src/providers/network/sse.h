#pragma once
// Incremental readers for streamed bodies, fed with pieces as the transport
// delivers them: LineSplitter cuts lines (a piece may end mid-line; a line
// over the limit is an error, so a server cannot make us buffer without
// bound), and SseParser assembles server-sent events from those lines.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkaris::providers::network {

class LineSplitter {
 public:
  // max_line 0: no limit.
  explicit LineSplitter(size_t max_line = 0) : max_(max_line) {}

  // Calls on_line for each complete line, without its "\n" (and without a
  // "\r" before it). on_line returns false to stop. Returns false when
  // stopped or when a line went over the limit (TooLong() then holds).
  template <class F>
  bool Feed(std::string_view chunk, F&& on_line) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (max_ && buf_.size() + chunk.size() > max_) return Overflow();
        buf_.append(chunk);
        return true;
      }
      std::string_view line;
      if (buf_.empty()) {
        line = chunk.substr(0, nl);  // the common case: no copy
      } else {
        buf_.append(chunk.substr(0, nl));
        line = buf_;
      }
      if (max_ && line.size() > max_) return Overflow();
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool go = on_line(line);
      buf_.clear();
      chunk.remove_prefix(nl + 1);
      if (!go) return false;
    }
    return true;
  }
  // The unterminated rest of the input.
  std::string_view Rest() const { return buf_; }
  bool TooLong() const { return too_long_; }
  size_t MaxLine() const { return max_; }

 private:
  bool Overflow() {
    too_long_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    return false;
  }
  size_t max_;
  std::string buf_;
  bool too_long_ = false;
};

// For a line that begins with "data:" after trimming: true, with the rest
// (trimmed) in *payload. False for every other line.
bool DataPayload(std::string_view line, std::string_view* payload);

struct SseEvent {
  std::string event;  // "message" when the stream names none
  std::string data;   // data lines joined with "\n"
  std::string id;
  long retry_ms = -1;
};

// Server-sent events as the protocol defines them: fields "event", "data",
// "id" and "retry", comments skipped, an event dispatched at a blank line.
class SseParser {
 public:
  using Handler = std::function<bool(const SseEvent&)>;
  explicit SseParser(Handler on_event, size_t max_line = 0) : lines_(max_line), on_event_(std::move(on_event)) {}
  // False when the handler stopped or a line was too long.
  bool Feed(std::string_view chunk);
  // End of input: an event without its closing blank line is dropped, as
  // the protocol requires.
  bool Finish();
  bool TooLong() const { return lines_.TooLong(); }
  // The stream's state for a reconnection: the last "id" seen (dispatched
  // or not) and the last "retry" in milliseconds (-1: none).
  const std::string& LastEventId() const { return last_id_; }
  long RetryMs() const { return retry_ms_; }

 private:
  bool Line(std::string_view line);
  bool Dispatch();
  LineSplitter lines_;
  Handler on_event_;
  SseEvent cur_;
  bool has_data_ = false;
  std::string last_id_;
  long retry_ms_ = -1;
};

}  // namespace pelkaris::providers::network
