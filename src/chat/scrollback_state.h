#pragma once
// The transcript and how much of it is in the terminal's scrollback: the
// update loop prints finished entries above the live view once (update.cpp),
// and a full reprint writes everything again.
#include <cstddef>
#include <vector>

#include "views/transcript.h"

namespace pelkaris::chat {

struct ScrollbackState {
  std::vector<views::TranscriptEntry> entries;
  size_t printed_count = 0;  // entries from the start already in the scrollback
  bool flush_pending = false;
  bool reprint_all = false;
  bool printed_any = false;
  bool wipe_scrollback = false;  // the next full reprint also erases the scrollback
};

}  // namespace pelkaris::chat
