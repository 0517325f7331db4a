// The device side of Tavo: what a phone does when it talks to a PC. It opens
// connections (the PC only listens), presents its own certificate, says hello
// and exchanges messages. Used by tavo-peer and by the integration tests.
//
// Thread safety: a PcConnection is used from one coroutine at a time for
// reading and one for writing, on its strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavo/expected.hpp"
#include "tavo/frame.hpp"
#include "tavo/identity.hpp"
#include "tavo/protocol.hpp"
#include "tavo/tls.hpp"

namespace tavo::device {

using TlsStream = TlsSocket;

// The device's client TLS context: its certificate, any server certificate
// (the PC's fingerprint is checked by the caller against what it paired with).
Expected<TlsContext, std::string> client_context(const DeviceIdentity& identity);

class PcConnection {
 public:
  PcConnection(asio::any_io_executor ex, TlsContext ctx);
  PcConnection(const PcConnection&) = delete;
  PcConnection& operator=(const PcConnection&) = delete;

  // TCP connect and TLS client handshake.
  asio::awaitable<Expected<void, std::string>> open(std::string host, std::uint16_t port);

  // The PC's device id from its certificate (after open).
  const std::string& pc_id() const { return pc_id_; }

  asio::awaitable<Expected<void, std::string>> send(const Message& message);  // REQUIRES: message outlives the await

  // The next message; nullopt when the PC closed the connection. A frame that
  // does not decode is an error.
  asio::awaitable<Expected<std::optional<Envelope>, std::string>> receive();

  TlsStream& stream() { return stream_; }
  FrameReader<TlsStream>& reader() { return reader_; }
  void close();

 private:
  TlsContext ctx_;
  TlsStream stream_;
  FrameReader<TlsStream> reader_;
  std::string pc_id_;
};

// The hello a device sends.
Hello device_hello(const DeviceIdentity& identity, const std::string& name, const std::string& platform,
                   std::vector<std::string> capabilities);

}  // namespace tavo::device
