/*
 * Sorts provider errors into the kinds the turn loop recovers from and words the status shown for
 * a retry. The functions keep no state and look only at the error they are given.
 */
#include "agent/model_errors.h"

#include "base/strings.h"
#include "conversation/chat.h"
#include "providers/errors.h"

namespace pelkaris::agent {

bool IsRetriesExhausted(const base::Error& e) { return conversation::IsProviderUnavailable(e); }

bool IsStreamStall(const base::Error& e) {
  // A stream the provider itself reported as failed for a passing reason
  // (server_error, overloaded) goes the same way as one that broke off.
  return providers::IsStreamIdle(e) || providers::IsStreamInterrupted(e) || providers::IsStreamFailed(e) ||
         providers::IsNoEvents(e);
}

// The checks run in order and the last wording is the fallback, so it covers a failure the
// provider reported and also any error that is no stall at all.
std::string StreamRetryText(const base::Error& e, bool dropped_text) {
  std::string what = providers::IsStreamIdle(e)          ? "The model's stream stalled"
                     : providers::IsStreamInterrupted(e) ? "The model's stream was cut off"
                     : providers::IsNoEvents(e)          ? "The model's reply held no answer"
                                                          : "The model's stream failed";
  what += "; retrying once.";
  if (dropped_text) what += " The partial answer streamed so far is dropped.";
  return what;
}

// Tries the error codes first, then looks for a phrase in the message: "prompt is too long: 210000
// tokens" matches without a code. One phrase is enough, so a broad addition would also claim
// unrelated errors.
bool IsContextOverflow(const base::Error& e) {
  if (e.Is("context_overflow") || e.Is("context_length_exceeded")) return true;
  static constexpr std::string_view kPhrases[] = {
      "context_length_exceeded", "maximum context length", "context window", "prompt is too long",
      "too many tokens",         "input is too long",      "reduce the length"};
  for (std::string_view p : kPhrases) {
    if (base::ContainsFold(e.message(), p)) return true;
  }
  return false;
}

}  // namespace pelkaris::agent
