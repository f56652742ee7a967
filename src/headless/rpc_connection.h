#pragma once
// JSON-RPC 2.0 over a pair of file descriptors, one message per line. The
// connection is symmetric: incoming requests go to one handler, each on its
// own thread, and the agent can send its own requests (Call) and
// notifications (Notify) to the host while handlers run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelkaris::headless {

using base::Context;
using base::Json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct RpcError {
  int code = 0;
  std::string message;
  std::string Text() const;  // "rpc error <code>: <message>"
};

struct RpcMessage {
  std::optional<Json> id;
  std::string method;
  std::optional<Json> params;
  std::optional<Json> result;
  std::optional<RpcError> error;

  Json ToJson() const;
  static base::Result<RpcMessage> FromJson(const Json& j);
};

// A handler's outcome: a result value, or an error. An RpcError is sent as
// it is; any other failure becomes an internal error with its text.
struct HandlerResult {
  std::optional<Json> result;  // nullopt: JSON null
  std::optional<RpcError> rpc_error;
  std::optional<base::Error> error;
  static HandlerResult Ok(Json v) { return {std::move(v), std::nullopt, std::nullopt}; }
  static HandlerResult Fail(int code, std::string msg) { return {std::nullopt, RpcError{code, std::move(msg)}, std::nullopt}; }
  static HandlerResult Fail(base::Error e) { return {std::nullopt, std::nullopt, std::move(e)}; }
};

using RequestHandler = std::function<HandlerResult(const Context&, const RpcMessage&)>;

// Longest accepted input line: prompts may carry base64 images.
inline constexpr size_t kMaxLineBytes = 64u << 20;
// Once input has ended, how long output may stall before it is dropped: a
// host that closed its end and stopped reading must not hold the agent.
inline constexpr std::chrono::milliseconds kDrainDeadline{3000};

class RpcConnection {
 public:
  explicit RpcConnection(int out_fd) : out_fd_(out_fd) {}
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // Reads messages from in_fd until end of input (a clean end) or a read
  // error (returned). Cancels the handlers' context when reading stops and
  // returns only after every handler has finished.
  base::Status Serve(const Context& ctx, int in_fd, RequestHandler handler);
  // Runs on the reading thread for each request or notification before its
  // handler starts on a thread of its own: what must take effect in the
  // order messages arrived (a prompt's turn marked, so a cancel right
  // behind it finds it) is done here. Set before Serve.
  void OnArrival(std::function<void(const Context&, const RpcMessage&)> hook) { arrival_ = std::move(hook); }

  // Sends a request and waits for its response or the end of ctx. An error
  // response is returned as an Error with code "rpc" and the RpcError text.
  base::Result<Json> Call(const Context& ctx, std::string_view method, Json params);
  base::Status Notify(std::string_view method, Json params);

 private:
  std::function<void(const Context&, const RpcMessage&)> arrival_;
  base::Status Send(RpcMessage m);
  void Reply(const Json& id, HandlerResult r);
  void Dispatch(const Context& ctx, RpcMessage m, const RequestHandler& handler);

  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<RpcMessage> msg;
  };

  int out_fd_;
  std::mutex write_mu_;
  std::atomic<bool> input_ended_{false};
  bool output_dropped_ = false;  // guarded by write_mu_
  std::atomic<int64_t> next_id_{0};
  std::mutex pending_mu_;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  std::mutex running_mu_;
  std::condition_variable running_cv_;
  int running_ = 0;
};

}  // namespace pelkaris::headless
