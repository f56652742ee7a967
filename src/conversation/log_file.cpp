/*
 * Opens a log file for one run, writes time-stamped lines to it and can receive the messages of
 * the logging facade. Open wraps Create and falls back to an object whose descriptor stays
 * negative, which turns Write into a no-op. mu_ makes writing and closing exclude each other,
 * while the atomic fd_ also lets code test for a closed log without the lock.
 */
#include "conversation/log_file.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/fs.h"

namespace pelkaris::conversation {

namespace {
std::string LinePrefix() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  std::time_t t = tv.tv_sec;
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
}
}  // namespace

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::shared_ptr<LogFile>> LogFile::Create(const std::string& folder) {
  // Logs hold transcripts of tool output: private to the user.
  PK_TRY(base::EnsureDir(folder, 0700));
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string name = fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.log", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string path = (std::filesystem::path(folder) / name).string();
  // O_APPEND without O_EXCL means two runs started in the same second share one file, each adding
  // at its end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::FailErrno("open log file " + path, errno);
  std::shared_ptr<LogFile> log(new LogFile());
  log->fd_.store(fd);
  log->path_ = std::move(path);
  return log;
}

std::shared_ptr<LogFile> LogFile::Open(const std::string& folder) {
  auto log = Create(folder);
  if (log) return *log;
  std::fprintf(stderr, "pelkaris: warning: no log file: %s\n", log.error().message().c_str());
  return std::shared_ptr<LogFile>(new LogFile());
}

void LogFile::Write(std::string_view message) {
  if (fd_ < 0) return;
  std::string line = LinePrefix();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(mu_);
  // Tested again under the lock: Close may have run since the first test, and the old descriptor
  // number could already belong to another file.
  if (fd_ < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failing log never stops the run
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void LogFile::InstallAsLogSink(const std::shared_ptr<LogFile>& log) {
  if (!log) {
    base::SetLogSink({});
    return;
  }
  // The sink holds a weak reference, so it doesn't keep the file open; once the last owner is
  // gone, messages are dropped.
  std::weak_ptr<LogFile> weak = log;
  base::SetLogSink([weak](base::LogLevel level, std::string_view message) {
    auto l = weak.lock();
    if (!l) return;
    std::string_view word = level == base::LogLevel::kError ? "ERROR " : level == base::LogLevel::kDebug ? "DEBUG " : "INFO ";
    l->Write(std::string(word) + std::string(message));
  });
}

base::Status LogFile::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so neither a second Close nor the destructor closes the number again,
  // even on failure.
  fd_ = -1;
  if (::close(fd) != 0) return base::FailErrno("close log file " + path_, errno);
  return {};
}

}  // namespace pelkaris::conversation
