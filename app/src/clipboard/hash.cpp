#include "clipboard/hash.hpp"

#include <bit>

namespace tavo::app {
namespace {

// "somepseudorandomlygeneratedbytes", the initial state of every SipHash.
constexpr std::uint64_t kInit0 = 0x736f6d6570736575;
constexpr std::uint64_t kInit1 = 0x646f72616e646f6d;
constexpr std::uint64_t kInit2 = 0x6c7967656e657261;
constexpr std::uint64_t kInit3 = 0x7465646279746573;

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t block, int rounds) {
    v3 ^= block;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= block;
  }
};

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ kInit0),
      v1_(k1 ^ kInit1),
      v2_(k0 ^ kInit2),
      v3_(k1 ^ kInit3),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::compress(std::uint64_t block) {
  State s{v0_, v1_, v2_, v3_};
  s.compress(block, c_rounds_);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher::write(std::span<const std::uint8_t> bytes) {
  total_len_ += bytes.size();
  std::size_t i = 0;
  // Top up an unfinished block first, then take whole blocks straight from
  // the input: clipboard images run to tens of megabytes.
  while (tail_len_ != 0 && i < bytes.size()) add_tail_byte(bytes[i++]);
  for (; bytes.size() - i >= 8; i += 8) compress(load_le64(bytes.data() + i));
  while (i < bytes.size()) add_tail_byte(bytes[i++]);
}

void SipHasher::add_tail_byte(std::uint8_t b) {
  tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_len_);
  if (++tail_len_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
}

void SipHasher::write(std::string_view bytes) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher::write_u64_le(std::uint64_t value) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  write(std::span<const std::uint8_t>(le));
}

std::uint64_t SipHasher::finish() const {
  // The last block holds the leftover bytes and, in its top byte, the
  // message length modulo 256.
  State s{v0_, v1_, v2_, v3_};
  s.compress(tail_ | (total_len_ << 56), c_rounds_);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t text_hash(std::string_view text) {
  SipHasher h(0, 0, 1, 3);
  h.write(text);
  const std::uint8_t end = 0xff;
  h.write(std::span(&end, 1));
  return h.finish();
}

std::uint64_t image_hash(std::span<const std::uint8_t> pixels) {
  SipHasher h(0, 0, 1, 3);
  h.write_u64_le(pixels.size());
  h.write(pixels);
  return h.finish();
}

}  // namespace tavo::app
