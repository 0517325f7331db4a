// This device's long-lived identity: a P-256 key and a self-signed
// certificate, kept in the data directory. The SHA-256 of the certificate's
// DER bytes, in lowercase hex, is the device id every peer knows us by.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavo/crypto.hpp"
#include "tavo/expected.hpp"

namespace tavo {

struct DeviceIdentity {
  Bytes cert_der;         // self-signed certificate, DER
  Bytes key_der;          // private key, PKCS#8 DER, unsealed
  std::string device_id;  // device_id_of(cert_der)
};

// Seals the private key at rest. Implementations decide how; a failure is
// reported as nullopt and carries no detail.
class KeyProtector {
 public:
  virtual ~KeyProtector() = default;
  virtual std::optional<Bytes> protect(std::span<const std::uint8_t> plain) = 0;
  virtual std::optional<Bytes> unprotect(std::span<const std::uint8_t> sealed) = 0;
  // Where the sealing key lives, as text for the user (a file path), when
  // there is such a place; named when a stored key does not unseal.
  virtual std::optional<std::string> key_location() const { return std::nullopt; }
};

struct IdentityError {
  enum class Kind { Generate, Io, Corrupt };
  Kind kind = Kind::Corrupt;
  // Generate: the generator's message; Io: the system's error text; Corrupt:
  // the protector's key_location when the key did not unseal, else empty.
  std::string detail;

  // "certificate generation failed: …", "identity file problem: …",
  // "stored identity is corrupt", or with a key location
  // "stored identity is corrupt (<location> cannot unseal it)".
  std::string text() const;
};

inline constexpr char kIdentityCertFile[] = "identity.crt";
inline constexpr char kIdentityKeyFile[] = "identity.key";

// 64 lowercase hex digits of SHA-256 over the whole DER certificate.
std::string device_id_of(std::span<const std::uint8_t> cert_der);

// Loads the identity from data_dir, or creates one (and the directory, mode
// 0700; both files 0600) when there is no certificate yet. Called once at
// start, before listening.
//
// REQUIRES: this process holds the data directory's lock (lock_data_dir), so
// a missing certificate is an interrupted first start and not one another
// process is writing right now.
//
// A stored identity is checked, never replaced: a certificate whose key file
// is missing, a key that does not unseal, a certificate that does not parse,
// is not signed by its own key, or belongs to another key is Corrupt.
Expected<DeviceIdentity, IdentityError> load_or_create_identity(
    const std::filesystem::path& data_dir, std::string_view device_name, KeyProtector& protector);

}  // namespace tavo
