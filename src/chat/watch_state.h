#pragma once
// The chat's own beats and waits off the loop: the spinner's tick while it
// animates (view.cpp), the workspace's git branch (model.cpp) and the wait
// on the peer inbox (update.cpp).
#include <chrono>
#include <functional>
#include <string>

namespace pelkaris::chat {

struct SpinnerState {
  int frame = 0;
  // Idle, the chat sets no timer and draws nothing: the spinner beats only
  // while it animates, and peer messages wake the loop themselves.
  bool running = false;
  bool was_busy = false;
};

struct BranchState {
  std::string name;
  std::chrono::system_clock::time_point probe_at{};
  bool probed = false;
  // The git branch of a folder, run off the loop (null: no probe).
  std::function<std::string(const std::string& folder)> lookup;
};

struct PeerWatch {
  bool watched = false;  // a wait on the peer inbox is out
  bool arrived = false;  // it came back: drain when the chat is free
};

}  // namespace pelkaris::chat
