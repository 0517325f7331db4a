/*
 * Converts settings between JSON text and the Settings struct, in both directions. Reading starts
 * from a copy of the defaults and passes each top-level member to a reader that checks its type
 * before storing it; one refusal at any level discards the whole copy, so half-read settings never
 * reach the caller. Writing checks the strings first, then builds an ordered document and dumps
 * it.
 */
#include "settings/json.hpp"

#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "tavo/durable_file.hpp"
#include "tavo/utf8.hpp"

namespace tavo::app {
namespace {

using Json = nlohmann::json;

// A boolean where one is expected.
bool read_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

// null or an integer 0..65535 (1.0 and 1e3 are not integers).
bool read_port(const Json& value, std::optional<std::uint16_t>& out) {
  // null clears a port inherited from the defaults, whereas a missing key leaves that port
  // standing.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_number_unsigned()) return false;  // negative integers and floats
  const auto port = value.get<std::uint64_t>();
  // Compared at 64 bits before the cast: 65535 passes, while 65536 would be cut down to 0.
  if (port > std::numeric_limits<std::uint16_t>::max()) return false;
  out = static_cast<std::uint16_t>(port);
  return true;
}

// An object of device objects; each holds favorite and share_clipboard
// (booleans, each optional), unknown keys ignored. Entries equal to the
// defaults are dropped.
bool read_prefs(const Json& value, std::map<std::string, DevicePref, std::less<>>& out) {
  if (!value.is_object()) return false;
  out.clear();  // the file's map replaces the default one
  for (const auto& [id, entry] : value.items()) {
    if (!entry.is_object()) return false;
    // Made afresh for each device, so an absent key means the DevicePref default and nothing
    // carries over from the entry before. {"favorite": true} is stored with share_clipboard true;
    // {} stays at the defaults and is dropped.
    DevicePref pref;
    if (auto it = entry.find("favorite"); it != entry.end() && !read_bool(*it, pref.favorite)) return false;
    if (auto it = entry.find("share_clipboard"); it != entry.end() && !read_bool(*it, pref.share_clipboard)) {
      return false;
    }
    if (!pref.is_default()) out.insert_or_assign(id, pref);
  }
  return true;
}

bool read_member(Settings& s, std::string_view key, const Json& value) {
  if (key == "send_clipboard") return read_bool(value, s.send_clipboard);
  if (key == "receive_clipboard") return read_bool(value, s.receive_clipboard);
  if (key == "save_dir") {
    if (!value.is_string()) return false;
    s.save_dir = value.get<std::string>();
    return true;
  }
  if (key == "device_prefs") return read_prefs(value, s.device_prefs);
  if (key == "listen_port") return read_port(value, s.listen_port);
  return true;  // unknown keys are ignored whatever their value
}

}  // namespace

std::optional<Settings> parse_settings_json(std::string_view bytes, const Settings& defaults) {
  try {
    const std::optional<Json> doc = parse_json_strictly(bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    // The readers write into this copy, so a refusal halfway leaves `defaults` untouched.
    Settings settings = defaults;
    for (const auto& [key, value] : doc->items()) {
      if (!read_member(settings, key, value)) return std::nullopt;
    }
    return settings;
  } catch (...) {  // out of memory
    return std::nullopt;
  }
}

Expected<std::string, SettingsError> format_settings_json(const Settings& settings) {
  const std::string& save_dir = settings.save_dir.native();
  // dump() throws a type error on invalid UTF-8, and the handler below catches only bad_alloc, so
  // the path and each device id must be checked before they go into the document.
  if (!is_valid_utf8(save_dir)) return unexpected(SettingsError{"path contains invalid UTF-8 characters"});
  try {
    // ordered_json keeps keys in insertion order, where plain json would sort them; the order of
    // the assignments below is therefore the order in the file.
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
    // Only an empty optional becomes null; a stored 0 is written as 0.
    doc["listen_port"] = settings.listen_port ? nlohmann::ordered_json(*settings.listen_port) : nullptr;
    return doc.dump(2);
  } catch (const std::bad_alloc&) {
    return unexpected(SettingsError{"out of memory"});
  }
}

}  // namespace tavo::app
