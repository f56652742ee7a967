/*
 * Implements a lock between processes as an flock on an open descriptor, which the FileLock object
 * owns and closes. Take opens the file, polls for the lock, then checks that the path still names
 * the file it locked before writing the process id. LockFileFor builds on it and turns a busy
 * result into an error with a readable message.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/strings.h"

namespace pelkaris::base {

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), holder_(std::move(o.holder_)) {}

// Drops the lock this object already holds before taking over the other one. The source is left
// with -1, so just one object closes the descriptor.
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = std::exchange(o.fd_, -1);
    holder_ = std::move(o.holder_);
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  // Closing the descriptor drops the flock.
  ::close(fd_);
  fd_ = -1;
}

Result<FileLock> FileLock::Take(const std::string& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Each round opens the path afresh, because the file may have been replaced while this process
  // waited on the old one.
  for (int reopen = 0;; ++reopen) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return FailErrno("open lock " + path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail("lock " + path + ": not a regular file", codes::kInvalid);
    }
    // The lock is polled every 5 ms because a blocking flock has no time limit. With a wait of
    // zero a busy lock is given up after the first try.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (err != EWOULDBLOCK) {
        ::close(fd);
        return FailErrno("lock " + path, err);
      }
      char buf[32] = {};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      ::close(fd);
      // A busy lock is a successful Result holding an unheld FileLock, so callers must check
      // Held(). The holder text is empty if nothing could be read.
      FileLock busy;
      busy.holder_ = std::string(TrimSpace(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
      return busy;
    }
    // A holder that removed the file leaves our lock on a name nobody else
    // opens; take the file that is there now.
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      FileLock held;
      held.fd_ = fd;
      std::string pid = std::to_string(::getpid()) + "\n";
      // Truncating first matters when the old id was longer: "99\n" over "12345\n" would leave
      // "99\n45\n". A failure here is ignored, as the id serves only for messages and the lock is
      // held anyway.
      if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
      return held;
    }
    ::close(fd);
    if (reopen >= 8) return Fail("lock " + path + ": the lock file keeps changing", codes::kIo);
  }
}

Result<FileLock> LockFileFor(const std::string& file, std::chrono::milliseconds wait) {
  const std::string path = file + ".lock";
  PK_ASSIGN(FileLock lock, FileLock::Take(path, wait));
  if (lock.Held()) return lock;
  // The holder text is whatever the file contained, so it goes into the message only when it is
  // all digits.
  bool digits = !lock.Holder().empty() &&
                std::all_of(lock.Holder().begin(), lock.Holder().end(), [](char c) { return c >= '0' && c <= '9'; });
  return Fail(file + " is being changed by another pelkaris" + (digits ? " (process " + lock.Holder() + ")" : "") +
                  "; try again when it is done",
              kLockBusyCode);
}

}  // namespace pelkaris::base
