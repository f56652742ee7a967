/*
 * Converts duration text to nanoseconds and back, with no state between calls. The parser strips
 * one leading sign, then eats number-and-unit pairs from the left and adds them up, rounding once
 * at the end. The formatter takes the size first: below a second it prints a single unit, from a
 * second up it splits into hours, minutes and seconds.
 */
#include "base/duration.h"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>

namespace pelkaris::base {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view input) {
  std::string_view s = input;
  auto bad = [&] { return Fail(fmt::format("time: invalid duration \"{}\"", input), codes::kInvalid); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  // Each pass eats one pair: "1h30m" adds 1 * 3600e9, then 30 * 60e9, which makes 5400e9 ns.
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // Digits on one side of the dot are enough, so "5.s" and ".5s" pass, while ".s" fails.
    if (!digits) return bad();
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Fail(fmt::format("time: missing unit in duration \"{}\"", input), codes::kInvalid);
    else return Fail(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, input), codes::kInvalid);
    total += v * mult;
    if (total > static_cast<long double>(INT64_MAX)) return bad();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating INT64_MIN directly would overflow, so one is added before the negation and given back
  // after it in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem) {
      // Adding unit puts a 1 in front that keeps the leading zeros: for 1050 ns, rem 50 becomes
      // "1050", then "050", then "05", giving 1.05.
      std::string f = std::to_string(rem + unit).substr(1);  // zero-padded
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  std::string out = sign;
  uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  if (h) out += std::to_string(h) + "h";
  // Zero minutes are still printed after hours, so 3600 s reads "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  out += frac(u, 1000000000) + "s";
  return out;
}

}  // namespace pelkaris::base
