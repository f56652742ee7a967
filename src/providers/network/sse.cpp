/*
 * Assembles server-sent events from the lines that LineSplitter cuts out of streamed chunks. Feed
 * passes each line to Line, which collects fields in cur_ until a blank line makes Dispatch call
 * the handler; a false from the handler travels back up and stops the feed.
 */
#include "providers/network/sse.h"

#include <cstdlib>

#include "base/strings.h"

namespace pelkaris::providers::network {

bool DataPayload(std::string_view line, std::string_view* payload) {
  line = base::TrimSpace(line);
  if (line.substr(0, 5) != "data:") return false;
  *payload = base::TrimSpace(line.substr(5));
  return true;
}

bool SseParser::Feed(std::string_view chunk) {
  return lines_.Feed(chunk, [this](std::string_view l) { return Line(l); });
}

bool SseParser::Finish() {
  // An event cut off before its blank line is not dispatched.
  cur_ = SseEvent{};
  has_data_ = false;
  return true;
}

bool SseParser::Line(std::string_view line) {
  if (line.empty()) return Dispatch();
  if (line.front() == ':') return true;
  std::string_view field = line, value;
  if (auto c = line.find(':'); c != std::string_view::npos) {
    field = line.substr(0, c);
    value = line.substr(c + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    cur_.event = std::string(value);
  } else if (field == "data") {
    // has_data_ and not the text decides: an empty first data line followed by "x" gives "\nx".
    if (has_data_) cur_.data += '\n';
    cur_.data.append(value);
    has_data_ = true;
  } else if (field == "id") {
    // An id holding a NUL is ignored and the previous one stays.
    if (value.find('\0') == std::string_view::npos) cur_.id = last_id_ = std::string(value);
  } else if (field == "retry") {
    bool digits = !value.empty();
    for (char ch : value) digits = digits && ch >= '0' && ch <= '9';
    // At most nine digits, so the number fits a long.
    if (digits && value.size() < 10) cur_.retry_ms = retry_ms_ = std::atol(std::string(value).c_str());
  }
  return true;
}

bool SseParser::Dispatch() {
  // Without a data line nothing is dispatched; only the event name is dropped.
  if (!has_data_) {
    cur_.event.clear();
    return true;
  }
  SseEvent ev = std::move(cur_);
  if (ev.event.empty()) ev.event = "message";
  cur_ = SseEvent{};
  cur_.id = ev.id;  // the last event id persists
  has_data_ = false;
  return on_event_ ? on_event_(ev) : true;
}

}  // namespace pelkaris::providers::network
