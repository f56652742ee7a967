#include "extensions/mcp/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "providers/network/sse.h"

namespace pelkaris::extensions::mcp {

using base::Json;
namespace net = providers::network;

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kProtocolHeader = "MCP-Protocol-Version";
constexpr std::string_view kSessionLostCode = "mcp_session_lost";
constexpr size_t kShownErrorBody = 400;
// A stream without its own "retry" is resumed after this; a server's value
// is honoured up to the cap.
constexpr std::chrono::milliseconds kDefaultRetry{1000};
constexpr std::chrono::milliseconds kMaxRetry{10000};
constexpr std::chrono::seconds kAnswerTimeout{10};

std::string ShownBody(std::string_view body) {
  std::string shown = base::RedactSecrets(base::StripTerminalControls(body));
  if (shown.size() > kShownErrorBody) shown = std::string(base::utf8::CutAt(shown, kShownErrorBody)) + "…";
  return shown;
}

// A server that lost our session (restarted, or it expired it) answers 404
// as the transport says, or 400 naming the session, as common servers do.
bool SessionLost(int status, std::string_view body, bool had_session) {
  if (!had_session) return false;
  if (status == 404) return true;
  return status == 400 && base::ContainsFold(body, "session");
}

bool SameId(const Json& id, uint64_t want) {
  if (id.is_number_unsigned()) return id.get<uint64_t>() == want;
  if (id.is_number_integer()) return id.get<int64_t>() >= 0 && static_cast<uint64_t>(id.get<int64_t>()) == want;
  if (id.is_string()) return id.get_ref<const std::string&>() == std::to_string(want);
  return false;
}

// The answer to a request the server sent us, as over stdio.
Json AnswerServerRequest(const Json& request) {
  auto m = platform::RpcMessage::FromJson(request);
  if (m) return platform::Answer(rpc::ServerRequests(), base::Context(), *m).ToJson();
  platform::RpcMessage refusal;
  if (const Json* id = base::Find(request, "id")) refusal.id = *id;
  refusal.error = platform::RpcError{platform::kInvalidRequest, "invalid request: " + m.error().message()};
  return refusal.ToJson();
}

}  // namespace

base::Result<std::unique_ptr<McpHttpClient>> McpHttpClient::Connect(const base::Context& ctx,
                                                                    const config::McpServerConfig& entry,
                                                                    const HttpOptions& opts) {
  std::unique_ptr<McpHttpClient> c(new McpHttpClient());
  c->url_ = std::string(base::TrimSpace(ExpandEnvReferences(entry.URL)));
  if (c->url_.empty()) return base::Fail("the server entry has no url", base::codes::kInvalid);
  if (entry.Timeout > 0) c->timeout_ = std::chrono::seconds(std::min<int64_t>(entry.Timeout, config::kMaxTimeoutSeconds));
  for (const auto& [name, value] : entry.Headers) {
    std::string v = ExpandEnvReferences(value);
    // Values that reach a request header are secrets as far as logs and
    // error texts go.
    base::RegisterSecretValues(v);
    c->headers_[name] = std::move(v);
  }
  c->name_ = net::DisplayURL(c->url_);
  PK_TRY(c->Handshake(ctx.WithTimeout(opts.handshake_timeout)));
  return c;
}

std::string McpHttpClient::Name() const {
  std::lock_guard lk(mu_);
  return name_;
}

void McpHttpClient::SetServerName(std::string name) {
  std::lock_guard lk(mu_);
  name_ = std::move(name);
}

void McpHttpClient::AddHeaders(net::Headers& into) const {
  {
    std::lock_guard lk(mu_);
    if (!session_id_.empty()) into.Set(kSessionHeader, session_id_);
    if (!protocol_.empty()) into.Set(kProtocolHeader, protocol_);
  }
  for (const auto& [name, value] : headers_) into.Set(name, value);
}

base::Status McpHttpClient::Handshake(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    session_id_.clear();
    protocol_.clear();
  }
  auto init = Request(ctx, "initialize", rpc::InitializeParams());
  if (!init) return base::Fail(init.error().Wrap("handshake"));
  std::string version = init->is_object() ? base::GetString(*init, "protocolVersion") : std::string();
  {
    std::lock_guard lk(mu_);
    protocol_ = version.empty() ? std::string(rpc::kProtocolVersion) : std::move(version);
  }
  // The handshake already succeeded; a server that refuses the notification
  // still answers requests.
  if (auto st = Notify(ctx, rpc::Notification("notifications/initialized", Json::object())); !st)
    base::LogDebug("mcp {}: initialized notification: {}", Name(), st.error().message());
  return {};
}

