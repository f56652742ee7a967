#pragma once
// ChatClient for the Anthropic Messages API: system text as separate blocks
// (the stable prefix marked for the prompt cache), tool results as user
// messages, thinking blocks sent back with their signatures, images as
// base64 or URL sources, and the extended-thinking budget from the
// reasoning effort.
#include <string>
#include <string_view>

#include "base/json.h"
#include "conversation/chat.h"
#include "providers/exchange.h"

namespace pelkaris::providers::anthropic {

inline constexpr std::string_view kMessagesPath = "/v1/messages";
inline constexpr std::string_view kAPIVersion = "2023-06-01";
inline constexpr std::string_view kAPIKeyHeader = "x-api-key";
inline constexpr std::string_view kLabel = "anthropic";
inline constexpr std::string_view kEmptyToolResult = "(no output)";
// Models whose name holds this get the smaller default output limit.
inline constexpr std::string_view kSmallOutputMarker = "claude-3";
inline constexpr int64_t kSmallDefaultMaxTokens = 8192;
inline constexpr int64_t kDefaultMaxTokens = 32000;
inline constexpr int64_t kThinkingHeadroom = 4096;

class AnthropicClient : public conversation::ChatClient {
 public:
  AnthropicClient(std::string_view base_url, std::string api_key);

  base::Result<conversation::ChatResponse> Chat(const base::Context& ctx,
                                                const conversation::ChatRequest& req) override;
  base::Status ChatStream(const base::Context& ctx, const conversation::ChatRequest& req,
                          const conversation::StreamSink& sink) override;
  void SetRetryHook(RetryHook hook) override { core_.Hook.Set(std::move(hook)); }

  ClientCore& core() { return core_; }
  base::Json BuildBody(const conversation::ChatRequest& req) const;

 private:
  base::Result<network::Request> BuildRequest(const conversation::ChatRequest& req) const;
  ClientCore core_;
};

int64_t DefaultAnthropicMaxTokens(std::string_view model);
// The thinking budget of an effort ("low", "medium", "high"; any case), 0
// for anything else.
int64_t ThinkingBudget(std::string_view effort);
// {"type": "base64", ...} or {"type": "url", ...}; null when the URL gives
// no source.
base::Json ImageSourceFromURL(std::string_view url);
std::string FinishReasonFromStopReason(std::string_view stop_reason);

}  // namespace pelkaris::providers::anthropic
