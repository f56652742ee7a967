#pragma once
// The approval card and the requests waiting behind it; approvals.cpp
// opens, answers and closes it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/events.h"
#include "views/approval_card.h"

namespace pelkaris::chat {

struct ApprovalState {
  std::shared_ptr<agent::ApprovalReplyChannel> reply;
  views::ApprovalCard card;
  std::vector<agent::ApprovalRequest> requests;
  std::chrono::system_clock::time_point opened_at{};
  int index = 0;
  std::string kept_input;  // the input's text, kept while a refusal reason is typed
};

}  // namespace pelkaris::chat
