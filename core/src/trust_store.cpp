#include "tavo/trust_store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "os.hpp"

namespace tavo {
namespace {

// In file order: the array form [id, name, platform, paired_at] indexes it.
enum class Field { kId, kName, kPlatform, kPairedAt, kUnknown };

constexpr int kFieldCount = 4;

Field field_for_key(std::string_view key) {
  if (key == "id") return Field::kId;
  if (key == "name") return Field::kName;
  if (key == "platform") return Field::kPlatform;
  if (key == "paired_at") return Field::kPairedAt;
  return Field::kUnknown;
}

// Builds the entries straight from parser events, so no document tree is
// kept and hostile nesting only grows the frame stack on the heap (the parser
// itself is iterative too). Returning false from any callback stops the parse
// and fails the whole file.
//
// Depth 1 is the top-level array, depth 2 an element (object or array form);
// anything deeper is inside the value of an unknown key and is only checked
// for duplicate keys.
class TrustedSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<TrustedPeer> peers;

  bool null() override { return ignorable_value(); }
  bool boolean(bool) override { return ignorable_value(); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return ignorable_value();
    }
    return integer(static_cast<std::int64_t>(v));
  }
  // paired_at must be an integer: 1.0, 1e3 and integers beyond uint64 arrive
  // here and are refused.
  bool number_float(number_float_t, const string_t&) override { return ignorable_value(); }
  bool binary(binary_t&) override { return false; }

  bool string(string_t& s) override {
    if (depth() != 2) return depth() > 2;
    Field f{};
    if (!next_field(f)) return false;
    switch (f) {
      case Field::kId: peer_.id = std::move(s); break;
      case Field::kName: peer_.name = std::move(s); break;
      case Field::kPlatform: peer_.platform = std::move(s); break;
      case Field::kPairedAt: return false;
      case Field::kUnknown: return true;
    }
    seen_ |= bit(f);
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth() == 0 || !open_container()) return false;  // the top level must be an array
    stack_.push_back(Frame{true, {}});
    return true;
  }

  bool key(string_t& k) override {
    if (!stack_.back().keys.insert(k).second) return false;  // a key given twice
    if (depth() == 2) pending_ = field_for_key(k);
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth() > 0 && !open_container()) return false;
    stack_.push_back(Frame{false, {}});
    return true;
  }

  bool end_object() override { return close_container(); }
  bool end_array() override { return close_container(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    bool is_object;
    std::unordered_set<std::string> keys;  // objects only
  };

  static unsigned bit(Field f) { return 1u << static_cast<unsigned>(f); }
  static constexpr unsigned kAllFields = (1u << kFieldCount) - 1;

  std::size_t depth() const { return stack_.size(); }

  // The field a value at depth 2 fills; false when an array-form element
  // already has its four values.
  bool next_field(Field& out) {
    if (stack_.back().is_object) {
      out = pending_;
      return true;
    }
    if (array_index_ >= kFieldCount) return false;
    out = static_cast<Field>(array_index_++);
    return true;
  }

  // A value that is fine only where it is ignored: under an unknown key.
  bool ignorable_value() {
    if (depth() != 2) return depth() > 2;
    Field f{};
    return next_field(f) && f == Field::kUnknown;
  }

  bool integer(std::int64_t v) {
    if (depth() != 2) return depth() > 2;
    Field f{};
    if (!next_field(f)) return false;
    if (f == Field::kUnknown) return true;
    if (f != Field::kPairedAt) return false;
    peer_.paired_at = v;
    seen_ |= bit(f);
    return true;
  }

  // REQUIRES: depth() > 0. Decides whether a nested container may open here.
  bool open_container() {
    if (depth() == 1) {  // a new element
      peer_ = TrustedPeer{};
      seen_ = 0;
      array_index_ = 0;
      return true;
    }
    return ignorable_value();
  }

  bool close_container() {
    stack_.pop_back();
    if (depth() != 1) return true;
    // An element ends: it needs all four fields (duplicates were refused, so
    // an object cannot fill one twice).
    if (seen_ != kAllFields) return false;
    peers.push_back(std::move(peer_));
    return true;
  }

  std::vector<Frame> stack_;
  TrustedPeer peer_;
  unsigned seen_ = 0;
  Field pending_ = Field::kUnknown;
  int array_index_ = 0;
};

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::vector<TrustedPeer>> parse_trusted_json(std::string_view bytes) {
  // The parser stops at a NUL byte as if the input ended there, which would
  // let anything after it through. A raw NUL is never valid JSON anyway.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    TrustedSax sax;
    if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax)) return std::nullopt;
    return std::move(sax.peers);
  } catch (...) {  // out of memory, or anything the parser might throw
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
    std::vector<TrustedPeer> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot.reserve(peers_.size());
      for (const auto& [id, peer] : peers_) snapshot.push_back(peer);
    }
    const std::string bytes = format_trusted_json(snapshot);

    std::error_code ec;
    const std::filesystem::path dir = path_.parent_path();
    // Errors here are reported by the write below. A folder made here is
    // the data directory: private, whatever the umask.
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec) && std::filesystem::create_directories(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                   ec);
    }
    std::filesystem::path tmp = path_;
    tmp.replace_extension("tmp");
    // A failed write leaves "trusted.json" as it was.
    // The list of trusted devices is nobody else's business, whatever the
    // umask or the mode of a temporary file left over from an earlier run.
    // Synced before the rename, so the rename never publishes a file whose
    // contents are still only in memory.
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (auto written = os::write_file_durably(tmp, data, 0600, false); !written) return unexpected(written.error());
    std::filesystem::rename(tmp, path_, ec);
    if (ec) return unexpected(ec);
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

std::shared_ptr<TrustStore> load_trust_store(const std::filesystem::path& path) {
  std::vector<TrustedPeer> peers;
  try {
    if (auto bytes = read_whole_file(path)) {
      if (auto parsed = parse_trusted_json(*bytes)) peers = std::move(*parsed);
    }
  } catch (...) {  // unreadable in some unexpected way: start empty
    peers.clear();
  }
  return std::make_shared<TrustStore>(path, peers);
}

}  // namespace tavo
