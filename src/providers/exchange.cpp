/*
 * Carries a model request from building to a decoded or streamed reply. WholeExchange and
 * StreamExchange run the client's attempt inside RetryExchange, and the attempt sends its request
 * through SendOnce or SendStream. In a stream, a failure before a successful head is an
 * AttemptError, which the retry loop acts on; trouble after it is reported in StreamEnd, so that
 * lines already delivered are not followed by a second copy. The JSON helpers at the end read
 * replies leniently: a missing or mistyped member yields an empty value, not an error.
 */
#include "providers/exchange.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "providers/network/sse.h"
#include "providers/network/url.h"

namespace pelkaris::providers {

namespace {
// A refused reply is read whole, but a server cannot make us hold more.
constexpr size_t kMaxRefusedBody = 4u << 20;
constexpr size_t kMaxReplyBody = 64u << 20;
// What is left of a stream after its final event (the end of the chunked
// body, a last keep-alive) is small and comes at once; more than this, and
// the connection is not worth keeping.
constexpr size_t kMaxDrain = 64u << 10;
constexpr std::chrono::milliseconds kDrainTime{250};
// How much of a body that is not an answer its error shows.
constexpr size_t kShownBodyBytes = 200;

// Casting a double that does not fit is undefined behaviour in C++, so the limits are tested
// before the cast. 1e300 gives the largest int64_t, NaN gives 0, and 2.9 is cut to 2.
int64_t ClampToInt64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or past it does not fit.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}
}  // namespace

AuthHook CredentialAuthHook(config::Credential cred) {
  // The closure owns its credential and can be called for many requests; the adapter only refers
  // to req and lives for one call.
  return [cred = std::move(cred)](network::Request& req) -> base::Status {
    AuthRequestAdapter a(req);
    return config::ApplyAuthToRequest(&a, cred);
  };
}

ClientCore::ClientCore(std::string_view base_url)
    : BaseURL(TrimTrailingSlashes(base_url)), HTTPClient(network::DefaultTransport()) {}

std::string TrimTrailingSlashes(std::string_view s) {
  // The slashes end the path, which ends before any query.
  size_t cut = s.find_first_of("?#");
  // Only the part before "?" or "#" loses its slashes: "host/v1//?a=b/" becomes "host/v1?a=b/".
  // With neither mark, cut is npos and head is the whole text.
  std::string_view head = s.substr(0, cut);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  std::string out(head);
  if (cut != std::string_view::npos) out += s.substr(cut);
  return out;
}

// Moves the body out of res, so the caller must not read res.body afterwards; status and headers
// stay usable.
AttemptError RefusedReply(network::Response& res, std::string_view context) {
  AttemptError e = HTTPStatusError(res.status, std::move(res.body), context);
  // The current time is passed along because Retry-After may hold a date instead of a number of
  // seconds.
  e.retry_after = RetryAfterDelay(res.headers.Get("Retry-After"), std::chrono::system_clock::now());
  return e;
}

base::Result<network::Request> BuildJsonPost(const ClientCore& core, std::string_view path, std::string body,
                                            bool bearer_key) {
  network::Request req;
  req.method = "POST";
  req.url = network::JoinURLPath(core.BaseURL, path);
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  // A hook takes precedence over the plain key, which is used only if the caller asked for a
  // bearer header. The hook runs last, when URL, body and content type are in place, so it can
  // read or change them.
  if (core.Auth) {
    PK_TRY(core.Auth(req));
  } else if (bearer_key && !core.APIKey.empty()) {
    req.headers.Set("Authorization", "Bearer " + core.APIKey);
  }
  return req;
}

