#pragma once
// What the three provider clients share: their settings (endpoint, how to
// authenticate, transport, retry and time limits, default options), one
// non-streaming exchange, and one streamed exchange that hands the reply
// body to a line reader as it arrives.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/credentials.h"
#include "conversation/chat.h"
#include "providers/errors.h"
#include "providers/network/http.h"
#include "providers/retry.h"

namespace pelkaris::providers {

// Values shared by the API styles.
inline constexpr std::string_view kFunctionType = "function";        // tool and tool-call type
inline constexpr std::string_view kToolCallsFinishReason = "tool_calls";
inline constexpr std::string_view kLengthFinishReason = "length";
inline constexpr std::string_view kStopFinishReason = "stop";

// Puts the model's credential on an outgoing request.
using AuthHook = std::function<base::Status(network::Request& req)>;

// A hook applying the credential (a copy is kept) with ApplyAuthToRequest.
AuthHook CredentialAuthHook(config::Credential cred);

// config::AuthRequest over a transport request.
class AuthRequestAdapter final : public config::AuthRequest {
 public:
  explicit AuthRequestAdapter(network::Request& req) : req_(req) {}
  std::string Url() const override { return req_.url; }
  void SetUrl(std::string url) override { req_.url = std::move(url); }
  std::string Header(std::string_view name) const override { return req_.headers.Get(name); }
  void SetHeader(std::string_view name, std::string value) override { req_.headers.Set(name, std::move(value)); }

 private:
  network::Request& req_;
};

inline constexpr std::chrono::seconds kStreamIdleTimeout{900};
inline constexpr std::chrono::seconds kChatTimeout{900};
inline constexpr size_t kStreamQueueCapacity = 32;

// The retry hook of a client. It may be replaced while a request runs on
// another thread; each exchange takes the hook once and keeps it alive.
class RetryHookSlot {
 public:
  RetryHookSlot() = default;
  RetryHookSlot(const RetryHookSlot& o) : hook_(o.Get()) {}
  RetryHookSlot& operator=(const RetryHookSlot& o) {
    if (this != &o) Replace(o.Get());
    return *this;
  }
  void Set(RetryHook hook) { Replace(hook ? std::make_shared<const RetryHook>(std::move(hook)) : nullptr); }
  std::shared_ptr<const RetryHook> Get() const {
    std::lock_guard lk(mu_);
    return hook_;
  }

 private:
  void Replace(std::shared_ptr<const RetryHook> h) {
    std::lock_guard lk(mu_);
    hook_.swap(h);
  }  // the old hook is released outside the lock
  mutable std::mutex mu_;
  std::shared_ptr<const RetryHook> hook_;
};

// Settings every client has; filled by its constructor and the factory,
// then only read (the retry hook excepted: see RetryHookSlot).
struct ClientCore {
  std::string BaseURL;  // no trailing "/"
  std::string APIKey;
  AuthHook Auth;
  network::Transport HTTPClient;  // a copy of the process default, taken at construction
  int MaxRetries = 0;             // 0: the retry loop's default
  RetryHookSlot Hook;
  conversation::ChatOptions Defaults;
  // Time limits; tests shorten them.
  std::chrono::milliseconds IdleTimeout = kStreamIdleTimeout;
  std::chrono::milliseconds ChatTimeout = kChatTimeout;
  Sleeper Sleep;  // empty: really wait

