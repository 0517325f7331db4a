// The wrapping keys in the desktop's Secret Service, through libsecret.
// Internal to the Linux key protector.
//
// All D-Bus work runs asynchronously on the desktop thread with a
// cancellable, so a service that never answers is cancelled at the deadline
// instead of holding the thread. Each request opens a proxy of the service
// of its own, so no state cached for an earlier desktop thread is trusted.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/desktop_thread.hpp"

namespace tavo::platform::linux_keys {

inline constexpr std::size_t kWrapKeyLen = 32;

// A wrapping key that is wiped when its holder goes away.
struct WrapKey {
  std::array<std::uint8_t, kWrapKeyLen> bytes{};
  WrapKey() = default;
  WrapKey(const WrapKey& o) : bytes(o.bytes) {}
  WrapKey& operator=(const WrapKey& o);
  ~WrapKey();
};

struct Presence {
  enum class Kind {
    Absent,   // no session bus, or nothing there owns or can start the service
    Present,  // running, or startable on demand
    Failed,   // the bus itself did not answer or refused
  };
  Kind kind = Kind::Failed;
  std::string detail;  // Failed: why, for people
};

struct KeyLookup {
  enum class Kind {
    Found,        // `key` holds it
    NotFound,     // no such item, locked or not
    Damaged,      // an item is there but holds no 32-byte key
    Unavailable,  // the service failed, timed out or stayed locked
  };
  Kind kind = Kind::Unavailable;
  WrapKey key;
  std::string detail;  // Unavailable: why, for people
};

// Which item holds the key: the data directory's own, or the single item of
// earlier versions (no data-dir attribute, a schema of its own).
struct KeyItem {
  bool legacy = false;
  std::string data_dir;  // the data-dir attribute; unused when legacy
};

struct SecretServiceTimes {
  std::chrono::milliseconds request;
  std::chrono::milliseconds unlock;
  std::chrono::milliseconds unlock_poll;
};

// Thread safety: every member may be called from any thread but the
// desktop thread, which it waits for.
class SecretServiceKeys {
 public:
  SecretServiceKeys(DesktopThread& desktop, SecretServiceTimes times)
      : desktop_(desktop), times_(times) {}

  // Whether there is a Secret Service to ask at all.
  Presence presence();

  // Reads the key. An item in a locked collection is asked to unlock once
  // and waited for up to times.unlock.
  KeyLookup find(const KeyItem& item);

  // Reads the data directory's key, storing a fresh one in the default
  // collection (waiting for it to unlock as above) when there is none. An
  // existing key is never replaced.
  KeyLookup find_or_create(const std::string& data_dir);

 private:
  DesktopThread& desktop_;
  SecretServiceTimes times_;
};

}  // namespace tavo::platform::linux_keys
