// Seals the identity's private key at rest for this desktop user.
//
// AES-256-GCM (the core's aes_gcm_seal) under a random 32-byte wrapping key.
// The wrapping key lives in the desktop's Secret Service when one is
// present; without one, in a file of its own outside the data directory. A
// data directory copied to another user or machine therefore does not unseal.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/desktop_thread.hpp"
#include "tavo/identity.hpp"

namespace tavo::platform {

struct KeyProtectorOptions {
  // Where the wrapping key lives when there is no Secret Service.
  std::filesystem::path wrap_key_file;  // empty: default_wrap_key_path()
  // How long one Secret Service request may take, an unlock prompt included.
  std::chrono::milliseconds secret_service_timeout{20000};
};

// Names the Secret Service in "stored identity is corrupt (… cannot unseal it)".
inline constexpr char kSecretServiceKeyLocation[] = "the key in the Secret Service";
inline constexpr char kSecretServiceSilentLocation[] = "the Secret Service, which did not answer,";

// Where the wrapping key is kept, decided per operation:
//  - A session bus on which no Secret Service is running or can be started
//    (or no session bus at all) means there is none: the key file is used.
//  - A Secret Service that is there but fails, times out or holds a key it
//    will not hand over (a locked keyring) is a failure, never a reason to
//    fall back: a fresh file key would quietly replace the keyring's key for
//    new identities, and a stored identity would look corrupt.
//  - Unsealing tries the key file first when it exists (an identity made
//    while there was no Secret Service), then the Secret Service's key.
//  - A key already in the Secret Service is never replaced.
//
// Thread safety: protect/unprotect may be called from any thread but the
// desktop thread (they wait for it). The key is never logged.
std::unique_ptr<KeyProtector> make_key_protector(DesktopThread& desktop,
                                                 KeyProtectorOptions options = {});

}  // namespace tavo::platform
