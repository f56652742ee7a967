/*
 * Sends one HTTP request and follows its redirects, on connections kept open between requests. Do
 * and Stream both end in the free function Run, which checks method and headers and then builds
 * one Exchange. For each hop the Exchange picks the proxy and route, takes or opens a connection,
 * reads the head, and either skips the body and goes round again or passes it through the decoder
 * to the handler. A connection goes back to the transport's ConnectionPool only after its body was
 * read to the end. The pool and the default transport are shared between threads, each under its
 * own mutex, while an Exchange belongs to one call.
 */
#include "providers/network/http.h"

#include <mutex>
#include <optional>
#include <vector>

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "providers/network/io.h"
#include "providers/network/route.h"
#include "providers/network/tls.h"
#include "providers/network/url.h"
#include "providers/network/wire.h"

namespace pelkaris::providers::network {

namespace {

using base::Clock;

// Connection set-up when the request names no limit of its own.
constexpr std::chrono::milliseconds kDefaultConnectLimit = std::chrono::seconds(300);
// A redirect's own body is read (and dropped) up to this size so its
// connection serves the next hop; a larger one costs the connection.
constexpr size_t kMaxRedirectBody = 64 * 1024;
// Bodies up to this size go out in one write with the head.
constexpr size_t kJoinedBody = 64 * 1024;
// The drain time is over: the rest of the body is left unread.
constexpr std::string_view kDrainOver = "net_drain_over";

// Allocated once and never freed, like the slot below, so both stay usable for code that still
// runs while the process exits.
std::mutex& DefaultMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::optional<Transport>& DefaultSlot() {
  static std::optional<Transport>* t = new std::optional<Transport>();
  return *t;
}

std::string Millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// Other 3xx statuses, such as 300 and 304, are not followed; they reach the caller as ordinary
// answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Ports are compared through EffectivePort because the port field is empty when the URL names
// none.
bool SameOrigin(const URLParts& a, const URLParts& b) {
  return a.scheme == b.scheme && a.host == b.host && EffectivePort(a) == EffectivePort(b);
}

}  // namespace

// Kept-alive connections of one transport, by route, and the transport's TLS
// set-ups. A later request on the same route takes an idle connection (no
// new TCP and TLS handshake per model call); one that was closed meanwhile
// is noticed before it is used.
struct ConnectionPool {
  // The limit counts all routes together, not each route by itself.
  static constexpr size_t kMaxIdle = 8;
  static constexpr std::chrono::seconds kMaxIdleAge{60};
  struct Idle {
    std::string key;
    std::unique_ptr<ByteStream> stream;
    Clock::time_point since;
  };

  // The config may be null: the default Transport constructor passes nullptr.
  explicit ConnectionPool(std::shared_ptr<const TlsConfig> config) : tls(std::move(config)) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Searches from the back, where Give puts the newest entry, so the most recently used connection
  // is tried first. Entries of this route that are too old or no longer reusable are removed on
  // the way. Old entries of other routes stay until their own route is asked for or Give pushes
  // them out.
  std::unique_ptr<ByteStream> Take(const std::string& key) {
    std::vector<std::unique_ptr<ByteStream>> stale;  // closed once the lock is let go
    std::lock_guard lk(mu);
    Clock::time_point now = Clock::now();
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i].key != key) continue;
      bool fresh = now - idle[i].since < kMaxIdleAge;
      std::unique_ptr<ByteStream> s = std::move(idle[i].stream);
      // Erasing while walking downwards moves only entries already looked at, so the index stays
      // right for the rest.
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (fresh && s->Reusable()) return s;
      stale.push_back(std::move(s));
    }
    return nullptr;
  }

  // Entries are appended, so the front is the one idle longest: with 8 idle, a ninth pushes it out
  // whatever its route. The dropped stream is declared before the lock and so is closed after the
  // mutex is released.
  void Give(std::string key, std::unique_ptr<ByteStream> s) {
    std::unique_ptr<ByteStream> dropped;
    std::lock_guard lk(mu);
    if (idle.size() >= kMaxIdle) {
      dropped = std::move(idle.front().stream);
      idle.erase(idle.begin());
    }
    idle.push_back({std::move(key), std::move(s), Clock::now()});
  }

  TlsClients tls;
  std::mutex mu;
  std::vector<Idle> idle;
};

