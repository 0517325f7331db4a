// The data directory's wrapping key in the Secret Service, or in a key file
// of its own when the session has no Secret Service; the sealed blob names
// which, so opening it asks that store alone.
#include "platform/key_protector.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/linux/secret_service_keys.hpp"
#include "tavo/crypto.hpp"
#include "tavo/durable_file.hpp"
#include "tavo/file_naming.hpp"
#include "tavo/key_protector.hpp"

namespace tavo::platform {
namespace {

using linux_keys::KeyLookup;
using linux_keys::Presence;
using linux_keys::WrapKey;

constexpr std::size_t kMagicLen = sizeof kSealedMagic - 1;
constexpr std::size_t kHeaderLen = kMagicLen + 1;
constexpr char kLegacyMagic[] = "TVK1";

bool starts_with(std::span<const std::uint8_t> blob, std::string_view prefix) {
  return blob.size() >= prefix.size() && std::memcmp(blob.data(), prefix.data(), prefix.size()) == 0;
}

Bytes with_header(char store, const Bytes& sealed) {
  // Sized first and filled in place: GCC 12 at -O3 misreads inserts into a
  // reserved vector as overflows.
  Bytes out(kHeaderLen + sealed.size());
  std::memcpy(out.data(), kSealedMagic, kMagicLen);
  out[kMagicLen] = static_cast<std::uint8_t>(store);
  if (!sealed.empty()) std::memcpy(out.data() + kHeaderLen, sealed.data(), sealed.size());
  return out;
}

std::optional<Bytes> open_with(const WrapKey& key, std::span<const std::uint8_t> sealed) {
  return aes_gcm_open(key.bytes, sealed);
}

// ---- Key files ----

struct FileKey {
  enum class Kind {
    Found,
    Missing,     // no such file
    Damaged,     // not exactly one key long
    Unreadable,  // there, but reading it failed
  };
  Kind kind = Kind::Unreadable;
  WrapKey key;
  std::string detail;  // Unreadable: why, for people
};

std::string cannot_read(const std::filesystem::path& path, const std::string& why) {
  return "cannot read " + path_to_utf8(path) + ": " + why;
}

// A wrapping key others can read (or replace) is no secret: the key and its
// folder are made private before use. What cannot be made private is not
// used. Nothing for a name that is not there.
std::optional<std::string> make_private(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  if (::chmod(path.c_str(), mode) == 0) return std::nullopt;
  return path_to_utf8(path) + " is readable by other users";
}

FileKey read_key_file(const std::filesystem::path& path) {
  FileKey out;
  for (const auto& [name, mode] : {std::pair{path.parent_path(), mode_t{0700}}, std::pair{path, mode_t{0600}}}) {
    if (auto exposed = make_private(name, mode)) {
      out.detail = std::move(*exposed);
      return out;
    }
  }
  // One byte more than a key tells a longer file from a key; a FIFO or a
  // device in its place is never waited on.
  auto bytes = read_file_bounded(path, linux_keys::kWrapKeyLen);
  if (!bytes) {
    switch (bytes.error().kind) {
      case ReadError::Kind::Missing: out.kind = FileKey::Kind::Missing; break;
      case ReadError::Kind::TooLarge: out.kind = FileKey::Kind::Damaged; break;
      case ReadError::Kind::NotRegular:
      case ReadError::Kind::Unreadable: out.detail = cannot_read(path, bytes.error().text()); break;
    }
    return out;
  }
  if (bytes->size() == linux_keys::kWrapKeyLen) {
    std::memcpy(out.key.bytes.data(), bytes->data(), bytes->size());
    out.kind = FileKey::Kind::Found;
  } else {
    out.kind = FileKey::Kind::Damaged;
  }
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return out;
}

std::filesystem::path absolute_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir.lexically_normal();
  std::filesystem::path canonical = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canonical;
}

// The data directory's key file: named by a hash of its path, which may
// hold any bytes and any length.
std::filesystem::path key_file_for(const std::filesystem::path& folder,
                                   const std::filesystem::path& data_dir) {
  return folder / ("identity-wrap-" + to_hex(sha256(data_dir.native())) + ".key");
}

// ---- The protector ----

class LinuxKeyProtector final : public DesktopKeyProtector {
 public:
  LinuxKeyProtector(DesktopThread& desktop, const std::filesystem::path& data_dir,
                    KeyProtectorOptions options)
      : keyring_(desktop, {options.secret_service_timeout, options.unlock_timeout, options.unlock_poll}) {
    const std::filesystem::path dir = absolute_dir(data_dir);
    // Attributes are text: a path that is not UTF-8 gets U+FFFD in its
    // place, and the file name hashes the exact bytes.
    data_dir_attr_ = path_to_utf8(dir);
    const std::filesystem::path folder =
        options.key_folder.empty() ? default_wrap_key_path().parent_path() : options.key_folder;
    key_file_ = key_file_for(folder, dir);
    legacy_key_file_ = folder / default_wrap_key_path().filename();
  }

