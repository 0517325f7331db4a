// Small cryptographic and encoding helpers shared by the core: digests, the
// system's random source, UUIDs, Base64 and constant-time comparison.
// All functions are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Sha256Digest sha256(std::span<const std::uint8_t> data);
inline Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

// Incremental SHA-256 (OpenSSL EVP, so it uses the CPU's SHA instructions).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  Sha256Digest finish();

 private:
  void* ctx_;
};

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data);

// The parts with one zero byte between each two: the layout of every
// labelled message this system MACs.
Bytes join_with_zero_bytes(std::initializer_list<std::span<const std::uint8_t>> parts);

// Lowercase hexadecimal, two digits per byte, most significant nibble first.
std::string to_hex(std::span<const std::uint8_t> data);

// Bytes from the operating system's cryptographic random source.
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// A random version-4 UUID in the 36-character lowercase hyphenated form.
std::string new_uuid_v4();

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

// RFC 4648 standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: length a multiple of 4, canonical padding, unused bits zero.
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 section 5 URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> data);
// Trailing "=" characters are stripped first; "+" or "/" make the value undecodable.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace tavo
