#include "platform/json_rpc.h"

#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "base/strings.h"
#include "platform/signals.h"

namespace pelkaris::platform {

using base::Context;
using base::Json;

namespace {

const Json* FindKey(const Json& j, std::string_view key) {
  if (auto* v = base::Find(j, key)) return v;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

// The id our call was sent with, as the peer wrote it back: a number, or
// the same number as a string.
std::optional<int64_t> CallId(const Json& id) {
  if (id.is_number_integer()) return id.get<int64_t>();
  if (!id.is_string()) return std::nullopt;
  const auto& s = id.get_ref<const std::string&>();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool UsableId(const Json& id) { return id.is_string() || id.is_number_integer(); }

// What the top-level members of a message that cannot be taken say before
// the fault (or the cut, for the head of an oversized one).
struct HeadFacts {
  bool object = false;  // opens as an object with at least one member
  std::optional<Json> id;
  bool request = false;  // a "method" member came before the fault
};

HeadFacts ReadHead(std::string_view head) {
  HeadFacts f;
  base::JsonReader r(head);
  if (r.Peek() != '{' || !r.BeginObject()) return f;
  bool first = true;
  std::string_view key;
  while (r.NextMember(first, &key)) {
    f.object = true;
    if (base::EqualFold(key, "method")) f.request = true;
    if (!base::EqualFold(key, "id") || f.id) {
      if (!r.Skip()) break;
      continue;
    }
    if (r.Peek() == '"') {
      std::string id;
      if (!r.String(&id)) break;
      f.id = Json(id);
    } else if (base::JsonReader::Number n; r.ReadNumber(&n) && n.kind == base::JsonReader::Number::Kind::kInt) {
      f.id = Json(n.i);
    } else {
      break;
    }
  }
  return f;
}

// Splits what arrives into messages: lines, and with header framing also
// bodies of a Content-Length. Each byte is looked at once, and a message
// over the limit is counted as it streams past rather than kept.
class FrameReader {
 public:
  using FrameFn = std::function<void(std::string_view)>;
  using OversizedFn = std::function<void(std::string_view head, uint64_t size)>;
  static constexpr size_t kHead = 1024;

  FrameReader(RpcFraming framing, size_t max, FrameFn frame, OversizedFn oversized)
      : framing_(framing), max_(max), frame_(std::move(frame)), oversized_(std::move(oversized)) {}

  void Feed(std::string_view bytes) {
    buf_.append(bytes);
    for (;;) {
      if (skip_ > 0) {
        uint64_t n = std::min<uint64_t>(skip_, buf_.size() - start_);
        start_ += n;
        skip_ -= n;
        if (skip_ > 0) break;
        scan_ = start_;
        oversized_(head_, size_);
        continue;
      }
      if (want_body_ > 0) {
        if (buf_.size() - start_ < want_body_) break;
        frame_(std::string_view(buf_).substr(start_, want_body_));
        start_ = scan_ = start_ + want_body_;
        want_body_ = 0;
        continue;
      }
      size_t nl = buf_.find('\n', std::max(scan_, start_));
      if (nl == std::string::npos) {
        scan_ = buf_.size();
        if (buf_.size() - start_ > max_) {
          if (!discarding_) {
            head_ = buf_.substr(start_, kHead);
            size_ = 0;
          }
          discarding_ = true;
          size_ += buf_.size() - start_;
          start_ = scan_ = buf_.size();
        }
        break;
      }
      std::string_view line(buf_.data() + start_, nl - start_);
      start_ = scan_ = nl + 1;
      if (discarding_) {
        discarding_ = false;
        size_ += line.size();
        oversized_(head_, size_);
        continue;
      }
      Line(line);
    }
    // Consumed input is dropped from the front only when it is most of the
    // buffer, so the copying stays linear.
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
      buf_.erase(0, start_);
      scan_ -= std::min(scan_, start_);
      start_ = 0;
    }
  }

  // The end of input: a last line without its newline is a message too.
  void Finish() {
    if (discarding_) {
      oversized_(head_, size_);
    } else if (skip_ == 0 && want_body_ == 0 && start_ < buf_.size()) {
      std::string rest = buf_.substr(start_);
      Line(rest);
    }
    buf_.clear();
    start_ = scan_ = 0;
  }

 private:
  void Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (framing_ == RpcFraming::kLines) {
      if (!line.empty()) frame_(line);
      return;
    }
    if (!line.empty() && line.front() == '{') {
      length_.reset();
      frame_(line);
      return;
    }
    if (line.empty()) {
      // The blank line that ends a header block; without a length it
      // frames nothing.
      if (length_ && *length_ > max_) {
        skip_ = size_ = *length_;
        head_ = buf_.substr(start_, kHead);
      } else if (length_) {
        want_body_ = *length_;
      }
      length_.reset();
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !base::EqualFold(base::TrimSpace(line.substr(0, colon)), "content-length")) return;
    std::string_view v = base::TrimSpace(line.substr(colon + 1));
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size() && n > 0) length_ = n;
  }

