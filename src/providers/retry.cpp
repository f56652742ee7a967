#include "providers/retry.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <string>

#include "base/duration.h"
#include "base/strings.h"
#include "providers/network/http.h"

namespace pelkaris::providers {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A reset hint written as a duration with unit letters ("try again in 1m30s").
const RE2& DurationHint() {
  static const RE2* re = new RE2(
      R"((?i)(?:try again|retry|resets?)(?:\s+(?:in|after))?\s*:?\s*((?:\d+(?:\.\d+)?(?:ns|us|µs|ms|h|m|s))+)(?:[^a-z0-9]|$))");
  return *re;
}
// A reset hint as a number of seconds ("retry after 90 seconds", "retry_after": 90).
const RE2& SecondsHint() {
  static const RE2* re = new RE2(
      R"re((?i)(?:retry[-_ ]?after|try again in|resets? in)"?\s*[:=]?\s*"?(\d+(?:\.\d+)?)\s*(?:s\b|sec|seconds?\b)?)re");
  return *re;
}

constexpr std::array<std::string_view, 2> kQuotaPhrases = {"insufficient_quota", "exceeded your current quota"};
constexpr std::string_view kDailyQuotaPhrase = "daily limit";

constexpr std::array<std::string_view, 16> kRetryablePhrases = {
    "lookup ",           "eof",
    "connection reset",  "connection refused",
    "broken pipe",       "timeout",
    "timed out",         "temporarily unavailable",
    "server closed",     "connection closed",
    "no route to host",  "network is unreachable",
    "tls handshake",     "transfer closed",
    "overloaded",        "could not resolve"};

nanoseconds ParseHint(const std::string& body) {
  std::string m;
  if (RE2::PartialMatch(body, DurationHint(), &m)) {
    auto d = base::ParseDuration(m);
    return d ? *d : nanoseconds(0);
  }
  if (RE2::PartialMatch(body, SecondsHint(), &m)) {
    auto d = base::ParseDuration(m + "s");
    return d ? *d : nanoseconds(0);
  }
  return nanoseconds(0);
}

bool DefaultSleep(const base::Context& ctx, nanoseconds d) { return ctx.SleepFor(d); }

}  // namespace

nanoseconds RetryDelay(int i) {
  const nanoseconds cap = seconds(12);
  nanoseconds base = milliseconds(800);
  for (int k = 1; k < i; ++k) {
    base *= 2;
    if (base > cap) {
      base = cap;
      break;
    }
  }
  int64_t k = (i % 3) - 1;
  nanoseconds delay = base + nanoseconds((k * (base.count() / 4)) / 2);
  if (delay < milliseconds(200)) delay = milliseconds(200);
  if (delay > cap) delay = cap;
  return delay;
}

nanoseconds RetryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string v(base::TrimSpace(value));
  if (v.empty()) return nanoseconds(0);
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    if (v.size() > 9) return kMaxRetryAfter;  // longer than anyone waits anyway
    return seconds(std::stoll(v));
  }
  // IMF-fixdate, the form servers send: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const char* end = ::strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return nanoseconds(0);
  time_t when = ::timegm(&tm);
  if (when == static_cast<time_t>(-1)) return nanoseconds(0);
  auto at = std::chrono::system_clock::from_time_t(when);
  if (at <= now) return nanoseconds(0);
  return std::chrono::duration_cast<nanoseconds>(at - now);
}

std::string FormatResetDelay(nanoseconds d) {
  int64_t total = (d.count() + 500'000'000) / 1'000'000'000;
  int64_t h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  out += std::to_string(m) + "m" + std::to_string(s) + "s";
  return out;
}

