#pragma once
// Notices the chat queues for its agent (other sessions' messages, a
// background task's end): they reach the model between its calls as user
// messages (RuntimeInputs::InboxDrain).
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conversation/message.h"

namespace pelkaris::session {

// One notice: a title and a text.
struct Notice {
  std::string Title;
  std::string Text;
};

// Safe for concurrent use: the chat pushes on its loop, a turn drains on
// its own thread.
class NoticeQueue {
 public:
  void Push(std::string title, std::string text);
  std::vector<Notice> Drain();
  // The waiting notices as user messages, "title\n\ntext" each.
  base::Result<std::vector<conversation::Message>> DrainAsMessages(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::vector<Notice> items_;
};

}  // namespace pelkaris::session
