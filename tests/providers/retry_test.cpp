/*
 * Checks which failures DoWithRetry tries again, how long it waits in between and what error it
 * finally returns. Attempts are scripted functions and waits go to a substitute sleeper, so whole
 * retry schedules run without real delays. The helpers behind those decisions, such as
 * IsRetryableError, RetryAfterDelay and RetryDelay, are also tested alone with tables of inputs
 * and results.
 */
#include "providers/retry.h"

#include <gtest/gtest.h>

#include "providers/client_util.h"
#include "providers/network/http.h"

namespace pelkaris::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Returns AttemptResult rather than a bare std::unexpected, so that a lambda with both Fail(...)
// and AttemptResult() in its returns has one deduced type.
AttemptResult Fail(AttemptError e) { return std::unexpected(std::move(e)); }

// Drives DoWithRetry and keeps count of attempts, hook calls and waits. The counts add up over
// runs, so use a new Loop for each scenario.
struct Loop {
  testutil::RecordingSleeper sleeper;
  std::vector<std::pair<int, int>> hooks;  // attempt, limit
  int attempts = 0;

  // The attempt function receives its own zero-based number, which lets a script fail first and
  // succeed later. A limit of 0 selects the default, which the tests below show to be five
  // retries.
  AttemptResult Run(const std::function<AttemptResult(int)>& attempt, int limit = 0,
                    const base::Context& ctx = base::Context()) {
    return DoWithRetry(
        ctx, limit, "test", [&](int i, int l, nanoseconds, const base::Error&) { hooks.emplace_back(i, l); },
        [&] { return attempt(attempts++); }, sleeper.Get());
  }
};

TEST(RetryDelay, BackOffSchedule) {
  // Retry numbers start at 1. The delays are exact, without random spread, and do not simply grow:
  // the sixth, 10.5 s, is shorter than the fifth, 12 s.
  std::vector<nanoseconds> got;
  for (int i = 1; i <= 7; ++i) got.push_back(RetryDelay(i));
  EXPECT_EQ(got, (std::vector<nanoseconds>{milliseconds(800), milliseconds(1800), milliseconds(2800),
                                           milliseconds(6400), seconds(12), milliseconds(10500), seconds(12)}));
}

