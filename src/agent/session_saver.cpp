#include "agent/session_saver.h"

#include "base/log.h"

namespace pelkaris::agent {

SessionSaver::SessionSaver(std::shared_ptr<conversation::SessionStore> store) : store_(std::move(store)) {}

SessionSaver::~SessionSaver() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void SessionSaver::Save(conversation::Session& live) {
  if (!store_) return;
  if (!live.OnDisk) {
    Flush();
    Note(store_->Save(live));
    return;
  }
  // The storage form blanks data URLs in image records that messages share
  // between copies: do it here, on the session's own thread, and give the
  // writer records of its own, so the two threads never touch one record.
  for (auto* list : {&live.History, &live.Messages}) {
    for (const auto& m : *list) m.StripInlineImagesForStorage();
  }
  conversation::Session copy = live;
  for (auto* list : {&copy.History, &copy.Messages}) {
    for (auto& m : *list) {
      for (auto& p : m.Parts) {
        if (p.Image) p.Image = std::make_shared<conversation::ImageURL>(*p.Image);
      }
    }
  }
  std::lock_guard lk(mu_);
  pending_ = std::move(copy);
  if (!writer_.joinable()) writer_ = std::thread([this] { Run(); });
  cv_.notify_all();
}

void SessionSaver::Flush() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !pending_ && !writing_; });
}

void SessionSaver::Note(const base::Status& st) {
  std::lock_guard lk(mu_);
  NoteLocked(st);
}

void SessionSaver::NoteLocked(const base::Status& st) {
  if (st) {
    failure_.reset();
    failure_told_ = false;
    return;
  }
  base::LogError("agent: save session: {}", st.error().message());
  failure_ = st.error().message();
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
    cv_.wait(lk, [&] { return pending_ || stop_; });
    if (!pending_) return;  // stopping with nothing left to write
    conversation::Session s = std::move(*pending_);
    pending_.reset();
    writing_ = true;
    lk.unlock();
    base::Status st = store_->Save(s);
    lk.lock();
    NoteLocked(st);
    writing_ = false;
    cv_.notify_all();
  }
}

}  // namespace pelkaris::agent
