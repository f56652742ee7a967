#pragma once
// The chat's start: the model made from its launch, and a stored session
// shown again.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "chat/model.h"
#include "conversation/session.h"

namespace pelkaris::chat {

std::unique_ptr<ChatModel> NewChatModel(ChatLaunch launch);
std::unique_ptr<ChatModel> NewChatModel(ChatLaunch launch, WallClock clock);

// Rebuilds the transcript from a stored session and adds the notice.
void LoadSession(ChatModel& m, const conversation::Session& s, std::string notice);

}  // namespace pelkaris::chat
