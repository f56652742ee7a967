/*
 * Tables for the two steps that read a /loop line: ParseLoopArgs finds an interval at either end
 * of the words and leaves the rest as the prompt, and ParseLoopInterval turns a number and unit
 * into nanoseconds. Lines are split with base::Fields first, so repeated spaces never reach the
 * parser.
 */
#include "commands/loop_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/strings.h"

namespace pelkaris::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The stop words are matched in any case and all come back as "stop" with a zero interval, while a
// prompt keeps its capitals. "every" before a trailing interval is dropped with it. When no
// interval is found, five minutes apply and defaulted is set.
TEST(ParseLoopArgs, Table) {
  struct Case {
    std::string line;
    std::chrono::nanoseconds interval;
    std::string text;
    bool defaulted;
  };
  const Case cases[] = {
      {"stop", 0ns, "stop", false},
      {"OFF", 0ns, "stop", false},
      {"Cancel", 0ns, "stop", false},
      {"status", 0ns, "status", false},
      {"5m check deploy", 5min, "check deploy", false},
      {"2h Check Deploy", 2h, "Check Deploy", false},
      {"30sec ping  the   server", 30s, "ping the server", false},
      {"check deploy every 10m", 10min, "check deploy", false},
      {"check deploy 1d", 24h, "check deploy", false},
      {"check deploy", 5min, "check deploy", true},
      // A number and a word apart from it is part of the prompt.
      {"3 tests fail, fix them", 5min, "3 tests fail, fix them", true},
      {"run the 2 tests", 5min, "run the 2 tests", true},
      // "stop" inside a longer prompt is no sub-command.
      {"stop the server", 5min, "stop the server", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseLoopArgs(base::Fields(c.line));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->interval, c.interval);
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->defaulted, c.defaulted);
  }
}

// Something shaped like an interval is judged as one: "-5m" is refused, not taken as prompt text.
// 200000 days is about 1.73e19 ns, above the signed 64-bit limit of about 9.22e18.
TEST(ParseLoopArgs, ErrorsLeaveNothingBehind) {
  struct Case {
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {"", "usage"},
      {"   ", "usage"},
      // The interval matched but nothing follows it: not a loop of "5m".
      {"5m", "needs a prompt"},
      {"5m   ", "needs a prompt"},
      {"0m check", "invalid interval \"0m\""},
      {"-5m check", "invalid interval \"-5m\""},
      {"5w check", "unit \"w\""},
      {"check every 5w", "unit \"w\""},
      // number × unit past the nanosecond range is refused, not wrapped.
      {"200000d check", "invalid interval"},
      {"99999999999999999999s check", "invalid interval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseLoopArgs(base::Fields(c.line));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
}

// The first letter decides, in either case, so "sec" and "Seconds" are both seconds. A plus sign
// is accepted.
TEST(ParseLoopInterval, UnitsByFirstLetter) {
  struct Case {
    std::string number, unit;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"10", "s", 10s},       {"10", "sec", 10s},     {"10", "Seconds", 10s}, {"3", "days", 72h},
      {"90", "m", 90min},     {"1", "H", 1h},         {"+7", "s", 7s},
      // The largest whole number of days a nanosecond count holds.
      {"106751", "d", std::chrono::hours(24) * 106751},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number + c.unit);
    auto r = ParseLoopInterval(c.number, c.unit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// 106752 days come to about 9.2233728e18 ns, just past the limit of 9.2233720e18. The last number
// is 2^63, too large for a signed 64-bit integer even before it is multiplied.
TEST(ParseLoopInterval, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "s"}, {"-1", "m"}, {"1.5", "h"}, {"ten", "s"}, {"", "s"}, {"5", ""}, {"5", "w"},
      {"106752", "d"},  // one day too many
      {"9223372036854775808", "s"},
  };
  for (const auto& [number, unit] : cases) {
    SCOPED_TRACE(number + "|" + unit);
    auto r = ParseLoopInterval(number, unit);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("invalid interval"));
  }
}

}  // namespace
}  // namespace pelkaris::commands