  std::optional<Bytes> protect(std::span<const std::uint8_t> plain) override;
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> sealed) override;
  std::optional<std::string> key_location() const override;
  std::optional<std::string> last_unavailable() const override;

 private:
  std::optional<Bytes> protect_with_file(std::span<const std::uint8_t> plain);
  std::optional<Bytes> unprotect_keyring(std::span<const std::uint8_t> sealed);
  std::optional<Bytes> unprotect_file(std::span<const std::uint8_t> sealed);
  std::optional<Bytes> unprotect_legacy(std::span<const std::uint8_t> sealed);

  void reset();
  std::nullopt_t unavailable(std::string why);
  std::nullopt_t corrupt(std::string location);

  linux_keys::SecretServiceKeys keyring_;
  std::string data_dir_attr_;
  std::filesystem::path key_file_;
  std::filesystem::path legacy_key_file_;

  mutable std::mutex mu_;
  std::string location_;                    // guarded by mu_; the key that did not open
  std::optional<std::string> unavailable_;  // guarded by mu_
};

void LinuxKeyProtector::reset() {
  std::lock_guard lock(mu_);
  location_.clear();
  unavailable_.reset();
}

std::nullopt_t LinuxKeyProtector::unavailable(std::string why) {
  std::lock_guard lock(mu_);
  unavailable_ = std::move(why);
  return std::nullopt;
}

std::nullopt_t LinuxKeyProtector::corrupt(std::string location) {
  std::lock_guard lock(mu_);
  location_ = std::move(location);
  return std::nullopt;
}

std::optional<std::string> LinuxKeyProtector::key_location() const {
  std::lock_guard lock(mu_);
  if (location_.empty()) return std::nullopt;
  return location_;
}

std::optional<std::string> LinuxKeyProtector::last_unavailable() const {
  std::lock_guard lock(mu_);
  return unavailable_;
}

std::optional<Bytes> LinuxKeyProtector::protect(std::span<const std::uint8_t> plain) {
  reset();
  const Presence there = keyring_.presence();
  switch (there.kind) {
    case Presence::Kind::Absent: return protect_with_file(plain);
    case Presence::Kind::Failed: return unavailable(there.detail);
    case Presence::Kind::Present: break;
  }
  const KeyLookup found = keyring_.find_or_create(data_dir_attr_);
  switch (found.kind) {
    case KeyLookup::Kind::Found:
      return with_header(kStoreSecretService, aes_gcm_seal(found.key.bytes, plain));
    case KeyLookup::Kind::Damaged:
      return unavailable("the Secret Service holds a damaged key for this data folder");
    case KeyLookup::Kind::NotFound:
    case KeyLookup::Kind::Unavailable: break;
  }
  return unavailable(found.detail);
}