namespace {

// One request, its redirects included.
class Exchange {
 public:
  // Keeps references and pointers to the request, handlers and transport, so all of them must
  // outlive the Exchange. Either handler pointer may be null.
  Exchange(const base::Context& ctx, const Request& req, std::string method, std::string label,
           const HeadHandler* on_head, const DataHandler* on_data, const Transport& transport)
      : req_(req),
        method_(std::move(method)),
        on_head_(on_head),
        on_data_(on_data),
        transport_(transport),
        w_(ctx, std::move(label)) {
    // Set once here and not per hop, so redirects and the second attempt in Send all draw on the
    // same time.
    if (req.timeout.count() > 0)
      w_.SetDeadline(Clock::now() + req.timeout, "operation timed out after " + Millis(req.timeout));
  }

  base::Result<Response> Run() {
    // URL, headers and body pointer are working copies that a redirect may change; the caller's
    // request stays as it was. The body is held by pointer to avoid copying it, which is why the
    // empty replacement is static.
    std::string url = req_.url;
    Headers headers = req_.headers;
    const std::string* body = &req_.body;
    static const std::string kNoBody;
    for (long redirects = 0;;) {
      auto parts = ParseURL(url);
      if (!parts) return Fail("invalid URL: " + parts.error().message(), codes::kBadRequest);
      if (parts->scheme != "http" && parts->scheme != "https")
        return Fail("unsupported scheme \"" + base::utf8::Sanitize(parts->scheme) + "\"", codes::kBadRequest);
      // Asked again for each hop, since a redirect can lead to a host with a different proxy
      // decision.
      auto proxy = transport_.ProxyFor(url);
      if (!proxy) return base::Fail(std::move(proxy.error()).Wrap(w_.label()));
      PK_ASSIGN(Route route, MakeRoute(*parts, *proxy, w_));

      Response head;
      head.proxy = RedactURL(*proxy);
      head.final_url = url;
      PK_ASSIGN(ResponseHead answer, Send(route, *parts, headers, *body));
      auto framing = BodyReader::For(method_, answer);
      if (!framing) return base::Fail(w_.Failure(framing.error().message(), codes::kOther));
      BodyReader reader = std::move(*framing);
      head.status = answer.status;
      head.headers = std::move(answer.headers);
      // Both sides have a say: the framing of the answer must allow another request, and our own
      // headers must not have asked for close.
      bool keep = reader.keeps_connection() && !base::ContainsFold(headers.Get("Connection"), "close");

      // A redirect status without a Location header falls through and is delivered like any other
      // answer.
      if (req_.follow_redirects && IsRedirect(head.status) && head.headers.Has("Location")) {
        // With max_redirects at 10, the tenth redirect is still followed and the eleventh fails;
        // with 0, the first one fails.
        if (redirects >= req_.max_redirects)
          return Fail("more than " + std::to_string(req_.max_redirects) + " redirects", codes::kOther);
        ++redirects;
        // Done before the next hop is sent, so that a hop on the same route can find this
        // connection in the pool.
        SkipBody(reader, route, keep);
        std::string next = ResolveReference(url, head.headers.Get("Location"));
        auto next_parts = ParseURL(next);
        if (!next_parts || (next_parts->scheme != "http" && next_parts->scheme != "https"))
          return Fail("redirect to an unusable address \"" + DisplayURL(next) + "\"", codes::kBadRequest);
        // A POST answered with 301, 302 or 303 becomes a GET without a body. A PUT changes only on
        // 303, and 307 and 308 repeat method and body unchanged. HEAD stays HEAD, as a GET would
        // bring a body nobody asked for.
        bool to_get = (head.status == 303 && method_ != "HEAD") ||
                      ((head.status == 301 || head.status == 302) && method_ == "POST");
        if (to_get) {
          // Later hops and the body framing use the new method, but the waiter's label, and so the
          // error messages, keep the original method and URL.
          method_ = "GET";
          body = &kNoBody;
          headers.Del("Content-Type");
        }
        // Credentials meant for one server are not handed to another.
        if (!SameOrigin(*parts, *next_parts)) {
          // The headers are gone for the rest of the exchange, even if a later redirect leads back
          // to the first server.
          headers.Del("Authorization");
          headers.Del("Cookie");
        }
        url = std::move(next);
        continue;
      }

      // When the head handler stops here, the body is unread, so the connection is not pooled and
      // closes with the Exchange.
      if (on_head_ && *on_head_ && !(*on_head_)(head)) return head;
      PK_TRY(Deliver(reader, route, keep, head));
      return head;
    }
  }