std::expected<network::Response, AttemptError> SendOnce(const base::Context& ctx, const ClientCore& core,
                                                        const network::Request& req) {
  // The caller's request is const and may be sent again, so the size limit goes on a copy.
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
  r.drain_bytes = kMaxDrain;
  r.drain_time = kDrainTime;
  // Stays 0 until the head of a reply arrives; after the transfer, 0 therefore means that no
  // answer came.
  int status = 0;
  bool ok_head = false, too_long = false, stopped = false, whole_too_long = false;
  std::string refused, retry_after;
  // Until the first byte that is not blank it is open whether the body is
  // an event stream: a JSON value starts with "{" or "[", an event line
  // never does (servers label either kind wrongly).
  enum class Body { kUnknown, kEvents, kWhole } kind = Body::kUnknown;
  bool events_type = false;
  std::string pending, whole, content_type, first_bytes;
  size_t data_lines = 0;
  network::LineSplitter lines(options.max_line);
  auto read_line = [&](std::string_view line) {
    std::string_view payload;
    // Whether any event came is all that is asked: the first settles it.
    if (data_lines == 0 && network::DataPayload(line, &payload)) ++data_lines;
    return on_line(line);
  };
  // Takes body bytes once their kind is settled; false ends the transfer. The first 200 bytes are
  // also kept aside for the error about a reply without events.
  auto feed = [&](std::string_view d) {
    if (first_bytes.size() < kShownBodyBytes) first_bytes.append(d.substr(0, kShownBodyBytes - first_bytes.size()));
    if (kind == Body::kWhole) {
      // Tested before appending, so whole never grows beyond kMaxReplyBody.
      if (whole.size() + d.size() > kMaxReplyBody) {
        whole_too_long = true;
        return false;
      }
      whole.append(d);
      return true;
    }
    bool go = lines.Feed(d, read_line);
    // The splitter returns false for two reasons, a line over the limit or a reader that has had
    // enough. TooLong tells them apart, because the first is an error and the second a normal end.
    if (!go) (lines.TooLong() ? too_long : stopped) = true;
    return go;
  };
  auto res = network::Stream(
      ctx, r,
      [&](const network::Response& h) {
        status = h.status;
        ok_head = status > 0 && status < 300;
        retry_after = h.headers.Get("Retry-After");
        content_type = h.headers.Get("Content-Type");
        events_type = base::ToLower(content_type).find("event-stream") != std::string::npos;
        return true;
      },
      [&](std::string_view d) {
        if (!ok_head) {
          // Bytes past the limit are dropped while reading goes on, so an oversized refusal still
          // ends as an HTTP status error with the start of its body.
          if (refused.size() < kMaxRefusedBody) refused.append(d.substr(0, kMaxRefusedBody - refused.size()));
          return true;
        }
        if (kind != Body::kUnknown) return feed(d);
        pending.append(d);
        // Blanks may arrive in chunks of their own, so they are held until a deciding byte comes:
        // "\r\n" followed by "{" in the next chunk is still seen as JSON.
        size_t first = pending.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) {
          if (pending.size() < kMaxDrain) return true;
          // After 64 KiB of blanks the wait ends. The byte looked at is then itself a blank, so
          // the body is taken as events.
          first = 0;
        }
        // An event-stream label settles it even if the body starts with "{"; without that label
        // the first byte decides.
        kind = !events_type && (pending[first] == '{' || pending[first] == '[') ? Body::kWhole : Body::kEvents;
        // The held bytes are passed on whole, leading blanks included. Emptying pending here also
        // keeps the check after the transfer from feeding them twice.
        std::string held = std::exchange(pending, {});
        return feed(held);
      },
      core.HTTPClient);
  std::string label = r.method + " " + network::DisplayURL(r.url);
  // A transfer that ends without error but also without a head is turned into an end-of-file
  // error, so the caller does not take it for an empty reply.
  if (status == 0) {
    if (res) return std::unexpected(AttemptError(base::Error(label + ": no response", std::string(network::codes::kEof))));
    return std::unexpected(AttemptError(std::move(res.error())));
  }
  if (!ok_head) {
    AttemptError e = HTTPStatusError(status, std::move(refused), label);
    e.retry_after = RetryAfterDelay(retry_after, std::chrono::system_clock::now());
    return std::unexpected(std::move(e));
  }
  // A body of nothing but blanks never had its kind settled. Feeding it now lets its lines be read
  // and its bytes appear in the error below.
  if (res && kind == Body::kUnknown && !pending.empty()) feed(std::exchange(pending, {}));

  StreamEnd out;
  if (whole_too_long) {
    out.status = base::Fail(label + ": reply body over " + std::to_string(kMaxReplyBody) + " bytes",
                            std::string(codes::kBadReply));
  } else if (kind == Body::kWhole && res) {
    // Only a transfer that ended cleanly gets here; JSON cut off midway falls through to the
    // transport errors below and is not decoded.
    out.whole = std::move(whole);
  } else if (too_long) {
    out.status = base::Fail(label + ": stream line longer than " + std::to_string(lines.MaxLine()) + " bytes",
                            codes::kStreamInterrupted);
  } else if (!res) {
    // The context is asked first, since a cancelled or expired context also breaks the transfer
    // and would otherwise be reported as an interrupted stream.
    if (ctx.Done())
      out.status = base::Fail(ctx.Err());
    else if (res.error().Is(network::codes::kIdle))
      out.status = base::Fail(ErrStreamIdle());
    else
      out.status = base::Fail(ErrStreamInterrupted(res.error()));
  } else if (stopped) {
    out.stopped = true;
  } else if (options.process_tail && !lines.Rest().empty()) {
    // Reached only when the body ended normally and the reader had not stopped. This last line may
    // itself be the final event, hence the result is taken over into stopped.
    std::string tail(lines.Rest());
    out.stopped = !read_line(tail);
  }
  // A clean end is not enough: with no data line seen, the reply becomes a failure. A JSON body
  // and a reader that stopped by itself are exempt.
  if (out.status && !out.whole && !out.stopped && data_lines == 0) {
    out.status = base::Fail(
        fmt::format("{}: the reply (status {}, Content-Type {}) holds no event: {}", label, status,
                    content_type.empty() ? "none" : "\"" + ServerText(content_type) + "\"",
                    first_bytes.empty() ? "the body is empty" : "it starts with " + ReplyExcerpt(first_bytes, kShownBodyBytes)),
        std::string(codes::kNoEvents));
  }
  // Success from here on means only that the reply started. A cut, idle or empty body travels in
  // *end, so RetryExchange does not resend the request for it.
  if (end) *end = std::move(out);
  return {};
}