TEST(DoWithRetry, TransientFailuresUseUpTheRetries) {
  Loop loop;
  auto r = loop.Run([](int) { return Fail(HTTPStatusError(503, "down")); });
  ASSERT_FALSE(r);
  // One first try plus five retries. The hook and the sleeper run five times each, since no wait
  // follows the last failure.
  EXPECT_EQ(loop.attempts, 6);
  EXPECT_EQ(loop.hooks, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  EXPECT_EQ(*loop.sleeper.waits, (std::vector<nanoseconds>{milliseconds(800), milliseconds(1800), milliseconds(2800),
                                                           milliseconds(6400), seconds(12)}));
  // Giving up marks the provider as unavailable, and the message gains the label and retry count
  // while keeping the original status.
  EXPECT_TRUE(conversation::IsProviderUnavailable(r.error().error));
  EXPECT_NE(r.error().error.message().find("test: giving up after 5 retries"), std::string::npos);
  EXPECT_NE(r.error().error.message().find("status 503"), std::string::npos);
}

TEST(DoWithRetry, FirstSuccessNeedsNoHookOrWait) {
  Loop loop;
  EXPECT_TRUE(loop.Run([](int) { return AttemptResult(); }));
  EXPECT_EQ(loop.attempts, 1);
  EXPECT_TRUE(loop.hooks.empty());
  EXPECT_TRUE(loop.sleeper.waits->empty());
}

TEST(DoWithRetry, OutcomesOfOneFailure) {
  struct Case {
    const char* name;
    AttemptError error;
    // 1 means the failure is final; 2 means it was retried and the second attempt succeeded. The
    // next two fields are checked only when this is 1.
    int want_attempts;
    bool unavailable;
    std::string note;  // in the message, when set
  } cases[] = {
      {"usage limit per day", HTTPStatusError(429, R"({"error":"Limit of 100 requests per day reached"})"), 1, true,
       "usage limit reached: "},
      {"usage limit resets in 90s", HTTPStatusError(429, "quota hit, retry after 90 seconds"), 1, true,
       "usage limit reached (resets in 1m30s)"},
      {"long reset hint with units", HTTPStatusError(429, "Please try again in 2h5m30s."), 1, true, "(resets in 2h5m30s)"},
      {"quota used up", HTTPStatusError(429, R"({"error":{"code":"insufficient_quota"}})"), 1, true, ""},
      {"short hint is a rate limit", HTTPStatusError(429, "Rate limit: try again in 20s"), 2, false, ""},
      {"refused request", HTTPStatusError(400, "bad"), 1, false, "status 400: bad"},
      {"cancelled", AttemptError(base::Error("context canceled", std::string(base::codes::kCancelled))), 1, false, ""},
      {"connection refused", AttemptError(base::Error("x: Connection refused", std::string(network::codes::kRefused))),
       1, false, "test: cannot reach the endpoint (not retried"},
      {"host name not resolved",
       AttemptError(base::Error("x: Could not resolve host: api.example", std::string(network::codes::kDns))), 1, false,
       "Could not resolve host"},
      {"connection reset", AttemptError(base::Error("x: Connection reset by peer", std::string(network::codes::kReset))),
       2, false, ""},
      {"certificate problem", AttemptError(base::Error("x: SSL certificate problem", std::string(network::codes::kTls))),
       1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    // Only attempt 0 fails, so the attempt count alone shows the decision. The reset hint
    // separates two kinds of 429: 20 s is a rate limit worth waiting for, while 90 s is a usage
    // limit, returned at once with "resets in 1m30s".
    auto r = loop.Run([&](int n) { return n == 0 ? Fail(c.error) : AttemptResult(); });
    EXPECT_EQ(loop.attempts, c.want_attempts);
    if (c.want_attempts == 1) {
      ASSERT_FALSE(r);
      EXPECT_EQ(conversation::IsProviderUnavailable(r.error().error), c.unavailable) << r.error().error.message();
      if (!c.note.empty()) {
        EXPECT_NE(r.error().error.message().find(c.note), std::string::npos) << r.error().error.message();
      }
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST(DoWithRetry, ARefusedConnectionAfterATransientFailureIsRetried) {
  // Only the first attempt tells a wrong endpoint; later a refusal is a server restarting.
  Loop loop;
  // The 503 at attempt 0 shows that the endpoint exists, so the refusal at attempt 1 is retried
  // and attempt 2 succeeds: three in all. The same refusal at attempt 0 would end the loop.
  auto r = loop.Run([](int n) {
    if (n == 0) return Fail(HTTPStatusError(503, "down"));
    if (n == 1) return Fail(AttemptError(base::Error("x: Connection refused", std::string(network::codes::kRefused))));
    return AttemptResult();
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(loop.attempts, 3);
}

TEST(DoWithRetry, CancelDuringTheWaitReturnsTheContextsError) {
  auto ctx = base::Context().WithCancel();
  int attempts = 0;
  // Called directly because the test needs a sleeper of its own. The empty hook shows that a hook
  // is optional.
  auto r = DoWithRetry(
      ctx, 0, "test", {},
      [&] {
        ++attempts;
        return Fail(HTTPStatusError(500, ""));
      },
      [&](const base::Context& c, nanoseconds) {
        // Cancels in the middle of the wait and reports it as cut short by returning false. The
        // loop must then stop without a second attempt and return the cancellation, not the 500
        // that led to the wait.
        ctx.Cancel();
        return !c.Done();
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(r.error().error.code(), base::codes::kCancelled);
}

TEST(HTTPStatusError, CutsLongBodiesOnACharacterBoundary) {
  // "é" takes two bytes in UTF-8, the 800th and 801st here. Cutting at 800 bytes would split it,
  // so the message keeps only the 799 bytes before it. The body field keeps the full text.
  std::string body = std::string(799, 'a') + "é" + std::string(200, 'b');
  auto e = HTTPStatusError(500, body, "POST http://h/x");
  EXPECT_EQ(e.error.message(), "POST http://h/x: status 500: " + std::string(799, 'a') + "…");
  EXPECT_EQ(e.body, body);
  EXPECT_EQ(HttpStatusOf(e.error), 500);
  // No number follows "http_", so there is no status to read and the result is 0.
  EXPECT_EQ(HttpStatusOf(base::Error("x", "http_x")), 0);
}

TEST(IsRetryableError, Rules) {
  // Builds an error without an HTTP status, leaving the decision to its code or, when that is
  // empty, to words in the message such as "unexpected EOF".
  auto plain = [](std::string msg, std::string_view code = {}) {
    return AttemptError(base::Error(std::move(msg), std::string(code)));
  };
  struct Case {
    AttemptError e;
    bool want;
  } cases[] = {
      {plain("context deadline exceeded", base::codes::kTimeout), true},
      {plain("context canceled", base::codes::kCancelled), false},
      {HTTPStatusError(408, ""), true},
      {HTTPStatusError(429, ""), true},
      {HTTPStatusError(500, ""), true},
      {HTTPStatusError(404, "connection reset"), false},  // the status decides before the text
      {plain("dial tcp: lookup api.example.com: no such host"), true},
      {plain("unexpected EOF"), true},
      {plain("decode reply: invalid character"), false},
      {plain("x", network::codes::kTimeout), true},
      {plain("x", network::codes::kReset), true},
      {plain("x", network::codes::kTls), false},
      // A proxy that cannot be reached is a setting to fix, whatever the words.
      {plain("Failed to connect to 10.0.0.1 port 3128: Connection refused", network::codes::kProxy), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryableError(c.e), c.want) << c.e.error.message() << " " << c.e.status;
}

TEST(RetryAfterDelay, SecondsOrAnHTTPDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string value;
    nanoseconds want;
  } cases[] = {
      {"", nanoseconds(0)},
      {"30", seconds(30)},
      {" 5 ", seconds(5)},
      {"0", nanoseconds(0)},
      {"99999999999999999999", kMaxRetryAfter},
      {"-3", nanoseconds(0)},
      {"1.5", nanoseconds(0)},
      {"soon", nanoseconds(0)},
      {"Sun, 06 Nov 1994 08:50:07 GMT", seconds(30)},
      {"Sun, 06 Nov 1994 08:49:00 GMT", nanoseconds(0)},  // already past
      {"Sun, 06 Nov 1994 08:50:07 GMT trailing", nanoseconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryAfterDelay(c.value, now), c.want) << c.value;
}

TEST(DoWithRetry, WaitsAsLongAsTheServerAsksUpToAMinute) {
  Loop loop;
  auto r = loop.Run([](int n) -> AttemptResult {
    if (n == 2) return {};
    AttemptError e = HTTPStatusError(503, "busy");
    // The server's 20 s replaces the 800 ms the schedule would give for the first retry; its two
    // hours are cut to kMaxRetryAfter.
    e.retry_after = n == 0 ? seconds(20) : std::chrono::hours(2);
    return Fail(std::move(e));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*loop.sleeper.waits, (std::vector<nanoseconds>{seconds(20), kMaxRetryAfter}));
}

TEST(FormatResetDelay, HoursOnlyWhenNeeded) {
  EXPECT_EQ(FormatResetDelay(seconds(60)), "1m0s");
  EXPECT_EQ(FormatResetDelay(seconds(90)), "1m30s");
  // 89.6 s is rounded to 90 s before it is split into units; dropping the fraction would give
  // 1m29s.
  EXPECT_EQ(FormatResetDelay(milliseconds(89600)), "1m30s");
  // 7530 = 2 × 3600 + 5 × 60 + 30.
  EXPECT_EQ(FormatResetDelay(seconds(7530)), "2h5m30s");
}

}  // namespace
}  // namespace pelkaris::providers