 private:
  base::Error Failure(std::string_view text, std::string_view code) const { return w_.Failure(text, code); }
  std::unexpected<base::Error> Fail(std::string_view text, std::string_view code) const {
    return base::Fail(Failure(text, code));
  }

  // Opens (or takes from the pool) a connection, sends the request and reads
  // the answer's head. A kept connection the server closed meanwhile fails
  // before any byte comes back; the request is then sent once more on a new one.
  base::Result<ResponseHead> Send(const Route& route, const URLParts& url, const Headers& headers,
                                  const std::string& body) {
    ConnectionPool* pool = transport_.pool();
    std::string head = RequestHead(method_, url, headers, body.size(), route.kind == Route::Kind::kForward,
                                   route.proxy_authorization);
    // A larger body is written separately below, which saves copying it into the head string.
    if (body.size() <= kJoinedBody) head += body;
    for (int attempt = 0;; ++attempt) {
      // Only the first attempt may use the pool. The second opens a new connection, so it can
      // never count as stale and the loop ends after two rounds at most.
      conn_ = attempt == 0 ? pool->Take(route.key) : nullptr;
      bool reused = conn_ != nullptr;
      if (!conn_) {
        auto limit = req_.connect_timeout.count() > 0 ? req_.connect_timeout : kDefaultConnectLimit;
        w_.SetStepLimit(Clock::now() + limit, codes::kTimeout, "Connection timed out after " + Millis(limit));
        auto opened = OpenRoute(route, pool->tls, w_);
        w_.ClearStepLimit();
        if (!opened) return base::Fail(std::move(opened.error()));
        conn_ = std::move(*opened);
      }
      // The idle limit runs from the moment the request goes out.
      if (req_.idle_timeout.count() > 0)
        w_.SetIdleLimit(req_.idle_timeout, "no data received for " + Millis(req_.idle_timeout));
      // Made anew for each attempt: the reader holds a plain pointer to this connection, and its
      // received count must start at zero for the stale check below.
      reader_.emplace(conn_.get());
      auto sent = conn_->Write(head, w_);
      if (sent && body.size() > kJoinedBody) sent = conn_->Write(body, w_);
      if (sent) {
        auto answer = ReadResponseHead(*reader_, w_);
        if (answer) return answer;
        sent = base::Fail(std::move(answer.error()));
      }
      // All three conditions matter. A new connection that fails is a real failure, and once any
      // byte has come back the server has begun to answer, so the request must not be sent again.
      // Other codes, such as a time-out or a cancelled context, end the exchange at once.
      bool stale = reused && reader_->received() == 0 &&
                   (sent.error().Is(codes::kReset) || sent.error().Is(codes::kEof));
      conn_.reset();
      if (!stale) return base::Fail(std::move(sent.error()));
    }
  }

  void KeepConnection(const Route& route, bool keep, const BodyReader& reader) {
    // Bytes still buffered after the end of the body would be lost with the reader, or belong to
    // no request, so such a connection is closed instead. After a move into the pool the reset
    // below does nothing.
    if (keep && reader.done() && conn_ && reader_->buffered() == 0 && conn_->Reusable())
      transport_.pool()->Give(route.key, std::move(conn_));
    conn_.reset();
  }

