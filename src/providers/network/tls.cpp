/*
 * Runs TLS client sessions through OpenSSL over any ByteStream. TlsClient::Make builds one SSL_CTX
 * with the verification rules; Start creates a session from it, ties it to a TlsStream and
 * completes the handshake before handing the stream out. When OpenSSL needs bytes, it calls
 * BioRead or BioWrite, which use the lower stream and the Waiter of the call under way. A callback
 * can only return a number, so a lower stream's error waits in lower_error_ for the method that
 * began the call.
 */
#include "providers/network/tls.h"

#include <arpa/inet.h>

#include <climits>
#include <optional>

#include "providers/network/http.h"
#include "providers/network/libraries.h"

namespace pelkaris::providers::network {

namespace {

// Only reached once OpenSSL is loaded (TlsClient::Make checks).
const OpenSslLibrary& Ssl() { return **OpenSsl(); }

// Start verifies addresses and names differently. An IPv6 address must come without brackets to be
// recognised.
bool IsAddressLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int NoPassword(char*, int, int, void*) { return 0; }

// TLS records go through the stream below by a BIO of our own, so TLS runs
// the same over a socket, a proxy tunnel, or a TLS session to a proxy, and
// every wait keeps the exchange's limits.
class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> lower, SSL* ssl) : lower_(std::move(lower)), ssl_(ssl) {}
  // lower_ is destroyed after this body, so it outlasts the session and its BIO.
  ~TlsStream() override { Ssl().ssl_free(ssl_); }

  base::Status Handshake(Waiter& w) {
    Bound bound(this, w);
    int rc = Ssl().ssl_connect(ssl_);
    if (rc == 1) return {};
    // The lower stream's error is the cause and OpenSSL's only its echo, so it is reported first.
    if (lower_error_) return base::Fail(std::move(*lower_error_));
    // A refused certificate leaves its reason here, which says more than the general handshake
    // error.
    long verify = Ssl().ssl_get_verify_result(ssl_);
    if (verify != X509_V_OK)
      return base::Fail(w.Failure(std::string("SSL certificate problem: ") + Ssl().x509_verify_cert_error_string(verify),
                                  codes::kTls));
    if (Ssl().ssl_get_error(ssl_, rc) == SSL_ERROR_SYSCALL && Ssl().err_peek_last_error() == 0)
      return base::Fail(w.Failure("TLS handshake failed: the peer closed the connection", codes::kTls));
    return base::Fail(w.Failure("TLS handshake failed: " + OpenSslError(Ssl()), codes::kTls));
  }

  base::Result<size_t> Read(char* buf, size_t n, Waiter& w) override {
    Bound bound(this, w);
    // The length is an int, so a larger request is cut to INT_MAX and gives a short read.
    int rc = Ssl().ssl_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (rc > 0) return static_cast<size_t>(rc);
    int e = Ssl().ssl_get_error(ssl_, rc);
    // The peer's close notify is the regular end of the stream, reported as 0 bytes.
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (lower_error_) return base::Fail(std::move(*lower_error_));
    if (e == SSL_ERROR_SYSCALL && Ssl().err_peek_last_error() == 0) return size_t{0};
    return base::Fail(w.Failure("TLS receive failed: " + OpenSslError(Ssl()), codes::kTls));
  }

