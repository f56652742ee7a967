#pragma once
// How the turn loop tells apart the model failures it recovers from.
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkaris::agent {

// The provider gave up after its retries (a routed model is then excluded).
bool IsRetriesExhausted(const base::Error& e);
// The stream went quiet past the transport's idle limit, ended before it
// was complete, or was reported failed for a passing reason; retried once
// per turn.
bool IsStreamStall(const base::Error& e);
// The status of the one retry after such a failure: what happened (a stall,
// a stream cut off, a failure the provider reported) and, when text had
// streamed, that it is dropped.
std::string StreamRetryText(const base::Error& e, bool dropped_text);
// The request did not fit the model's context window.
bool IsContextOverflow(const base::Error& e);

}  // namespace pelkaris::agent
