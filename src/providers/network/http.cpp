#include "providers/network/http.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "providers/network/libraries.h"
#include "providers/network/tls.h"
#include "providers/network/url.h"

namespace pelkaris::providers::network {

namespace {

using base::Clock;

// Only reached once a request has loaded the libraries (Run checks first).
const CurlLibrary& Lib() { return **Curl(); }
const OpenSslLibrary& Ssl() { return **OpenSsl(); }

std::mutex& DefaultMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::optional<Transport>& DefaultSlot() {
  static std::optional<Transport>* t = new std::optional<Transport>();
  return *t;
}

}  // namespace

// Idle handle pairs of one transport. Connections stay open in a multi
// handle after its transfer, so a later request that takes the same pair
// reuses them (no new TCP and TLS handshake per model call). A pair serves
// one request at a time, which keeps libcurl's caches single-threaded.
struct ConnectionPool {
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  static constexpr size_t kMaxIdle = 4;

  std::mutex mu;
  std::vector<Handles> idle;

  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() {
    for (auto& h : idle) Destroy(h);
  }

  Handles Take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handles h{Lib().multi_init(), Lib().easy_init()};
    if (!h.multi || !h.easy) {
      Destroy(h);
      return {};
    }
    return h;
  }
  void Give(Handles h) {
    // Drops every option (pointers into the finished request included);
    // the open connections live in the multi handle and stay.
    Lib().easy_reset(h.easy);
    std::unique_lock lk(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
      return;
    }
    lk.unlock();
    Destroy(h);
  }
  static void Destroy(Handles& h) {
    if (h.easy) Lib().easy_cleanup(h.easy);
    if (h.multi) Lib().multi_cleanup(h.multi);
    h = {};
  }
};

