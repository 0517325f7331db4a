#include "tavo/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "openssl_util.hpp"

namespace tavo {
namespace {

// Any certificate chain is acceptable: a peer is known by its certificate's
// fingerprint, not by a chain. OpenSSL still checks that the peer holds the
// certificate's key (CertificateVerify) regardless of this answer.
int accept_any_certificate(int /*preverified*/, X509_STORE_CTX* /*ctx*/) { return 1; }

Expected<TlsContext, std::string> build_config(const DeviceIdentity& identity, bool server) {
  ERR_clear_error();
  TlsContext ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(server ? asio::ssl::context::tls_server
                                                      : asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  SSL_CTX* raw = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return unexpected(openssl_error_text());
  }

  if (server) {
    // Devices open a fresh connection each time and never resume a TLS
    // session, so tickets would cost work per handshake and memory per
    // connection for nothing.
    SSL_CTX_set_num_tickets(raw, 0);
  }
  // Idle sessions are most of the PC's connections: give their record
  // buffers back between messages.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);

  const int mode = server ? (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT) : SSL_VERIFY_PEER;
  SSL_CTX_set_verify(raw, mode, accept_any_certificate);

  if (SSL_CTX_use_certificate_ASN1(raw, static_cast<int>(identity.cert_der.size()),
                                   identity.cert_der.data()) != 1) {
    return unexpected(openssl_error_text());
  }
  const unsigned char* p = identity.key_der.data();
  Pkcs8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity.key_der.size())));
  if (!p8) return unexpected(openssl_error_text());
  EvpPkeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return unexpected(openssl_error_text());
  if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1) {
    return unexpected(openssl_error_text());
  }
  return ctx;
}

}  // namespace

Expected<TlsContext, std::string> build_server_tls_config(const DeviceIdentity& identity) {
  return build_config(identity, true);
}

Expected<TlsContext, std::string> build_client_tls_config(const DeviceIdentity& identity) {
  return build_config(identity, false);
}

std::optional<std::string> peer_device_id(const SSL* ssl) {
  X509Ptr cert(SSL_get1_peer_certificate(ssl));
  if (!cert) return std::nullopt;
  const Bytes der = der_of(cert.get());
  if (der.empty()) return std::nullopt;
  return device_id_of(der);
}

}  // namespace tavo
