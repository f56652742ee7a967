#include "extensions/mcp/http_client.h"

#include <fmt/format.h>

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "providers/network/http.h"

namespace pelkaris::extensions::mcp {

using base::Json;
namespace net = providers::network;

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr size_t kMaxEventLine = 64u << 10;
constexpr size_t kShownErrorBody = 400;

}  // namespace

base::Result<std::string> ReplyFromEventStream(std::string_view body) {
  std::optional<std::string> last;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (line.size() > kMaxEventLine) continue;
    if (!line.starts_with("data:")) continue;
    std::string_view payload = base::TrimSpace(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    auto parsed = base::ParseJson(payload);
    if (!parsed || !parsed->is_object()) {
      last = std::string(payload);
      continue;
    }
    if (const Json* err = base::Find(*parsed, "error"); err && err->is_object())
      return base::Fail(rpc::ServerError("request", *err));
    if (const Json* res = base::Find(*parsed, "result"); res && !res->is_null() && !(res->is_object() && res->empty()))
      return std::string(payload);
    last = std::string(payload);
  }
  if (!last) return base::Fail("the event stream held no data", base::codes::kInvalid);
  return *last;
}

base::Result<std::unique_ptr<McpHttpClient>> McpHttpClient::Connect(const base::Context& ctx,
                                                                    const config::McpServerConfig& entry,
                                                                    const HttpOptions& opts) {
  std::unique_ptr<McpHttpClient> c(new McpHttpClient());
  c->url_ = std::string(base::TrimSpace(ExpandEnvReferences(entry.URL)));
  if (c->url_.empty()) return base::Fail("the server entry has no url", base::codes::kInvalid);
  if (entry.Timeout > 0) c->timeout_ = std::chrono::seconds(entry.Timeout);
  for (const auto& [name, value] : entry.Headers) {
    std::string v = ExpandEnvReferences(value);
    // Values that reach a request header are secrets as far as logs and
    // error texts go.
    base::RegisterSecretValues(v);
    c->headers_[name] = std::move(v);
  }
  c->name_ = net::DisplayURL(c->url_);
  auto hctx = ctx.WithTimeout(opts.handshake_timeout);
  auto init = c->Request(hctx, "initialize", rpc::InitializeParams());
  if (!init) return base::Fail(init.error().Wrap("handshake"));
  // The handshake already succeeded; a server that refuses the notification
  // still answers requests.
  (void)c->Post(ctx, rpc::Notification("notifications/initialized", Json::object()), false);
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

base::Result<std::string> McpHttpClient::Post(const base::Context& ctx, const Json& message, bool want_reply) {
  net::Request req;
  req.method = "POST";
  req.url = url_;
  req.body = base::DumpJson(message);
  req.timeout = timeout_;
  req.max_body = kMaxHttpBody;
  req.follow_redirects = false;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  {
    std::lock_guard lk(mu_);
    if (!session_id_.empty()) req.headers.Set(kSessionHeader, session_id_);
  }
  for (const auto& [name, value] : headers_) req.headers.Set(name, value);
  PK_ASSIGN(net::Response resp, net::Do(ctx, req));
  if (std::string sid(base::TrimSpace(resp.headers.Get(kSessionHeader))); !sid.empty()) {
    std::lock_guard lk(mu_);
    session_id_ = std::move(sid);
  }
  if (resp.status >= 400) {
    std::string body = base::RedactSecrets(base::StripTerminalControls(resp.body));
    if (body.size() > kShownErrorBody) body = std::string(base::utf8::CutAt(body, kShownErrorBody)) + "…";
    return base::Fail(fmt::format("status {}: {}", resp.status, body), "mcp_http_status");
  }
  if (!want_reply) return std::string();
  if (resp.status >= 300)
    return base::Fail(fmt::format("status {}: redirects are not followed", resp.status), "mcp_http_status");
  if (base::ContainsFold(resp.headers.Get("Content-Type"), "text/event-stream")) return ReplyFromEventStream(resp.body);
  return std::move(resp.body);
}

base::Result<Json> McpHttpClient::Request(const base::Context& ctx, std::string_view method, Json params) {
  uint64_t id = ++next_id_;
  auto body = Post(ctx, rpc::Request(id, method, std::move(params)), true);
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
    req.headers.Set(kSessionHeader, session_id_);
    session_id_.clear();
  }
  req.method = "DELETE";
  req.url = url_;
  req.timeout = std::chrono::seconds(3);
  req.max_body = 64 << 10;
  for (const auto& [name, value] : headers_) req.headers.Set(name, value);
  (void)net::Do(base::Context().WithTimeout(std::chrono::seconds(3)), req);
}

}  // namespace pelkaris::extensions::mcp
