// The I/O-free half of the frame codec. Frames on a connection:
//
//   offset 0, 4 bytes: payload length N, unsigned 32-bit, big-endian
//   offset 4, N bytes: payload
//
// with nothing in between frames and N at most MAX_FRAME_LEN.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "tavo/protocol.hpp"

namespace tavo {

inline constexpr std::size_t kFrameHeaderLen = 4;
inline constexpr std::size_t kFrameInitialBuffer = 8192;

enum class FrameErrc {
  frame_too_large = 1,  // invalid data: a length above MAX_FRAME_LEN
  truncated,            // the stream ended inside a frame
  write_zero,           // a write accepted no bytes
};
const std::error_category& frame_category();
inline std::error_code make_error_code(FrameErrc e) { return {static_cast<int>(e), frame_category()}; }

// An I/O failure with the text people see.
struct FrameError {
  std::error_code code;
  std::string text;
};

// Turns bytes, fed in pieces of any size, into frame payloads. One buffer is
// reused for every frame; it grows to the largest frame seen.
class FrameDecoder {
 public:
  FrameDecoder();

  // Space to read at least `min` more bytes into. Invalidates the last payload.
  std::span<std::uint8_t> prepare(std::size_t min);
  void commit(std::size_t n);

  enum class Status { Frame, NeedMore, TooLarge };
  // On Frame, `payload` views the buffer until the next prepare() or next().
  Status next(std::span<const std::uint8_t>& payload);

  // How many more bytes the current frame needs (at least 1 when NeedMore).
  std::size_t missing() const;
  std::size_t buffered() const { return end_ - begin_; }
  // The length prefix when one is buffered.
  std::optional<std::uint32_t> pending_length() const;

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
};

inline void put_frame_header(std::uint8_t* out, std::uint32_t n) {
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
}

std::string frame_too_large_text(std::uint64_t length);

}  // namespace tavo

template <>
struct std::is_error_code_enum<tavo::FrameErrc> : std::true_type {};
