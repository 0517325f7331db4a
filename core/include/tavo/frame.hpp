// Frames over Asio async streams (TLS stream, TCP socket, in-memory test
// stream): FrameReader and write_frame drive the FrameDecoder. Each connection
// has exactly one reader and one writer.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "tavo/expected.hpp"
#include "tavo/frame_decoder.hpp"

namespace tavo {

// Reads frames from one stream. A payload view stays valid until the next call.
template <class AsyncReadStream>
class FrameReader {
 public:
  explicit FrameReader(AsyncReadStream& stream) : stream_(stream) {}

  // A payload, or nullopt at a clean end of stream (between two frames), or
  // an error. After an error or the end it returns end of stream for good.
  asio::awaitable<Expected<std::optional<std::span<const std::uint8_t>>, FrameError>> next_frame() {
    using Result = Expected<std::optional<std::span<const std::uint8_t>>, FrameError>;
    if (done_) co_return Result(std::nullopt);
    for (;;) {
      std::span<const std::uint8_t> payload;
      switch (decoder_.next(payload)) {
        case FrameDecoder::Status::Frame:
          co_return Result(payload);
        case FrameDecoder::Status::TooLarge: {
          done_ = true;
          FrameError err{make_error_code(FrameErrc::frame_too_large),
                         frame_too_large_text(*decoder_.pending_length())};
          co_return Result(unexpected(std::move(err)));
        }
        case FrameDecoder::Status::NeedMore:
          break;
      }
      const std::span<std::uint8_t> space = decoder_.prepare(decoder_.missing());
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
      decoder_.commit(n);
      if (ec) {
        done_ = true;
        if (ec == asio::error::eof) {
          if (decoder_.buffered() == 0) co_return Result(std::nullopt);
          FrameError err{make_error_code(FrameErrc::truncated), "connection closed inside a frame"};
          co_return Result(unexpected(std::move(err)));
        }
        FrameError err{ec, ec.message()};
        co_return Result(unexpected(std::move(err)));
      }
    }
  }

  std::size_t buffered() const { return decoder_.buffered(); }

 private:
  AsyncReadStream& stream_;
  FrameDecoder decoder_;
  bool done_ = false;
};

// Writes bytes that already hold whole frames, headers included.
template <class AsyncWriteStream>
asio::awaitable<Expected<void, FrameError>> write_framed_bytes(AsyncWriteStream& stream,
                                                                std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto [ec, w] = co_await stream.async_write_some(
        asio::buffer(bytes.data() + written, bytes.size() - written),
        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(FrameError{ec, ec.message()});
    if (w == 0) {
      co_return unexpected(FrameError{make_error_code(FrameErrc::write_zero), "failed to write whole frame"});
    }
    written += w;
  }
  co_return Expected<void, FrameError>();
}

// Writes `frame` whose first kFrameHeaderLen bytes are reserved for the
// header: fills the header and writes everything with no copy. The data
// channel builds its content frames this way in one reused buffer.
template <class AsyncWriteStream>
asio::awaitable<Expected<void, FrameError>> write_prepared_frame(AsyncWriteStream& stream,
                                                                  std::span<std::uint8_t> frame) {
  const std::size_t n = frame.size() - kFrameHeaderLen;
  if (n > MAX_FRAME_LEN) {
    co_return unexpected(FrameError{make_error_code(FrameErrc::frame_too_large), frame_too_large_text(n)});
  }
  put_frame_header(frame.data(), static_cast<std::uint32_t>(n));
  co_return co_await write_framed_bytes(stream, std::span<const std::uint8_t>(frame));
}

// Writes one frame from one contiguous buffer, so a short message normally
// leaves in a single write (one TLS record).
template <class AsyncWriteStream>
asio::awaitable<Expected<void, FrameError>> write_frame(AsyncWriteStream& stream,
                                                         std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_FRAME_LEN) {
    co_return unexpected(
        FrameError{make_error_code(FrameErrc::frame_too_large), frame_too_large_text(payload.size())});
  }
  std::vector<std::uint8_t> frame(kFrameHeaderLen + payload.size());
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderLen);
  co_return co_await write_prepared_frame(stream, std::span<std::uint8_t>(frame));
}

}  // namespace tavo