base::Status McpHttpClient::Notify(const base::Context& ctx, const Json& message) {
  net::Request req;
  req.method = "POST";
  req.url = url_;
  req.body = base::DumpJson(message);
  req.timeout = timeout_;
  req.max_body = 64u << 10;
  req.follow_redirects = false;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  AddHeaders(req.headers);
  PK_ASSIGN(net::Response resp, net::Do(ctx, req));
  if (resp.status >= 300)
    return base::Fail(fmt::format("status {}: {}", resp.status, ShownBody(resp.body)), "mcp_http_status");
  return {};
}

base::Result<std::string> McpHttpClient::Exchange(const base::Context& parent, uint64_t id, const Json& message,
                                                  std::string* session) {
  // One limit for the whole exchange, resumptions included.
  const base::Context ctx = parent.WithTimeout(timeout_);
  {
    std::lock_guard lk(mu_);
    *session = session_id_;
  }
  std::optional<std::string> answer;
  std::vector<std::thread> answering;
  auto on_event = [&](const net::SseEvent& ev) {
    std::string_view data = base::TrimSpace(ev.data);
    if (data.empty() || data == "[DONE]") return true;  // a priming event, a keep-alive
    auto parsed = base::ParseJson(data);
    if (!parsed || !parsed->is_object()) return true;
    const Json* method = base::Find(*parsed, "method");
    const Json* rid = base::Find(*parsed, "id");
    if (method) {
      // A request of the server gets its answer at once: it may hold ours
      // back until then. Notifications (progress, logs) need none.
      if (rid && !rid->is_null())
        answering.emplace_back([this, reply = AnswerServerRequest(*parsed)] {
          if (auto st = Notify(base::Context().WithTimeout(kAnswerTimeout), reply); !st)
            base::LogDebug("mcp {}: answer to a server request: {}", Name(), st.error().message());
        });
      return true;
    }
    if (!rid || !SameId(*rid, id)) return true;
    answer = std::string(data);
    return false;  // the answer is in: stop reading
  };
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join_all{answering};

  // Reads one response; the answer, or what the stream left to resume from.
  std::string last_id;
  long retry_ms = -1;
  auto read = [&](net::Request req) -> base::Status {
    int status = 0;
    bool event_stream = false;
    std::string body;
    net::SseParser parser(on_event, kMaxHttpBody);
    auto on_head = [&](const net::Response& head) {
      status = head.status;
      event_stream = base::ContainsFold(head.headers.Get("Content-Type"), "text/event-stream");
      if (std::string sid(base::TrimSpace(head.headers.Get(kSessionHeader))); !sid.empty()) {
        std::lock_guard lk(mu_);
        session_id_ = std::move(sid);
      }
      return true;
    };
    bool too_large = false;
    auto on_data = [&](std::string_view piece) {
      if (event_stream && status < 300) return parser.Feed(piece);
      if (body.size() + piece.size() > kMaxHttpBody) {
        too_large = true;
        return false;
      }
      body.append(piece);
      return true;
    };
    auto r = net::Stream(ctx, req, on_head, on_data);
    if (event_stream) {
      if (!parser.LastEventId().empty()) last_id = parser.LastEventId();
      if (parser.RetryMs() >= 0) retry_ms = parser.RetryMs();
    }
    if (answer) return {};
    if (!r) {
      // A stream that breaks off is resumed like one that ends, when it can be.
      if (event_stream && !last_id.empty() && !ctx.Done()) return {};
      return base::Fail(std::move(r.error()));
    }
    if (too_large || parser.TooLong())
      return base::Fail(fmt::format("the reply is larger than {} MiB", kMaxHttpBody >> 20), "mcp_http_too_large");
    if (status >= 400) {
      std::string what = fmt::format("status {}: {}", status, ShownBody(body));
      if (SessionLost(status, body, !session->empty())) return base::Fail(std::move(what), kSessionLostCode);
      return base::Fail(std::move(what), "mcp_http_status");
    }
    if (status >= 300)
      return base::Fail(fmt::format("status {}: redirects are not followed", status), "mcp_http_status");
    if (!event_stream) answer = std::move(body);
    return {};
  };

  net::Request post;
  post.method = "POST";
  post.url = url_;
  post.body = base::DumpJson(message);
  post.follow_redirects = false;
  post.headers.Set("Content-Type", "application/json");
  post.headers.Set("Accept", "application/json, text/event-stream");
  AddHeaders(post.headers);
  PK_TRY(read(std::move(post)));
  // The server ended its event stream without the answer: resumable when an
  // event carried an id.
  for (int attempt = 0; !answer && attempt < kMaxStreamResumes; ++attempt) {
    if (last_id.empty()) return base::Fail("the server ended its event stream without an answer", "mcp_no_answer");
    auto wait = retry_ms >= 0 ? std::chrono::milliseconds(retry_ms) : kDefaultRetry;
    if (!ctx.SleepFor(std::min(wait, kMaxRetry))) return base::Fail(ctx.Err());
    net::Request get;
    get.method = "GET";
    get.url = url_;
    get.follow_redirects = false;
    get.headers.Set("Accept", "text/event-stream");
    get.headers.Set("Last-Event-ID", last_id);
    AddHeaders(get.headers);
    PK_TRY(read(std::move(get)));
  }
  if (!answer)
    return base::Fail(fmt::format("no answer after {} resumptions of the event stream", kMaxStreamResumes),
                      "mcp_no_answer");
  return std::move(*answer);
}

