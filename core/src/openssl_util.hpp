// RAII owners for OpenSSL objects and error text, private to the core.
#pragma once

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "tavo/crypto.hpp"

namespace tavo {

template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslFree<PKCS8_PRIV_KEY_INFO_free>>;

// The reason of the most recent OpenSSL error, or "unknown error"; clears the queue.
inline std::string openssl_error_text() {
  const unsigned long e = ERR_peek_last_error();
  std::string text = "unknown error";
  if (e != 0) {
    if (const char* reason = ERR_reason_error_string(e)) text = reason;
  }
  ERR_clear_error();
  return text;
}

// ": " followed by the OpenSSL reason, or nothing when there is none.
inline std::string openssl_error_suffix() {
  if (ERR_peek_last_error() == 0) return {};
  return ": " + openssl_error_text();
}

inline Bytes der_of(X509* cert) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

}  // namespace tavo
