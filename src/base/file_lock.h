#pragma once
// The lock every read-modify-write of a shared file holds: an exclusive
// flock on a lock file beside what it guards ("<file>.lock"). One process
// holds it at a time, and so does one thread of a process, since each Take
// opens the file anew. The holder writes its process id into it, so one who
// waits too long can say who holds it. The lock file stays when released:
// removing it would let a waiter and a newcomer hold two different files.
//
//   PK_ASSIGN(auto lock, base::LockFileFor(config_path));
//   ... load, change, save ...
//   (released when lock goes out of scope)
#include <chrono>
#include <string>

#include "base/error.h"

namespace pelkaris::base {

inline constexpr std::string_view kLockBusyCode = "busy";

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  bool Held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // After a Take that found the lock busy: what the holder wrote into the
  // file (its process id), trimmed.
  const std::string& Holder() const { return holder_; }
  void Release();

  // Waits up to wait for the lock at path (created 0600, never through a
  // link). Another holder keeping it longer gives an unheld FileLock with
  // Holder set; a lock file that cannot be used is an error. Once held, the
  // file holds this process's id.
  static Result<FileLock> Take(const std::string& path, std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  std::string holder_;
};

// The lock guarding file: "<file>.lock", waited for up to wait; a holder
// keeping it longer is an error with kLockBusyCode naming the holder.
Result<FileLock> LockFileFor(const std::string& file, std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace pelkaris::base
