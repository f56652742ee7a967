#pragma once
// Go-style durations: "300ms", "1.5h", "2h45m", "-1m30s"; units ns us µs ms s m h.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkaris::base {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// Formats like Go's time.Duration.String(): "1h2m3.5s", "150ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace pelkaris::base