  RpcFraming framing_;
  size_t max_;
  FrameFn frame_;
  OversizedFn oversized_;
  std::string buf_;
  size_t start_ = 0;  // buf_[start_, ...) is unread
  size_t scan_ = 0;   // a newline was looked for up to here
  std::optional<uint64_t> length_;  // the Content-Length of the header block being read
  uint64_t want_body_ = 0;  // bytes of a header-framed body still to come
  uint64_t skip_ = 0;       // bytes of an oversized body to throw away
  bool discarding_ = false;  // inside a line over the limit
  std::string head_;         // the start of the message being thrown away
  uint64_t size_ = 0;
};

}  // namespace

std::string RpcError::Text() const { return "rpc error " + std::to_string(code) + ": " + message; }

Json RpcMessage::ToJson() const {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  if (id) j["id"] = *id;
  if (!method.empty()) j["method"] = method;
  if (params && !params->is_null()) j["params"] = *params;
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

RpcMethods& RpcMethods::On(std::string method, RpcHandler handler) {
  table_[std::move(method)] = std::move(handler);
  return *this;
}

const RpcHandler* RpcMethods::Find(std::string_view method) const {
  auto it = table_.find(method);
  return it == table_.end() ? nullptr : &it->second;
}

RpcMessage Answer(const RpcMethods& methods, const Context& ctx, const RpcMessage& request) {
  const RpcHandler* handler = methods.Find(request.method);
  HandlerResult r = handler ? (*handler)(ctx, request)
                            : HandlerResult::Fail(kMethodNotFound, "method not found: " + request.method);
  RpcMessage m;
  m.id = request.id ? *request.id : Json(nullptr);
  if (r.rpc_error) {
    m.error = *r.rpc_error;
  } else if (r.error) {
    m.error = RpcError{kInternalError, r.error->message()};
  } else {
    m.result = r.result ? std::move(*r.result) : Json(nullptr);
  }
  return m;
}

RpcConnection::RpcConnection(int out_fd, RpcOptions opts) : out_fd_(out_fd), opts_(std::move(opts)) {}

base::Status RpcConnection::Send(const RpcMessage& m, const Context& ctx) {
  std::string line = base::DumpJson(m.ToJson());
  line.push_back('\n');
  SigpipeGuard no_sigpipe;
  std::lock_guard lk(write_mu_);
  if (stop_writing_) return base::Fail("write message: the connection was closed", rpc_codes::kClosed);
  if (output_dropped_) return base::Fail("write message: the peer stopped reading", base::codes::kIo);
  std::string_view rest = line;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (!rest.empty()) {
    // Writes wait for room in pieces a pipe takes whole, so none blocks
    // past the checks: while input is open the peer is waited for as long
    // as ctx allows, once it has ended only until the drain deadline.
    if (stop_writing_) return base::Fail("write message: the connection was closed", rpc_codes::kClosed);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (ended_ && !deadline) deadline = std::chrono::steady_clock::now() + opts_.drain_deadline;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      output_dropped_ = true;
      return base::Fail("write message: the peer stopped reading after its output ended", base::codes::kIo);
    }
    pollfd pfd{out_fd_, POLLOUT, 0};
    int rc = ::poll(&pfd, 1, 50);
    if (rc < 0 && errno != EINTR) return base::FailErrno("write message", errno);
    if (rc <= 0) continue;
    if (pfd.revents & (POLLERR | POLLNVAL)) return base::Fail("write message: output closed", base::codes::kIo);
    ssize_t n = ::write(out_fd_, rest.data(), std::min<size_t>(rest.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::FailErrno("write message", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void RpcConnection::StopWriting() {
  stop_writing_ = true;
  std::lock_guard lk(write_mu_);
}

void RpcConnection::Dispatch(const Context& ctx, RpcMessage m, const RpcMethods& methods) {
  if (!m.id && !methods.Find(m.method)) return;  // a notification nobody reads
  {
    std::lock_guard lk(running_mu_);
    ++running_;
  }
  // Even a refusal is written from a thread of its own: the reading thread
  // never waits for the peer to read.
  std::thread([this, ctx, m = std::move(m), &methods] {
    RpcMessage reply = Answer(methods, ctx, m);
    if (m.id) (void)Send(reply, Context());
    std::lock_guard lk(running_mu_);
    if (--running_ == 0) running_cv_.notify_all();
  }).detach();
}

void RpcConnection::Refuse(std::string_view head, int code, const std::string& what) {
  const std::string why = "reply " + what;
  if (opts_.on_fault) opts_.on_fault("message " + what);
  HeadFacts f = ReadHead(head);
  // An answer to one of our calls fails that call now. When its id cannot
  // be read, it may answer any of them, so all fail rather than wait.
  bool answered_call = false;
  if (f.object && !f.request) {
    std::vector<std::shared_ptr<Slot>> failed;
    {
      std::lock_guard lk(pending_mu_);
      std::optional<int64_t> n = f.id ? CallId(*f.id) : std::nullopt;
      for (auto& [id, slot] : pending_)
        if (!f.id || (n && id == *n)) failed.push_back(slot);
    }
    answered_call = f.id && !failed.empty();
    for (auto& slot : failed) (void)slot->TrySend(Awaited{{}, why});
  }
  if (!opts_.answer_faults || answered_call) return;
  // Answered under the message's id when it can be read before the fault,
  // so the peer can match the error to what it sent.
  RpcMessage err;
  err.id = f.id ? *f.id : Json(nullptr);
  err.error = RpcError{code, "message " + what};
  (void)Send(err, Context());
}

void RpcConnection::Take(const Context& ctx, std::string_view frame, const RpcMethods& methods) {
  auto parsed = base::ParseJson(frame);
  if (!parsed) {
    Refuse(frame, kParseError, "is not valid JSON: " + parsed.error().message());
    return;
  }
  // Valid JSON that is no message (a batch, a scalar, a method that is not
  // a string) is an invalid request, answered with its id when it has a
  // usable one. Batches are not supported.
  base::Result<RpcMessage> msg = RpcMessage::FromJson(*parsed);
  if (!msg) {
    if (!opts_.answer_faults) return;
    RpcMessage err;
    err.id = Json(nullptr);
    if (parsed->is_object())
      if (const Json* id = FindKey(*parsed, "id"); id && UsableId(*id)) err.id = *id;
    std::string why = parsed->is_array() ? "invalid request: batches are not supported"
                                         : "invalid request: " + msg.error().message();
    err.error = RpcError{kInvalidRequest, why};
    (void)Send(err, Context());
    return;
  }
  if (!msg->method.empty()) {
    // The peer's ids are its own and may equal ours: a request is never
    // taken for an answer.
    if (arrival_) arrival_(ctx, *msg);
    Dispatch(ctx, std::move(*msg), methods);
    return;
  }
  if (!msg->id) return;
  std::optional<int64_t> n = CallId(*msg->id);
  if (!n) return;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(pending_mu_);
    auto it = pending_.find(*n);
    if (it == pending_.end()) return;  // nobody waits for it any more
    slot = it->second;
  }
  // A second answer to one id is dropped: the reader never waits on a slot.
  (void)slot->TrySend(Awaited{std::move(*msg), {}});
}

base::Status RpcConnection::Serve(const Context& parent, int in_fd, const RpcMethods& methods) {
  Context ctx = parent.WithCancel();
  const size_t max = opts_.max_frame;
  FrameReader reader(
      opts_.framing, max, [&](std::string_view frame) { Take(ctx, frame, methods); },
      [&](std::string_view head, uint64_t size) {
        Refuse(head, kInvalidRequest,
               fmt::format("larger than {} MiB ({} bytes) refused", max >> 20, size));
      });
  base::Status status;
  char chunk[65536];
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
      reader.Finish();
      break;
    }
    reader.Feed(std::string_view(chunk, static_cast<size_t>(n)));
  }
  // Whoever still waits learns now that no answer will come.
  std::map<int64_t, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lk(pending_mu_);
    ended_ = true;
    waiting.swap(pending_);
  }
  ctx.Cancel();
  for (auto& [id, slot] : waiting) slot->Close();
  std::unique_lock lk(running_mu_);
  running_cv_.wait(lk, [&] { return running_ == 0; });
  return status;
}

base::Result<RpcMessage> RpcConnection::Exchange(const Context& ctx, std::string_view method, Json params) {
  int64_t id = ++next_id_;
  auto slot = std::make_shared<Slot>(1);
  {
    std::lock_guard lk(pending_mu_);
    if (ended_) return base::Fail("the peer's output has ended", rpc_codes::kClosed);
    pending_[id] = slot;
  }
  struct Unregister {
    RpcConnection* c;
    int64_t id;
    ~Unregister() {
      std::lock_guard lk(c->pending_mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};
  RpcMessage m;
  m.id = Json(id);
  m.method = std::string(method);
  m.params = std::move(params);
  if (auto st = Send(m, ctx); !st) return std::unexpected(st.error());
  std::optional<Awaited> got = slot->Recv(ctx);
  if (!got) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    return base::Fail("the peer's output ended before it answered", rpc_codes::kClosed);
  }
  if (!got->refused.empty()) return base::Fail(got->refused, rpc_codes::kRefused);
  return std::move(got->msg);
}

base::Result<Json> RpcConnection::Call(const Context& ctx, std::string_view method, Json params) {
  PK_ASSIGN(RpcMessage answer, Exchange(ctx, method, std::move(params)));
  if (answer.error) return base::Fail(answer.error->Text(), rpc_codes::kErrorAnswer);
  return answer.result ? std::move(*answer.result) : Json(nullptr);
}

base::Status RpcConnection::Notify(std::string_view method, Json params, const Context& ctx) {
  RpcMessage m;
  m.method = std::string(method);
  m.params = std::move(params);
  return Send(m, ctx);
}

}  // namespace pelkaris::platform
