// TLS configuration. This PC is always the TLS server: TLS 1.3 only, a client
// certificate is mandatory, any certificate is accepted (its handshake
// signature is still verified), and the certificate's fingerprint is the
// peer's device id. Trust is decided above TLS, by that id.
#pragma once

#include <asio/ssl.hpp>

#include <memory>
#include <optional>
#include <string>

#include "tavo/expected.hpp"
#include "tavo/identity.hpp"
#include "tavo/tls_socket.hpp"

namespace tavo {

using TlsContext = std::shared_ptr<asio::ssl::context>;

// Built once; read-only afterwards and shared by all connections. Fails with
// the TLS library's reason, for example when key_der is not a usable key.
Expected<TlsContext, std::string> build_server_tls_config(const DeviceIdentity& identity);

// The device side of a connection: presents its own certificate and accepts
// any server certificate; the caller checks the server's fingerprint itself
// (against the id it paired with) with peer_device_id.
Expected<TlsContext, std::string> build_client_tls_config(const DeviceIdentity& identity);

// device_id_of the first certificate the peer presented, or none.
// REQUIRES: the handshake on `ssl` has completed.
std::optional<std::string> peer_device_id(const SSL* ssl);

template <class Stream>
std::optional<std::string> peer_device_id(asio::ssl::stream<Stream>& stream) {
  return peer_device_id(stream.native_handle());
}

inline std::optional<std::string> peer_device_id(TlsSocket& socket) { return peer_device_id(socket.native_handle()); }

}  // namespace tavo
