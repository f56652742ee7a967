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

base::Result<CurlLibrary> LoadCurl() {
  auto lib = platform::SharedLibrary::Open("libcurl.so.4", "libcurl4");
  if (!lib) return base::Fail(std::move(lib.error()));
  CurlLibrary c{};
  Binder bind(*lib);
  bind(c.global_init, "curl_global_init")(c.easy_init, "curl_easy_init")(c.easy_reset, "curl_easy_reset");
  bind(c.easy_cleanup, "curl_easy_cleanup")(c.easy_setopt, "curl_easy_setopt")(c.easy_getinfo, "curl_easy_getinfo");
  bind(c.easy_strerror, "curl_easy_strerror")(c.multi_init, "curl_multi_init");
  bind(c.multi_cleanup, "curl_multi_cleanup")(c.multi_add_handle, "curl_multi_add_handle");
  bind(c.multi_remove_handle, "curl_multi_remove_handle")(c.multi_perform, "curl_multi_perform");
  bind(c.multi_poll, "curl_multi_poll")(c.multi_wakeup, "curl_multi_wakeup");
  bind(c.multi_info_read, "curl_multi_info_read")(c.multi_strerror, "curl_multi_strerror");
  bind(c.slist_append, "curl_slist_append")(c.slist_free_all, "curl_slist_free_all");
  if (auto st = bind.status(); !st) return base::Fail(std::move(st.error()));
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return base::Fail("libcurl.so.4: the library's start-up failed", platform::kLibraryMissing);
  return c;
}

base::Result<OpenSslLibrary> LoadOpenSsl() {
  auto crypto = platform::SharedLibrary::Open("libcrypto.so.3", "libssl3");
  if (!crypto) return base::Fail(std::move(crypto.error()));
  auto ssl = platform::SharedLibrary::Open("libssl.so.3", "libssl3");
  if (!ssl) return base::Fail(std::move(ssl.error()));
  OpenSslLibrary o{};
  Binder c(*crypto);
  c(o.err_get_error, "ERR_get_error")(o.err_clear_error, "ERR_clear_error");
  c(o.err_error_string_n, "ERR_error_string_n")(o.d2i_x509, "d2i_X509")(o.x509_free, "X509_free");
  c(o.x509_store_add_cert, "X509_STORE_add_cert");
  if (auto st = c.status(); !st) return base::Fail(std::move(st.error()));
  Binder s(*ssl);
  s(o.tls_client_method, "TLS_client_method")(o.ctx_new, "SSL_CTX_new")(o.ctx_free, "SSL_CTX_free");
  s(o.ctx_get_cert_store, "SSL_CTX_get_cert_store")(o.ctx_set_default_passwd_cb, "SSL_CTX_set_default_passwd_cb");
  s(o.ctx_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file");
  s(o.ctx_use_private_key_file, "SSL_CTX_use_PrivateKey_file")(o.ctx_check_private_key, "SSL_CTX_check_private_key");
  if (auto st = s.status(); !st) return base::Fail(std::move(st.error()));
  return o;
}

template <class T>
base::Result<const T*> Answer(const base::Result<T>& loaded) {
  if (!loaded) return base::Fail(loaded.error());
  return &*loaded;
}

}  // namespace

base::Result<const CurlLibrary*> Curl() {
  static const base::Result<CurlLibrary> loaded = LoadCurl();
  return Answer(loaded);
}

base::Result<const OpenSslLibrary*> OpenSsl() {
  static const base::Result<OpenSslLibrary> loaded = LoadOpenSsl();
  return Answer(loaded);
}

}  // namespace pelkaris::providers::network
