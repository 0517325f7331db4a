// Seals the identity's private key at rest for this desktop user.
//
// AES-256-GCM (the core's aes_gcm_seal) under a random 32-byte wrapping key
// of the data directory's own. The wrapping key lives in the desktop's
// Secret Service when one is present; without one, in a file of its own
// outside the data directory. A data directory copied to another folder,
// user or machine therefore does not unseal.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_thread.hpp"
#include "tavo/expected.hpp"
#include "tavo/identity.hpp"

namespace tavo::platform {

struct KeyProtectorOptions {
  // The folder of the wrapping key files used without a Secret Service (one
  // per data directory), which also holds the single key file of earlier
  // versions. Empty: the folder of default_wrap_key_path().
  std::filesystem::path key_folder;
  // How long one Secret Service request may take.
  std::chrono::milliseconds secret_service_timeout{20000};
  // How long a locked keyring is waited for once it was asked to unlock
  // (the desktop shows its unlock prompt meanwhile).
  std::chrono::milliseconds unlock_timeout{120000};
  // How often a locked keyring is checked while waiting.
  std::chrono::milliseconds unlock_poll{250};
};

// Names the Secret Service in "stored identity is corrupt (… cannot unseal it)".
inline constexpr char kSecretServiceKeyLocation[] = "the key in the Secret Service";

// What "identity key unavailable: …" starts with.
inline constexpr char kKeyUnavailablePrefix[] = "identity key unavailable: ";

// The sealed form (the bytes of "identity.key"):
//   "TVW1" (4) | store (1): 'S' Secret Service, 'F' key file | aes_gcm_seal output
// Blobs that start with "TVK1" are aes_gcm_seal output alone, written by
// earlier versions under one wrapping key for all data directories (kept in
// the Secret Service without a data-dir attribute, or in the single
// identity-wrap.key file); they still open.
inline constexpr char kSealedMagic[] = "TVW1";
inline constexpr char kStoreSecretService = 'S';
inline constexpr char kStoreKeyFile = 'F';

// A KeyProtector that tells a key store it could not reach from a key that
// does not open: the first must never pass for a corrupt identity.
class DesktopKeyProtector : public KeyProtector {
 public:
  // Why the last protect or unprotect call failed, when it failed because
  // the key store could not be reached (a Secret Service that failed, timed
  // out or stayed locked; a key file that could not be read or written);
  // nullopt after a success or a key that does not open. Each call resets it.
  virtual std::optional<std::string> last_unavailable() const = 0;
};

// Where the wrapping key is kept:
//  - protect seals with the data directory's key in the Secret Service
//    (attributes application, purpose and data-dir, the absolute path) when
//    one is on the session bus or can be started there, creating the key
//    once; without one, with the data directory's key file
//    key_folder/identity-wrap-<hex SHA-256 of the path's bytes>.key (0600
//    in a 0700 folder).
//  - A Secret Service that is there but fails, times out or stays locked is
//    unavailable, never a reason to fall back to a file: a file key would
//    quietly take the keyring's place.
//  - unprotect reads the store from the blob and asks only that store, so a
//    missing Secret Service never makes a keyring-sealed identity look
//    corrupt.
//  - A locked keyring is asked to unlock once and waited for up to
//    unlock_timeout.
//  - A key already stored is never replaced.
//  - A key file or its folder that other users can reach is made private
//    (0600, 0700) before it is used; when that fails the key is
//    unavailable: "<path> is readable by other users".
//
// Thread safety: protect/unprotect may be called from any thread but the
// desktop thread (they wait for it), one call at a time. The key is never
// logged. `desktop` outlives the protector.
std::unique_ptr<DesktopKeyProtector> make_key_protector(DesktopThread& desktop,
                                                        const std::filesystem::path& data_dir,
                                                        KeyProtectorOptions options = {});

// load_or_create_identity with the error as the text shown to people: an
// unreachable key store gives "identity key unavailable: <why>" (and never a
// new identity over the stored one); everything else the core's texts.
// REQUIRES: as load_or_create_identity (the data directory's lock is held).
Expected<DeviceIdentity, std::string> load_identity(const std::filesystem::path& data_dir,
                                                    std::string_view device_name,
                                                    DesktopKeyProtector& protector);

}  // namespace tavo::platform
