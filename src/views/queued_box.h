#pragma once
// The box of prompts waiting while the agent works: what the user sent during
// a turn (and a refusal reason typed at the approval card) in sending order,
// the selected one marked.
#include <string>
#include <vector>

namespace pelkaris::views {

// "" for an empty queue (no box at all). `selected` is -1 when no entry is
// selected. The box is `width` columns wide, at least 20; each entry takes
// one row, cut (on a character boundary) so the row fits.
std::string RenderQueuedMessages(const std::vector<std::string>& queued, int selected, int width);

}  // namespace pelkaris::views
