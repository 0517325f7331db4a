/*
 * Checks the hashing, UUID, Base64 and comparison helpers against known values and malformed
 * input, each test standing on its own.
 */
#include "tavo/crypto.hpp"

#include <gtest/gtest.h>

namespace tavo {
namespace {

TEST(Crypto, Sha256AndHex) {
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and "bc" separately must give the digest of "abc", so the split between updates
  // does not matter.
  Sha256 h;
  h.update(as_bytes("a"));
  h.update(as_bytes("bc"));
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(Crypto, UuidV4Form) {
  const std::string u = new_uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
  // Two calls must not return the same id.
  EXPECT_NE(u, new_uuid_v4());
}

TEST(Crypto, Base64Standard) {
  struct Case {
    std::string plain, encoded;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"\xfb\xff", "+/8="}}) {
    // The bytes fb ff split into 62, 63 and 60, which gives "+/8=" and so covers both symbols that
    // differ in the URL-safe alphabet.
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // Unpadded, non-canonical trailing bits, wrong alphabet, stray characters.
  for (std::string_view bad : {"Zg", "Zh==", "-_8=", "Zm9v\n", "Z===", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Crypto, Base64UrlSafe) {
  const std::string plain = "\xfb\xff";
  EXPECT_EQ(base64url_encode(as_bytes(plain)), "-_8");
  EXPECT_TRUE(base64url_decode("-_8"));
  EXPECT_TRUE(base64url_decode("-_8="));  // padding is tolerated on input
  EXPECT_FALSE(base64url_decode("+/8"));
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(base64url_decode("A"));
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // Different lengths compare as unequal, even when one is a prefix of the other.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace tavo
