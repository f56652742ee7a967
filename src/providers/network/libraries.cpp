#include "providers/network/libraries.h"

#include "platform/shared_library.h"

namespace pelkaris::providers::network {

namespace {

// Binds slots in order and keeps the first failure.
class Binder {
 public:
  explicit Binder(const platform::SharedLibrary& lib) : lib_(lib) {}
  template <class F>
  Binder& operator()(F*& slot, const char* symbol) {
    if (status_) status_ = lib_.Bind(slot, symbol);
    return *this;
  }
  base::Status status() const { return status_; }

 private:
  const platform::SharedLibrary& lib_;
  base::Status status_;
};

base::Result<OpenSslLibrary> LoadOpenSsl() {
  auto crypto = platform::SharedLibrary::Open("libcrypto.so.3", "libssl3");
  if (!crypto) return base::Fail(std::move(crypto.error()));
  auto ssl = platform::SharedLibrary::Open("libssl.so.3", "libssl3");
  if (!ssl) return base::Fail(std::move(ssl.error()));
  OpenSslLibrary o{};
  Binder c(*crypto);
  c(o.err_get_error, "ERR_get_error")(o.err_peek_last_error, "ERR_peek_last_error");
  c(o.err_clear_error, "ERR_clear_error")(o.err_error_string_n, "ERR_error_string_n");
  c(o.d2i_x509, "d2i_X509")(o.x509_free, "X509_free")(o.x509_store_add_cert, "X509_STORE_add_cert");
  c(o.x509_verify_cert_error_string, "X509_verify_cert_error_string");
  c(o.x509_verify_param_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc");
  c(o.bio_get_new_index, "BIO_get_new_index")(o.bio_meth_new, "BIO_meth_new");
  c(o.bio_meth_set_write, "BIO_meth_set_write")(o.bio_meth_set_read, "BIO_meth_set_read");
  c(o.bio_meth_set_ctrl, "BIO_meth_set_ctrl")(o.bio_new, "BIO_new")(o.bio_set_data, "BIO_set_data");
  c(o.bio_get_data, "BIO_get_data")(o.bio_set_init, "BIO_set_init")(o.bio_clear_flags, "BIO_clear_flags");
  if (auto st = c.status(); !st) return base::Fail(std::move(st.error()));
  Binder s(*ssl);
  s(o.tls_client_method, "TLS_client_method")(o.ctx_new, "SSL_CTX_new")(o.ctx_free, "SSL_CTX_free");
  s(o.ctx_ctrl, "SSL_CTX_ctrl")(o.ctx_set_options, "SSL_CTX_set_options");
  s(o.ctx_set_default_verify_paths, "SSL_CTX_set_default_verify_paths");
  s(o.ctx_set_alpn_protos, "SSL_CTX_set_alpn_protos")(o.ctx_get_cert_store, "SSL_CTX_get_cert_store");
  s(o.ctx_set_verify, "SSL_CTX_set_verify")(o.ctx_set_default_passwd_cb, "SSL_CTX_set_default_passwd_cb");
  s(o.ctx_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file");
  s(o.ctx_use_private_key_file, "SSL_CTX_use_PrivateKey_file")(o.ctx_check_private_key, "SSL_CTX_check_private_key");
  s(o.ssl_new, "SSL_new")(o.ssl_free, "SSL_free")(o.ssl_set_bio, "SSL_set_bio")(o.ssl_ctrl, "SSL_ctrl");
  s(o.ssl_set1_host, "SSL_set1_host")(o.ssl_get0_param, "SSL_get0_param")(o.ssl_connect, "SSL_connect");
  s(o.ssl_read, "SSL_read")(o.ssl_write, "SSL_write")(o.ssl_get_error, "SSL_get_error");
  s(o.ssl_pending, "SSL_pending")(o.ssl_get_verify_result, "SSL_get_verify_result");
  if (auto st = s.status(); !st) return base::Fail(std::move(st.error()));
  return o;
}

}  // namespace

base::Result<const OpenSslLibrary*> OpenSsl() {
  static const base::Result<OpenSslLibrary> loaded = LoadOpenSsl();
  if (!loaded) return base::Fail(loaded.error());
  return &*loaded;
}

std::string OpenSslError(const OpenSslLibrary& ssl) {
  unsigned long e = ssl.err_get_error();
  ssl.err_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ssl.err_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace pelkaris::providers::network
