#include "tavo/tls_socket.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <new>

#include <openssl/err.h>

namespace tavo::detail {

struct SocketInputState {
  int fd = -1;
  bool ended = false;
};

}  // namespace tavo::detail

namespace tavo {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// OpenSSL reads ahead up to this much per system call.
constexpr std::size_t kReadAhead = 64 * 1024;
// Output room kept between writes: a content frame and a little more.
constexpr std::size_t kKeptRoom = 256 * 1024;
// What a TLS 1.3 record adds to its content: header, type byte and tag.
constexpr std::size_t kRecordOverhead = 5 + 1 + 16;

// The error for an SSL_get_error answer that is not a wish to wait.
std::error_code failure_of(int ssl_error, int saved_errno) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long queued = ERR_peek_last_error();
  if (ssl_error == SSL_ERROR_SYSCALL && queued == 0) {
    // The connection ended without close_notify, or the socket failed.
    if (saved_errno == 0) return asio::ssl::error::stream_truncated;
    return {saved_errno, asio::error::get_system_category()};
  }
  if (queued == 0) return asio::ssl::error::unspecified_system_error;  // never a success
  if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
  return {static_cast<int>(queued), asio::error::get_ssl_category()};
}

// The socket as OpenSSL's input. The end of the stream is not passed on:
// OpenSSL would take a missing close_notify as a fatal error and refuse to
// write any more, while the other direction may still be in use. The socket
// notes it and OpenSSL is told to try again later.
int input_read(BIO* bio, char* out, int length) {
  auto* in = static_cast<detail::SocketInputState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(in->fd, out, static_cast<std::size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) in->ended = true;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

// Both are plain sources or sinks: only a flush is ever asked of them.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL's output: records are appended to a buffer that flush() sends.
int output_write(BIO* bio, const char* data, int length) {
  auto* out = static_cast<std::vector<char>*>(BIO_get_data(bio));
  out->insert(out->end(), data, data + length);
  return length;
}

BIO_METHOD* make_method(const char* name, int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (read != nullptr) BIO_meth_set_read(m, read);
  if (write != nullptr) BIO_meth_set_write(m, write);
  BIO_meth_set_ctrl(m, bio_ctrl);
  BIO_meth_set_create(m, [](BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  });
  return m;
}

const BIO_METHOD* input_method() {
  static BIO_METHOD* method = make_method("tavo socket input", input_read, nullptr);
  return method;
}

const BIO_METHOD* output_method() {
  static BIO_METHOD* method = make_method("tavo socket output", nullptr, output_write);
  return method;
}

}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();
}

TlsSocket::TlsSocket(const executor_type& executor, asio::ssl::context& context)
    : socket_(executor), ssl_(SSL_new(context.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

void TlsSocket::attach() {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  input_state_ = std::make_unique<detail::SocketInputState>();
  input_state_->fd = static_cast<int>(socket_.native_handle());
  BIO* input = BIO_new(input_method());
  BIO* output = BIO_new(output_method());
  if (input == nullptr || output == nullptr) throw std::bad_alloc();
  BIO_set_data(input, input_state_.get());
  BIO_set_data(output, &pending_);
  SSL_set_bio(ssl_, input, output);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAhead);
}

void TlsSocket::keep_buffers() { SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS); }

asio::awaitable<std::error_code> TlsSocket::wait_readable() {
  // A one-byte peek, not async_wait: Asio's reactor is edge-triggered, and a
  // wait started after the data arrived would sleep until more came, while
  // a read is tried before it waits.
  std::uint8_t byte = 0;
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, kTuple);
  // At the end of the stream OpenSSL says whether it was a clean one.
  if (ec == asio::error::eof) co_return std::error_code();
  co_return ec;
}

asio::awaitable<std::error_code> TlsSocket::flush() {
  if (flushing_) co_return std::error_code();  // the operation sending now sends this too
  flushing_ = true;
  std::error_code result;
  // OpenSSL may add records while a write is under way: they wait in
  // pending_ for the next round.
  while (!pending_.empty()) {
    std::swap(sending_, pending_);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_.data(), sending_.size()), kTuple);
    sending_.clear();
    if (ec) {
      result = ec;
      break;
    }
  }
  flushing_ = false;
  // An idle connection should not keep the room a large message needed.
  if (sending_.capacity() > kKeptRoom) std::vector<char>().swap(sending_);
  if (pending_.empty() && pending_.capacity() > kKeptRoom) std::vector<char>().swap(pending_);
  co_return result;
}

// Runs `step` until it succeeds, sending OpenSSL's output after each try and
// waiting for input when it asks for some. Returns the step's result.
template <class Step>
asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsSocket::drive(Step step) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t done = 0;
    const int rc = step(done);
    const int saved_errno = errno;
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    // Read before any suspension: OpenSSL's error queue belongs to the thread.
    const std::error_code failure =
        err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? std::error_code() : failure_of(err, saved_errno);
    if (!pending_.empty()) {
      // Also an alert that tells the peer why we fail.
      if (auto ec = co_await flush(); ec && !failure) co_return std::make_tuple(ec, std::size_t{0});
    }
    if (err == SSL_ERROR_NONE) co_return std::make_tuple(std::error_code(), done);
    if (err != SSL_ERROR_WANT_READ) co_return std::make_tuple(failure, std::size_t{0});
    if (input_state_->ended) {
      // As Asio's SSL stream has it: an end after the peer's close_notify
      // is the end of the stream, any other is a truncation.
      const bool clean = (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
      co_return std::make_tuple(clean ? std::error_code(asio::error::eof)
                                      : std::error_code(asio::ssl::error::stream_truncated),
                                std::size_t{0});
    }
    if (auto ec = co_await wait_readable()) co_return std::make_tuple(ec, std::size_t{0});
  }
}

asio::awaitable<std::tuple<std::error_code>> TlsSocket::handshake(asio::ssl::stream_base::handshake_type type) {
  attach();
  if (type == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  auto [ec, n] = co_await drive([this](std::size_t&) { return SSL_do_handshake(ssl_); });
  co_return ec;
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsSocket::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return std::make_tuple(std::error_code(), std::size_t{0});
  co_return co_await drive(
      [this, buffer](std::size_t& got) { return SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got); });
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsSocket::write_some(asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return std::make_tuple(std::error_code(), std::size_t{0});
  // Into memory, which always takes all of it; the flush sends it. Room for
  // the records is made at once rather than record by record.
  const std::size_t records = buffer.size() / 16384 + 1;
  pending_.reserve(pending_.size() + buffer.size() + records * kRecordOverhead);
  auto [ec, n] = co_await drive(
      [this, buffer](std::size_t& written) { return SSL_write_ex(ssl_, buffer.data(), buffer.size(), &written); });
  if (!ec && !pending_.empty()) {
    // Another operation was sending when this one added its records: they
    // are on the socket only when that flush is done.
    ec = co_await flush();
  }
  co_return std::make_tuple(ec, n);
}

asio::awaitable<std::tuple<std::error_code>> TlsSocket::shutdown() {
  bool sent = false;
  auto [ec, n] = co_await drive([this, &sent](std::size_t&) {
    const int rc = SSL_shutdown(ssl_);
    if (rc == 0 && !sent) {
      sent = true;  // ours is out; the next call waits for the peer's
      return SSL_shutdown(ssl_);
    }
    return rc;
  });
  co_return ec;
}

}  // namespace tavo