std::optional<Bytes> LinuxKeyProtector::protect_with_file(std::span<const std::uint8_t> plain) {
  const FileKey key = read_key_file(key_file_);
  switch (key.kind) {
    case FileKey::Kind::Found:
      return with_header(kStoreKeyFile, aes_gcm_seal(key.key.bytes, plain));
    case FileKey::Kind::Unreadable: return unavailable(key.detail);
    case FileKey::Kind::Damaged:
      // Never replaced: identities of this folder may be sealed with it.
      return unavailable(path_to_utf8(key_file_) + " does not hold a key");
    case FileKey::Kind::Missing: break;
  }
  // The core's file protector makes the key once, even with two processes
  // racing (0600, in a 0700 folder).
  if (auto sealed = FileKeyProtector(key_file_).protect(plain)) {
    return with_header(kStoreKeyFile, *sealed);
  }
  return unavailable("cannot create " + path_to_utf8(key_file_));
}

std::optional<Bytes> LinuxKeyProtector::unprotect(std::span<const std::uint8_t> sealed) {
  reset();
  if (starts_with(sealed, kLegacyMagic)) return unprotect_legacy(sealed);
  if (!starts_with(sealed, kSealedMagic) || sealed.size() < kHeaderLen) return corrupt({});
  const auto inner = sealed.subspan(kHeaderLen);
  switch (static_cast<char>(sealed[kMagicLen])) {
    case kStoreSecretService: return unprotect_keyring(inner);
    case kStoreKeyFile: return unprotect_file(inner);
    default: return corrupt({});
  }
}

std::optional<Bytes> LinuxKeyProtector::unprotect_keyring(std::span<const std::uint8_t> sealed) {
  const Presence there = keyring_.presence();
  switch (there.kind) {
    case Presence::Kind::Absent: return unavailable("no Secret Service is running");
    case Presence::Kind::Failed: return unavailable(there.detail);
    case Presence::Kind::Present: break;
  }
  const KeyLookup found = keyring_.find({false, data_dir_attr_});
  if (found.kind == KeyLookup::Kind::Unavailable) return unavailable(found.detail);
  if (found.kind == KeyLookup::Kind::Found) {
    if (auto plain = open_with(found.key, sealed)) return plain;
  }
  return corrupt(kSecretServiceKeyLocation);
}

std::optional<Bytes> LinuxKeyProtector::unprotect_file(std::span<const std::uint8_t> sealed) {
  const FileKey key = read_key_file(key_file_);
  if (key.kind == FileKey::Kind::Unreadable) return unavailable(key.detail);
  if (key.kind == FileKey::Kind::Found) {
    if (auto plain = open_with(key.key, sealed)) return plain;
  }
  return corrupt(path_to_utf8(key_file_));
}

// Earlier versions kept one key for every data directory, in the key file
// when there was one, else in the Secret Service, and did not record which.
std::optional<Bytes> LinuxKeyProtector::unprotect_legacy(std::span<const std::uint8_t> sealed) {
  const FileKey file = read_key_file(legacy_key_file_);
  if (file.kind == FileKey::Kind::Found) {
    if (auto plain = open_with(file.key, sealed)) return plain;
  }
  const Presence there = keyring_.presence();
  switch (there.kind) {
    case Presence::Kind::Absent:
      if (file.kind == FileKey::Kind::Unreadable) return unavailable(file.detail);
      // With no file either, the key may be in a keyring not running now.
      if (file.kind == FileKey::Kind::Missing) return unavailable("no Secret Service is running");
      return corrupt(path_to_utf8(legacy_key_file_));
    case Presence::Kind::Failed: return unavailable(there.detail);
    case Presence::Kind::Present: break;
  }
  const KeyLookup found = keyring_.find({true, {}});
  if (found.kind == KeyLookup::Kind::Unavailable) return unavailable(found.detail);
  if (found.kind == KeyLookup::Kind::Found) {
    if (auto plain = open_with(found.key, sealed)) return plain;
  }
  if (file.kind == FileKey::Kind::Unreadable) return unavailable(file.detail);
  return corrupt(kSecretServiceKeyLocation);
}

}  // namespace

std::unique_ptr<DesktopKeyProtector> make_key_protector(DesktopThread& desktop,
                                                        const std::filesystem::path& data_dir,
                                                        KeyProtectorOptions options) {
  return std::make_unique<LinuxKeyProtector>(desktop, data_dir, std::move(options));
}

}  // namespace tavo::platform
