#pragma once
// The @-mention list under the input and the index it searches (surround.cpp).
#include <memory>
#include <string>

#include "views/mentions.h"

namespace pelkaris::chat {

struct MentionState {
  views::MentionPopup popup;
  std::unique_ptr<views::MentionIndex> index;
  std::string building;  // the root whose index a worker builds now
};

}  // namespace pelkaris::chat
