/*
 * Cuts a byte stream into frames, each a big-endian 32-bit length followed by its payload, and
 * names the frame errors. The reader asks prepare for space, reports what it wrote with commit,
 * then calls next until it returns NeedMore. Unread bytes lie between begin_ and end_ in one
 * buffer, and payloads are views into it.
 */
#include "tavo/frame_decoder.hpp"

#include <algorithm>
#include <cstring>

namespace tavo {

namespace {

class FrameCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavo.frame"; }
  std::string message(int c) const override {
    switch (static_cast<FrameErrc>(c)) {
      case FrameErrc::frame_too_large:
        return "frame too large";
      case FrameErrc::truncated:
        return "connection closed inside a frame";
      case FrameErrc::write_zero:
        return "failed to write whole frame";
    }
    return "frame error";
  }
};

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

const std::error_category& frame_category() {
  // Error categories compare by address, so there must be one shared instance.
  static const FrameCategory category;
  return category;
}

std::string frame_too_large_text(std::uint64_t length) {
  return "frame too large: " + std::to_string(length) + " bytes";
}

FrameDecoder::FrameDecoder() { buf_.resize(kFrameInitialBuffer); }

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t min) {
  // Move what is left of the current frame to the front; payload views
  // handed out earlier die here, as documented.
  if (begin_ > 0) {
    const std::size_t n = end_ - begin_;
    if (n > 0) std::memmove(buf_.data(), buf_.data() + begin_, n);
    begin_ = 0;
    end_ = n;
  }
  // Grows only when the free end is too short; the span returned covers all free space and may
  // exceed min.
  if (buf_.size() - end_ < min) buf_.resize(end_ + min);
  return {buf_.data() + end_, buf_.size() - end_};
}

// The clamp keeps end_ inside the buffer.
void FrameDecoder::commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }

std::optional<std::uint32_t> FrameDecoder::pending_length() const {
  if (buffered() < kFrameHeaderLen) return std::nullopt;
  return read_be32(buf_.data() + begin_);
}

std::size_t FrameDecoder::missing() const {
  const auto len = pending_length();
  if (!len) return kFrameHeaderLen - buffered();
  const std::size_t want = kFrameHeaderLen + *len;
  // With a 4-byte header, a 10-byte payload and 6 bytes buffered, 14 - 6 = 8 are missing. A
  // complete frame gives 1, so the result is never zero.
  return want > buffered() ? want - buffered() : 1;
}

FrameDecoder::Status FrameDecoder::next(std::span<const std::uint8_t>& payload) {
  const auto len = pending_length();
  if (!len) return Status::NeedMore;
  // Refuse before reading a single payload byte; there is no resynchronising.
  if (*len > MAX_FRAME_LEN) return Status::TooLarge;
  if (buffered() < kFrameHeaderLen + *len) return Status::NeedMore;
  // The view stays valid through the reset below, which changes only the indexes and not the
  // bytes.
  payload = {buf_.data() + begin_ + kFrameHeaderLen, *len};
  begin_ += kFrameHeaderLen + *len;
  if (begin_ == end_) begin_ = end_ = 0;  // cheap reset, nothing to move later
  return Status::Frame;
}

}  // namespace tavo
