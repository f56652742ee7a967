/*
 * Holds notices under a mutex until a drain takes the whole batch in the order pushed, so a notice
 * is handed out once.
 */
#include "session/notices.h"

namespace pelkaris::session {

void NoticeQueue::Push(std::string title, std::string text) {
  std::lock_guard lk(mu_);
  items_.push_back({std::move(title), std::move(text)});
}

std::vector<Notice> NoticeQueue::Drain() {
  std::lock_guard lk(mu_);
  std::vector<Notice> out;
  // Swapping under the lock empties items_ in the same step, so a concurrent Push lands in the
  // next batch and is not lost.
  out.swap(items_);
  return out;
}

base::Result<std::vector<conversation::Message>> NoticeQueue::DrainAsMessages(const base::Context&) {
  std::vector<conversation::Message> out;
  for (auto& n : Drain()) {
    conversation::Message m;
    m.Role = "user";
    m.Content = n.Title.empty() ? n.Text : n.Title + "\n\n" + n.Text;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace pelkaris::session
