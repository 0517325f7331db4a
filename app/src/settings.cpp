/*
 * Keeps the application's settings: in-memory edits to a Settings value, and loading and saving it
 * as a JSON file in the data directory. The per-device setters go through update_pref, which
 * stores an entry only while it differs from the defaults, so readers treat a missing entry as
 * DevicePref{}. Edits touch memory only; a caller has to save afterwards. Saving runs in two
 * steps, prepare then commit, while loading falls back to the given defaults instead of reporting
 * an error.
 */
#include "settings.hpp"

#include "file_io.hpp"
#include "settings_json.hpp"

namespace tavo::app {
namespace {

// The data directory also holds the identity's key: private.
constexpr mode_t kDataDirMode = 0700;
// The save folder is the user's, like any folder they make.
constexpr mode_t kSaveDirMode = 0777;

// Applies `change` to the device's entry (DevicePref{} when it has none) and
// keeps the map free of entries equal to the defaults.
template <class F>
void update_pref(Settings& settings, std::string_view device_id, F&& change) {
  // Works on a copy, so the map changes only once the result is known. Toggling a favorite on and
  // off again, with all else at default, ends with the entry erased.
  DevicePref pref = device_pref(settings, device_id);
  change(pref);
  if (pref.is_default()) {
    forget_device(settings, device_id);
  } else {
    settings.device_prefs.insert_or_assign(std::string(device_id), pref);
  }
}

}  // namespace

Settings default_settings(const EnvLookup& env) {
  Settings s;
  s.save_dir = default_save_dir(env);
  return s;
}

DevicePref device_pref(const Settings& settings, std::string_view device_id) {
  const auto it = settings.device_prefs.find(device_id);
  return it == settings.device_prefs.end() ? DevicePref{} : it->second;
}

void set_favorite(Settings& settings, std::string_view device_id, bool favorite) {
  update_pref(settings, device_id, [&](DevicePref& p) { p.favorite = favorite; });
}

void toggle_favorite(Settings& settings, std::string_view device_id) {
  update_pref(settings, device_id, [](DevicePref& p) { p.favorite = !p.favorite; });
}

void set_share_clipboard(Settings& settings, std::string_view device_id, bool share) {
  update_pref(settings, device_id, [&](DevicePref& p) { p.share_clipboard = share; });
}

void forget_device(Settings& settings, std::string_view device_id) {
  if (const auto it = settings.device_prefs.find(device_id); it != settings.device_prefs.end()) {
    settings.device_prefs.erase(it);
  }
}

std::set<std::string> clipboard_excluded_devices(const Settings& settings) {
  std::set<std::string> out;
  for (const auto& [id, pref] : settings.device_prefs) {
    // Only stored entries are looked at, so a device without one never appears in the result.
    if (!pref.share_clipboard) out.insert(id);
  }
  return out;
}

std::uint16_t port_to_listen(const Settings& settings) {
  // A stored 0 counts as no port, just like an empty value.
  if (settings.listen_port && *settings.listen_port != 0) return *settings.listen_port;
  return DEFAULT_LISTEN_PORT;
}

bool record_bound_port(Settings& settings, std::uint16_t bound) {
  // An empty listen_port differs from every number, so the first call stores the port and returns
  // true; repeating it with the same port returns false.
  if (settings.listen_port == bound) return false;
  settings.listen_port = bound;
  return true;
}

Settings load_settings(const std::filesystem::path& data_dir, const Settings& defaults) {
  const std::optional<std::string> bytes = read_small_file(data_dir / kSettingsFileName, kMaxSettingsFileSize);
  // A file that cannot be read and one that does not parse both give the defaults, and the caller
  // cannot tell which happened.
  if (!bytes) return defaults;
  std::optional<Settings> parsed = parse_settings_json(*bytes, defaults);
  return parsed ? std::move(*parsed) : defaults;
}

Expected<PendingFile, SettingsError> prepare_settings_file(const std::filesystem::path& data_dir,
                                                           const Settings& settings) {
  // A failure here shows up as the write's own failure below.
  (void)create_dirs(data_dir, kDataDirMode);
  Expected<std::string, SettingsError> bytes = format_settings_json(settings);
  if (!bytes) return unexpected(std::move(bytes.error()));
  // The caller must still call commit() on the result, as write_settings_file does.
  auto pending = PendingFile::write(data_dir / kSettingsFileName, *bytes);
  if (!pending) return unexpected(SettingsError{pending.error().message()});
  return std::move(*pending);
}

Expected<void, SettingsError> write_settings_file(const std::filesystem::path& data_dir,
                                                  const Settings& settings) {
  auto pending = prepare_settings_file(data_dir, settings);
  if (!pending) return unexpected(std::move(pending.error()));
  if (auto committed = pending->commit(); !committed) {
    return unexpected(SettingsError{committed.error().message()});
  }
  return {};
}

void create_save_dir(const std::filesystem::path& save_dir) { (void)create_dirs(save_dir, kSaveDirMode); }

void save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  (void)write_settings_file(data_dir, settings);
  // Runs even when the settings could not be written, since that result is discarded.
  create_save_dir(settings.save_dir);
}

}  // namespace tavo::app
