#pragma once
// Instants as stored in session files: seconds and nanoseconds since the
// Unix epoch, with the zero value meaning "unset" and written as
// "0001-01-01T00:00:00Z" (the readers of our files expect that spelling).
#include <compare>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkaris::conversation {

struct Timestamp {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t Seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t Nanos = 0;               // 0..999999999

  static Timestamp Now();
  static Timestamp FromUnixNanos(int64_t ns);
  bool IsZero() const { return Seconds == kZeroSeconds && Nanos == 0; }
  // Nanoseconds since the epoch (saturates far outside 1678..2262).
  int64_t UnixNanos() const;
  std::time_t ToTimeT() const { return static_cast<std::time_t>(Seconds); }

  auto operator<=>(const Timestamp&) const = default;
};

// RFC 3339 in UTC with as many fractional digits as needed (none when the
// nanoseconds are zero) and "Z": 2025-03-07T14:30:05.12Z.
std::string FormatRFC3339(const Timestamp& t);
// Any RFC 3339 time ("Z" or a numeric offset, optional fraction); the result
// is the same instant in UTC.
base::Result<Timestamp> ParseRFC3339(std::string_view s);

// Broken-down local time of an instant.
std::tm LocalTime(const Timestamp& t);

}  // namespace pelkaris::conversation
