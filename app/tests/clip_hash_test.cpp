#include "clipboard/hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace tavo::app {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// The SipHash-2-4 reference vectors: key 00 01 .. 0f, message 00 01 .. n-1,
// output read as a little-endian integer. They pin the round function and
// the final block, which the 1-3 variant shares.
TEST(SipHasher, MatchesSipHash24ReferenceVectors) {
  const std::uint64_t k0 = 0x0706050403020100;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908;
  const struct {
    std::size_t len;
    std::uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31}, {1, 0x74f839c593dc67fd},  {7, 0xab0200f58b01d137},
      {8, 0x93f5f5799a932462}, {15, 0xa129ca6149be45e5}, {63, 0x958a324ceb064572},
  };
  for (const auto& c : cases) {
    SipHasher h(k0, k1, 2, 4);
    h.write(counting_bytes(c.len));
    EXPECT_EQ(h.finish(), c.hash) << c.len << " bytes";
  }
}

TEST(SipHasher, PiecesHashLikeTheWhole) {
  const std::vector<std::uint8_t> bytes = counting_bytes(61);
  SipHasher whole(1, 2, 1, 3);
  whole.write(bytes);
  for (const std::size_t split : {1u, 5u, 8u, 13u, 60u}) {
    SipHasher pieces(1, 2, 1, 3);
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
      const std::size_t n = std::min(split, rest.size());
      pieces.write(rest.first(n));
      rest = rest.subspan(n);
    }
    EXPECT_EQ(pieces.finish(), whole.finish()) << "pieces of " << split;
  }
}

// SipHash-1-3 with zero keys, computed independently from the algorithm's
// description: text bytes then 0xFF; pixel count as u64 LE then pixels.
TEST(ClipHash, TextAndImageValues) {
  EXPECT_EQ(text_hash(""), 0x30406ea523c53defu);
  EXPECT_EQ(text_hash("hello"), 0xe037876b880b8ed9u);
  EXPECT_EQ(text_hash("https://example.com/"), 0x9cc8cc3c185320c2u);
  EXPECT_EQ(text_hash("Grüße, 世界"), 0xd9765a9d44e010b6u);

  EXPECT_EQ(image_hash({}), 0xbd60acb658c79e45u);
  EXPECT_EQ(image_hash(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), 0x435ba8fed90845c7u);
  EXPECT_EQ(image_hash(counting_bytes(12)), 0x59c613c487c85774u);
}

}  // namespace
}  // namespace tavo::app