  base::Status Write(std::string_view data, Waiter& w) override {
    Bound bound(this, w);
    // One call takes at most INT_MAX bytes; longer data needs several rounds.
    while (!data.empty()) {
      int rc = Ssl().ssl_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
      if (rc > 0) {
        data.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      if (lower_error_) return base::Fail(std::move(*lower_error_));
      return base::Fail(w.Failure("TLS send failed: " + OpenSslError(Ssl()), codes::kTls));
    }
    return {};
  }

  // Decrypted bytes still waiting in the session would be taken for the start of the next
  // response.
  bool Reusable() override { return Ssl().ssl_pending(ssl_) == 0 && lower_->Reusable(); }

  static BIO_METHOD* Method() {
    // Built once and kept for the life of the process. A null result is kept as well, and Start
    // then fails with a set-up error.
    static BIO_METHOD* method = [] {
      const OpenSslLibrary& o = Ssl();
      BIO_METHOD* m = o.bio_meth_new(o.bio_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelkaris stream");
      if (!m) return m;
      o.bio_meth_set_write(m, BioWrite);
      o.bio_meth_set_read(m, BioRead);
      o.bio_meth_set_ctrl(m, BioCtrl);
      return m;
    }();
    return method;
  }

 private:
  // The waiter of the call under way, for the BIO callbacks.
  struct Bound {
    Bound(TlsStream* s, Waiter& w) : s(s) {
      s->waiter_ = &w;
      // Clears what an earlier call left behind. ssl_get_error consults the thread's error queue,
      // so old entries would make it misjudge this call.
      s->lower_error_.reset();
      Ssl().err_clear_error();
    }
    ~Bound() { s->waiter_ = nullptr; }
    TlsStream* s;
  };

  static TlsStream* Of(BIO* b) {
    // With the retry flags cleared, -1 from a callback is a hard failure to OpenSSL; a leftover
    // flag would read as a wish to try again.
    Ssl().bio_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    return static_cast<TlsStream*>(Ssl().bio_get_data(b));
  }
  static int BioWrite(BIO* b, const char* data, int len) {
    TlsStream* s = Of(b);
    // Outside a Bound there is no Waiter to wait with, so no bytes can move.
    if (!s || !s->waiter_) return -1;
    auto st = s->lower_->Write(std::string_view(data, static_cast<size_t>(len)), *s->waiter_);
    if (!st) {
      s->lower_error_ = std::move(st.error());
      return -1;
    }
    return len;
  }
  static int BioRead(BIO* b, char* buf, int len) {
    TlsStream* s = Of(b);
    if (!s || !s->waiter_) return -1;
    auto got = s->lower_->Read(buf, static_cast<size_t>(len), *s->waiter_);
    if (!got) {
      s->lower_error_ = std::move(got.error());
      return -1;
    }
    // 0 passes the end of the lower stream on to OpenSSL.
    return static_cast<int>(*got);
  }
  // OpenSSL flushes the BIO during the handshake and fails if that does not succeed. Nothing is
  // buffered here, so a flush has no work to do.
  static long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  std::unique_ptr<ByteStream> lower_;
  SSL* ssl_;
  Waiter* waiter_ = nullptr;
  std::optional<base::Error> lower_error_;
};

}  // namespace

base::Result<std::shared_ptr<TlsClient>> TlsClient::Make(const TlsConfig* config, bool offer_client_cert) {
  auto loaded = OpenSsl();
  if (!loaded) return base::Fail(std::move(loaded.error()));
  const OpenSslLibrary& o = **loaded;
  SSL_CTX* raw = o.ctx_new(o.tls_client_method());
  if (!raw) return base::Fail("TLS set-up failed: " + OpenSslError(o), codes::kTls);
  // The client owns the context from here, so the early returns below free it.
  std::shared_ptr<TlsClient> client(new TlsClient(raw));
  o.ctx_ctrl(raw, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // The HTTP framing tells whether a body came whole; a close without the
  // TLS goodbye is then the same as a plain connection's end.
  o.ctx_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  o.ctx_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  o.ctx_set_default_verify_paths(raw);  // none found: every certificate fails its check
  // ALPN names carry a length byte in front: 8, then the eight characters of "http/1.1". The size
  // passed leaves out the literal's closing NUL, which gives 9 bytes.
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  o.ctx_set_alpn_protos(raw, kAlpn, sizeof kAlpn - 1);
  if (config) {
    X509_STORE* store = o.ctx_get_cert_store(raw);
    if (!store) return base::Fail("TLS set-up failed: no certificate store", codes::kTls);
    for (X509* c : config->extra_roots) o.x509_store_add_cert(store, c);  // a duplicate is harmless
    if (offer_client_cert && !config->client_cert.empty()) {
      o.ctx_set_default_passwd_cb(raw, NoPassword);
      o.err_clear_error();
      if (o.ctx_use_certificate_chain_file(raw, config->client_cert.c_str()) != 1 ||
          o.ctx_use_private_key_file(raw, config->client_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
          o.ctx_check_private_key(raw) != 1)
        return base::Fail("client certificate " + config->client_cert + ": " + OpenSslError(o), codes::kTls);
    }
  }
  return client;
}

// Each session holds its own reference to the context, so a stream may outlive the client that
// started it.
TlsClient::~TlsClient() { Ssl().ctx_free(ctx_); }

base::Result<std::unique_ptr<ByteStream>> TlsClient::Start(std::unique_ptr<ByteStream> lower, const std::string& host,
                                                            Waiter& w) const {
  const OpenSslLibrary& o = Ssl();
  BIO_METHOD* method = TlsStream::Method();
  SSL* ssl = method ? o.ssl_new(ctx_) : nullptr;
  if (!ssl) return base::Fail(w.Failure("TLS set-up failed: " + OpenSslError(o), codes::kTls));
  // The stream owns ssl and lower from here, so a failure below releases both.
  auto stream = std::make_unique<TlsStream>(std::move(lower), ssl);
  BIO* bio = o.bio_new(method);
  if (!bio) return base::Fail(w.Failure("TLS set-up failed: " + OpenSslError(o), codes::kTls));
  // OpenSSL keeps this raw pointer. It stays valid because only the unique_ptr is moved, never the
  // TlsStream itself.
  o.bio_set_data(bio, stream.get());
  o.bio_set_init(bio, 1);
  // The session takes over the BIO. Giving the same one for both directions uses up a single
  // reference, so it must not be freed here.
  o.ssl_set_bio(ssl, bio, bio);
  // An address is checked against the certificate's IP entries and not sent as a server name,
  // since SNI carries host names only. A name is both sent and checked.
  if (IsAddressLiteral(host)) {
    o.x509_verify_param_set1_ip_asc(o.ssl_get0_param(ssl), host.c_str());
  } else {
    o.ssl_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    o.ssl_set1_host(ssl, host.c_str());
  }
  PK_TRY(stream->Handshake(w));
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace pelkaris::providers::network
