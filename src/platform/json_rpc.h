#pragma once
// JSON-RPC 2.0 with a peer over a pair of file descriptors. The connection
// is symmetric: the peer's requests go through a method table, each handler
// on a thread of its own, while our own requests (Call) and notifications
// (Notify) go out and wait for their answers. The editor protocol and the
// MCP client both speak through it, so framing, ids and limits are handled
// in one place.
//
// Messages are written one per line. A message that cannot be taken (not
// JSON, or over the size limit) is skipped; when the id it opens with names
// one of our calls, that call fails at once instead of waiting out its time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelkaris::platform {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Error codes of a failed Call besides the context's own.
namespace rpc_codes {
inline constexpr char kErrorAnswer[] = "rpc";          // the peer answered with an error
inline constexpr char kClosed[] = "rpc_closed";        // the peer's output ended first
inline constexpr char kRefused[] = "rpc_refused";      // the answer could not be taken
}  // namespace rpc_codes

struct RpcError {
  int code = 0;
  std::string message;
  std::string Text() const;  // "rpc error <code>: <message>"
};

struct RpcMessage {
  std::optional<base::Json> id;
  std::string method;
  std::optional<base::Json> params;
  std::optional<base::Json> result;
  std::optional<RpcError> error;

  base::Json ToJson() const;
  // Keys are matched in any case, as some peers capitalise them.
  static base::Result<RpcMessage> FromJson(const base::Json& j);
};

// A handler's outcome: a result value, or an error. An RpcError is sent as
// it is; any other failure becomes an internal error with its text.
struct HandlerResult {
  std::optional<base::Json> result;  // nullopt: JSON null
  std::optional<RpcError> rpc_error;
  std::optional<base::Error> error;
  static HandlerResult Ok(base::Json v) { return {std::move(v), std::nullopt, std::nullopt}; }
  static HandlerResult Fail(int code, std::string msg) {
    return {std::nullopt, RpcError{code, std::move(msg)}, std::nullopt};
  }
  static HandlerResult Fail(base::Error e) { return {std::nullopt, std::nullopt, std::move(e)}; }
};

using RpcHandler = std::function<HandlerResult(const base::Context&, const RpcMessage&)>;

// The methods the peer may call. A request for a method not in the table is
// answered "method not found" whatever its params; a notification of one is
// ignored.
class RpcMethods {
 public:
  RpcMethods& On(std::string method, RpcHandler handler);
  const RpcHandler* Find(std::string_view method) const;

 private:
  std::map<std::string, RpcHandler, std::less<>> table_;
};

// The reply to a request of the peer: its handler's outcome, or "method not
// found". For transports that carry messages some other way (MCP over HTTP)
// as for the connection.
RpcMessage Answer(const RpcMethods& methods, const base::Context& ctx, const RpcMessage& request);

enum class RpcFraming {
  kLines,
  // Lines, or bodies after a Content-Length header: MCP servers write either.
  kLinesOrHeaders,
};

struct RpcOptions {
  RpcFraming framing = RpcFraming::kLines;
  // The largest message read. A larger one is skipped as it streams past,
  // so it never sits in memory whole.
  size_t max_frame = 64u << 20;
  // Whether a message that cannot be taken is answered with an error. A
  // peer that asks us things expects it; a server that prints noise to its
  // output must not be sent answers to what it never asked.
  bool answer_faults = true;
  // Once input has ended, how long output may stall before it is dropped:
  // a peer that closed its end and stopped reading must not hold us.
  std::chrono::milliseconds drain_deadline{3000};
  // Told why each message that could not be taken was skipped, for the log.
  std::function<void(const std::string& why)> on_fault;
};

class RpcConnection {
 public:
  explicit RpcConnection(int out_fd, RpcOptions opts = {});
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // Reads messages from in_fd until end of input (a clean end), the end of
  // ctx, or a read error (returned). When reading stops it cancels the
  // handlers' context, fails every call still waiting, and returns only
  // after every handler has finished. The table must outlive Serve.
  base::Status Serve(const base::Context& ctx, int in_fd, const RpcMethods& methods);
  // Runs on the reading thread for each request or notification before its
  // handler starts on a thread of its own: what must take effect in the
  // order messages arrived (a prompt's turn marked, so a cancel right
  // behind it finds it) is done here. Set before Serve.
  void OnArrival(std::function<void(const base::Context&, const RpcMessage&)> hook) { arrival_ = std::move(hook); }

  // Sends a request and waits for its answer, the end of ctx or the end of
  // the peer's output. The answer is returned whole, an error answer too.
  base::Result<RpcMessage> Exchange(const base::Context& ctx, std::string_view method, base::Json params);
  // The same, with an error answer returned as an Error with code
  // rpc_codes::kErrorAnswer and the RpcError's text.
  base::Result<base::Json> Call(const base::Context& ctx, std::string_view method, base::Json params);
  base::Status Notify(std::string_view method, base::Json params, const base::Context& ctx = base::Context());

  // No write is under way when this returns and none starts after it, so
  // the caller may close the output descriptor.
  void StopWriting();
  // True once the peer's output has ended.
  bool Ended() const { return ended_.load(); }

 private:
  // What a waiting call receives: the peer's answer, or why the answer
  // could not be taken.
  struct Awaited {
    RpcMessage msg;
    std::string refused;
  };
  using Slot = base::Channel<Awaited>;
  base::Status Send(const RpcMessage& m, const base::Context& ctx);
  void Take(const base::Context& ctx, std::string_view frame, const RpcMethods& methods);
  void Dispatch(const base::Context& ctx, RpcMessage m, const RpcMethods& methods);
  // A message that cannot be taken (`what` is wrong with it): the call it
  // answers fails, and the peer is told when it expects that.
  void Refuse(std::string_view head, int code, const std::string& what);

  int out_fd_;
  RpcOptions opts_;
  std::function<void(const base::Context&, const RpcMessage&)> arrival_;
  std::mutex write_mu_;
  std::atomic<bool> stop_writing_{false};
  std::atomic<bool> ended_{false};
  bool output_dropped_ = false;  // guarded by write_mu_
  std::atomic<int64_t> next_id_{0};
  std::mutex pending_mu_;
  std::map<int64_t, std::shared_ptr<Slot>> pending_;  // calls waiting, by id
  std::mutex running_mu_;
  std::condition_variable running_cv_;
  int running_ = 0;
};

}  // namespace pelkaris::platform
