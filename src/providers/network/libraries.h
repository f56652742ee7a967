#pragma once
// libcurl and the OpenSSL functions this module calls, loaded on the first
// request (or the first TLS setting read) rather than at start-up. OpenSSL
// objects handed to libcurl must come from the same copy libcurl uses, so
// OpenSSL is reached through the shared libraries too, never linked in.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace pelkaris::providers::network {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

struct OpenSslLibrary {
  decltype(&::ERR_get_error) err_get_error;
  decltype(&::ERR_clear_error) err_clear_error;
  decltype(&::ERR_error_string_n) err_error_string_n;
  decltype(&::d2i_X509) d2i_x509;
  decltype(&::X509_free) x509_free;
  decltype(&::X509_STORE_add_cert) x509_store_add_cert;
  decltype(&::TLS_client_method) tls_client_method;
  decltype(&::SSL_CTX_new) ctx_new;
  decltype(&::SSL_CTX_free) ctx_free;
  decltype(&::SSL_CTX_get_cert_store) ctx_get_cert_store;
  decltype(&::SSL_CTX_set_default_passwd_cb) ctx_set_default_passwd_cb;
  decltype(&::SSL_CTX_use_certificate_chain_file) ctx_use_certificate_chain_file;
  decltype(&::SSL_CTX_use_PrivateKey_file) ctx_use_private_key_file;
  decltype(&::SSL_CTX_check_private_key) ctx_check_private_key;
};

// Loaded once, with curl_global_init done; the same answer on every call.
base::Result<const CurlLibrary*> Curl();
base::Result<const OpenSslLibrary*> OpenSsl();

}  // namespace pelkaris::providers::network
