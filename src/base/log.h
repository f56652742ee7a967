#pragma once
// Logging facade. Modules log through these functions; the program installs a
// sink at start-up (the log file). Without a sink, messages are dropped, so
// nothing reaches standard output by accident. Messages are stripped of
// terminal control sequences and redacted of registered secrets before they
// reach the sink.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace pelkaris::base {

enum class LogLevel { kDebug, kInfo, kError };
using LogSink = std::function<void(LogLevel, std::string_view)>;

void SetLogSink(LogSink sink);
void LogMessage(LogLevel level, std::string_view message);

template <class... A>
void LogInfo(fmt::format_string<A...> f, A&&... a) {
  LogMessage(LogLevel::kInfo, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void LogError(fmt::format_string<A...> f, A&&... a) {
  LogMessage(LogLevel::kError, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void LogDebug(fmt::format_string<A...> f, A&&... a) {
  LogMessage(LogLevel::kDebug, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace pelkaris::base
