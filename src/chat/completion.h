#pragma once
// The lists of commands under the input: the "/" completion of the command
// word while it is typed, and the command browser over the skills.
#include <string_view>

#include "chat/model.h"

namespace pelkaris::chat {

// The "/" completion under the input: opened, refiltered or closed after
// the input changed.
void RefreshCommandCompletion(ChatModel& m);
void BuildCommandCompletion(ChatModel& m);
// The command browser over the skills, filtered by `text`.
void OpenCommandBrowser(ChatModel& m, std::string_view text);

}  // namespace pelkaris::chat