  explicit ClientCore(std::string_view base_url);
};

std::string TrimTrailingSlashes(std::string_view s);

// A JSON POST to core.BaseURL + path (placed before any query of the base)
// with the credential applied.
base::Result<network::Request> BuildJsonPost(const ClientCore& core, std::string_view path, std::string body,
                                            bool bearer_key);

// Sends once and reads the whole body, whatever the status. Transport
// failures (and a failed auth hook, via the build) are the error.
std::expected<network::Response, AttemptError> SendOnce(const base::Context& ctx, const ClientCore& core,
                                                        const network::Request& req);

// How a started stream's body ended.
struct StreamEnd {
  base::Status status;  // ok: end of body or the reader stopped
  bool stopped = false; // the reader stopped (a final event)
  // A successful reply that was not an event stream (a server that ignores
  // "stream", or an error object sent with status 200): its whole body,
  // which the reader decodes as a non-streamed reply. No line was read.
  std::optional<std::string> whole;
};

struct StreamOptions {
  size_t max_line = 0;        // 0: no limit
  bool process_tail = false;  // a last line without "\n" still counts
};

// An HTTPStatusError for a refused reply, with the wait the server asked
// for in Retry-After.
AttemptError RefusedReply(network::Response& res, std::string_view context);

// Sends once. A status of 300 or more reads the whole reply and fails with
// an HTTPStatusError (status and body kept); a transport failure before
// the answer fails too. Otherwise every body line goes to on_line (which
// returns false to stop reading), the result is success, and *end tells
// how the body ended: plainly, ErrStreamIdle, ErrStreamInterrupted around
// the cause, the context's own error, or a line that was too long. A body
// that is JSON rather than events is read whole into end->whole. After the
// reader stops, the rest of the body is read (a little of it, briefly) so
// the connection can carry the next request.
AttemptResult SendStream(const base::Context& ctx, const ClientCore& core, const network::Request& req,
                         const StreamOptions& options, const std::function<bool(std::string_view line)>& on_line,
                         StreamEnd* end);

// The retry loop over one exchange with the client's retry settings. When
// the loop gives up, `again` (if set and the context is live) may adjust
// what the next attempt sends and ask for a fresh loop by returning true.
// Fails with the last attempt's error. The caller cancels its context.
base::Status RetryExchange(const base::Context& ctx, const ClientCore& core, std::string_view label,
                           const std::function<AttemptResult()>& attempt,
                           const std::function<bool(const AttemptError&)>& again = {});

// One exchange with a model endpoint, as every client makes it; a client
// gives only how it sends an attempt and how it reads the reply.
using SendFn = std::function<AttemptResult(const network::Request&)>;
// Builds the attempt's request (or, falling back, several in turn) and
// hands each to send.
using AttemptFn = std::function<AttemptResult(const SendFn& send)>;
// The attempt of a client whose request one builder makes.
AttemptFn SendBuilt(std::function<base::Result<network::Request>()> build);

struct ExchangeSpec {
  std::string_view label;  // what the retry notes and errors name
  AttemptFn attempt;
  std::function<bool(const AttemptError&)> again;  // see RetryExchange; may be empty
};

// A whole reply: under the client's chat deadline, each attempt's reply is
// refused when its status is 300 or more and decoded otherwise (a decoding
// error fails the attempt), retried as the client's settings say.
base::Result<conversation::ChatResponse> WholeExchange(
    const base::Context& parent, const ClientCore& core, const ExchangeSpec& spec,
    const std::function<base::Result<conversation::ChatResponse>(std::string_view body)>& decode);

// A streamed reply: each attempt's body lines go to line (false stops the
// reading), and once an attempt succeeds finish learns how its body ended.
base::Status StreamExchange(const base::Context& parent, const ClientCore& core, const ExchangeSpec& spec,
                            const StreamOptions& options, const std::function<bool(std::string_view line)>& line,
                            const std::function<void(const StreamEnd&)>& finish);

// Parses JSON text from a server without throwing; invalid UTF-8 is
// replaced first, and so is a "\u" escape of half a surrogate pair (by
// U+FFFD). A discarded value (is_discarded()) when it does not parse.
base::Json ParseLenient(std::string_view text);

// Sends a whole reply to a stream's sink as a streamed one would arrive:
// reasoning, text, tool calls, then done.
void SendWholeReply(const conversation::StreamSink& sink, conversation::ChatResponse reply);
// The same for a reply still to be decoded: a decoding error ends the stream.
void SendWholeReply(const conversation::StreamSink& sink, base::Result<conversation::ChatResponse> reply);

// The JSON object on a server-sent "data:" line; nullopt for any other
// line and for a payload that is not a JSON object (readers skip both).
// *payload, when given, is set to the raw payload of a "data:" line.
std::optional<base::Json> DataEvent(std::string_view line, std::string_view* payload = nullptr);

// Case-insensitive member lookup (exact spelling first, then the last
// member whose name matches without regard to case); nullptr when absent
// or when j is not an object.
const base::Json* Member(const base::Json& j, std::string_view key);
std::string MemberString(const base::Json& j, std::string_view key);
int64_t MemberInt(const base::Json& j, std::string_view key);
// The member as raw JSON text ("" when absent or null).
std::string MemberRaw(const base::Json& j, std::string_view key);

}  // namespace pelkaris::providers
