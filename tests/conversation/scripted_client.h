#pragma once
// A ChatClient that answers from a script and records every request, for
// the parts of the conversation that call the model.
#include <deque>
#include <string>
#include <vector>

#include "conversation/chat.h"

namespace pelkaris::conversation::testing {

class ScriptedClient : public ChatClient {
 public:
  // Each reply is either a text (the answer's content) or an error.
  void Reply(std::string content) { replies_.push_back({std::move(content), std::nullopt}); }
  void Fail(std::string message) { replies_.push_back({"", base::Error(std::move(message), "io")}); }
  // Streamed replies: these events, then done with the joined deltas.
  void Stream(std::vector<StreamEvent> events) { streams_.push_back(std::move(events)); }

  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) override {
    requests.push_back(req);
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (replies_.empty()) return base::Fail("script exhausted", "io");
    auto r = std::move(replies_.front());
    replies_.pop_front();
    if (r.second) return base::Fail(*r.second);
    ChatResponse resp;
    resp.Message = NewTextMessage(roles::kAssistant, r.first);
    resp.FinishReason = "stop";
    return resp;
  }

  base::Status ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamSink& sink) override {
    requests.push_back(req);
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (streams_.empty()) return base::Fail("refused before any answer", "io");
    auto events = std::move(streams_.front());
    streams_.pop_front();
    for (const auto& e : events) sink(e);
    return {};
  }

  std::vector<ChatRequest> requests;

 private:
  std::deque<std::pair<std::string, std::optional<base::Error>>> replies_;
  std::deque<std::vector<StreamEvent>> streams_;
};

}  // namespace pelkaris::conversation::testing
