#pragma once
// Tool calls carried as text, for models without native tool calling. In
// text mode the wrapper describes the tools in the system message, rewrites
// earlier calls and results in the history as text, sends no native tool
// list, and turns the calls the model writes between <tool_call> markers
// back into ToolCalls. In automatic mode it starts native and switches to
// text for good the first time the provider refuses a request for its tools.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "conversation/chat.h"

namespace pelkaris::providers {

namespace text_tools {
inline constexpr std::string_view kOpen = "<tool_call>";
inline constexpr std::string_view kClose = "</tool_call>";
inline constexpr size_t kHoldBack = 10;  // kOpen's length minus one
}  // namespace text_tools

class TextToolClient : public conversation::ChatClient {
 public:
  // text_mode: on from the start; automatic: may switch on after a refusal.
  TextToolClient(std::unique_ptr<conversation::ChatClient> inner, bool text_mode, bool automatic);

  base::Result<conversation::ChatResponse> Chat(const base::Context& ctx,
                                                const conversation::ChatRequest& req) override;
  base::Status ChatStream(const base::Context& ctx, const conversation::ChatRequest& req,
                          const conversation::StreamSink& sink) override;
  void SetRetryHook(conversation::RetryHook hook) override { inner_->SetRetryHook(std::move(hook)); }

  conversation::ChatClient& Unwrap() { return *inner_; }
  bool TextMode() const { return text_mode_.load(); }
  bool Automatic() const { return automatic_; }

  // The request as sent in text mode: tools described in the system
  // message, past calls and results as text, no native tools.
  conversation::ChatRequest TextModeRequest(const conversation::ChatRequest& req) const;
  // Turns marked calls in m's content into tool calls (ids from this
  // wrapper's counter); content and finish reason change only when at
  // least one call parsed.
  void ExtractTextToolCalls(conversation::Message& m, std::string& finish_reason);

 private:
  bool ShouldSwitchToText(const base::Error& err, const conversation::ChatRequest& req);

  std::unique_ptr<conversation::ChatClient> inner_;
  std::atomic<bool> text_mode_;
  const bool automatic_;
  std::atomic<int64_t> counter_{0};
};

// The instructions that describe the tools to the model.
std::string TextToolInstructions(const std::vector<conversation::ToolSpec>& tools);
// Name and argument text of one call body, or an error.
base::Result<std::pair<std::string, std::string>> ParseTextToolCall(std::string_view body);
// Whether a provider error says the model cannot take tools.
bool IsUnsupportedToolsError(std::string_view text);

// Streaming guard: text is shown as it comes, except that nothing from the
// open marker on is shown, and a tail that could begin the marker waits.
class HoldBack {
 public:
  // The part of text that may be shown now.
  std::string Push(std::string_view text);
  // What is still held (sent before the end of the stream).
  const std::string& Held() const { return buf_; }
  bool Suppressed() const { return suppressed_; }

 private:
  std::string buf_;
  bool suppressed_ = false;
};

}  // namespace pelkaris::providers
