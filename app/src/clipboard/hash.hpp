// Content hashes that keep the two clipboard directions from echoing each
// other: the watcher remembers the hash of what it last sent or what the
// backend last wrote, and skips content with the same hash. The values are
// only compared inside one process; they are never stored or sent.
//
// Thread safety: the free functions are pure; a SipHasher belongs to one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavo::app {

// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds over
// a byte stream fed in any number of pieces; the result depends only on the
// concatenated bytes. (2, 4) is the original SipHash-2-4, (1, 3) the faster
// variant the clipboard hashes use.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u64_le(std::uint64_t value);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);
  void add_tail_byte(std::uint8_t b);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // bytes of an unfinished block, little-endian
  std::size_t tail_len_ = 0;
  std::uint64_t total_len_ = 0;  // only its low byte reaches the final block
  int c_rounds_;
  int d_rounds_;
};

// SipHash-1-3 with both keys 0 over the text's UTF-8 bytes followed by the
// byte 0xFF, so that no text hashes like a prefix of a longer one.
std::uint64_t text_hash(std::string_view text);

// SipHash-1-3 with both keys 0 over the number of pixel bytes (unsigned
// 64-bit, little-endian) followed by the RGBA pixel bytes. The dimensions
// are not part of it.
std::uint64_t image_hash(std::span<const std::uint8_t> pixels);

}  // namespace tavo::app
