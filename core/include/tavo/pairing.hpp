// Pairing sessions: the six-digit code and the secret behind the QR code's
// pairing URI, for two minutes at a time, and the proofs that a device saw
// them. This PC is always the responder.
//
// Ownership: a PairingSession is shared by the Server's slot and the
// connections using it. Thread safety: `attempts` and `used` are atomics;
// everything else is immutable after creation.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo/crypto.hpp"
#include "tavo/pake.hpp"

namespace tavo {

inline constexpr std::uint32_t MAX_CODE_ATTEMPTS = 3;
inline constexpr std::chrono::seconds PAIRING_TTL{120};

struct PairingSession {
  std::string code;                         // six ASCII digits; never logged
  std::array<std::uint8_t, 32> secret{};    // key of the QR proof; never logged
  std::chrono::system_clock::time_point expires_at;
  std::atomic<std::uint32_t> attempts{0};   // code exchanges started
  std::atomic<bool> used{false};            // consumed, replaced or closed

  bool expired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const {
    return now >= expires_at;
  }
};

// A fresh session: random secret, unbiased code, expiry now + lifetime.
std::shared_ptr<PairingSession> new_pairing_session(std::chrono::milliseconds lifetime);

// Six digits, uniform over 000000..999999, from a 32-bit random value by
// multiply-and-reject.
std::string draw_pairing_code();

// "tavo://pair?v=1&id=…&n=…&s=…&p=…&h=…&exp=…"
std::string pairing_uri(const PairingSession& session, std::string_view device_id, std::string_view name,
                        std::uint16_t port, const std::vector<std::string>& addresses);

// Every byte but ASCII letters, digits and "-._~" as %XX (uppercase hex).
std::string percent_encode(std::string_view text);

// HMAC-SHA256(secret, "tavo-pair-v1" 0 pc-id 0 initiator-id 0 nonce).
std::array<std::uint8_t, 32> pair_proof(std::span<const std::uint8_t> secret, std::string_view pc_id,
                                        std::string_view initiator_id, std::span<const std::uint8_t> nonce);

}  // namespace tavo
