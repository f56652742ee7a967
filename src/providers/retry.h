#pragma once
// The retry loop every provider request goes through, and the rules that
// decide what happens after a failed attempt: a usage limit stops at once
// (retrying cannot help), a transient failure (408, 429, 5xx, time-outs,
// dropped connections) is retried with back-off, anything else is returned.
#include <chrono>
#include <string>
#include <functional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "conversation/chat.h"
#include "providers/errors.h"

namespace pelkaris::providers {

using conversation::RetryHook;

inline constexpr int kDefaultMaxRetries = 5;

// Waits d unless the context ends first; false when it ended. Tests inject
// one that records the waits instead of sleeping.
using Sleeper = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)>;

// The wait before retry i (1-based): 800 ms doubled, at most 12 s, varied
// by +-1/8 in turn, clamped to 200 ms..12 s. The loop waits longer when the
// failed reply's Retry-After says so (at most kMaxRetryAfter).
std::chrono::nanoseconds RetryDelay(int retry);

// Runs attempt until it succeeds, fails for good, or max_retries retries
// are used up (below 1 means 5). A refused connection or an unresolved
// host name on the first attempt is returned at once, its code kept. The hook is told of every retry before
// its wait. Errors: the context's own error; a usage-limit error or a
// retries-used-up error (both with code provider_unavailable, naming the
// label); or the attempt's own error unchanged.
AttemptResult DoWithRetry(const base::Context& ctx, int max_retries, std::string_view label, const RetryHook& hook,
                          const std::function<AttemptResult()>& attempt, const Sleeper& sleeper = {});

// Whether a failure is a provider usage limit, and the time until it
// resets when the reply says so (zero otherwise).
std::pair<std::chrono::nanoseconds, bool> UsageLimitDelay(const AttemptError& e);

bool IsRetryableError(const AttemptError& e);

// The wait a Retry-After value asks for: whole seconds, or an HTTP date
// (compared with now). Zero for a missing, malformed or past value.
std::chrono::nanoseconds RetryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now);

// A server's Retry-After is honoured up to this; past it the usual back-off
// goes on (a longer wait belongs to the user, not to one request).
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// "1m30s", "2h5m30s": whole seconds, hours left out when zero.
std::string FormatResetDelay(std::chrono::nanoseconds d);

}  // namespace pelkaris::providers