namespace {

// Lets a cancelling thread wake the poll loop without outliving the handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    if (multi) Lib().multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

struct Transfer {
  const Request* req = nullptr;
  const HeadHandler* on_head = nullptr;
  const DataHandler* on_data = nullptr;
  CURL* easy = nullptr;
  Response head;
  bool in_headers = false;
  bool head_delivered = false;
  bool stopped = false;  // a handler asked to stop: not an error
  // After on_data stopped: the rest of the body is read and dropped (within
  // the request's drain limits) so the connection stays usable.
  bool draining = false;
  size_t drained = 0;
  Clock::time_point drain_until;
  Clock::time_point last_data;
};

bool DeliverHead(Transfer* t) {
  if (t->head_delivered) return true;
  t->head_delivered = true;
  t->last_data = Clock::now();
  long code = 0;
  Lib().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code > 0) t->head.status = static_cast<int>(code);
  char* eff = nullptr;
  if (Lib().easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t->head.final_url = eff;
  if (t->on_head && *t->on_head && !(*t->on_head)(t->head)) {
    t->stopped = true;
    return false;
  }
  return true;
}

size_t HeaderCallback(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t total = size * n;
  std::string_view line(buf, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->last_data = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response starts (1xx, redirect, or the final one).
    t->head.headers.clear();
    auto sp = line.find(' ');
    t->head.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t->in_headers = true;
    return total;
  }
  if (line.empty()) {
    if (!t->in_headers) return total;
    t->in_headers = false;
    int st = t->head.status;
    bool interim = st >= 100 && st < 200;
    bool redirect = t->req->follow_redirects && (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) &&
                    t->head.headers.Has("Location");
    if (interim || redirect) return total;
    if (!DeliverHead(t)) return 0;
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') return total;  // obsolete folding: ignored
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.Add(base::TrimSpace(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return total;
}

size_t WriteCallback(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t total = size * n;
  if (!DeliverHead(t)) return 0;
  t->last_data = Clock::now();
  if (t->draining) {
    t->drained += total;
    return t->drained <= t->req->drain_bytes ? total : 0;
  }
  if (t->on_data && *t->on_data && !(*t->on_data)(std::string_view(buf, total))) {
    t->stopped = true;
    if (t->req->drain_bytes > 0 && t->req->drain_time.count() > 0) {
      t->draining = true;
      t->drain_until = t->last_data + t->req->drain_time;
      return total;
    }
    return 0;
  }
  return total;
}

CURLcode SslCtxCallback(CURL*, void* sslctx, void* ud) {
  auto* tls = static_cast<const TlsConfig*>(ud);
  X509_STORE* store = Ssl().ctx_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (!store) return CURLE_SSL_CERTPROBLEM;
  for (X509* c : tls->extra_roots) Ssl().x509_store_add_cert(store, c);  // a duplicate is harmless
  return CURLE_OK;
}

std::string_view CodeFor(CURLcode rc, bool via_proxy) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return codes::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
      return codes::kDns;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return codes::kProxy;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy the only connection made is the one to the proxy.
      return via_proxy ? codes::kProxy : codes::kRefused;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return codes::kReset;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return codes::kEof;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return codes::kTls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return codes::kBadRequest;
    default:
      return codes::kOther;
  }
}

std::string Describe(CURLcode rc, const char* errbuf) {
  std::string text = errbuf && *errbuf ? std::string(errbuf) : std::string(Lib().easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Connection failures read the same way everywhere, whatever the library's wording.
  if (rc == CURLE_COULDNT_CONNECT && !base::ContainsFold(text, "refused")) text += " (connection refused or unreachable)";
  if (rc == CURLE_OPERATION_TIMEDOUT && !base::ContainsFold(text, "timed out")) text += " (timed out)";
  if ((rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE) && !base::ContainsFold(text, "eof"))
    text += " (unexpected eof)";
  // The library quotes URLs, proxy values included, in its messages.
  return base::RedactSecrets(MaskUserInfo(base::utf8::Sanitize(text)));
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { Lib().slist_free_all(l); }
};

base::Result<Response> Run(const base::Context& ctx, const Request& req, const HeadHandler* on_head,
                           const DataHandler* on_data, const Transport& transport) {
  std::string label = req.method + " " + DisplayURL(req.url);
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (auto lib = Curl(); !lib) return base::Fail(std::move(lib.error()).Wrap(label));
  auto parsed = ParseURL(req.url);
  if (!parsed) return base::Fail(label + ": invalid URL: " + parsed.error().message(), codes::kBadRequest);
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return base::Fail(label + ": unsupported scheme \"" + parsed->scheme + "\"", codes::kBadRequest);
  auto proxy = transport.ProxyFor(req.url);
  if (!proxy) return base::Fail(std::move(proxy.error()).Wrap(label));

  ConnectionPool* pool = transport.pool();
  ConnectionPool::Handles handles = pool->Take();
  if (!handles.easy) return base::Fail(label + ": cannot create an HTTP handle", codes::kOther);
  // Back to the pool however this ends (after everything below is gone).
  struct Giver {
    ConnectionPool* pool;
    ConnectionPool::Handles h;
    ~Giver() { pool->Give(h); }
  } giver{pool, handles};
  CURL* e = handles.easy;
  CURLM* multi = handles.multi;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.req = &req;
  t.on_head = on_head;
  t.on_data = on_data;
  t.easy = e;
  t.head.proxy = RedactURL(*proxy);
  t.last_data = Clock::now();  // the idle limit runs from the moment the request is sent

  Lib().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  Lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Lib().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  Lib().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Lib().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Lib().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  Lib().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxy is decided here; an empty value keeps libcurl from reading
  // the environment on its own.
  Lib().easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
  if (req.follow_redirects) {
    Lib().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    Lib().easy_setopt(e, CURLOPT_MAXREDIRS, req.max_redirects);
  }
  if (req.timeout.count() > 0) Lib().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0)
    Lib().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));