  void SkipBody(BodyReader& reader, const Route& route, bool keep) {
    size_t skipped = 0;
    while (!reader.done()) {
      auto piece = reader.Next(*reader_, w_);
      // A read error is not reported, because the redirect itself is already known; it only costs
      // the connection. Exactly 65536 bytes are still accepted, one more closes it.
      if (!piece || (skipped += piece->size()) > kMaxRedirectBody) {
        conn_.reset();
        return;
      }
    }
    KeepConnection(route, keep, reader);
  }

  // The body to the handler. When the handler stops, the rest is read and
  // dropped within the request's drain limits, so the connection is kept.
  base::Status Deliver(BodyReader& reader, const Route& route, bool keep, const Response& head) {
    PK_ASSIGN(auto decoder, ContentDecoder::For(head.headers, w_));
    static const DataHandler kTakeAll = [](std::string_view) { return true; };
    // A null pointer and an empty function both mean that the body is read and dropped.
    const DataHandler& sink = on_data_ && *on_data_ ? *on_data_ : kTakeAll;
    bool draining = false;
    size_t drained = 0;
    for (;;) {
      auto piece = reader.Next(*reader_, w_);
      if (!piece) {
        if (draining) return {};  // the caller had what it wanted
        return base::Fail(std::move(piece.error()));
      }
      // An empty piece marks the end of the body; a failure comes as an error instead.
      if (piece->empty()) break;
      if (draining) {
        drained += piece->size();
        // Returning without KeepConnection leaves the connection to be closed with the Exchange.
        if (drained > req_.drain_bytes) return {};
        continue;
      }
      // The handler's answer comes back through the decoder, so it sees decoded data, while the
      // drain limit above counts bytes before decoding.
      PK_ASSIGN(bool more, decoder->Feed(*piece, sink, w_));
      if (more) continue;
      if (req_.drain_bytes == 0 || req_.drain_time.count() <= 0) return {};
      draining = true;
      // When this limit passes, the next read fails in the waiter, and the draining branch above
      // turns that error into a normal end. The empty text is therefore never shown.
      w_.SetStepLimit(Clock::now() + req_.drain_time, kDrainOver, "");
    }
    // Skipped after a drain, since the decoder did not see the rest of the body and would have no
    // complete stream to finish.
    if (!draining) PK_TRY(decoder->Finish(w_));
    KeepConnection(route, keep, reader);
    return {};
  }

  const Request& req_;
  std::string method_;
  const HeadHandler* on_head_;
  const DataHandler* on_data_;
  const Transport& transport_;
  Waiter w_;
  std::unique_ptr<ByteStream> conn_;
  // Points into conn_ without owning it. It is declared after conn_ and so destroyed first.
  std::optional<StreamReader> reader_;
};

base::Result<Response> Run(const base::Context& ctx, const Request& req, const HeadHandler* on_head,
                           const DataHandler* on_data, const Transport& transport) {
  std::string method = base::ToUpper(req.method.empty() ? "GET" : req.method);
  std::string label = method + " " + DisplayURL(req.url);
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!ValidMethod(method)) return base::Fail(label + ": invalid method", codes::kBadRequest);
  // Checked before anything is sent, as a line break inside a name or value would end the header
  // line early and start another. The cast matters where char is signed: bytes from 0x80 up would
  // be negative and count as control characters. The explicit length 3 keeps the NUL in the search
  // set.
  for (const auto& h : req.headers.All()) {
    bool bad_name = h.name.empty() || std::any_of(h.name.begin(), h.name.end(), [](char c) {
      return static_cast<unsigned char>(c) <= ' ' || c == ':' || c == 0x7f;
    });
    if (bad_name || h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return base::Fail(label + ": invalid header \"" + base::utf8::Sanitize(h.name) + "\"", codes::kBadRequest);
  }
  Exchange exchange(ctx, req, std::move(method), std::move(label), on_head, on_data, transport);
  auto r = exchange.Run();
  // Messages quote proxy values, and a value that does not parse as a URL
  // still names its password.
  if (!r) return base::Fail(base::Error(base::RedactSecrets(MaskUserInfo(r.error().message())), r.error().code()));
  return r;
}

}  // namespace

// Matches the prefix at position 0 only, so a new code in codes must also start with net_ to be
// recognised.
bool IsNetworkError(const base::Error& e) { return e.code().rfind("net_", 0) == 0; }