base::Result<Json> McpHttpClient::Request(const base::Context& ctx, std::string_view method, Json params) {
  Json message = rpc::Request(++next_id_, method, std::move(params));
  const uint64_t id = message["id"].get<uint64_t>();
  std::string sent_in;
  auto body = Exchange(ctx, id, message, &sent_in);
  if (!body && body.error().Is(kSessionLostCode) && method != "initialize") {
    // The server forgot the session: one new handshake (unless another call
    // made one meanwhile), then the same request again.
    base::Status fresh;
    {
      std::lock_guard hk(handshake_mu_);
      bool same;
      {
        std::lock_guard lk(mu_);
        same = session_id_ == sent_in;
      }
      if (same) fresh = Handshake(ctx);
    }
    if (!fresh)
      return base::Fail(fresh.error().Wrap(fmt::format("mcp server {}: {}: the server lost the session", Name(), method)));
    base::LogInfo("mcp {}: the server lost the session; started a new one", Name());
    body = Exchange(ctx, id, message, &sent_in);
  }
  if (!body) return base::Fail(body.error().Wrap(fmt::format("mcp server {}: {}", Name(), method)));
  auto parsed = base::ParseJson(*body);
  if (!parsed || !parsed->is_object()) return Json(std::move(*body));
  if (const Json* err = base::Find(*parsed, "error"); err && err->is_object())
    return base::Fail(rpc::ServerError(method, *err).Wrap(fmt::format("mcp server {}", Name())));
  const Json* res = base::Find(*parsed, "result");
  if (!res || res->is_null()) return std::move(*parsed);
  return *res;
}

base::Result<std::vector<McpToolInfo>> McpHttpClient::ListTools(const base::Context& ctx) {
  return rpc::ListTools([&](std::string_view m, Json p) { return Request(ctx, m, std::move(p)); }, Name());
}

base::Result<ShapedCall> McpHttpClient::CallTool(const base::Context& ctx, std::string_view tool, const Json& arguments) {
  return rpc::CallTool([&](std::string_view m, Json p) { return Request(ctx, m, std::move(p)); }, tool, arguments);
}

void McpHttpClient::Close() {
  // The transport's own end of a session: DELETE with the session id. A
  // server without sessions has nothing to end.
  net::Request req;
  {
    std::lock_guard lk(mu_);
    if (session_id_.empty()) return;
  }
  AddHeaders(req.headers);
  {
    std::lock_guard lk(mu_);
    session_id_.clear();
  }
  req.method = "DELETE";
  req.url = url_;
  req.timeout = std::chrono::seconds(3);
  req.max_body = 64 << 10;
  (void)net::Do(base::Context().WithTimeout(std::chrono::seconds(3)), req);
}

}  // namespace pelkaris::extensions::mcp
