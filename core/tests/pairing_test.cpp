#include "tavo/pairing.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tavo/local_addresses.hpp"

namespace tavo {
namespace {

TEST(Pairing, CodesAreSixDigitsAndSpread) {
  std::set<std::string> seen;
  bool leading_zero = false;
  for (int i = 0; i < 5000; ++i) {
    const std::string code = draw_pairing_code();
    ASSERT_EQ(code.size(), 6u) << code;
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    leading_zero |= code[0] == '0';
    seen.insert(code);
  }
  // 5000 draws from a million codes repeat about 12 times on average, so this bound leaves room
  // for chance yet catches a narrow generator.
  EXPECT_GT(seen.size(), 4900u);
  EXPECT_TRUE(leading_zero);  // one in ten codes starts with 0; missing all 5000 would be a bug
}

TEST(Pairing, UriLayout) {
  PairingSession session;
  // High bytes reach the characters where the URL alphabet differs: 0xf3 0xf4 0xf5 contains the
  // six-bit value 63, written '_' and not '/'.
  for (std::size_t i = 0; i < 32; ++i) session.secret[i] = static_cast<std::uint8_t>(0xf0 + i % 16);
  session.expires_at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'123));
  const std::string id(64, 'c');
  const std::string uri = pairing_uri(session, id, "Büro PC", 47637, {});
  const std::string s = base64url_encode(session.secret);
  // 32 bytes are 256 bits, which take 43 characters of six bits without padding.
  EXPECT_EQ(s.size(), 43u);
  EXPECT_EQ(s.find('='), std::string::npos);
  EXPECT_EQ(uri, "tavo://pair?v=1&id=" + id + "&n=B%C3%BCro%20PC&s=" + s + "&p=47637&h=&exp=1800000123");

  const std::string with_hosts = pairing_uri(session, id, "a-b.c_d~e", 1, {"10.0.0.5", "192.168.1.20"});
  EXPECT_NE(with_hosts.find("&n=a-b.c_d~e&"), std::string::npos);
  EXPECT_NE(with_hosts.find("&p=1&h=10.0.0.5,192.168.1.20&exp="), std::string::npos);
}

TEST(Pairing, ProofVectorAndBinding) {
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i);
  const Bytes nonce = {1, 2, 3};
  const std::string pc(64, 'a'), phone(64, 'b');
  EXPECT_EQ(to_hex(pair_proof(secret, pc, phone, nonce)),
            "a6717f8714e48df18f752946f2dd33ca4d76e216335d21c201915a447895c3e9");
  // The order of the ids counts, so a proof does not hold with the two devices swapped.
  EXPECT_NE(pair_proof(secret, phone, pc, nonce), pair_proof(secret, pc, phone, nonce));
  EXPECT_NE(pair_proof(secret, pc, phone, {}), pair_proof(secret, pc, phone, nonce));
}

TEST(Pairing, SessionsStartFresh) {
  auto a = new_pairing_session(std::chrono::seconds(120));
  auto b = new_pairing_session(std::chrono::seconds(120));
  EXPECT_NE(a->secret, b->secret);
  EXPECT_EQ(a->attempts.load(), 0u);
  EXPECT_FALSE(a->used.load());
  EXPECT_FALSE(a->expired());
  EXPECT_TRUE(a->expired(a->expires_at));  // at the instant itself, already expired
}

TEST(LocalAddresses, FilteringAndOrder) {
  auto ip = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
  };
  EXPECT_EQ(usable_ipv4_addresses({ip(192, 168, 1, 20), ip(10, 0, 0, 5), ip(127, 0, 0, 1), ip(169, 254, 3, 4),
                                   ip(10, 0, 0, 5), ip(9, 1, 1, 1)}),
            (std::vector<std::string>{"10.0.0.5", "192.168.1.20", "9.1.1.1"}));
  const auto real = local_ipv4_addresses();
  EXPECT_TRUE(std::is_sorted(real.begin(), real.end()));
  for (const auto& a : real) EXPECT_NE(a.rfind("127.", 0), 0u) << a;
}

}  // namespace
}  // namespace tavo
