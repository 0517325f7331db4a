#include "tavo/key_protector.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os.hpp"
#include "tavo/durable_file.hpp"
#include "tavo/file_naming.hpp"

namespace tavo {
namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'V', 'K', '1'};
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kKeyLen = 32;
// Binds sealed blobs to their purpose, so a blob made for something else
// under the same key does not open as an identity key.
constexpr std::string_view kAad = "tavo identity key";

using Key = std::array<std::uint8_t, kKeyLen>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::optional<Key> read_key(const std::filesystem::path& path) {
  // A file of any other size (or not a file) holds no key.
  auto bytes = read_file_bounded(path, kKeyLen);
  if (!bytes || bytes->size() != kKeyLen) return std::nullopt;
  Key key{};
  std::memcpy(key.data(), bytes->data(), kKeyLen);
  return key;
}

// Two processes starting at once must end up with one key: the new key is
// written completely to a private temporary file and then linked into place,
// which fails with EEXIST if another process won; we then read the winner's.
std::optional<Key> create_key(const std::filesystem::path& path) {
  if (!create_folders(path.parent_path(), kPrivateFolderMode)) return std::nullopt;
  Key key{};
  fill_random(key);
  std::filesystem::path tmp = path;
  tmp += path_from_utf8(".tmp-" + new_uuid_v4());
  if (!os::write_file_durably(tmp, key, 0600, /*exclusive=*/true)) return std::nullopt;
  const std::error_code linked = os::hard_link(tmp, path);
  os::remove_file(tmp);
  if (!linked) {
    os::sync_directory(path.parent_path());
    return key;
  }
  if (linked == std::errc::file_exists) return read_key(path);
  // File systems without hard links: fall back to an exclusive create.
  auto created = os::write_file_durably(path, key, 0600, /*exclusive=*/true);
  if (created) return key;
  if (created.error() == std::errc::file_exists) return read_key(path);
  return std::nullopt;
}

}  // namespace

Bytes aes_gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plain) {
  Bytes out(sizeof kMagic + kNonceLen + plain.size() + kTagLen);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::uint8_t* nonce = out.data() + sizeof kMagic;
  fill_random({nonce, kNonceLen});
  std::uint8_t* body = nonce + kNonceLen;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + plain.size()) != 1) {
    std::abort();  // only an allocation failure inside OpenSSL gets here
  }
  return out;
}

std::optional<Bytes> aes_gcm_open(std::span<const std::uint8_t, 32> key,
                                  std::span<const std::uint8_t> sealed) {
  if (sealed.size() < sizeof kMagic + kNonceLen + kTagLen) return std::nullopt;
  if (std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  const std::uint8_t* nonce = sealed.data() + sizeof kMagic;
  const std::uint8_t* body = nonce + kNonceLen;
  const std::size_t body_len = sealed.size() - sizeof kMagic - kNonceLen - kTagLen;
  Bytes plain(body_len);
  std::array<std::uint8_t, kTagLen> tag{};
  std::memcpy(tag.data(), body + body_len, kTagLen);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    return std::nullopt;
  }
  return plain;
}

FileKeyProtector::FileKeyProtector(std::filesystem::path key_path) : key_path_(std::move(key_path)) {}

std::optional<Bytes> FileKeyProtector::protect(std::span<const std::uint8_t> plain) {
  auto key = read_key(key_path_);
  if (!key) key = create_key(key_path_);
  if (!key) return std::nullopt;
  return aes_gcm_seal(*key, plain);
}

std::optional<Bytes> FileKeyProtector::unprotect(std::span<const std::uint8_t> sealed) {
  // Never create a key here: a missing key means the blob cannot be opened.
  auto key = read_key(key_path_);
  if (!key) return std::nullopt;
  return aes_gcm_open(*key, sealed);
}

std::optional<std::string> FileKeyProtector::key_location() const {
  return path_to_utf8(key_path_);
}

std::filesystem::path default_wrap_key_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = "/tmp";
  }
  return base / "tavo" / "identity-wrap.key";
}

}  // namespace tavo
