#include "providers/exchange.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "providers/network/sse.h"

namespace pelkaris::providers {

namespace {
// A refused reply is read whole, but a server cannot make us hold more.
constexpr size_t kMaxRefusedBody = 4u << 20;
constexpr size_t kMaxReplyBody = 64u << 20;
}  // namespace

AuthHook CredentialAuthHook(config::Credential cred) {
  return [cred = std::move(cred)](network::Request& req) -> base::Status {
    AuthRequestAdapter a(req);
    return config::ApplyAuthToRequest(&a, cred);
  };
}

ClientCore::ClientCore(std::string_view base_url)
    : BaseURL(TrimTrailingSlashes(base_url)), HTTPClient(network::DefaultTransport()) {}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

base::Result<network::Request> BuildJsonPost(const ClientCore& core, std::string_view path, std::string body,
                                            bool bearer_key) {
  network::Request req;
  req.method = "POST";
  req.url = core.BaseURL + std::string(path);
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  if (core.Auth) {
    PK_TRY(core.Auth(req));
  } else if (bearer_key && !core.APIKey.empty()) {
    req.headers.Set("Authorization", "Bearer " + core.APIKey);
  }
  return req;
}

std::expected<network::Response, AttemptError> SendOnce(const base::Context& ctx, const ClientCore& core,
                                                        const network::Request& req) {
  network::Request r = req;
  r.max_body = kMaxReplyBody;
  auto res = network::Do(ctx, r, core.HTTPClient);
  if (!res) return std::unexpected(AttemptError(std::move(res.error())));
  return std::move(*res);
}

AttemptResult SendStream(const base::Context& ctx, const ClientCore& core, const network::Request& req,
                         const StreamOptions& options, const std::function<bool(std::string_view line)>& on_line,
                         StreamEnd* end) {
  network::Request r = req;
  r.idle_timeout = core.IdleTimeout;
  int status = 0;
  bool ok_head = false, too_long = false, stopped = false;
  std::string refused;
  network::LineSplitter lines(options.max_line);
  auto res = network::Stream(
      ctx, r,
      [&](const network::Response& h) {
        status = h.status;
        ok_head = status > 0 && status < 300;
        return true;
      },
      [&](std::string_view d) {
        if (!ok_head) {
          if (refused.size() < kMaxRefusedBody) refused.append(d.substr(0, kMaxRefusedBody - refused.size()));
          return true;
        }
        bool go = lines.Feed(d, on_line);
        if (!go) (lines.TooLong() ? too_long : stopped) = true;
        return go;
      },
      core.HTTPClient);
  std::string label = r.method + " " + network::DisplayURL(r.url);
  if (status == 0) {
    if (res) return std::unexpected(AttemptError(base::Error(label + ": no response", std::string(network::codes::kEof))));
    return std::unexpected(AttemptError(std::move(res.error())));
  }
  if (!ok_head) return std::unexpected(HTTPStatusError(status, std::move(refused), label));

  StreamEnd out;
  if (too_long) {
    out.status = base::Fail(label + ": stream line longer than " + std::to_string(lines.MaxLine()) + " bytes",
                            codes::kStreamInterrupted);
  } else if (!res) {
    if (ctx.Done())
      out.status = base::Fail(ctx.Err());
    else if (res.error().Is(network::codes::kIdle))
      out.status = base::Fail(ErrStreamIdle());
    else
      out.status = base::Fail(ErrStreamInterrupted(res.error()));
  } else if (stopped) {
    out.stopped = true;
  } else if (options.process_tail && !lines.Rest().empty()) {
    std::string tail(lines.Rest());
    out.stopped = !on_line(tail);
  }
  if (end) *end = std::move(out);
  return {};
}

base::Status RetryExchange(const base::Context& ctx, const ClientCore& core, std::string_view label,
                           const std::function<AttemptResult()>& attempt,
                           const std::function<bool(const AttemptError&)>& again) {
  for (;;) {
    auto r = DoWithRetry(ctx, core.MaxRetries, label, core.Hook, attempt, core.Sleep);
    if (r) return {};
    if (again && !ctx.Done() && again(r.error())) continue;
    return base::Fail(std::move(r.error().error));
  }
}

base::Json ParseLenient(std::string_view text) {
  // The shared parser refuses nesting deeper than the copies and dumps
  // downstream can take.
  auto parsed = base::utf8::IsValid(text) ? base::ParseJson(text) : base::ParseJson(base::utf8::Sanitize(text));
  if (!parsed) return base::Json(base::Json::value_t::discarded);
  return std::move(*parsed);
}

std::optional<base::Json> DataEvent(std::string_view line, std::string_view* payload) {
  std::string_view data;
  if (!network::DataPayload(line, &data)) return std::nullopt;
  if (payload) *payload = data;
  base::Json ev = ParseLenient(data);
  if (ev.is_discarded() || !ev.is_object()) return std::nullopt;
  return ev;
}

const base::Json* Member(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it != j.end()) return &*it;
  const base::Json* found = nullptr;
  for (auto i = j.begin(); i != j.end(); ++i)
    if (base::EqualFold(i.key(), key)) found = &*i;
  return found;
}

std::string MemberString(const base::Json& j, std::string_view key) {
  const base::Json* v = Member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t MemberInt(const base::Json& j, std::string_view key) {
  const base::Json* v = Member(j, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  return 0;
}

std::string MemberRaw(const base::Json& j, std::string_view key) {
  const base::Json* v = Member(j, key);
  if (!v || v->is_null()) return {};
  return base::DumpJson(*v);
}

}  // namespace pelkaris::providers
