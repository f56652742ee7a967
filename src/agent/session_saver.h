#pragma once
// Writes a session through its store without holding up the turn, at a
// cost that grows with what changed, not with the whole session.
//
// The first save of a session runs at once (it claims the file name and may
// move the session to a fresh id). After that, a step's save appends the
// messages it added, one line, to the journal beside the file; a save that
// ends a step syncs it (and the lines before it), a save within a step
// only writes it, since the step's end or the turn's whole write follows; the
// turn's end (Fold), and any save after a change that is not an append
// (compaction, rewind, repair), writes the whole file and drops the journal.
// Each message is encoded once, on the session's thread, and kept: a whole
// write is a concatenation, done by one writer thread, and the turn never
// copies the session. Writes land in the order asked; a whole write asked
// for makes the writes still waiting before it needless.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversation/session.h"
#include "conversation/session_json.h"
#include "conversation/store.h"

namespace pelkaris::agent {

class SessionSaver {
 public:
  explicit SessionSaver(std::shared_ptr<conversation::SessionStore> store);
  ~SessionSaver();  // finishes the waiting writes
  SessionSaver(const SessionSaver&) = delete;
  SessionSaver& operator=(const SessionSaver&) = delete;

  // A save point within a turn: the journal when the change is an append.
  // sync false: the line need not reach the disk before the next synced
  // save (it outlives the process, not a power cut).
  void Save(conversation::Session& live, bool sync = true);
  // The whole file, when anything changed since it was last written.
  void Fold(conversation::Session& live);
  // Returns once every save asked for so far is on disk (or failed). With
  // the session, a failure since makes the store's next save of it write
  // the whole file: what the journal should hold may be missing.
  void Flush(conversation::Session* live = nullptr);
  // The cause of the last failed save, once: a later call says nothing
  // until a save has succeeded and another one failed.
  std::optional<std::string> TakeFailure();
  const conversation::SessionStore* store() const { return store_.get(); }

 private:
  using Piece = std::shared_ptr<const std::string>;
  struct Write {
    std::string id;
    bool whole = false;
    std::string line;  // journal line
    bool sync = true;
    conversation::SessionFileParts parts;
    std::vector<Piece> history, messages;
  };

  void QueueWhole(conversation::Session& live);
  void Queue(Write w);
  void Run();
  void Note(const base::Status& st);
  void NoteLocked(const base::Status& st);
  // Brings the encoded messages up to date with the session's lists.
  void Encode(const conversation::Session& live);

  std::shared_ptr<conversation::SessionStore> store_;
  // The session's own thread only.
  std::string encoded_id_;
  int64_t encoded_rewrites_ = -1;
  std::vector<Piece> encoded_history_, encoded_messages_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Write> queue_;
  bool writing_ = false;
  bool need_whole_ = false;  // a write failed: the next save writes the whole file
  std::optional<std::string> failure_;  // guarded by mu_
  bool failure_told_ = false;
  bool stop_ = false;
  // The writer thread only: a journal created by a line not synced, whose
  // name the next synced line must make durable.
  std::string unsynced_journal_;
  std::thread writer_;
};

}  // namespace pelkaris::agent
