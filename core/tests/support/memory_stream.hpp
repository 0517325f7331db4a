// An in-memory Asio stream for codec tests: reads deliver preset input in
// pieces of chosen sizes (then end of stream), writes are collected, at most
// `max_write` bytes per call so that partial writes are exercised.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

namespace tavo::test {

// Each read or write does its work as soon as it is started and posts just the completion, so
// reads of the same input always split alike whatever the executor does.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  // Each entry of `pieces` caps one read; after the last one a read is limited by the caller's
  // buffer and the remaining input. Ten bytes with pieces {3, 2} and a large buffer arrive as 3, 2
  // and 5, then eof.
  MemoryStream(executor_type ex, std::string input, std::vector<std::size_t> pieces = {})
      : ex_(std::move(ex)), input_(std::move(input)), pieces_(std::move(pieces)) {}

  executor_type get_executor() const { return ex_; }

  std::string output;
  std::size_t max_write = SIZE_MAX;
  std::size_t reads = 0;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          ++reads;
          std::error_code ec;
          std::size_t n = 0;
          if (pos_ >= input_.size()) {
            ec = asio::error::eof;
          } else {
            std::size_t limit = input_.size() - pos_;
            // One read uses up its piece even if the buffer is smaller: a piece of 8 read into 3
            // bytes delivers 3, and the next read goes on to the next piece.
            if (piece_ < pieces_.size()) limit = std::min(limit, pieces_[piece_++]);
            n = asio::buffer_copy(bufs, asio::buffer(input_.data() + pos_, limit));
            pos_ += n;
          }
          // Posting keeps the handler from running inside the initiating call, which Asio's
          // callers rely on.
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          std::string chunk(asio::buffer_size(bufs), '\0');
          asio::buffer_copy(asio::buffer(chunk), bufs);
          // The reported count must match what was kept: 10 bytes with `max_write` 4 append 4, and
          // the caller has to send the other 6 again.
          chunk.resize(std::min(chunk.size(), max_write));
          output += chunk;
          const std::size_t n = chunk.size();
          asio::post(ex_, [h = std::move(handler), n]() mutable { h(std::error_code(), n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::string input_;
  std::vector<std::size_t> pieces_;
  std::size_t piece_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace tavo::test
