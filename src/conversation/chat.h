#pragma once
// What the program exchanges with a model provider: the request, its
// options, the answer, token usage, streamed events, and the ChatClient
// interface every provider client implements. Compaction, the completion
// review and the goal check call the model only through ChatClient.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "conversation/message.h"

namespace pelkaris::conversation {

struct ToolFunction {
  std::string Name;
  std::string Description;
  base::Json Parameters;  // JSON schema of the arguments (an object)
  bool operator==(const ToolFunction&) const = default;
};

struct ToolSpec {
  std::string Type;
  ToolFunction Function;
  bool operator==(const ToolSpec&) const = default;
};

// {"type":..., "function":{"name":..., "description":..., "parameters":...}}
base::Json ToJson(const ToolSpec& v);
base::Result<ToolSpec> ToolSpecFromJson(const base::Json& j);

struct ChatOptions {
  int64_t MaxTokens = 0;               // 0: unset
  std::optional<double> Temperature;   // absent: unset
  std::string ReasoningEffort;         // empty: unset

  // Field by field, the receiver's value when set, else other's. Clients
  // call request.Options.Or(client defaults).
  ChatOptions Or(const ChatOptions& other) const;
  bool operator==(const ChatOptions&) const = default;
};

struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;  // the system message, when any, first
  std::vector<ToolSpec> Tools;
  bool Stream = false;            // set by the clients on their streaming path
  std::optional<bool> ParallelToolCalls;
  ChatOptions Options;
};

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CachedTokens = 0;
  int64_t ReasoningTokens = 0;
  bool operator==(const Usage&) const = default;
};

struct ChatResponse {
  conversation::Message Message;  // role "assistant"
  std::string FinishReason;
  conversation::Usage Usage;
};

enum class StreamEventKind { kDelta, kReasoningDelta, kToolCallDelta, kDone, kError };
// "delta", "reasoning_delta", "tool_call_delta", "done", "error".
std::string_view StreamEventKindName(StreamEventKind k);

// One fragment of a tool call. Fragments with the same Index belong to one
// call; Arguments holds only this fragment (the consumer concatenates).
struct ToolCallDelta {
  int64_t Index = 0;
  std::string ID;
  std::string Name;
  std::string Arguments;
  bool operator==(const ToolCallDelta&) const = default;
};

struct StreamEvent {
  StreamEventKind Kind = StreamEventKind::kDelta;
  std::string Text;                            // delta, reasoning_delta
  std::optional<ToolCallDelta> ToolCall;       // tool_call_delta
  std::string FinishReason;                    // done
  std::optional<conversation::Message> Message;  // done: the assembled answer
  conversation::Usage Usage;                   // done
  base::Error Err;                             // error

  static StreamEvent Delta(std::string text);
  static StreamEvent ReasoningDelta(std::string text);
  static StreamEvent ToolCallFragment(ToolCallDelta d);
  static StreamEvent Done(conversation::Message m, std::string finish_reason, conversation::Usage u);
  static StreamEvent Failure(base::Error e);
};

// Receives the events of one stream, in order, on the thread that called
// ChatStream.
using StreamSink = std::function<void(const StreamEvent&)>;

// Told of every retry: attempt number (1 for the first retry), retry limit,
// the wait about to start, and the error of the attempt that just failed.
using RetryHook =
    std::function<void(int attempt, int limit, std::chrono::nanoseconds delay, const base::Error& err)>;

class ChatClient {
 public:
  virtual ~ChatClient() = default;

  // One complete request and answer. The context's cancellation or deadline
  // ends it with the context's error.
  virtual base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) = 0;

  // A streamed request; blocks until the stream ends. An error found before
  // any answer arrives (request refused, transport failure after retries) is
  // returned and the sink is never called. Otherwise the result is success
  // and the sink receives any number of delta, reasoning_delta and
  // tool_call_delta events in the order the provider sent them, then exactly
  // one done or one error event, all before ChatStream returns.
  virtual base::Status ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamSink& sink) = 0;

  // Installs (or with an empty hook removes) the retry observer. Clients
  // that do not retry ignore it; callers never depend on it being called.
  // The front end installs a hook at the start of every turn while other
  // requests of the same client may be running, so implementations keep
  // the hook behind a lock (or an atomic shared pointer), and call it on
  // the thread that runs the retry loop.
  virtual void SetRetryHook(RetryHook hook) { (void)hook; }
};

// Runs ChatStream and folds it into one result: the done event's message,
// finish reason and usage, or the error (returned or streamed). on_event,
// when set, sees every event first.
base::Result<ChatResponse> CollectStream(ChatClient& client, const base::Context& ctx, const ChatRequest& req,
                                         const StreamSink& on_event = {});

// Sentinel for "the provider cannot be reached or refuses for now" (retries
// used up, usage limit). Recognised through any wrapping by its code.
inline constexpr std::string_view kProviderUnavailableCode = "provider_unavailable";
base::Error ErrProviderUnavailable();
bool IsProviderUnavailable(const base::Error& e);

}  // namespace pelkaris::conversation
