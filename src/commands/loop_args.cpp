#include "commands/loop_args.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace pelkaris::commands {

namespace {

// The interval first: a number with its unit word attached ("5m", "30sec"),
// then the prompt, which may be missing so that "/loop 5m" is reported as a
// prompt-less loop rather than repeating the text "5m". The unit must touch
// the number, so "/loop 3 tests fail, fix them" stays a prompt.
const RE2& LeadingInterval() {
  static const RE2 re(R"((?s)^([+-]?\d+)([A-Za-z]+)(?:\s+(.*))?$)");
  return re;
}
// The interval last, optionally after "every", with the same attached unit.
const RE2& TrailingInterval() {
  static const RE2 re(R"((?s)^(.*?\S)\s+(?:(?i:every)\s+)?([+-]?\d+)([A-Za-z]+)$)");
  return re;
}

constexpr std::string_view kUsage = "usage: /loop [interval] <prompt>  (e.g. /loop 5m check deploy), /loop stop, /loop status";

base::Result<LoopArgs> WithInterval(const std::string& number, const std::string& unit, const std::string& prompt) {
  PK_ASSIGN(auto interval, ParseLoopInterval(number, unit));
  std::string p(base::TrimSpace(prompt));
  if (p.empty()) return base::Fail("/loop needs a prompt to repeat after the interval", base::codes::kInvalid);
  LoopArgs out;
  out.interval = interval;
  out.text = std::move(p);
  return out;
}

}  // namespace

base::Result<LoopArgs> ParseLoopArgs(const std::vector<std::string>& args) {
  std::string text(base::TrimSpace(base::Join(args, " ")));
  if (text.empty()) return base::Fail(std::string(kUsage), base::codes::kInvalid);
  std::string lower = base::ToLower(text);
  if (lower == "stop" || lower == "off" || lower == "cancel") return LoopArgs{{}, "stop", false};
  if (lower == "status") return LoopArgs{{}, "status", false};

  std::string number, unit, prompt;
  if (RE2::FullMatch(text, LeadingInterval(), &number, &unit, &prompt)) return WithInterval(number, unit, prompt);
  if (RE2::FullMatch(text, TrailingInterval(), &prompt, &number, &unit)) return WithInterval(number, unit, prompt);

  LoopArgs out;
  out.interval = kDefaultLoopInterval;
  out.text = std::move(text);
  out.defaulted = true;
  return out;
}

base::Result<std::chrono::nanoseconds> ParseLoopInterval(std::string_view number, std::string_view unit) {
  auto bad_interval = [&] {
    return base::Fail(fmt::format("invalid interval \"{}{}\": use a whole number above zero, e.g. 30s, 5m, 2h, 1d",
                                  number, unit),
                      base::codes::kInvalid);
  };
  std::string_view digits = number;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return bad_interval();

  std::string u = base::ToLower(base::TrimSpace(unit));
  int64_t seconds = 0;
  switch (u.empty() ? '\0' : u.front()) {
    case 's': seconds = 1; break;
    case 'm': seconds = 60; break;
    case 'h': seconds = 3600; break;
    case 'd': seconds = 86400; break;
    default:
      return base::Fail(fmt::format("invalid interval unit \"{}\": use s, m, h or d", unit), base::codes::kInvalid);
  }
  // A product past the nanosecond range would wrap to a tiny or negative
  // interval and re-submit the prompt without pause.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t unit_ns = seconds * 1'000'000'000LL;
  if (n > kMax / unit_ns) return bad_interval();
  return std::chrono::nanoseconds(n * unit_ns);
}

}  // namespace pelkaris::commands
