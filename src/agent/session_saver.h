#pragma once
// Writes a session through its store without holding up the turn. The
// first save of a session runs at once (it claims the file name and may
// move the session to a fresh id); later saves hand a copy to one writer
// thread, and a save asked for while a write is running replaces the one
// still waiting, so the file always ends at the newest state. Each write is
// the store's atomic replace, so a crash leaves the previous file whole.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "conversation/session.h"
#include "conversation/store.h"

namespace pelkaris::agent {

class SessionSaver {
 public:
  explicit SessionSaver(std::shared_ptr<conversation::SessionStore> store);
  ~SessionSaver();  // finishes the waiting write
  SessionSaver(const SessionSaver&) = delete;
  SessionSaver& operator=(const SessionSaver&) = delete;

  void Save(conversation::Session& live);
  // Returns once every save asked for so far is on disk.
  void Flush();
  // The cause of the last failed save, once: a later call says nothing
  // until a save has succeeded and another one failed.
  std::optional<std::string> TakeFailure();
  const conversation::SessionStore* store() const { return store_.get(); }

 private:
  void Run();
  void Note(const base::Status& st);
  void NoteLocked(const base::Status& st);

  std::shared_ptr<conversation::SessionStore> store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<conversation::Session> pending_;
  bool writing_ = false;
  std::optional<std::string> failure_;  // guarded by mu_
  bool failure_told_ = false;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace pelkaris::agent
