/*
 * Runs one JSON-RPC connection in which both ends may send requests. Serve reads lines on the
 * calling thread and sorts them: a message with a method goes through the arrival hook and then to
 * a handler thread, and one with only an id wakes the Call waiting for it in pending_. All output
 * goes through Send, which holds write_mu_ for a whole line so that messages from different
 * threads do not mix. Call gets its answer from the reading thread, so it must not be made on that
 * thread.
 */
#include "headless/rpc_connection.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/json_reader.h"
#include "base/utf8.h"

namespace pelkaris::headless {

namespace {

// Case-insensitive key lookup, as hosts may spell keys in any case.
const Json* FindKey(const Json& j, std::string_view key) {
  // The exact spelling wins over another case: {"ID":1,"id":2} gives 2 for "id". j must be an
  // object, which both callers make sure of.
  if (auto* v = base::Find(j, key)) return v;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < k.size() && eq; ++i) eq = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    if (eq) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string RpcError::Text() const { return "rpc error " + std::to_string(code) + ": " + message; }

Json RpcMessage::ToJson() const {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  if (id) j["id"] = *id;
  if (!method.empty()) j["method"] = method;
  if (params && !params->is_null()) j["params"] = *params;
  // A response carries either an error or a result, so an error hides any result that is also set.
  if (error) {
    j["error"] = Json{{"code", error->code}, {"message", error->message}};
  } else if (result) {
    j["result"] = *result;
  }
  return j;
}

base::Result<RpcMessage> RpcMessage::FromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("json: cannot decode message: not an object", base::codes::kInvalid);
  RpcMessage m;
  // A null id is treated as absent, so a request sent with "id": null is handled as a notification
  // and gets no reply. A null result, by contrast, is kept as a value.
  if (auto* v = FindKey(j, "id"); v && !v->is_null()) m.id = *v;
  if (auto* v = FindKey(j, "method")) {
    if (!v->is_string()) return base::Fail("json: method must be a string", base::codes::kInvalid);
    m.method = v->get<std::string>();
  }
  if (auto* v = FindKey(j, "params"); v && !v->is_null()) m.params = *v;
  if (auto* v = FindKey(j, "result")) m.result = *v;
  if (auto* v = FindKey(j, "error"); v && v->is_object()) {
    RpcError e;
    e.code = static_cast<int>(base::GetInt(*v, "code"));
    e.message = base::GetString(*v, "message");
    m.error = e;
  }
  return m;
}

base::Status RpcConnection::Send(RpcMessage m) {
  std::string line = base::DumpJson(m.ToJson());
  line.push_back('\n');
  std::lock_guard lk(write_mu_);
  // Once a write has been given up, the output may end in the middle of a line, so later messages
  // are refused at once instead of being joined to that fragment.
  if (output_dropped_) return base::Fail("write message: the host stopped reading", base::codes::kIo);
  std::string_view rest = line;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (!rest.empty()) {
    // Writes wait for room in pieces a pipe takes whole, so none blocks
    // past the check: while input is open the host is waited for however
    // long, once it has ended only until the deadline.
    if (input_ended_ && !deadline) deadline = std::chrono::steady_clock::now() + kDrainDeadline;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      output_dropped_ = true;
      return base::Fail("write message: the host stopped reading after its input ended", base::codes::kIo);
    }
    pollfd pfd{out_fd_, POLLOUT, 0};
    int rc = ::poll(&pfd, 1, 100);
    if (rc < 0 && errno != EINTR) return base::FailErrno("write message", errno);
    if (rc <= 0) continue;
    if (pfd.revents & (POLLERR | POLLNVAL)) return base::Fail("write message: output closed", base::codes::kIo);
    // A pipe reported writable has room for PIPE_BUF bytes. Where that is 4096, a line of 10000
    // bytes goes out as 4096, 4096 and 1808.
    ssize_t n = ::write(out_fd_, rest.data(), std::min<size_t>(rest.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::FailErrno("write message", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void RpcConnection::Reply(const Json& id, HandlerResult r) {
  RpcMessage m;
  m.id = id;
  if (r.rpc_error) {
    m.error = *r.rpc_error;
  } else if (r.error) {
    m.error = RpcError{kInternalError, r.error->message()};
  } else {
    // A handler that sets nothing still gets an answer, with a null result, so the client is not
    // left waiting.
    m.result = r.result ? *r.result : Json(nullptr);
  }
  (void)Send(std::move(m));
}

void RpcConnection::Dispatch(const Context& ctx, RpcMessage m, const RequestHandler& handler) {
  {
    std::lock_guard lk(running_mu_);
    // Counted before the thread starts; otherwise Serve could see zero and return while a handler
    // was about to run on this object.
    ++running_;
  }
  std::thread([this, ctx, m = std::move(m), handler] {
    HandlerResult r = handler(ctx, m);
    // Without an id the message is a notification, and the handler's outcome, errors included, is
    // dropped.
    if (m.id) Reply(*m.id, std::move(r));
    std::lock_guard lk(running_mu_);
    if (--running_ == 0) running_cv_.notify_all();
  }).detach();
}

namespace {
// The top-level "id" of a line that does not parse as a whole: members are
// read in order up to the fault; null when no usable id came before it.
Json IdBeforeFault(std::string_view line) {
  // {"id":7,"method":} gives 7 because the id comes before the fault, while {"method":,"id":7}
  // gives null. Only strings and integers count as usable ids.
  base::JsonReader r(line);
  if (r.Peek() != '{' || !r.BeginObject()) return Json(nullptr);
  bool first = true;
  std::string_view key;
  while (r.NextMember(first, &key)) {
    if (key != "id") {
      if (!r.Skip()) break;
      continue;
    }
    if (r.Peek() == '"') {
      std::string id;
      if (r.String(&id)) return Json(id);
    } else if (base::JsonReader::Number n; r.ReadNumber(&n) && n.kind == base::JsonReader::Number::Kind::kInt) {
      return Json(n.i);
    }
    break;
  }
  return Json(nullptr);
}
}  // namespace

base::Status RpcConnection::Serve(const Context& parent, int in_fd, RequestHandler handler) {
  Context ctx = parent.WithCancel();
  std::string buf;
  buf.reserve(65536);
  // Bytes before this index have already been searched for a line feed, so a long line arriving in
  // many chunks is not scanned from its start each time.
  size_t scan_from = 0;
  base::Status status;
  char chunk[65536];
  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    auto parsed = base::ParseJson(line);
    if (!parsed) {
      RpcMessage err;
      // Answered under the request's id when it can be read before the
      // fault, so the client can match the error to what it sent.
      err.id = IdBeforeFault(line);
      err.error = RpcError{kParseError, parsed.error().message()};
      (void)Send(std::move(err));
      return;
    }
    // Valid JSON that is no message (a batch, a scalar, a method that is
    // not a string) is an invalid request, answered with its id when it
    // has a usable one. Batches are not supported.
    base::Result<RpcMessage> msg = RpcMessage::FromJson(*parsed);
    if (!msg) {
      RpcMessage err;
      err.id = Json(nullptr);
      if (parsed->is_object()) {
        if (const Json* id = FindKey(*parsed, "id"); id && (id->is_string() || id->is_number_integer())) err.id = *id;
      }
      std::string why = parsed->is_array() ? "invalid request: batches are not supported" : "invalid request: " + msg.error().message();
      err.error = RpcError{kInvalidRequest, why};
      (void)Send(std::move(err));
      return;
    }
    if (!msg->method.empty()) {
      // Finishes before the next line is read, which is what gives the hook its arrival order;
      // handler threads may run in any order.
      if (arrival_) arrival_(ctx, *msg);
      Dispatch(ctx, std::move(*msg), handler);
    } else if (msg->id) {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lk(pending_mu_);
        // Call stores its id as plain digits, and the dumped form has to match: the number 5 finds
        // "5", but the string "5" is dumped with its quotes and finds nothing.
        auto it = pending_.find(base::DumpJson(*msg->id));
        if (it == pending_.end()) return;  // nobody waits for it any more
        slot = it->second;
        // Removed on the first answer, so a second one with the same id is ignored. The shared
        // pointer keeps the slot valid even if Call has given up meanwhile.
        pending_.erase(it);
      }
      std::lock_guard lk(slot->mu);
      slot->msg = std::move(*msg);
      slot->cv.notify_all();
    }
  };
  for (;;) {
    if (parent.Done()) break;
    pollfd pfd{in_fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, 100);
    if (rc < 0) {
      if (errno == EINTR) continue;
      status = base::FailErrno("read input", errno);
      break;
    }
    if (rc == 0) continue;
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      status = base::FailErrno("read input", errno);
      break;
    }
    if (n == 0) {
      if (!buf.empty()) handle_line(buf);  // last line without a newline
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', scan_from);
      if (nl == std::string::npos) break;
      handle_line(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
      scan_from = start;
    }
    // Done once after all lines of the chunk, since handle_line works on views into buf. With
    // "a\nbc", "bc" stays and scan_from becomes 2, so the next search begins at the new bytes.
    buf.erase(0, start);
    scan_from = buf.size();
    if (buf.size() > kMaxLineBytes) {
      status = base::Fail("read input: line longer than 64 MiB", base::codes::kInvalid);
      break;
    }
  }
  // Must come before the wait: it starts the deadline for handlers stuck in Send, and the cancel
  // releases those waiting in Call on this context. Without them a silent host could keep running_
  // above zero for good.
  input_ended_ = true;
  ctx.Cancel();
  std::unique_lock lk(running_mu_);
  running_cv_.wait(lk, [&] { return running_ == 0; });
  return status;
}

base::Result<Json> RpcConnection::Call(const Context& ctx, std::string_view method, Json params) {
  int64_t id = ++next_id_;
  std::string key = std::to_string(id);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lk(pending_mu_);
    // Registered before sending, because the answer may reach the reading thread before Send
    // returns.
    pending_[key] = slot;
  }
  RpcMessage m;
  m.id = Json(id);
  m.method = std::string(method);
  m.params = std::move(params);
  if (auto st = Send(std::move(m)); !st) {
    std::lock_guard lk(pending_mu_);
    pending_.erase(key);
    return std::unexpected(st.error());
  }
  // Taking slot->mu before the notify closes the gap between the waiter's check of ctx and its
  // going to sleep, in which the wake-up would be lost.
  auto reg = ctx.OnCancel([slot] {
    std::lock_guard lk(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->msg.has_value() || ctx.Done(); });
  // An answer that arrived together with the cancel still wins. Otherwise the slot is unlocked
  // before pending_mu_ is taken, so the two locks are not held together, and erasing a key the
  // reader has already removed does nothing.
  if (!slot->msg) {
    lk.unlock();
    std::lock_guard plk(pending_mu_);
    pending_.erase(key);
    return std::unexpected(ctx.Err());
  }
  if (slot->msg->error) return base::Fail(slot->msg->error->Text(), "rpc");
  return slot->msg->result ? *slot->msg->result : Json(nullptr);
}

// With no id there is nothing to match an answer to, so success means only that the line was
// written.
base::Status RpcConnection::Notify(std::string_view method, Json params) {
  RpcMessage m;
  m.method = std::string(method);
  m.params = std::move(params);
  return Send(std::move(m));
}

}  // namespace pelkaris::headless