// The new entry goes to the end of the list, not to the place of the old one.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  entries_.push_back({std::string(name), std::move(value)});
}
void Headers::Add(std::string_view name, std::string value) { entries_.push_back({std::string(name), std::move(value)}); }
void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return base::EqualFold(e.name, name); });
}
std::string Headers::Get(std::string_view name) const {
  for (const auto& e : entries_)
    if (base::EqualFold(e.name, name)) return e.value;
  return {};
}
bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_)
    if (base::EqualFold(e.name, name)) return true;
  return false;
}

Transport::Transport()
    : proxy_(std::make_shared<const ProxyConfig>(ProxyConfig::FromEnvironment())),
      pool_(std::make_shared<ConnectionPool>(nullptr)) {}
// A null proxy pointer gives an empty ProxyConfig, not the one from the environment. The pool is
// built from tls_, which relies on tls_ being declared before pool_.
Transport::Transport(std::shared_ptr<const ProxyConfig> proxy, std::shared_ptr<const TlsConfig> tls)
    : proxy_(proxy ? std::move(proxy) : std::make_shared<const ProxyConfig>()),
      tls_(std::move(tls)),
      pool_(std::make_shared<ConnectionPool>(tls_)) {}

base::Result<std::string> Transport::ProxyFor(std::string_view url) const { return proxy_->ProxyFor(url); }

// Returns a copy made under the lock, so a request under way keeps its settings and pool alive
// when the default is replaced meanwhile.
Transport DefaultTransport() {
  std::lock_guard lk(DefaultMu());
  auto& slot = DefaultSlot();
  if (!slot) slot.emplace();  // the environment as first seen
  return *slot;
}

// If this runs before the first DefaultTransport call, the slot is already filled and the
// environment is not read for it.
void SetDefaultTransport(Transport t) {
  std::lock_guard lk(DefaultMu());
  DefaultSlot() = std::move(t);
}

base::Result<Response> Do(const base::Context& ctx, const Request& req) { return Do(ctx, req, DefaultTransport()); }

base::Result<Response> Do(const base::Context& ctx, const Request& req, const Transport& transport) {
  std::string body;
  bool too_large = false;
  DataHandler collect = [&](std::string_view d) {
    // The check comes before the append, so the body never grows past the limit: with max_body 10
    // and 8 bytes held, a piece of 3 is refused whole.
    if (req.max_body > 0 && body.size() + d.size() > req.max_body) {
      too_large = true;
      return false;
    }
    body.append(d);
    return true;
  };
  auto r = Run(ctx, req, nullptr, &collect, transport);
  if (!r) return r;
  // To Run, a handler that stops is a success, so the flag is what turns it into an error here.
  if (too_large)
    return base::Fail(req.method + " " + DisplayURL(req.url) + ": response body over " + std::to_string(req.max_body) +
                          " bytes",
                      codes::kTooLarge);
  r->body = std::move(body);
  return r;
}

base::Result<Response> Stream(const base::Context& ctx, const Request& req, const HeadHandler& on_head,
                              const DataHandler& on_data) {
  return Stream(ctx, req, on_head, on_data, DefaultTransport());
}

base::Result<Response> Stream(const base::Context& ctx, const Request& req, const HeadHandler& on_head,
                              const DataHandler& on_data, const Transport& transport) {
  // Passing addresses is enough because Run returns only after the last handler call.
  return Run(ctx, req, &on_head, &on_data, transport);
}

std::string DisplayURL(std::string_view url) {
  auto p = ParseURL(url);
  if (!p) {
    auto cut = url.find_first_of("?#");
    return base::utf8::Sanitize(url.substr(0, cut));
  }
  // A colon in the host means an IPv6 address, which needs its brackets back: host ::1 with port
  // 8080 shows as [::1]:8080.
  std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  std::string out = p->scheme + "://" + host;
  if (!p->port.empty()) out += ":" + p->port;
  out += p->path;
  return base::utf8::Sanitize(out);
}

}  // namespace pelkaris::providers::network
