/*
 * Carries the device's end of a TLS connection to the PC: connecting first, then whole messages
 * each way. open() has to succeed before anything else, since it makes the handshake and sets
 * pc_id(); whether that id is the right one is left to the caller. send() encodes a message and
 * writes it as one frame, and receive() reads one frame and decodes it. Network and codec failures
 * come back as text.
 */
#include "device.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tavo/version.hpp"

namespace tavo::device {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

Expected<TlsContext, std::string> client_context(const DeviceIdentity& identity) {
  auto ctx = build_client_tls_config(identity);
  if (!ctx) return ctx;
  // The PC closes without close_notify after a rejection; that is an end,
  // not an attack on the data (frames carry their own lengths).
  SSL_CTX_set_options((*ctx)->native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

// Members are built in the order the class declares them: the stream needs the context and the
// reader needs the stream, so that order must stay.
PcConnection::PcConnection(asio::any_io_executor ex, TlsContext ctx)
    : ctx_(std::move(ctx)), stream_(std::move(ex), *ctx_), reader_(stream_) {}

asio::awaitable<Expected<void, std::string>> PcConnection::open(std::string host, std::uint16_t port) {
  asio::ip::tcp::resolver resolver(stream_.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return unexpected("can't resolve " + host + ": " + rec.message());
  // Each attempt on a socket opened close-on-exec here: Asio's connect would
  // open one that programs started meanwhile inherit.
  std::error_code cec = asio::error::host_not_found;
  // Tries the resolved addresses in turn until one connects. `cec` keeps the latest failure for
  // the message below, and its starting value covers an empty list.
  for (const auto& entry : endpoints) {
    auto& socket = stream_.lowest_layer();
    std::error_code ignored;
    // Drops what a failed attempt left behind: assign() refuses a socket that is already open.
    socket.close(ignored);
    const asio::ip::tcp::endpoint ep = entry.endpoint();
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      cec = std::error_code(errno, std::system_category());
      continue;
    }
    socket.assign(ep.protocol(), fd, cec);
    // The socket did not take over `fd`, so it has to be closed by hand.
    if (cec) {
      ::close(fd);
      continue;
    }
    auto [connect_ec] = co_await socket.async_connect(ep, kTuple);
    cec = connect_ec;
    if (!cec) break;
  }
  if (cec) co_return unexpected("can't connect to " + host + ":" + std::to_string(port) + ": " + cec.message());
  std::error_code ignored;
  // Small frames go out at once instead of waiting for earlier data to be acknowledged. The
  // connection works without this, so a failure is ignored.
  stream_.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return unexpected("TLS handshake failed: " + hec.message());
  auto id = peer_device_id(stream_);
  if (!id) co_return unexpected(std::string("the PC presented no certificate"));
  pc_id_ = *id;
  co_return Expected<void, std::string>();
}

asio::awaitable<Expected<void, std::string>> PcConnection::send(const Message& message) {
  auto bytes = encode_message(message);
  if (!bytes) co_return unexpected(bytes.error().text());
  auto r = co_await write_frame(stream_, as_bytes(*bytes));
  if (!r) co_return unexpected(r.error().text);
  co_return Expected<void, std::string>();
}

// There are three outcomes: an error for a failed read or a frame that does not decode, nullopt
// for an ended connection, or an envelope. Callers have to test the outer value before the inner
// one.
asio::awaitable<Expected<std::optional<Envelope>, std::string>> PcConnection::receive() {
  using Result = Expected<std::optional<Envelope>, std::string>;
  auto frame = co_await reader_.next_frame();
  if (!frame) co_return Result(unexpected(frame.error().text));
  if (!*frame) co_return Result(std::nullopt);
  auto envelope = decode_message(**frame);
  if (!envelope) co_return Result(unexpected(envelope.error().text()));
  co_return Result(std::optional<Envelope>(std::move(*envelope)));
}

// Ends the TCP connection without a TLS close. Errors are ignored, so a socket that is already
// closed does no harm, and operations still pending on it complete with an error, which is how the
// watchdog ends a stalled wait.
void PcConnection::close() {
  std::error_code ignored;
  stream_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

Hello device_hello(const DeviceIdentity& identity, const std::string& name, const std::string& platform,
                   std::vector<std::string> capabilities) {
  // Both ends of the range are 1, so the hello offers a single protocol version.
  return Hello{identity.device_id, name, platform, kAppVersion, ProtocolRange{1, 1}, std::move(capabilities)};
}

}  // namespace tavo::device