std::pair<nanoseconds, bool> UsageLimitDelay(const AttemptError& e) {
  if (e.status != 429) return {nanoseconds(0), false};
  std::string lower = base::ToLower(e.body);
  for (auto p : kQuotaPhrases)
    if (lower.find(p) != std::string::npos) return {nanoseconds(0), true};
  nanoseconds d = ParseHint(e.body);
  if (d >= seconds(60)) return {d, true};
  if (d != nanoseconds(0)) return {nanoseconds(0), false};
  bool daily = lower.find("perday") != std::string::npos || lower.find("per day") != std::string::npos ||
               lower.find(kDailyQuotaPhrase) != std::string::npos;
  return {nanoseconds(0), daily};
}

bool IsRetryableError(const AttemptError& e) {
  const base::Error& err = e.error;
  if (err.Is(base::codes::kCancelled)) return false;
  // A proxy that cannot be reached or refuses is a setting to fix; the
  // caller's hint says which.
  if (err.Is(network::codes::kProxy)) return false;
  if (err.Is(base::codes::kTimeout)) return true;
  if (e.status >= 300 || HttpStatusOf(err) > 0) {
    int st = e.status ? e.status : HttpStatusOf(err);
    return st == 408 || st == 429 || st >= 500;
  }
  std::string lower = base::ToLower(err.message());
  for (auto p : kRetryablePhrases)
    if (lower.find(p) != std::string::npos) return true;
  if (err.Is(network::codes::kTimeout) || err.Is(network::codes::kIdle)) return true;
  if (err.Is(network::codes::kEof) || err.Is(network::codes::kReset) || err.Is(network::codes::kRefused) ||
      err.Is(network::codes::kDns))
    return true;
  return false;
}

AttemptResult DoWithRetry(const base::Context& ctx, int max_retries, std::string_view label, const RetryHook& hook,
                          const std::function<AttemptResult()>& attempt, const Sleeper& sleeper) {
  if (max_retries < 1) max_retries = kDefaultMaxRetries;
  const Sleeper& sleep = sleeper ? sleeper : Sleeper(DefaultSleep);
  AttemptError last;
  for (int i = 0; i <= max_retries; ++i) {
    if (i >= 1) {
      nanoseconds delay = std::max(RetryDelay(i), std::min<nanoseconds>(last.retry_after, kMaxRetryAfter));
      if (hook) hook(i, max_retries, delay, last.error);
      if (!sleep(ctx, delay) || ctx.Done()) return std::unexpected(AttemptError(ctx.Err()));
    }
    AttemptResult r = attempt();
    if (r) return r;
    if (ctx.Done()) return std::unexpected(AttemptError(ctx.Err()));
    AttemptError& err = r.error();
    // A host that refuses the very first connection, or whose name does not
    // resolve, is most likely a wrong or unreachable endpoint rather than a
    // passing fault: said at once instead of after a minute of back-off.
    if (i == 0 && (err.error.Is(network::codes::kRefused) || err.error.Is(network::codes::kDns))) {
      err.error = std::move(err.error).Wrap(std::string(label) +
                                            ": cannot reach the endpoint (not retried; check the model's endpoint in the configuration)");
      return r;
    }
    auto [reset, limited] = UsageLimitDelay(err);
    if (limited) {
      std::string msg = std::string(label) + ": usage limit reached";
      if (reset > nanoseconds(0)) msg += " (resets in " + FormatResetDelay(reset) + ")";
      AttemptError out(base::Error(msg + ": " + err.error.message(), std::string(conversation::kProviderUnavailableCode)));
      out.status = err.status;
      out.body = std::move(err.body);
      return std::unexpected(std::move(out));
    }
    if (IsRetryableError(err)) {
      last = std::move(err);
      continue;
    }
    return r;
  }
  AttemptError out(base::Error(std::string(label) + ": giving up after " + std::to_string(max_retries) +
                                   " retries: " + last.error.message(),
                               std::string(conversation::kProviderUnavailableCode)));
  out.status = last.status;
  out.body = std::move(last.body);
  return std::unexpected(std::move(out));
}

}  // namespace pelkaris::providers