  std::string method = base::ToUpper(req.method.empty() ? "GET" : req.method);
  if (method == "GET") {
    Lib().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    Lib().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") Lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !req.body.empty()) {
      Lib().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      Lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  curl_slist* raw_list = nullptr;
  for (const auto& h : req.headers.All()) {
    if (h.name.empty() || h.name.find_first_of("\r\n:") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos)
      return base::Fail(label + ": invalid header \"" + base::utf8::Sanitize(h.name) + "\"", codes::kBadRequest);
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    raw_list = Lib().slist_append(raw_list, line.c_str());
  }
  if (!req.headers.Has("Expect")) raw_list = Lib().slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  Lib().easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  if (const auto& tls = transport.tls_config()) {
    Lib().easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    Lib().easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!tls->extra_roots.empty()) {
      // The callback adds to the store libcurl filled with the system roots;
      // a cached store would be shared with handles that must not see them.
      Lib().easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      Lib().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, SslCtxCallback);
      Lib().easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TlsConfig*>(tls.get()));
    }
    if (!tls->client_cert.empty()) {
      Lib().easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      Lib().easy_setopt(e, CURLOPT_SSLCERT, tls->client_cert.c_str());
      Lib().easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
      Lib().easy_setopt(e, CURLOPT_SSLKEY, tls->client_key.c_str());
    }
  }

  Lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCallback);
  Lib().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  Lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCallback);
  Lib().easy_setopt(e, CURLOPT_WRITEDATA, &t);

  Lib().multi_add_handle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  auto reg = ctx.OnCancel([waker] { waker->Wake(); });

  std::optional<base::Error> failure;
  CURLcode rc = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = Lib().multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = base::Error(label + ": " + Lib().multi_strerror(mc), std::string(codes::kOther));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = Lib().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) {
      finished = true;
      break;
    }
    if (ctx.Done()) break;
    if (t.draining) {
      if (Clock::now() > t.drain_until) break;
    } else if (req.idle_timeout.count() > 0 && Clock::now() - t.last_data > req.idle_timeout) {
      failure = base::Error(label + ": no data received for " + std::to_string(req.idle_timeout.count()) + "ms",
                            std::string(codes::kIdle));
      break;
    }
    // Short waits keep the idle check honest; a cancel wakes the poll at once.
    Lib().multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  reg.Reset();
  waker->Detach();
  Lib().multi_remove_handle(multi, e);

  if (failure) return base::Fail(std::move(*failure));
  // Whatever happened to the rest of the body, the caller had what it wanted.
  if (t.draining) return t.head;
  if (ctx.Done() && (!finished || rc != CURLE_OK)) return base::Fail(ctx.Err());
  if (!finished) return base::Fail(ctx.Err());
  if (rc == CURLE_WRITE_ERROR && t.stopped) return t.head;
  if (rc != CURLE_OK) return base::Fail(label + ": " + Describe(rc, errbuf), CodeFor(rc, !proxy->empty()));
  if (!t.head_delivered && !DeliverHead(&t)) return t.head;
  return t.head;
}

}  // namespace

bool IsNetworkError(const base::Error& e) { return e.code().rfind("net_", 0) == 0; }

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
      pool_(std::make_shared<ConnectionPool>()) {}
Transport::Transport(std::shared_ptr<const ProxyConfig> proxy, std::shared_ptr<const TlsConfig> tls)
    : proxy_(proxy ? std::move(proxy) : std::make_shared<const ProxyConfig>()),
      tls_(std::move(tls)),
      pool_(std::make_shared<ConnectionPool>()) {}

base::Result<std::string> Transport::ProxyFor(std::string_view url) const { return proxy_->ProxyFor(url); }

Transport DefaultTransport() {
  std::lock_guard lk(DefaultMu());
  auto& slot = DefaultSlot();
  if (!slot) slot.emplace();  // the environment as first seen
  return *slot;
}

void SetDefaultTransport(Transport t) {
  std::lock_guard lk(DefaultMu());
  DefaultSlot() = std::move(t);
}

base::Result<Response> Do(const base::Context& ctx, const Request& req) { return Do(ctx, req, DefaultTransport()); }

base::Result<Response> Do(const base::Context& ctx, const Request& req, const Transport& transport) {
  std::string body;
  bool too_large = false;
  DataHandler collect = [&](std::string_view d) {
    if (req.max_body > 0 && body.size() + d.size() > req.max_body) {
      too_large = true;
      return false;
    }
    body.append(d);
    return true;
  };
  auto r = Run(ctx, req, nullptr, &collect, transport);
  if (!r) return r;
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
  return Run(ctx, req, &on_head, &on_data, transport);
}

std::string DisplayURL(std::string_view url) {
  auto p = ParseURL(url);
  if (!p) {
    auto cut = url.find_first_of("?#");
    return base::utf8::Sanitize(url.substr(0, cut));
  }
  std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  std::string out = p->scheme + "://" + host;
  if (!p->port.empty()) out += ":" + p->port;
  out += p->path;
  return base::utf8::Sanitize(out);
}

}  // namespace pelkaris::providers::network
