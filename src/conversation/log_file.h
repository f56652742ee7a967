#pragma once
// The diagnostic log of one run: plain lines "YYYY/MM/DD HH:MM:SS.uuuuuu
// LEVEL message" in a file of the logs folder. Lines from several threads
// never interleave (one write per line, under a lock). Installed as the sink
// of the logging facade, so every module's base::LogInfo/LogError lands
// here, redacted of registered secrets.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace pelkaris::conversation {

class LogFile {
 public:
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // A log file named after the current local time in folder (created when
  // missing), opened for appending.
  static base::Result<std::shared_ptr<LogFile>> Create(const std::string& folder);
  // Create, or on failure one warning on standard error and a log that
  // discards everything. Never null.
  static std::shared_ptr<LogFile> Open(const std::string& folder);

  // printf-style lines with their level word.
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    Printf("INFO ", format, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    Printf("ERROR ", format, args...);
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) {
    Printf("DEBUG ", format, args...);
  }
  // "session <what> <detail>: <value>".
  template <class V>
  void SessionEvent(std::string_view what, std::string_view detail, const V& value) {
    Write(fmt::format("INFO session {} {}: {}", what, detail, value));
  }

  // One line, with the date prefix (none for the discarding log).
  void Write(std::string_view message);
  // Routes the logging facade (base::LogInfo, ...) into this file.
  static void InstallAsLogSink(const std::shared_ptr<LogFile>& log);
  base::Status Close();

  const std::string& path() const { return path_; }
  bool discarding() const { return fd_ < 0; }

 private:
  LogFile() = default;
  template <class... A>
  void Printf(std::string_view level, std::string_view format, const A&... args) {
    if (fd_ < 0) return;
    std::string text;
    try {
      text = fmt::sprintf(std::string(format), args...);
    } catch (const std::exception&) {
      text = std::string(format);  // a bad format still leaves a line
    }
    Write(std::string(level) + text);
  }

  std::mutex mu_;
  std::atomic<int> fd_{-1};
  std::string path_;
};

}  // namespace pelkaris::conversation
