#pragma once
// The OpenSSL functions this module calls, loaded on the first https request
// (or the first TLS setting read) rather than at start-up: a plain http
// request, and every command that sends none, never maps the TLS libraries.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error.h"

namespace pelkaris::providers::network {

struct OpenSslLibrary {
  // libcrypto
  decltype(&::ERR_get_error) err_get_error;
  decltype(&::ERR_peek_last_error) err_peek_last_error;
  decltype(&::ERR_clear_error) err_clear_error;
  decltype(&::ERR_error_string_n) err_error_string_n;
  decltype(&::d2i_X509) d2i_x509;
  decltype(&::X509_free) x509_free;
  decltype(&::X509_STORE_add_cert) x509_store_add_cert;
  decltype(&::X509_verify_cert_error_string) x509_verify_cert_error_string;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) x509_verify_param_set1_ip_asc;
  decltype(&::BIO_get_new_index) bio_get_new_index;
  decltype(&::BIO_meth_new) bio_meth_new;
  decltype(&::BIO_meth_set_write) bio_meth_set_write;
  decltype(&::BIO_meth_set_read) bio_meth_set_read;
  decltype(&::BIO_meth_set_ctrl) bio_meth_set_ctrl;
  decltype(&::BIO_new) bio_new;
  decltype(&::BIO_set_data) bio_set_data;
  decltype(&::BIO_get_data) bio_get_data;
  decltype(&::BIO_set_init) bio_set_init;
  decltype(&::BIO_clear_flags) bio_clear_flags;
  // libssl
  decltype(&::TLS_client_method) tls_client_method;
  decltype(&::SSL_CTX_new) ctx_new;
  decltype(&::SSL_CTX_free) ctx_free;
  decltype(&::SSL_CTX_ctrl) ctx_ctrl;
  decltype(&::SSL_CTX_set_options) ctx_set_options;
  decltype(&::SSL_CTX_set_default_verify_paths) ctx_set_default_verify_paths;
  decltype(&::SSL_CTX_set_alpn_protos) ctx_set_alpn_protos;
  decltype(&::SSL_CTX_get_cert_store) ctx_get_cert_store;
  decltype(&::SSL_CTX_set_verify) ctx_set_verify;
  decltype(&::SSL_CTX_set_default_passwd_cb) ctx_set_default_passwd_cb;
  decltype(&::SSL_CTX_use_certificate_chain_file) ctx_use_certificate_chain_file;
  decltype(&::SSL_CTX_use_PrivateKey_file) ctx_use_private_key_file;
  decltype(&::SSL_CTX_check_private_key) ctx_check_private_key;
  decltype(&::SSL_new) ssl_new;
  decltype(&::SSL_free) ssl_free;
  decltype(&::SSL_set_bio) ssl_set_bio;
  decltype(&::SSL_ctrl) ssl_ctrl;
  decltype(&::SSL_set1_host) ssl_set1_host;
  decltype(&::SSL_get0_param) ssl_get0_param;
  decltype(&::SSL_connect) ssl_connect;
  decltype(&::SSL_read) ssl_read;
  decltype(&::SSL_write) ssl_write;
  decltype(&::SSL_get_error) ssl_get_error;
  decltype(&::SSL_pending) ssl_pending;
  decltype(&::SSL_get_verify_result) ssl_get_verify_result;
};

// Loaded once; the same answer on every call.
base::Result<const OpenSslLibrary*> OpenSsl();

// The oldest queued OpenSSL error as text (the queue is cleared), or
// "unknown error".
std::string OpenSslError(const OpenSslLibrary& ssl);

}  // namespace pelkaris::providers::network
