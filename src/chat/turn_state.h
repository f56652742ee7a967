#pragma once
// What the chat keeps of the running turn; the turn driver (turn.cpp)
// writes it on the loop thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "views/transcript.h"

namespace pelkaris::agent {
class AgentRuntime;
}

namespace pelkaris::chat {

using WallTime = std::chrono::system_clock::time_point;

// The turn's bounded event queue; the turn driver defines it.
class AgentEventQueue;

// A tool call of the running turn drawn as the live card.
struct RunningTool {
  std::string name;
  std::string summary;
  int64_t index = 0;
};

struct TurnState {
  std::string answer_text;   // the answer streamed so far
  bool answer_shown = false; // an answer entry was closed: later text opens a new one
  std::map<std::string, views::ToolCallInfo> tool_calls;
  std::optional<RunningTool> running_tool;
  WallTime tool_at{};
  std::function<void()> cancel;  // empty when idle
  std::shared_ptr<agent::AgentRuntime> runtime;
  std::shared_ptr<AgentEventQueue> events;
  std::shared_ptr<base::Channel<base::Status>> done;
  int64_t seq = 0;               // sequence number of the newest turn
  bool stopped_running = false;  // a stopped turn has not ended yet
  WallTime last_event_at{};      // for the stall note
  bool plan_written = false;     // the plan tool wrote a plan: review it at the end
};

}  // namespace pelkaris::chat
