// A TLS connection over a TCP socket. OpenSSL reads the socket itself, ahead
// in 64 KiB steps, and encrypts whole buffers into memory that one socket
// write sends, so a 128 KiB frame moves in a few system calls instead of one
// asynchronous operation per 16 KiB record.
//
// The operations are coroutines for the as_tuple(use_awaitable) style used
// throughout: `auto [ec, n] = co_await s.async_read_some(buffer, token)`.
// Errors are those of Asio's SSL stream: eof after the peer's close_notify,
// asio::ssl::error::stream_truncated when the connection ends without one.
//
// Thread safety: one read and one write may be outstanding at the same time,
// from coroutines on one strand, as with any Asio stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream_base.hpp>

#include <cstddef>
#include <memory>
#include <system_error>
#include <tuple>
#include <vector>

#include <openssl/ssl.h>

namespace tavo {

namespace detail {
struct SocketInputState;
}  // namespace detail

class TlsSocket {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket;

  // A connected socket, or a socket to connect through lowest_layer().
  TlsSocket(asio::ip::tcp::socket socket, asio::ssl::context& context);
  TlsSocket(const executor_type& executor, asio::ssl::context& context);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return socket_; }
  asio::ip::tcp::socket& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // For a connection that moves a lot of data: OpenSSL keeps its record
  // buffers instead of giving them back whenever they are empty, which is
  // what idle connections want.
  void keep_buffers();

  template <class Token>
  asio::awaitable<std::tuple<std::error_code>> async_handshake(asio::ssl::stream_base::handshake_type type, Token&&) {
    return handshake(type);
  }
  // Reads at least one byte, at most one record's worth.
  template <class Token>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> async_read_some(const asio::mutable_buffer& buffer,
                                                                            Token&&) {
    return read_some(buffer);
  }
  // Writes at least one byte; usually all of them.
  template <class Token>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> async_write_some(const asio::const_buffer& buffer,
                                                                             Token&&) {
    return write_some(buffer);
  }
  // Sends close_notify and waits for the peer's, or for the end of the connection.
  template <class Token>
  asio::awaitable<std::tuple<std::error_code>> async_shutdown(Token&&) {
    return shutdown();
  }

 private:
  asio::awaitable<std::tuple<std::error_code>> handshake(asio::ssl::stream_base::handshake_type type);
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_some(asio::const_buffer buffer);
  asio::awaitable<std::tuple<std::error_code>> shutdown();
  template <class Step>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> drive(Step step);
  // Waits until the socket has something to read.
  asio::awaitable<std::error_code> wait_readable();
  // Sends what OpenSSL has written, unless another operation is sending.
  asio::awaitable<std::error_code> flush();
  void attach();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<detail::SocketInputState> input_state_;  // what OpenSSL's input from the socket keeps
  SSL* ssl_ = nullptr;
  std::vector<char> pending_;  // records OpenSSL wrote, not yet sent
  std::vector<char> sending_;  // records being sent
  bool flushing_ = false;
};

}  // namespace tavo
