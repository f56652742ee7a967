#pragma once
// The recurring prompt of /loop; submit.cpp arms and stops it, the loop's
// tick submits it.
#include <chrono>
#include <cstdint>
#include <string>

namespace pelkaris::chat {

struct LoopState {
  bool active = false;
  std::chrono::milliseconds interval{0};
  std::string prompt;
  int64_t seq = 0;  // a tick of an older loop is dropped
};

}  // namespace pelkaris::chat
