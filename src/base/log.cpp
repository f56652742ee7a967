#include "base/log.h"

#include <mutex>

#include "base/secrets.h"
#include "base/strings.h"

namespace pelkaris::base {

namespace {
std::mutex& SinkMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
LogSink& Sink() {
  static LogSink* s = new LogSink();
  return *s;
}
}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lk(SinkMu());
  Sink() = std::move(sink);
}

void LogMessage(LogLevel level, std::string_view message) {
  std::lock_guard lk(SinkMu());
  if (!Sink()) return;
  // Messages quote outside text (replies of servers, names of files); a
  // log read in a terminal must not run the escape sequences it may hold.
  Sink()(level, RedactSecrets(StripTerminalControls(message)));
}

}  // namespace pelkaris::base
