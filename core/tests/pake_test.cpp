/*
 * Checks the key exchange in which two devices reach the same key only if both used the same code.
 * The initiator sends x from pake_initiate, the responder turns it into y and k with pake_respond,
 * and the initiator gets k from y with pake_finish. Each side can then prove its key with a MAC
 * bound to role, ids, x and y. Fixed vectors pin the bytes, random scalars test agreement, and
 * malformed values must be refused.
 */
#include "tavo/pake.hpp"

#include <gtest/gtest.h>

namespace tavo {
namespace {

PakeBytes filled(std::uint8_t b) {
  PakeBytes out;
  out.fill(b);
  return out;
}

// Puts v in the last byte of a big-endian number, so small(5) is the x coordinate 5.
PakeBytes small(std::uint8_t v) {
  PakeBytes out{};
  out[31] = v;
  return out;
}

const std::string kPc(64, 'a');
const std::string kPhone(64, 'b');

// Vectors computed independently from the published curve parameters; any
// change in the bytes hashed, lifted or MACed breaks them.
TEST(Pake, FixedVectors) {
  struct PointCase {
    const char* code;
    const char* point;
  };
  for (const PointCase& c : {
           PointCase{"123456", "0268fb60bc04fcb969e9b382121ab310e9911df406ea434648ab8edf4281122e21"},
           PointCase{"000000", "02936e040620dc75d5e23de2b1ab18842f344966d87ef7989c3bbd0d34712ee41f"},  // counter 3,
           PointCase{"999999", "02b1f9396b9cb4d589652882aecdfcf1cf6abbd31a457e9b1d39710badb2f83783"},  // counter 1
           PointCase{"004217", "02f0bf6c0bc8bd16fcc6c919c8031ac55e35f7ec941d2027b32abec2b24707a017"},  // counter 7,
       }) {
    EXPECT_EQ(to_hex(code_point(c.code)), c.point) << c.code;
  }

  const PakeBytes r = filled(0x11);   // responder
  const PakeBytes r2 = filled(0x22);  // initiator
  const PakeBytes x = pake_initiate("123456", r2);
  EXPECT_EQ(to_hex(x), "4adda362999ededad5d5c87e3da72093e4eb807d5c3cfd4822fc90437b3cf9df");
  auto resp = pake_respond("123456", x, r);
  ASSERT_TRUE(resp);
  EXPECT_EQ(to_hex(resp->y), "3e61be15e0f528187ef5212736843f24b6cf810a8844a827054c5023baaf80de");
  EXPECT_EQ(to_hex(resp->k), "0b78e8598d73c7fefe904d286fd1e364cafd53f3773e9f28ae422c81c5302a07");
  // pake_finish is not given the code; the initiator needs just y and its own scalar to reach the
  // responder's k.
  EXPECT_EQ(pake_finish(resp->y, r2), resp->k);
  EXPECT_EQ(to_hex(pake_mac(resp->k, kRoleServer, kPc, kPhone, x, resp->y)),
            "4c94d87e7be188c3571463b1dfe4e3939be5f4a5f4c1a668e0dbf3200e3a1d26");
  EXPECT_EQ(to_hex(pake_mac(resp->k, kRoleClient, kPc, kPhone, x, resp->y)),
            "678b88b53c7420bde94d0df1b449752fd1a51403f855736e31c45f1258ccd7e4");
}

TEST(Pake, BothSidesAgreeOnlyOnTheSameCode) {
  // Random scalars cover both parities of every point involved.
  for (int i = 0; i < 40; ++i) {
    const PakeBytes r = random_nonzero_scalar();
    const PakeBytes r2 = random_nonzero_scalar();
    const PakeBytes x = pake_initiate("314159", r2);
    auto same = pake_respond("314159", x, r);
    ASSERT_TRUE(same);
    EXPECT_EQ(pake_finish(same->y, r2), same->k);

    // A wrong code does not make pake_respond fail, since x is still a valid coordinate. The two
    // sides merely end up with different keys, and the MAC check at the end is what reveals it.
    auto other = pake_respond("314158", x, r);
    ASSERT_TRUE(other);
    const auto k2 = pake_finish(other->y, r2);
    ASSERT_TRUE(k2);
    EXPECT_NE(*k2, other->k);
    const PakeBytes client_mac = pake_mac(*k2, kRoleClient, kPc, kPhone, x, other->y);
    EXPECT_FALSE(pake_check(other->k, kRoleClient, kPc, kPhone, x, other->y, client_mac));
  }
}

TEST(Pake, InvalidExchangeMessages) {
  const PakeBytes r = filled(0x11);
  // One byte below and one above the required 32.
  const Bytes short_x(31, 0x01), long_x(33, 0x01);
  EXPECT_FALSE(pake_respond("123456", short_x, r));
  EXPECT_FALSE(pake_respond("123456", long_x, r));
  EXPECT_FALSE(pake_respond("123456", filled(0xff), r));  // x >= p
  EXPECT_FALSE(pake_respond("123456", small(1), r));      // not on the curve
  EXPECT_TRUE(pake_respond("123456", small(5), r));       // on the curve
  EXPECT_FALSE(lift_x(small(2)));
  auto lifted = lift_x(small(5));
  ASSERT_TRUE(lifted);
  // Two points share each such x coordinate; lift_x settles on the even one, so both sides get the
  // same point.
  EXPECT_EQ((*lifted)[0], 0x02);  // even y
  EXPECT_FALSE(pake_finish(short_x, r));
}

TEST(Pake, MacBindsRoleIdsAndMessages) {
  // pake_mac takes these as plain bytes, so no real exchange is needed to test what it binds.
  const PakeBytes k = filled(0x42);
  const PakeBytes x = filled(0x01), y = filled(0x02);
  const PakeBytes server = pake_mac(k, kRoleServer, kPc, kPhone, x, y);
  EXPECT_TRUE(pake_check(k, kRoleServer, kPc, kPhone, x, y, server));
  EXPECT_FALSE(pake_check(k, kRoleClient, kPc, kPhone, x, y, server));
  EXPECT_FALSE(pake_check(k, kRoleServer, kPhone, kPc, x, y, server));  // ids swapped
  EXPECT_FALSE(pake_check(k, kRoleServer, kPc, kPhone, y, x, server));  // X and Y swapped
  EXPECT_FALSE(pake_check(filled(0x43), kRoleServer, kPc, kPhone, x, y, server));

  PakeBytes last_byte = server;
  // Flipping the lowest bit of the last byte catches a comparison that stops early. The 31-byte
  // case after it agrees in every byte given, yet must fail on length.
  last_byte[31] ^= 1;
  EXPECT_FALSE(pake_check(k, kRoleServer, kPc, kPhone, x, y, last_byte));
  EXPECT_FALSE(pake_check(k, kRoleServer, kPc, kPhone, x, y, std::span(server).first(31)));
}

TEST(Pake, ScalarsAreNonzeroAndFresh) {
  const PakeBytes a = random_nonzero_scalar();
  EXPECT_NE(a, PakeBytes{});
  EXPECT_NE(a, random_nonzero_scalar());
}

}  // namespace
}  // namespace tavo
