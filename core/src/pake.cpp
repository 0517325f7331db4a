/*
 * Runs a password-authenticated key exchange on the P-256 curve, with a short code as the
 * password. Both sides hash the code to the same point G and multiply it by a fresh secret scalar;
 * each sends just the x coordinate and multiplies the point it receives. Scalars a and b thus both
 * lead to a·b·G, whose x is hashed into the key. The initiator calls pake_initiate and then
 * pake_finish with the same scalar, the responder pake_respond once; a differing code shows only
 * when the MACs are compared.
 */
#include "tavo/pake.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "openssl_util.hpp"

namespace tavo {
namespace {

constexpr std::string_view kLabel = "tavo-pake-v1";
constexpr std::string_view kKeyLabel = "tavo-pake-v1 key";

using EcGroupPtr = std::unique_ptr<EC_GROUP, OpenSslFree<EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, OpenSslFree<EC_POINT_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OpenSslFree<BN_CTX_free>>;
using ClearBignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_clear_free>>;

// Read-only after creation, so all threads share it.
const EC_GROUP* p256() {
  static const EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) std::abort();
  return group.get();
}

const BIGNUM* field_prime() {
  static const BignumPtr p = [] {
    BignumPtr out(BN_new());
    if (!out || EC_GROUP_get_curve(p256(), out.get(), nullptr, nullptr, nullptr) != 1) std::abort();
    return out;
  }();
  return p.get();
}

// Refuses lengths other than 32, values not below the field prime, and an x with no point on the
// curve, which is about half of them. Taking the even root loses nothing: P and -P times the same
// scalar have the same x, and the x is all that x_of_product keeps.
EcPointPtr lift_point(std::span<const std::uint8_t> x, BN_CTX* ctx) {
  if (x.size() != 32) return nullptr;
  BignumPtr bx(BN_bin2bn(x.data(), 32, nullptr));
  if (!bx || BN_cmp(bx.get(), field_prime()) >= 0) return nullptr;
  EcPointPtr point(EC_POINT_new(p256()));
  // y_bit 0 selects the even root; fails when x is not on the curve.
  if (!point || EC_POINT_set_compressed_coordinates(p256(), point.get(), bx.get(), 0, ctx) != 1) {
    // The refusal is expected, but OpenSSL queues an error for the thread that a later call could
    // mistake for its own.
    ERR_clear_error();
    return nullptr;
  }
  return point;
}

std::array<std::uint8_t, 33> compressed(const EC_POINT* point, BN_CTX* ctx) {
  std::array<std::uint8_t, 33> out{};
  if (EC_POINT_point2oct(p256(), point, POINT_CONVERSION_COMPRESSED, out.data(), out.size(), ctx) != out.size()) {
    std::abort();
  }
  return out;
}

// Hashes label, code and a counter byte until the digest is the x of a curve point, about two
// tries on average. Both sides count up from 0, so the same code stops at the same counter.
EcPointPtr code_base(std::string_view code, BN_CTX* ctx) {
  std::string msg;
  msg.reserve(kLabel.size() + 2 + code.size());
  msg.append(kLabel);
  msg.push_back('\0');
  msg.append(code);
  msg.push_back('\0');  // counter byte, set below
  for (int i = 0; i < 256; ++i) {
    msg.back() = static_cast<char>(i);
    const Sha256Digest h = sha256(msg);
    if (EcPointPtr g = lift_point(h, ctx)) return g;
  }
  std::abort();  // all 256 counters failing has probability 2^-256
}

// x(scalar · point), 32 bytes big-endian.
PakeBytes x_of_product(const EC_POINT* point, const PakeBytes& scalar, BN_CTX* ctx) {
  ClearBignumPtr k(BN_secure_new());
  if (!k || BN_bin2bn(scalar.data(), 32, k.get()) == nullptr) std::abort();
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  EcPointPtr product(EC_POINT_new(p256()));
  BignumPtr x(BN_new());
  if (!product || !x || EC_POINT_mul(p256(), product.get(), nullptr, point, k.get(), ctx) != 1 ||
      EC_POINT_get_affine_coordinates(p256(), product.get(), x.get(), nullptr, ctx) != 1) {
    std::abort();  // cannot fail for a nonzero scalar below n on a prime-order group
  }
  PakeBytes out{};
  // Pads on the left: an x that needs 31 bytes still gives 32, the first being zero, so both sides
  // hash the same length.
  if (BN_bn2binpad(x.get(), out.data(), 32) != 32) std::abort();
  return out;
}

PakeBytes derive_key(const PakeBytes& z) {
  Sha256 h;
  h.update(as_bytes(kKeyLabel));
  h.update(z);
  return h.finish();
}

BnCtxPtr new_ctx() {
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) std::abort();
  return ctx;
}

}  // namespace