base::Status RetryExchange(const base::Context& ctx, const ClientCore& core, std::string_view label,
                           const std::function<AttemptResult()>& attempt,
                           const std::function<bool(const AttemptError&)>& again) {
  // A true result from again starts DoWithRetry afresh with its full number of retries, so again
  // must at some point return false or the loop does not end.
  for (;;) {
    // Fetched anew for each round; the shared pointer keeps this hook alive even if another thread
    // replaces it during the round.
    std::shared_ptr<const RetryHook> hook = core.Hook.Get();
    auto r = DoWithRetry(ctx, core.MaxRetries, label, hook ? *hook : RetryHook(), attempt, core.Sleep);
    if (r) return {};
    if (again && !ctx.Done() && again(r.error())) continue;
    return base::Fail(std::move(r.error().error));
  }
}

// build runs once per attempt, not once per exchange, so state it reads that again has changed
// takes effect in the next request. If it fails, nothing is sent and the error counts as a failed
// attempt with status 0.
AttemptFn SendBuilt(std::function<base::Result<network::Request>()> build) {
  return [build = std::move(build)](const SendFn& send) -> AttemptResult {
    auto http = build();
    if (!http) return std::unexpected(AttemptError(std::move(http.error())));
    return send(*http);
  };
}

base::Result<conversation::ChatResponse> WholeExchange(
    const base::Context& parent, const ClientCore& core, const ExchangeSpec& spec,
    const std::function<base::Result<conversation::ChatResponse>(std::string_view body)>& decode) {
  // One deadline covers all attempts and the waits between them, not each attempt by itself.
  base::Context ctx = parent.WithTimeout(core.ChatTimeout);
  conversation::ChatResponse out;
  auto attempt = [&]() -> AttemptResult {
    return spec.attempt([&](const network::Request& http) -> AttemptResult {
      auto res = SendOnce(ctx, core, http);
      if (!res) return std::unexpected(std::move(res.error()));
      if (res->status >= 300) return std::unexpected(RefusedReply(*res, "POST " + network::DisplayURL(http.url)));
      auto reply = decode(res->body);
      if (!reply) return std::unexpected(AttemptError(std::move(reply.error())));
      // Written only after a successful decode, so a failed attempt leaves nothing behind in the
      // result.
      out = std::move(*reply);
      return {};
    });
  };
  base::Status st = RetryExchange(ctx, core, spec.label, attempt, spec.again);
  ctx.Cancel();
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

base::Status StreamExchange(const base::Context& parent, const ClientCore& core, const ExchangeSpec& spec,
                            const StreamOptions& options, const std::function<bool(std::string_view line)>& line,
                            const std::function<void(const StreamEnd&)>& finish) {
  // No total time limit is set here, as a healthy stream may run long; silence is bounded by
  // IdleTimeout in SendStream.
  base::Context ctx = parent.WithCancel();
  StreamEnd end;
  auto attempt = [&]() -> AttemptResult {
    return spec.attempt(
        [&](const network::Request& http) -> AttemptResult { return SendStream(ctx, core, http, options, line, &end); });
  };
  base::Status st = RetryExchange(ctx, core, spec.label, attempt, spec.again);
  // finish must check end.status, since it is called for a stream that started and then broke off.
  // If no attempt succeeded it is not called, and the returned status is the only report.
  if (st) finish(end);
  ctx.Cancel();
  return st;
}

base::Json ParseLenient(std::string_view text) {
  // Declared outside the if because text may point into it until parsing is done.
  std::string clean;
  if (!base::utf8::IsValid(text)) {
    clean = base::utf8::Sanitize(text);
    text = clean;
  }
  // The shared parser refuses nesting deeper than the copies and dumps
  // downstream can take, and repairs half a surrogate pair.
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Json(base::Json::value_t::discarded);
  return std::move(*parsed);
}

void SendWholeReply(const conversation::StreamSink& sink, conversation::ChatResponse reply) {
  using conversation::StreamEvent;
  conversation::Message& m = reply.Message;
  if (!m.Reasoning.empty()) sink(StreamEvent::ReasoningDelta(m.Reasoning));
  if (!m.Content.empty()) sink(StreamEvent::Delta(m.Content));
  for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
    const auto& c = m.ToolCalls[i];
    sink(StreamEvent::ToolCallFragment({static_cast<int64_t>(i), c.ID, c.Function.Name, c.Function.Arguments}));
  }
  // Done carries the complete message again and moves it away, so it has to come after the deltas,
  // which read from m.
  sink(StreamEvent::Done(std::move(m), reply.FinishReason, reply.Usage));
}

