/*
 * Save requests from the session's thread become queued writes that one background thread carries
 * out in order. Save chooses between a journal line and a whole file by comparing the live session
 * with its Stored counters, which advance when a write is queued, not when it lands. A failed
 * write therefore raises need_whole_, and the next Save or Fold writes everything again. mu_
 * guards the queue and the flags, while the encoded pieces are used by the calling thread alone.
 */
#include "agent/session_saver.h"

#include "base/log.h"

namespace pelkaris::agent {

namespace conv = conversation;

SessionSaver::SessionSaver(std::shared_ptr<conv::SessionStore> store) : store_(std::move(store)) {}

// Run returns only once the queue is empty, so the join waits for each queued write. stop_ is set
// under mu_ so the writer cannot miss it between testing its condition and going to sleep.
SessionSaver::~SessionSaver() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void SessionSaver::Save(conv::Session& live, bool sync) {
  if (!store_) return;
  if (!live.OnDisk) {
    // This save goes to the store on the calling thread, so the writer must first be idle.
    Flush();
    Note(store_->Save(live));
    return;
  }
  live.EnsureHistory();
  bool whole = false;
  {
    std::lock_guard lk(mu_);
    whole = need_whole_;
  }
  const auto& st = live.Stored;
  const int64_t h = static_cast<int64_t>(live.History.size());
  const int64_t m = static_cast<int64_t>(live.HasModelContext ? live.Messages.size() : 0);
  const int64_t marks = static_cast<int64_t>(live.Rewinds.size());
  // Anything that is not a pure append goes to the whole file. With Stored.History at 10, a
  // history of 12 is an append of two, while a history of 8 means messages were removed.
  if (whole || st.Base.empty() || st.Rewrites != live.Rewrites || h < st.History || m < st.Messages ||
      marks < st.RewindMarks || st.JournalRecords >= conv::kMaxJournalRecords) {
    QueueWhole(live);
    return;
  }
  // Only the messages this step added are put in their storage form; the
  // older ones were when they were written.
  for (size_t i = static_cast<size_t>(st.History); i < live.History.size(); ++i)
    live.History[i].StripInlineImagesForStorage();
  for (size_t i = static_cast<size_t>(st.Messages); i < live.Messages.size(); ++i)
    live.Messages[i].StripInlineImagesForStorage();
  std::string meta = conv::EncodeSessionMeta(live);
  if (h == st.History && m == st.Messages && marks == st.RewindMarks && meta == st.Meta) return;  // nothing new
  live.UpdatedAt = conv::NextSaveTime(live.UpdatedAt);
  Write w;
  w.id = live.ID;
  // The line is built before the Stored counters move, while they still mark where the last queued
  // write ended.
  w.line = conv::JournalLine(live);
  w.sync = sync;
  live.Stored.History = h;
  live.Stored.Messages = m;
  live.Stored.RewindMarks = marks;
  live.Stored.Meta = std::move(meta);
  ++live.Stored.JournalRecords;
  Queue(std::move(w));
}

void SessionSaver::Fold(conv::Session& live) {
  if (!store_) return;
  if (!live.OnDisk) {
    Save(live);
    return;
  }
  live.EnsureHistory();
  bool failed = false;
  {
    std::lock_guard lk(mu_);
    failed = need_whole_;
  }
  // The counters already include writes that failed, so the comparison alone could miss a lost
  // write; need_whole_ covers that case.
  if (!failed && !conv::ChangedSinceStored(live)) return;
  QueueWhole(live);
}

void SessionSaver::Encode(const conv::Session& live) {
  // The cached pieces stay valid only as a prefix of the same session's lists. Another id, a
  // changed Rewrites or a shorter list discards them; otherwise only the new tail is encoded.
  if (encoded_id_ != live.ID || encoded_rewrites_ != live.Rewrites || encoded_history_.size() > live.History.size() ||
      encoded_messages_.size() > live.Messages.size()) {
    encoded_history_.clear();
    encoded_messages_.clear();
    encoded_id_ = live.ID;
    encoded_rewrites_ = live.Rewrites;
  }
  for (size_t i = encoded_history_.size(); i < live.History.size(); ++i)
    encoded_history_.push_back(std::make_shared<const std::string>(conv::EncodeFileMessage(live.History[i])));
  for (size_t i = encoded_messages_.size(); i < live.Messages.size(); ++i)
    encoded_messages_.push_back(std::make_shared<const std::string>(conv::EncodeFileMessage(live.Messages[i])));
}

void SessionSaver::QueueWhole(conv::Session& live) {
  // The storage form blanks data URLs; a message already in it is left as
  // it is, so this is a look at each message, not a copy.
  for (auto* list : {&live.History, &live.Messages})
    for (auto& msg : *list) msg.StripInlineImagesForStorage();
  live.UpdatedAt = conv::NextSaveTime(live.UpdatedAt);
  Encode(live);
  Write w;
  w.id = live.ID;
  w.whole = true;
  w.parts = conv::EncodeSessionParts(live);
  w.history = encoded_history_;
  w.messages = encoded_messages_;
  conv::NoteWrittenWhole(live);
  {
    std::lock_guard lk(mu_);
    // Lowered before queueing, so that a failure of this very write, noted later by the writer,
    // raises it again.
    need_whole_ = false;
  }
  Queue(std::move(w));
}

void SessionSaver::Queue(Write w) {
  std::lock_guard lk(mu_);
  if (w.whole) {
    // The whole file holds what the writes still waiting would add.
    std::erase_if(queue_, [&](const Write& q) { return q.id == w.id; });
  }
  queue_.push_back(std::move(w));
  if (!writer_.joinable()) writer_ = std::thread([this] { Run(); });
  cv_.notify_all();
}

void SessionSaver::Flush(conv::Session* live) {
  std::unique_lock lk(mu_);
  // writing_ covers the write already taken off the queue; an empty queue alone would end the wait
  // too early.
  cv_.wait(lk, [&] { return queue_.empty() && !writing_; });
  if (live && need_whole_) live->Stored.Base.clear();
}

void SessionSaver::Note(const base::Status& st) {
  std::lock_guard lk(mu_);
  NoteLocked(st);
}

void SessionSaver::NoteLocked(const base::Status& st) {
  // Success leaves need_whole_ as it is, since a later line that lands does not fill an earlier
  // gap. Only QueueWhole lowers it.
  if (st) {
    failure_.reset();
    failure_told_ = false;
    return;
  }
  base::LogError("agent: save session: {}", st.error().message());
  failure_ = st.error().message();
  // A journal line lost leaves a gap the reader stops at: the next save
  // writes everything.
  need_whole_ = true;
}

std::optional<std::string> SessionSaver::TakeFailure() {
  std::lock_guard lk(mu_);
  if (!failure_ || failure_told_) return std::nullopt;
  failure_told_ = true;
  return failure_;
}

void SessionSaver::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !queue_.empty() || stop_; });
    if (queue_.empty()) return;  // stopping with nothing left to write
    Write w = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    // The lock is released during the disk work so the session's thread can go on queueing.
    lk.unlock();
    base::Status st;
    if (w.whole) {
      st = store_->WriteSessionText(w.id, conv::AssembleSessionFile(w.parts, w.history, w.messages));
      if (unsynced_journal_ == w.id) unsynced_journal_.clear();  // the journal is gone
    } else {
      auto created = store_->AppendJournal(w.id, w.line, w.sync, w.sync && unsynced_journal_ == w.id);
      if (!created) {
        st = base::Fail(std::move(created.error()));
      } else if (w.sync && unsynced_journal_ == w.id) {
        unsynced_journal_.clear();
      } else if (*created && !w.sync) {
        unsynced_journal_ = w.id;
      }
    }
    lk.lock();
    // The result is noted before writing_ drops, under one lock, so a Flush that wakes sees it.
    NoteLocked(st);
    writing_ = false;
    cv_.notify_all();
  }
}

}  // namespace pelkaris::agent