std::array<std::uint8_t, 33> code_point(std::string_view code) {
  BnCtxPtr ctx = new_ctx();
  EcPointPtr g = code_base(code, ctx.get());
  return compressed(g.get(), ctx.get());
}

std::optional<std::array<std::uint8_t, 33>> lift_x(std::span<const std::uint8_t> x) {
  BnCtxPtr ctx = new_ctx();
  EcPointPtr p = lift_point(x, ctx.get());
  if (!p) return std::nullopt;
  return compressed(p.get(), ctx.get());
}

PakeBytes random_nonzero_scalar() {
  const BIGNUM* n = EC_GROUP_get0_order(p256());
  PakeBytes out{};
  for (;;) {
    fill_random(out);
    ClearBignumPtr v(BN_bin2bn(out.data(), 32, nullptr));
    if (!v) std::abort();
    // Drawn again rather than reduced modulo n, which would favour small scalars. n lies about
    // 2^224 below 2^256, so a redraw has a chance near 2^-32.
    if (!BN_is_zero(v.get()) && BN_cmp(v.get(), n) < 0) return out;
  }
}

std::optional<PakeResponse> pake_respond(std::string_view code, std::span<const std::uint8_t> x,
                                         const PakeBytes& r) {
  BnCtxPtr ctx = new_ctx();
  EcPointPtr peer = lift_point(x, ctx.get());
  if (!peer) return std::nullopt;
  EcPointPtr g = code_base(code, ctx.get());
  PakeResponse out;
  out.y = x_of_product(g.get(), r, ctx.get());
  PakeBytes z = x_of_product(peer.get(), r, ctx.get());
  out.k = derive_key(z);
  OPENSSL_cleanse(z.data(), z.size());
  return out;
}

PakeBytes pake_initiate(std::string_view code, const PakeBytes& r) {
  BnCtxPtr ctx = new_ctx();
  EcPointPtr g = code_base(code, ctx.get());
  return x_of_product(g.get(), r, ctx.get());
}

// A wrong code is not noticed here: it yields another key without an error. Nothing is returned
// only when y is not a valid x coordinate.
std::optional<PakeBytes> pake_finish(std::span<const std::uint8_t> y, const PakeBytes& r) {
  BnCtxPtr ctx = new_ctx();
  EcPointPtr peer = lift_point(y, ctx.get());
  if (!peer) return std::nullopt;
  PakeBytes z = x_of_product(peer.get(), r, ctx.get());
  PakeBytes k = derive_key(z);
  OPENSSL_cleanse(z.data(), z.size());
  return k;
}

// The order is fixed by role, not by who computes: responder id before initiator id, then the
// initiator's x and the responder's y. Swapping either pair on one side makes the MACs differ.
PakeBytes pake_mac(const PakeBytes& k, std::string_view role, std::string_view responder_id,
                   std::string_view initiator_id, std::span<const std::uint8_t> x,
                   std::span<const std::uint8_t> y) {
  return hmac_sha256(k, join_with_zero_bytes({as_bytes(kLabel), as_bytes(role), as_bytes(responder_id),
                                               as_bytes(initiator_id), x, y}));
}

bool pake_check(const PakeBytes& k, std::string_view role, std::string_view responder_id,
                std::string_view initiator_id, std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                std::span<const std::uint8_t> received_mac) {
  if (received_mac.size() != 32) return false;
  const PakeBytes expected = pake_mac(k, role, responder_id, initiator_id, x, y);
  return constant_time_equal(expected, received_mac);
}

}  // namespace tavo
