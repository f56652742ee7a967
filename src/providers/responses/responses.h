#pragma once
// ChatClient for the OpenAI Responses API style. Requests are stateless
// ("store": false): the whole conversation goes every time, and the
// model's encrypted reasoning is asked for and sent back as reasoning items
// so it survives between turns. Two request features can be switched off
// for the life of the client when the endpoint refuses them: the reasoning
// settings (with the encrypted reasoning) and the reasoning summary.
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "conversation/chat.h"
#include "providers/exchange.h"

namespace pelkaris::providers::responses {

inline constexpr std::string_view kResponsesPath = "/responses";
inline constexpr std::string_view kChatLabel = "responses";
inline constexpr std::string_view kStreamLabel = "responses stream";
inline constexpr std::string_view kIncludeEncrypted = "reasoning.encrypted_content";
inline constexpr std::string_view kEmptyToolOutput = "(no output)";
inline constexpr std::string_view kGenericFailure = "the model provider reported a failure";
inline constexpr std::string_view kIncompleteStream = "responses stream ended before the response was complete";

struct ResponsesFeatures {
  bool SendReasoning = true;         // "include", "reasoning" and replayed reasoning items
  bool SendReasoningSummary = true;  // "summary": "auto"
  bool operator==(const ResponsesFeatures&) const = default;
};

class ResponsesClient : public conversation::ChatClient {
 public:
  ResponsesClient(std::string_view base_url, AuthHook auth);

  base::Result<conversation::ChatResponse> Chat(const base::Context& ctx,
                                                const conversation::ChatRequest& req) override;
  base::Status ChatStream(const base::Context& ctx, const conversation::ChatRequest& req,
                          const conversation::StreamSink& sink) override;
  void SetRetryHook(RetryHook hook) override { core_.Hook.Set(std::move(hook)); }

  ClientCore& core() { return core_; }
  ResponsesFeatures Features() const;

  base::Json BuildBody(const conversation::ChatRequest& req, const ResponsesFeatures& features) const;

 private:
  // Each attempt's request, built with the features still on.
  AttemptFn Attempt(const conversation::ChatRequest& req) const;
  // After a refused call: switches off the feature a 400 names; true when
  // one was switched off (the call is then repeated).
  bool DisableRejectedFeature(const AttemptError& e);

  ClientCore core_;
  mutable std::mutex feature_lock_;
  ResponsesFeatures features_;
};

// The error of a failed response: "kind: message", wrapped as a failed
// stream when the kind marks a transient failure or is unknown.
base::Error ResponsesFailure(std::string_view type, std::string_view code, std::string_view message,
                             std::string_view raw);
// The answer of a response object.
conversation::ChatResponse ResponseToChat(const base::Json& response);

}  // namespace pelkaris::providers::responses
