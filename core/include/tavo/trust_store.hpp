// The devices this PC has paired with, keyed by device id, kept in
// "trusted.json" in the data directory and rewritten in full after every
// change.
//
// One TrustStore is created at start-up (load_trust_store) and shared through
// std::shared_ptr by the core service and the application; it lives until
// the process exits.
//
// Thread safety: every TrustStore member may be called from any thread at any
// time. The entries sit behind one mutex, held only to read or copy them;
// add and remove save outside it (so contains and list never wait for a
// file write), one save at a time, each writing a consistent copy taken when
// it starts. parse_trusted_json, format_trusted_json and new_trusted_peer are
// pure and thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "tavo/expected.hpp"

namespace tavo {

// A larger "trusted.json" is not read: a real one holds a few hundred bytes
// per device, and a hostile one must not cost unbounded memory.
inline constexpr std::size_t kMaxTrustFileSize = 1 << 20;

struct TrustedPeer {
  std::string id;        // device id: lowercase hex SHA-256 of the certificate it paired with
  std::string name;      // the name it sent in hello on the pairing connection
  std::string platform;  // the platform it sent in that hello
  std::int64_t paired_at = 0;  // Unix seconds when pairing completed

  friend bool operator==(const TrustedPeer&, const TrustedPeer&) = default;
};

// A TrustedPeer paired now: paired_at is the current Unix time in whole
// seconds, or 0 if the system clock is before 1970.
TrustedPeer new_trusted_peer(std::string id, std::string name, std::string platform);

// Parses the bytes of "trusted.json": a JSON array whose elements are either
// objects with the keys "id", "name", "platform" (strings) and "paired_at"
// (an integer within int64; unknown keys are ignored) or four-element arrays
// [id, name, platform, paired_at]. Only whitespace may follow the array.
// Returns the entries in file order, duplicates included, or nullopt if
// anything is wrong: a missing key, a wrong type, a key given twice in any
// object of an element, invalid JSON or invalid UTF-8.
// Never throws; nesting depth costs heap, not stack.
std::optional<std::vector<TrustedPeer>> parse_trusted_json(std::string_view bytes);

// The pretty-printed form written to "trusted.json": entries in the given
// order, keys in the order id, name, platform, paired_at, non-ASCII text left
// as UTF-8, no trailing newline; "[]" when empty. Invalid UTF-8 in a field is
// written as U+FFFD so the file always stays readable JSON.
std::string format_trusted_json(const std::vector<TrustedPeer>& peers);

class TrustStore {
 public:
  // An empty store saving to `path` ("trusted.json"); reads nothing.
  explicit TrustStore(std::filesystem::path path);
  // A store holding `peers` (a later entry replaces an earlier one with the
  // same id); reads and writes nothing.
  TrustStore(std::filesystem::path path, const std::vector<TrustedPeer>& peers);

  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  bool contains(std::string_view id) const;

  // Inserts `peer`, replacing any entry with the same id, then saves.
  // Returns the outcome of saving. A failed save undoes the change in memory
  // too (the replaced entry comes back), so a device is never trusted for
  // this run only.
  Expected<void, std::error_code> add(TrustedPeer peer);

  // Removes the entry for `id` if there is one, then saves (also when
  // nothing was removed). Returns the outcome of saving; the in-memory change
  // stays either way.
  Expected<void, std::error_code> remove(std::string_view id);

  // Copies of all entries, oldest paired_at first; equal paired_at keep the
  // map's order.
  std::vector<TrustedPeer> list() const;

  // Whether load_trust_store found a file it could not read or parse (a
  // missing file is not one). That file was moved aside to
  // "trusted.json.damaged", or, when that failed, is moved there before
  // the first save, which fails as long as it cannot be.
  bool found_damaged() const;

 private:
  friend std::shared_ptr<TrustStore> load_trust_store(const std::filesystem::path& path);
  // Keeps the unreadable file aside now, or before the first save.
  void set_damaged();

  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using PeerMap = std::unordered_map<std::string, TrustedPeer, IdHash, std::equal_to<>>;

  // Writes the entries as they are now. Takes save_mutex_, then mutex_
  // briefly.
  Expected<void, std::error_code> save() const;

  const std::filesystem::path path_;
  mutable std::mutex save_mutex_;  // one save at a time
  bool found_damaged_ = false;        // guarded by save_mutex_
  mutable bool keep_pending_ = false;  // guarded by save_mutex_: the damaged file is still in place
  mutable std::mutex mutex_;
  PeerMap peers_;  // guarded by mutex_
};

// Loads the store from `path`. Never fails: a missing, unreadable or
// malformed file gives an empty store. A file that is there but cannot be
// read (not a regular file, larger than kMaxTrustFileSize, refused by the
// system) or parsed is never overwritten: it is moved aside to
// "trusted.json.damaged" (replacing an older one), and found_damaged() says
// so. Never waits on a FIFO and never reads more than the limit. Entries are
// inserted in file order, so of two with the same id the later one wins.
std::shared_ptr<TrustStore> load_trust_store(const std::filesystem::path& path);

}  // namespace tavo
