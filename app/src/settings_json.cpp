#include "settings_json.hpp"

#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavo/utf8.hpp"

namespace tavo::app {
namespace {

// Where the value being parsed goes.
enum class Slot {
  kRoot,
  kSendClipboard,
  kReceiveClipboard,
  kSaveDir,
  kDevicePrefs,
  kListenPort,
  kPrefEntry,  // a device's object inside device_prefs
  kFavorite,
  kShareClipboard,
  kIgnored,  // the value of an unknown key, or anything inside one
  kRefused,  // anything else: the file is not valid settings
};

enum class Frame { kTop, kPrefs, kPref, kIgnored };

Slot top_slot(std::string_view key) {
  if (key == "send_clipboard") return Slot::kSendClipboard;
  if (key == "receive_clipboard") return Slot::kReceiveClipboard;
  if (key == "save_dir") return Slot::kSaveDir;
  if (key == "device_prefs") return Slot::kDevicePrefs;
  if (key == "listen_port") return Slot::kListenPort;
  return Slot::kIgnored;
}

Slot pref_slot(std::string_view key) {
  if (key == "favorite") return Slot::kFavorite;
  if (key == "share_clipboard") return Slot::kShareClipboard;
  return Slot::kIgnored;
}

// Builds Settings straight from parser events and refuses duplicate keys at
// every depth, which the DOM parser would silently resolve to the last one.
// Returning false from a callback stops the parse and fails the file.
class SettingsSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit SettingsSax(const Settings& defaults) : settings(defaults) {}

  Settings settings;
  bool complete = false;

  bool null() override {
    switch (slot()) {
      case Slot::kListenPort: settings.listen_port.reset(); return true;
      case Slot::kIgnored: return true;
      default: return false;
    }
  }

  bool boolean(bool v) override {
    switch (slot()) {
      case Slot::kSendClipboard: settings.send_clipboard = v; return true;
      case Slot::kReceiveClipboard: settings.receive_clipboard = v; return true;
      case Slot::kFavorite: pref_.favorite = v; return true;
      case Slot::kShareClipboard: pref_.share_clipboard = v; return true;
      case Slot::kIgnored: return true;
      default: return false;
    }
  }

  bool number_integer(number_integer_t v) override { return integer(v >= 0, static_cast<std::uint64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return integer(true, v); }
  // A port written as 1.0 or 1e3 is a float, not an integer.
  bool number_float(number_float_t, const string_t&) override { return slot() == Slot::kIgnored; }
  bool binary(binary_t&) override { return false; }

  bool string(string_t& s) override {
    switch (slot()) {
      case Slot::kSaveDir: settings.save_dir = std::move(s); return true;
      case Slot::kIgnored: return true;
      default: return false;
    }
  }

  bool start_object(std::size_t) override {
    switch (slot()) {
      case Slot::kRoot: return push(Frame::kTop);
      case Slot::kDevicePrefs:
        settings.device_prefs.clear();  // the file's map replaces the default one
        return push(Frame::kPrefs);
      case Slot::kPrefEntry:
        pref_ = DevicePref{};
        return push(Frame::kPref);
      case Slot::kIgnored: return push(Frame::kIgnored);
      default: return false;
    }
  }

  bool start_array(std::size_t) override {
    if (slot() != Slot::kIgnored) return false;
    return push(Frame::kIgnored);
  }

  bool key(string_t& k) override {
    Open& top = stack_.back();
    if (!top.keys.insert(k).second) return false;  // a key given twice
    top.key = std::move(k);
    return true;
  }

  bool end_object() override {
    const Frame ended = stack_.back().kind;
    stack_.pop_back();
    if (ended == Frame::kTop) complete = true;
    // A stored entry always differs from the defaults.
    if (ended == Frame::kPref && !pref_.is_default()) {
      settings.device_prefs.insert_or_assign(stack_.back().key, pref_);
    }
    return true;
  }

  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Open {
    Frame kind;
    std::unordered_set<std::string> keys;  // objects only
    std::string key;                       // the key whose value comes next
  };

  Slot slot() const {
    if (stack_.empty()) return complete ? Slot::kRefused : Slot::kRoot;
    const Open& top = stack_.back();
    switch (top.kind) {
      case Frame::kTop: return top_slot(top.key);
      case Frame::kPrefs: return Slot::kPrefEntry;
      case Frame::kPref: return pref_slot(top.key);
      case Frame::kIgnored: return Slot::kIgnored;
    }
    return Slot::kRefused;
  }

  bool integer(bool non_negative, std::uint64_t v) {
    switch (slot()) {
      case Slot::kListenPort:
        if (!non_negative || v > std::numeric_limits<std::uint16_t>::max()) return false;
        settings.listen_port = static_cast<std::uint16_t>(v);
        return true;
      case Slot::kIgnored: return true;
      default: return false;
    }
  }

  bool push(Frame kind) {
    stack_.push_back(Open{kind, {}, {}});
    return true;
  }

  std::vector<Open> stack_;
  DevicePref pref_;
};

}  // namespace

std::optional<Settings> parse_settings_json(std::string_view bytes, const Settings& defaults) {
  // The parser takes a NUL byte for the end of the input, which would let
  // anything after it through; a raw NUL is never valid JSON anyway.
  if (bytes.find('\0') != std::string_view::npos || !is_valid_utf8(bytes)) return std::nullopt;
  try {
    SettingsSax sax(defaults);
    if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax) || !sax.complete) {
      return std::nullopt;
    }
    return std::move(sax.settings);
  } catch (...) {  // out of memory, or anything the parser might throw
    return std::nullopt;
  }
}

Expected<std::string, SettingsError> format_settings_json(const Settings& settings) {
  const std::string& save_dir = settings.save_dir.native();
  if (!is_valid_utf8(save_dir)) return unexpected(SettingsError{"path contains invalid UTF-8 characters"});
  try {
    nlohmann::ordered_json prefs = nlohmann::ordered_json::object();
    for (const auto& [id, pref] : settings.device_prefs) {
      if (!is_valid_utf8(id)) return unexpected(SettingsError{"device id contains invalid UTF-8 characters"});
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["favorite"] = pref.favorite;
      entry["share_clipboard"] = pref.share_clipboard;
      prefs[id] = std::move(entry);
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["send_clipboard"] = settings.send_clipboard;
    doc["receive_clipboard"] = settings.receive_clipboard;
    doc["save_dir"] = save_dir;
    doc["device_prefs"] = std::move(prefs);
    doc["listen_port"] = settings.listen_port ? nlohmann::ordered_json(*settings.listen_port) : nullptr;
    return doc.dump(2);
  } catch (const std::bad_alloc&) {
    return unexpected(SettingsError{"out of memory"});
  }
}

}  // namespace tavo::app
