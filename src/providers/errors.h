#pragma once
// Errors of the provider clients. base::Error carries one code, so each
// sentinel is a code: the turn loop tests IsStreamInterrupted and friends
// (and conversation::IsProviderUnavailable) instead of error identity.
//
// A refused HTTP request keeps its status and whole body beside the error
// (AttemptError), because the retry rules and the clients' fallbacks read
// them; the error text carries the body cut to 800 bytes.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkaris::providers {

namespace codes {
inline constexpr std::string_view kStreamIdle = "stream_idle";
inline constexpr std::string_view kStreamInterrupted = "stream_interrupted";
inline constexpr std::string_view kStreamFailed = "stream_failed";
inline constexpr std::string_view kBadReply = "bad_reply";      // a reply that does not decode
inline constexpr std::string_view kNoEvents = "no_events";      // a 200 stream that held no event at all
inline constexpr std::string_view kProviderError = "provider_error";  // the provider reported an error
}  // namespace codes

// A stream read failed after the idle time-out fired.
base::Error ErrStreamIdle();
// "stream interrupted (cause)".
base::Error ErrStreamInterrupted(const base::Error& cause);
// "stream failed: <text>": a failed stream of the kinds the Responses
// client reports.
base::Error ErrStreamFailed(std::string_view text);

bool IsStreamIdle(const base::Error& e);
bool IsStreamInterrupted(const base::Error& e);
bool IsStreamFailed(const base::Error& e);
// A successful status whose body held no event (an empty body, a sign-in
// page of a gateway): not an answer, retried once like a cut stream.
bool IsNoEvents(const base::Error& e);

// The error of one failed attempt, with the refused reply when there was
// one (status >= 300).
struct AttemptError {
  base::Error error;
  int status = 0;
  std::string body;
  // How long the server asked us to wait before the next attempt
  // (Retry-After); zero when it did not say.
  std::chrono::nanoseconds retry_after{0};

  AttemptError() = default;
  AttemptError(base::Error e) : error(std::move(e)) {}  // NOLINT: errors convert freely
};
using AttemptResult = std::expected<void, AttemptError>;

// code "http_<status>"; message "<context>: status <n>: <body>" with the
// body cut to its first 800 bytes plus "…".
AttemptError HTTPStatusError(int status, std::string body, std::string_view context = {});
// The status of an HTTPStatusError code, 0 for other errors.
int HttpStatusOf(const base::Error& e);

// Text of a server's reply as safe to put into an error: valid UTF-8, no
// registered secret, no terminal control sequence, cut to max_bytes ("…"
// appended when cut).
std::string ReplyExcerpt(std::string_view body, size_t max_bytes);
// The same, whole: for a message a server put into an error event.
std::string ServerText(std::string_view text);

}  // namespace pelkaris::providers
