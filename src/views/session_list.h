#pragma once
// The stored sessions as a printed table (`pelkaris ls` into a pipe, /ls in
// the chat).
#include <string>
#include <vector>

#include "conversation/session.h"

namespace pelkaris::views {

// Newest first as given, at most `limit` rows (<= 0: 20). Titles and
// project names come from prompts and folders, so terminal controls are
// taken out of them; each label is fitted and padded by display cells, so
// the times line up whatever the characters.
std::string FormatSessionList(const std::vector<conversation::Session>& records, int limit);

}  // namespace pelkaris::views
