#pragma once
// The one way tests reach inside an AgentRuntime: its wiring, to change
// between turns as a case needs, and the pieces of the turn a test drives
// on its own.
#include "agent/runtime.h"

namespace pelkaris::agent {

class AgentRuntimeTestPeer {
 public:
  static AgentWiring& Wiring(AgentRuntime& rt) { return rt; }

  static int64_t& LastPromptTokens(AgentRuntime& rt) { return rt.LastPromptTokens; }
  static int64_t& LastMessageCount(AgentRuntime& rt) { return rt.LastMessageCount; }
  static std::chrono::steady_clock::time_point& LastCompaction(AgentRuntime& rt) { return rt.LastCompaction; }

  static base::Status ExecuteToolCalls(AgentRuntime& rt, const base::Context& ctx,
                                       const std::vector<conversation::ToolCall>& calls,
                                       const std::map<std::string, std::string>& notes, const EventSink& on_event) {
    return rt.ExecuteToolCalls(ctx, calls, notes, on_event);
  }
  static auto BuildTurnMessages(AgentRuntime& rt, const conversation::Message& user, const EventSink& on_event) {
    return rt.BuildTurnMessages(user, on_event);
  }
  static base::Result<bool> CheckCompaction(AgentRuntime& rt, const base::Context& ctx, int64_t estimate,
                                            const EventSink& on_event) {
    return rt.CheckCompaction(ctx, estimate, on_event);
  }
};

}  // namespace pelkaris::agent
