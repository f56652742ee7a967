/*
 * Converts instants between Unix seconds with nanoseconds and RFC 3339 text, doing its own
 * calendar arithmetic for UTC. Formatting splits the seconds into a day number and a time of day,
 * then turns the day number into a date. Parsing checks fields at fixed positions, then takes the
 * reverse path and removes the zone offset. Division rounds down rather than toward zero, so
 * instants before 1970 still get a non-negative time of day.
 */
#include "conversation/timestamp.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace pelkaris::conversation {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's algorithms; valid far beyond the years we meet).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the year's end and lets one formula give the month starts.
  y -= m <= 2;
  // The shift by 399 makes truncating division round down for negative years, keeping yoe in
  // 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing. The last day of an era, 146096, becomes
  // 145999 and yields year 399; plain division by 365 would yield 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// FloorDiv(-1, 86400) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The length test comes before any indexing, and out is written only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The caller must have checked that m is 1..12, since it indexes the table.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Timestamp Timestamp::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNanos(ns);
}

Timestamp Timestamp::FromUnixNanos(int64_t ns) {
  Timestamp t;
  t.Seconds = FloorDiv(ns, 1000000000);
  // For -1 ns, Seconds is -1 and Nanos is 999999999, so Nanos stays non-negative.
  t.Nanos = static_cast<int32_t>(ns - t.Seconds * 1000000000);
  return t;
}

int64_t Timestamp::UnixNanos() const {
  // One second of headroom keeps the final addition of Nanos from overflowing. The unset value
  // lies far below the range and gives the minimum.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (Seconds > kMax) return std::numeric_limits<int64_t>::max();
  if (Seconds < -kMax) return std::numeric_limits<int64_t>::min();
  return Seconds * 1000000000 + Nanos;
}

std::string FormatRFC3339(const Timestamp& t) {
  int64_t days = FloorDiv(t.Seconds, 86400);
  int64_t secs = t.Seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, secs / 3600, secs / 60 % 60,
                                secs % 60);
  if (t.Nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000", then "005".
    std::string frac = fmt::format("{:09d}", t.Nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

base::Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return base::Fail("parse time \"" + std::string(s) + "\": not an RFC 3339 time", base::codes::kInvalid);
  };
  int year, mon, day, hh, mm, ss;
  // 20 is the 19 characters of date and time plus at least one for the zone; testing it early
  // makes the fixed indexes that follow valid.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, hh) ||
      s[13] != ':' || !Digits(s, 14, 2, mm) || s[16] != ':' || !Digits(s, 17, 2, ss))
    return bad();
  // The month range is tested first because DaysInMonth relies on it.
  if (mon < 1 || mon > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, mon) || hh > 23 ||
      mm > 59 || ss > 60)
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are accepted but dropped, not rounded. ".12" adds 100000000 and
      // 20000000.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (ss == 60) ss = 59;  // a leap second is kept as the second before it
  Timestamp t;
  // Local time is UTC plus the offset, hence the subtraction. Working in seconds lets 00:30+01:00
  // fall on the previous day without calendar handling.
  t.Seconds = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hh * 3600 +
              mm * 60 + ss - offset;
  t.Nanos = static_cast<int32_t>(nanos);
  return t;
}

std::tm LocalTime(const Timestamp& t) {
  std::tm tm{};
  std::time_t tt = t.ToTimeT();
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace pelkaris::conversation
