// A KeyProtector that seals with AES-256-GCM under a random 32-byte wrapping
// key kept in a file of its own (mode 0600), outside the data directory, so a
// copied data directory does not unseal elsewhere.
#pragma once

#include <filesystem>

#include "tavo/identity.hpp"

namespace tavo {

class FileKeyProtector final : public KeyProtector {
 public:
  // The wrapping key lives at `key_path`; it is created on first protect.
  explicit FileKeyProtector(std::filesystem::path key_path);

  std::optional<Bytes> protect(std::span<const std::uint8_t> plain) override;
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> sealed) override;
  // The wrapping key's path.
  std::optional<std::string> key_location() const override;

 private:
  std::filesystem::path key_path_;
};

// Sealed layout: magic "TVK1" (4) | nonce (12) | ciphertext | GCM tag (16).
Bytes aes_gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plain);
std::optional<Bytes> aes_gcm_open(std::span<const std::uint8_t, 32> key,
                                  std::span<const std::uint8_t> sealed);

// $XDG_CONFIG_HOME/tavo/identity-wrap.key, or ~/.config/tavo/identity-wrap.key.
std::filesystem::path default_wrap_key_path();

}  // namespace tavo
