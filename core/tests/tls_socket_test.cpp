// The PC's TLS socket over real loopback connections, against itself and
// against Asio's SSL stream: data both ways at once, and how a connection ends.
#include "tavo/tls_socket.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "tavo/crypto.hpp"
#include "tavo/frame.hpp"
#include "tavo/tls.hpp"
#include "temp_dir.hpp"

namespace tavo {
namespace {

using asio::ip::tcp;
using test::TempDir;
// Turns errors into returned values instead of exceptions, so that a test can look at how a
// connection ended.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Hands key bytes through unchanged both ways, so identities can be stored without a system key
// store.
class PlainProtector final : public KeyProtector {
 public:
  std::optional<Bytes> protect(std::span<const std::uint8_t> p) override { return Bytes(p.begin(), p.end()); }
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> s) override { return Bytes(s.begin(), s.end()); }
};

// One identity per side, because the phone presents a certificate too. `dir` is declared first and
// so goes away last, after the contexts.
struct Contexts {
  TempDir dir;
  TlsContext server;
  TlsContext client;
  Contexts() {
    PlainProtector p;
    auto pc = load_or_create_identity(dir / "pc", "PC", p);
    auto phone = load_or_create_identity(dir / "phone", "Phone", p);
    server = *build_server_tls_config(*pc);
    client = *build_client_tls_config(*phone);
  }
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // `i * 31` alone repeats every 256 bytes, so `i >> 11` shifts the values by one every 2048 bytes
  // to expose lost or swapped blocks. With seed 1, bytes 0 and 256 are both 1, but byte 2048 is 2.
  // Different seeds tell the directions apart.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 11));
  return b;
}

// Writes `data` in pieces of `piece`, then `finish`es the sending side.
template <class Stream, class Finish>
asio::awaitable<std::error_code> send_all(Stream& s, const Bytes& data, std::size_t piece, Finish finish) {
  // The last piece may be shorter: 9 MiB + 7 bytes in pieces of 7,777 make 1,213 full ones and one
  // of 3,690. Empty data goes straight to `finish`.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::size_t n = std::min(piece, data.size() - at);
    auto written = co_await write_framed_bytes(s, std::span<const std::uint8_t>(data.data() + at, n));
    // After a failed write `finish` is not run; the caller gets the error of that write.
    if (!written) co_return written.error().code;
  }
  co_await finish(s);
  co_return std::error_code();
}

struct Received {
  Bytes data;
  std::error_code end;
};

// Reads until the connection ends in some way. The loop has no other exit, so `end` always holds
// an error code, with eof standing for a clean close.
template <class Stream>
asio::awaitable<Received> receive_all(Stream& s) {
  Received r;
  std::vector<std::uint8_t> buf(100'000);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    // Bytes are kept before `ec` is looked at, so data that came along with an error would still
    // count.
    r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      r.end = ec;
      co_return r;
    }
  }
}

// One connection: the PC's socket serves, `Client` connects; both run `body`
// on strands of a two-thread runtime, like the real ones.
template <class Client, class ServerBody, class ClientBody>
void run_pair(Contexts& c, ServerBody server_body, ClientBody client_body) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor already listens here, so the client may
  // connect before the server coroutine reaches its accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint ep = acceptor.local_endpoint();
  // The strand keeps the steps of one side from overlapping although two threads run `io`. The
  // lambdas hold references to locals of this function, which is valid because it returns only
  // after both threads have left `run`.
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        auto [aec, sock] = co_await acceptor.async_accept(kTuple);
        EXPECT_FALSE(aec);
        TlsSocket s(std::move(sock), *c.server);
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
        EXPECT_FALSE(hec) << hec.message();
        s.keep_buffers();
        co_await server_body(s);
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        // The client is built on the strand's executor, so its own operations stay on that strand
        // too.
        Client s(co_await asio::this_coro::executor, *c.client);
        auto [cec] = co_await s.lowest_layer().async_connect(ep, kTuple);
        EXPECT_FALSE(cec);
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, kTuple);
        EXPECT_FALSE(hec) << hec.message();
        co_await client_body(s);
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  // Each `run` returns when no work is left, that is, when both coroutines are done. After the
  // join, callers can read what the bodies stored without a lock.
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
}

template <class Stream>
asio::awaitable<Bytes> receive_exactly(Stream& s, std::size_t n) {
  // Never asks for more than `n` bytes in total, so whatever follows stays in the stream for a
  // later read. On an error the result keeps its full length with zeros at the end, and the
  // caller's comparison with the sent data shows the loss.
  Bytes data(n);
  for (std::size_t at = 0; at < n;) {
    auto [ec, got] = co_await s.async_read_some(asio::buffer(data.data() + at, n - at), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) break;
    at += got;
  }
  co_return data;
}

asio::awaitable<void> nothing_more(TlsSocket&) { co_return; }

