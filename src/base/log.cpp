#include "base/log.h"

#include <mutex>

#include "base/secrets.h"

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
  Sink()(level, RedactSecrets(message));
}

}  // namespace pelkaris::base
