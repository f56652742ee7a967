#pragma once
// ChatClient for endpoints of the OpenAI chat completions style (the default
// style). One JSON POST per request, a reply or an event stream back. It
// absorbs three endpoint incompatibilities by itself: "parallel_tool_calls"
// refused (dropped for the call), "reasoning_effort" refused (dropped for
// the life of the client) and 402 for an output budget the account cannot
// pay for (the limit is lowered to what the endpoint says it can afford).
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "conversation/chat.h"
#include "providers/exchange.h"

namespace pelkaris::providers::openai {

inline constexpr std::string_view kChatCompletionsPath = "/chat/completions";
inline constexpr std::string_view kChatLabel = "chat";
inline constexpr std::string_view kChatStreamLabel = "chat stream";
inline constexpr std::string_view kPaymentErrorPrefix = "payment required: ";
// Replayed tool calls to this host need "extra_content"; a call without
// one gets this placeholder.
inline constexpr std::string_view kExtraContentHostSuffix = "googleapis.com";
inline constexpr std::string_view kExtraContentPlaceholder =
    R"({"google":{"thought_signature":"skip_thought_signature_validator"}})";
// Hosts that take "max_completion_tokens" instead of "max_tokens".
inline constexpr std::string_view kMaxCompletionTokensHost = "api.openai.com";
inline constexpr std::string_view kMaxCompletionTokensSuffix = ".openai.azure.com";

// Assembles one streamed answer from its data lines and turns chunks into
// events for the sink (reasoning, then content, then tool calls per chunk).
class ChatStreamReader {
 public:
  explicit ChatStreamReader(const conversation::StreamSink& sink) : sink_(sink) {}
  // One line of the body; false once the stream is over ("[DONE]" or an
  // error chunk, which is sent as the error event).
  bool Line(std::string_view line);
  // Sends the final event: done with the assembled message, or the error
  // that ended the body. A body that ends with neither "[DONE]" nor a
  // finish reason was cut off: an interrupted stream, retried as such.
  void Finish(const StreamEnd& end);

 private:
  const conversation::StreamSink& sink_;
  std::string content_, reasoning_, finish_;
  std::map<int64_t, conversation::ToolCall> calls_;
  conversation::Usage usage_;
  bool failed_ = false;
  bool done_ = false;        // "[DONE]" arrived
  size_t chunks_ = 0;        // data lines read as chunks
  size_t unreadable_ = 0;    // data lines that were no chunk
};

class ChatCompletionsClient : public conversation::ChatClient {
 public:
  ChatCompletionsClient(std::string_view base_url, std::string api_key);

  base::Result<conversation::ChatResponse> Chat(const base::Context& ctx,
                                                const conversation::ChatRequest& req) override;
  base::Status ChatStream(const base::Context& ctx, const conversation::ChatRequest& req,
                          const conversation::StreamSink& sink) override;
  void SetRetryHook(RetryHook hook) override { core_.Hook.Set(std::move(hook)); }

  ClientCore& core() { return core_; }
  const ClientCore& core() const { return core_; }
  bool ReasoningEffortRejected() const { return reasoning_effort_rejected_.load(); }
  int64_t MaxTokensCap() const { return max_tokens_cap_.load(); }

  // The request body as sent (exposed for the request-shape tests).
  base::Result<base::Json> BuildBody(const conversation::ChatRequest& req) const;

 private:
  AttemptResult SendWithFallbacks(const base::Context& ctx, conversation::ChatRequest& req,
                                  const std::function<AttemptResult(const network::Request&)>& send);
  bool LowerMaxTokensCap(std::string_view text);

  ClientCore core_;
  std::atomic<bool> reasoning_effort_rejected_{false};
  std::atomic<int64_t> max_tokens_cap_{0};
};

bool NeedsExtraContent(std::string_view base_url);
bool UsesMaxCompletionTokens(std::string_view base_url);
bool IsParallelToolCallsRejection(int status, std::string_view body);
bool IsReasoningEffortRejection(int status, std::string_view body);
std::string PaymentErrorText(std::string_view body);
// The reply's "content" as text: a string, the non-blank text parts joined
// by "\n", or the raw JSON trimmed.
std::string ContentText(const base::Json& content);
conversation::Usage UsageFromWire(const base::Json& usage);

}  // namespace pelkaris::providers::openai