void SendWholeReply(const conversation::StreamSink& sink, base::Result<conversation::ChatResponse> reply) {
  if (!reply) {
    sink(conversation::StreamEvent::Failure(std::move(reply.error())));
    return;
  }
  SendWholeReply(sink, std::move(*reply));
}

std::optional<base::Json> DataEvent(std::string_view line, std::string_view* payload) {
  std::string_view data;
  if (!network::DataPayload(line, &data)) return std::nullopt;
  // Set before parsing, so the caller can still recognise a payload that is not JSON, such as
  // "[DONE]", although the result is nullopt.
  if (payload) *payload = data;
  base::Json ev = ParseLenient(data);
  if (ev.is_discarded() || !ev.is_object()) return std::nullopt;
  return ev;
}

const base::Json* Member(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it != j.end()) return &*it;
  // There is no break, so the last match wins: looking up "id" in {"ID":1,"Id":2} finds 2.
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
  // Unsigned is tested first because the JSON library also counts unsigned values as integers, and
  // a large one would turn negative. 18446744073709551615 gives 9223372036854775807.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) return ClampToInt64(v->get<double>());
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

// Unlike MemberString, this keeps a string's quotes and escapes, so the result can be parsed as
// JSON again.
std::string MemberRaw(const base::Json& j, std::string_view key) {
  const base::Json* v = Member(j, key);
  if (!v || v->is_null()) return {};
  return base::DumpJson(*v);
}

}  // namespace pelkaris::providers
