#include "tavo/trust_store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "tavo/durable_file.hpp"

namespace tavo {
namespace {

// One TrustedPeer from an element of the file's array: an object with the
// four keys (others ignored) or the array [id, name, platform, paired_at].
std::optional<TrustedPeer> peer_from(const nlohmann::json& element) {
  const nlohmann::json* fields[4] = {};
  if (element.is_object()) {
    const char* keys[4] = {"id", "name", "platform", "paired_at"};
    for (int i = 0; i < 4; ++i) {
      const auto it = element.find(keys[i]);
      if (it == element.end()) return std::nullopt;
      fields[i] = &*it;
    }
  } else if (element.is_array() && element.size() == 4) {
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &element[i];
  } else {
    return std::nullopt;
  }
  for (int i = 0; i < 3; ++i) {
    if (!fields[i]->is_string()) return std::nullopt;
  }
  // An integer within int64: 1.0, 1e3 and larger integers are refused.
  const nlohmann::json& at = *fields[3];
  if (!at.is_number_integer()) return std::nullopt;
  if (at.is_number_unsigned() &&
      at.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return TrustedPeer{fields[0]->get<std::string>(), fields[1]->get<std::string>(), fields[2]->get<std::string>(),
                     at.get<std::int64_t>()};
}

}  // namespace

std::optional<std::vector<TrustedPeer>> parse_trusted_json(std::string_view bytes) {
  try {
    const std::optional<nlohmann::json> doc = parse_json_strictly(bytes);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<TrustedPeer> peers;
    peers.reserve(doc->size());
    for (const nlohmann::json& element : *doc) {
      auto p = peer_from(element);
      if (!p) return std::nullopt;
      peers.push_back(std::move(*p));
    }
    return peers;
  } catch (...) {  // out of memory
    return std::nullopt;
  }
}

std::string format_trusted_json(const std::vector<TrustedPeer>& peers) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const TrustedPeer& p : peers) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = p.id;
    entry["name"] = p.name;
    entry["platform"] = p.platform;
    entry["paired_at"] = p.paired_at;
    doc.push_back(std::move(entry));
  }
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TrustedPeer new_trusted_peer(std::string id, std::string name, std::string platform) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return TrustedPeer{std::move(id), std::move(name), std::move(platform), std::max<std::int64_t>(secs, 0)};
}

TrustStore::TrustStore(std::filesystem::path path) : path_(std::move(path)) {}

TrustStore::TrustStore(std::filesystem::path path, const std::vector<TrustedPeer>& peers)
    : path_(std::move(path)) {
  for (const TrustedPeer& p : peers) peers_.insert_or_assign(p.id, p);
}

bool TrustStore::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return peers_.find(id) != peers_.end();
}

Expected<void, std::error_code> TrustStore::add(TrustedPeer peer) {
  std::optional<TrustedPeer> before;
  TrustedPeer added;
  try {
    std::lock_guard lock(mutex_);
    added = peer;
    if (auto it = peers_.find(peer.id); it != peers_.end()) before = it->second;
    peers_.insert_or_assign(peer.id, std::move(peer));
  } catch (const std::bad_alloc&) {
    return unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  auto saved = save();
  if (!saved) {
    // A device trusted only until the next start would look paired now and
    // be a stranger then: the map goes back to what the file holds, unless
    // the entry changed again meanwhile.
    std::lock_guard lock(mutex_);
    if (auto it = peers_.find(added.id); it != peers_.end() && it->second == added) {
      if (before) {
        it->second = std::move(*before);
      } else {
        peers_.erase(it);
      }
    }
  }
  return saved;
}

Expected<void, std::error_code> TrustStore::remove(std::string_view id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = peers_.find(id); it != peers_.end()) peers_.erase(it);
  }
  return save();
}

std::vector<TrustedPeer> TrustStore::list() const {
  std::vector<TrustedPeer> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(peers_.size());
    for (const auto& [id, peer] : peers_) out.push_back(peer);
  }
  std::stable_sort(out.begin(), out.end(), [](const TrustedPeer& a, const TrustedPeer& b) {
    return a.paired_at < b.paired_at;
  });
  return out;
}

Expected<void, std::error_code> TrustStore::save() const {
  try {
    // Saves follow one another, each writing the entries as they are when it
    // starts, so the last one always writes the latest; readers wait for the
    // copy only, never for the file.
    std::lock_guard saving(save_mutex_);
    // What could not be read at start is never overwritten: it goes aside
    // first, or nothing is saved.
    if (keep_pending_) {
      if (auto kept = keep_damaged_file(path_); !kept) return kept;
      keep_pending_ = false;
    }
    std::vector<TrustedPeer> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot.reserve(peers_.size());
      for (const auto& [id, peer] : peers_) snapshot.push_back(peer);
    }
    const std::string bytes = format_trusted_json(snapshot);
    // A failure here is reported by the write below. A folder made here is
    // the data directory: private.
    if (const std::filesystem::path dir = path_.parent_path(); !dir.empty()) {
      (void)create_folders(dir, kPrivateFolderMode);
    }
    // The list of trusted devices is nobody else's business.
    return replace_file_durably(path_, bytes, 0600);
  } catch (const std::bad_alloc&) {
    return unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

void TrustStore::set_damaged() {
  std::lock_guard saving(save_mutex_);
  found_damaged_ = true;
  keep_pending_ = !keep_damaged_file(path_);
}

bool TrustStore::found_damaged() const {
  std::lock_guard saving(save_mutex_);
  return found_damaged_;
}

std::shared_ptr<TrustStore> load_trust_store(const std::filesystem::path& path) {
  std::vector<TrustedPeer> peers;
  bool damaged = false;
  if (auto bytes = read_file_bounded(path, kMaxTrustFileSize)) {
    if (auto parsed = parse_trusted_json(*bytes)) {
      peers = std::move(*parsed);
    } else {
      damaged = true;
    }
  } else {
    damaged = bytes.error().kind != ReadError::Kind::Missing;
  }
  auto store = std::make_shared<TrustStore>(path, peers);
  if (damaged) store->set_damaged();
  return store;
}

}  // namespace tavo