// Both directions at once, in frames of a content frame's size and in odd
// pieces; then the phone closes cleanly: every byte arrives, and the PC sees
// the end as eof.
template <class Client>
void exchange_both_ways() {
  Contexts c;
  // A TLS record carries at most 16,384 bytes, so a piece of 131,076 needs at least nine records
  // while one of 7,777 fits in a single record. The two directions therefore cover both cases.
  const Bytes to_phone = pattern(24u << 20, 1);
  const Bytes to_pc = pattern((9u << 20) + 7, 2);
  Bytes at_pc, at_phone;
  std::error_code pc_end, phone_close;
  using namespace asio::experimental::awaitable_operators;
  run_pair<Client>(
      c,
      [&](TlsSocket& s) -> asio::awaitable<void> {
        // `&&` runs both coroutines interleaved on this strand and waits for both. A failed send
        // comes back as a value and does not cancel the reader, as an exception would.
        auto [sent, got] =
            co_await (send_all(s, to_phone, 131'076, nothing_more) && receive_exactly(s, to_pc.size()));
        EXPECT_FALSE(sent);
        at_pc = std::move(got);
        // All of the phone's data is in by now, so this read waits for its close. The shutdown
        // after it answers that close: Asio's stream reports a clean shutdown only once the peer's
        // close_notify has arrived.
        Received rest = co_await receive_all(s);
        pc_end = rest.end;
        co_await s.async_shutdown(kTuple);
      },
      [&](Client& s) -> asio::awaitable<void> {
        auto [sent, got] = co_await (send_all(s, to_pc, 7'777, [](Client&) -> asio::awaitable<void> { co_return; }) &&
                                     receive_exactly(s, to_phone.size()));
        EXPECT_FALSE(sent);
        at_phone = std::move(got);
        auto [ec] = co_await s.async_shutdown(kTuple);
        phone_close = ec;
      });
  EXPECT_TRUE(at_phone == to_phone);
  EXPECT_TRUE(at_pc == to_pc);
  EXPECT_EQ(pc_end, asio::error::eof) << pc_end.message();
  EXPECT_FALSE(phone_close) << phone_close.message();
}

TEST(TlsSocket, DataBothWaysAtOnceAgainstItself) { exchange_both_ways<TlsSocket>(); }

TEST(TlsSocket, DataBothWaysAtOnceAgainstAsiosSslStream) { exchange_both_ways<asio::ssl::stream<tcp::socket>>(); }

// A peer that stops sending without close_notify: the reader sees a
// truncation, and the other direction still works to the end.
TEST(TlsSocket, AnEndWithoutCloseNotifyIsATruncationAndWritingGoesOn) {
  Contexts c;
  const Bytes to_phone = pattern(6u << 20, 3);
  Received at_pc, at_phone;
  using namespace asio::experimental::awaitable_operators;
  run_pair<TlsSocket>(
      c,
      [&](TlsSocket& s) -> asio::awaitable<void> {
        at_pc = co_await receive_all(s);  // the phone's half-close comes first
        auto sent = co_await send_all(s, to_phone, 131'076, [](TlsSocket& t) -> asio::awaitable<void> {
          std::error_code ignored;
          // Ends the sending side at the TCP level, with no close_notify before it, so the phone
          // also sees a truncation, after all 6 MiB.
          t.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        });
        EXPECT_FALSE(sent) << sent.message();
      },
      [&](TlsSocket& s) -> asio::awaitable<void> {
        const Bytes hello = pattern(1000, 4);
        auto written = co_await write_framed_bytes(s, std::span<const std::uint8_t>(hello));
        EXPECT_TRUE(written);
        std::error_code ignored;
        // Only sending stops here; the phone can still read. That is what lets the PC answer after
        // its own reader has ended.
        s.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
        at_phone = co_await receive_all(s);
      });
  EXPECT_EQ(at_pc.data.size(), 1000u);
  EXPECT_EQ(at_pc.end, asio::ssl::error::stream_truncated) << at_pc.end.message();
  EXPECT_TRUE(at_phone.data == to_phone);
  EXPECT_EQ(at_phone.end, asio::ssl::error::stream_truncated) << at_phone.end.message();
}

// Closing the socket ends a read that waits, as the PC does to stop a connection.
TEST(TlsSocket, ClosingTheSocketEndsAWaitingRead) {
  Contexts c;
  std::error_code read_end;
  run_pair<TlsSocket>(
      c,
      [&](TlsSocket& s) -> asio::awaitable<void> {
        // The delay gives the read time to be waiting when the close comes. The timer uses the
        // strand of this coroutine, so the close cannot run at the same time as a step of the
        // read.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        timer.async_wait([&s](std::error_code) {
          std::error_code ignored;
          s.lowest_layer().close(ignored);
        });
        read_end = (co_await receive_all(s)).end;
      },
      [&](TlsSocket& s) -> asio::awaitable<void> { co_await receive_all(s); });
  // Asio completes operations pending on a closed socket with this code, which keeps a local stop
  // distinct from eof or a truncation by the peer.
  EXPECT_EQ(read_end, asio::error::operation_aborted) << read_end.message();
}

}  // namespace
}  // namespace tavo
