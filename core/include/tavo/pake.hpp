// Password-authenticated key exchange over the six-digit pairing code, on
// NIST P-256 with x-only exchange messages. This PC is the responder (role
// "server"); the initiator functions are for the device side.
//
// Byte layouts (concatenations, no length prefixes):
//   point derivation:  "tavo-pake-v1" 0x00 code counter(1 byte)
//   key derivation:    "tavo-pake-v1 key" Z
//   confirmation MAC:  "tavo-pake-v1" 0 role 0 responder-id 0 initiator-id 0 X 0 Y
// Secrets (scalars, Z, K) are never logged; callers keep them only for the
// attempt in progress. All functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tavo/crypto.hpp"

namespace tavo {

using PakeBytes = std::array<std::uint8_t, 32>;  // exchange message, scalar, key or MAC

inline constexpr std::string_view kRoleServer = "server";
inline constexpr std::string_view kRoleClient = "client";

// The 33-byte SEC1 compressed encoding of the code's base point.
std::array<std::uint8_t, 33> code_point(std::string_view code);

// The point with this x-coordinate and an even y, as SEC1 compressed bytes;
// nullopt when `x` is not 32 bytes, is >= p, or is not on the curve.
std::optional<std::array<std::uint8_t, 33>> lift_x(std::span<const std::uint8_t> x);

// Uniform in [1, n-1], big-endian.
PakeBytes random_nonzero_scalar();

struct PakeResponse {
  PakeBytes y;  // responder message
  PakeBytes k;  // session key
};
// nullopt ("invalid") when X does not lift to a point.
std::optional<PakeResponse> pake_respond(std::string_view code, std::span<const std::uint8_t> x,
                                         const PakeBytes& r);

// Initiator side: X = x(r'·G); then K from the responder's Y (nullopt when Y
// does not lift).
PakeBytes pake_initiate(std::string_view code, const PakeBytes& r);
std::optional<PakeBytes> pake_finish(std::span<const std::uint8_t> y, const PakeBytes& r);

PakeBytes pake_mac(const PakeBytes& k, std::string_view role, std::string_view responder_id,
                   std::string_view initiator_id, std::span<const std::uint8_t> x,
                   std::span<const std::uint8_t> y);

// Constant-time comparison with pake_mac of the same inputs; false for a MAC
// that is not 32 bytes.
bool pake_check(const PakeBytes& k, std::string_view role, std::string_view responder_id,
                std::string_view initiator_id, std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                std::span<const std::uint8_t> received_mac);

}  // namespace tavo
