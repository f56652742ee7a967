#pragma once
// The arguments of "/loop": an interval and a prompt, or one of the words
// that stop the loop or ask for its state. Pure: no state, no input or
// output; the loop command acts on the result and the chat runs the timer.
//
//   /loop 5m check deploy        -> 5 minutes, "check deploy"
//   /loop check deploy every 2h  -> 2 hours, "check deploy"
//   /loop check deploy           -> the default 5 minutes, defaulted
//   /loop stop | off | cancel    -> text "stop";  /loop status -> "status"
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::commands {

inline constexpr std::chrono::nanoseconds kDefaultLoopInterval = std::chrono::minutes(5);

struct LoopArgs {
  std::chrono::nanoseconds interval{0};  // zero for "stop" and "status"
  std::string text;                      // the prompt, or "stop" / "status"
  bool defaulted = false;                // no interval given: the default is used
};

// A usage error for no words, the missing-prompt error when an interval
// has nothing after it, or the error of ParseLoopInterval.
base::Result<LoopArgs> ParseLoopArgs(const std::vector<std::string>& args);

// number × unit, the unit read by its first letter (s, m, h, d, any case).
// Refused: a number that is not a decimal integer, zero or less, a product
// beyond what a nanosecond count holds, and an empty or unknown unit.
base::Result<std::chrono::nanoseconds> ParseLoopInterval(std::string_view number, std::string_view unit);

}  // namespace pelkaris::commands
