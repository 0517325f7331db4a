/*
 * Edits, queries, loads and saves plain Settings values. Changes to a device go through one helper
 * that edits a copy of its entry and then stores or erases it, which keeps the map free of default
 * entries. Loading reads a bounded number of bytes, parses them over the defaults and reports
 * whether an existing file was unusable. Saving formats first and touches the disk only if that
 * succeeds.
 */
#include "settings/settings.hpp"

#include "settings/json.hpp"
#include "tavo/durable_file.hpp"

namespace tavo::app {
namespace {

// Readable by the user's other programs, writable by the user alone, as
// the core makes it when a file arrives.
constexpr unsigned kSaveDirMode = 0755;
// Nobody else's business, like the rest of the data directory.
constexpr unsigned kSettingsFileMode = 0600;

// Applies `change` to the device's entry (DevicePref{} when it has none) and
// keeps the map free of entries equal to the defaults.
template <class F>
void update_pref(Settings& settings, std::string_view device_id, F&& change) {
  DevicePref pref = device_pref(settings, device_id);
  change(pref);
  // With no entry, toggle_favorite gives favorite true and share_clipboard true, which is stored;
  // a second toggle brings back the defaults and erases the entry.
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
  // The lookup takes the string_view without building a string, and erasing through the iterator
  // keeps it that way. An unknown device is a no-op.
  if (const auto it = settings.device_prefs.find(device_id); it != settings.device_prefs.end()) {
    settings.device_prefs.erase(it);
  }
}

std::set<std::string> clipboard_excluded_devices(const Settings& settings) {
  std::set<std::string> out;
  for (const auto& [id, pref] : settings.device_prefs) {
    // Looking at stored entries is enough: a device without one has the default share_clipboard,
    // true, and so is never excluded.
    if (!pref.share_clipboard) out.insert(id);
  }
  return out;
}

std::uint16_t port_to_listen(const Settings& settings) {
  if (settings.listen_port && *settings.listen_port != 0) return *settings.listen_port;
  return DEFAULT_LISTEN_PORT;
}

bool record_bound_port(Settings& settings, std::uint16_t bound) {
  // An empty optional equals no port, so the first bind is recorded even when it is
  // DEFAULT_LISTEN_PORT. Recording the same port again returns false and spares a save.
  if (settings.listen_port == bound) return false;
  settings.listen_port = bound;
  return true;
}

LoadedSettings load_settings_file(const std::filesystem::path& data_dir, const Settings& defaults) {
  auto bytes = read_file_bounded(data_dir / kSettingsFileName, kMaxSettingsFileSize);
  // A missing file is the normal first start and is not damaged; any other read error is, so that
  // the caller keeps the file aside before saving.
  if (!bytes) return {defaults, bytes.error().kind != ReadError::Kind::Missing};
  std::optional<Settings> parsed = parse_settings_json(*bytes, defaults);
  if (!parsed) return {defaults, true};
  return {std::move(*parsed), false};
}

Expected<void, SettingsError> write_settings_file(const std::filesystem::path& data_dir,
                                                  const Settings& settings) {
  // Formatted before any disk work, so settings that cannot be serialised leave both the folder
  // and the old file as they were.
  Expected<std::string, SettingsError> bytes = format_settings_json(settings);
  if (!bytes) return unexpected(std::move(bytes.error()));
  // A failure here shows up as the write's own failure below.
  (void)create_folders(data_dir, kPrivateFolderMode);
  if (auto written = replace_file_durably(data_dir / kSettingsFileName, *bytes, kSettingsFileMode); !written) {
    return unexpected(SettingsError{written.error().message()});
  }
  return {};
}

void create_save_dir(const std::filesystem::path& save_dir) { (void)create_folders(save_dir, kSaveDirMode); }

Expected<void, SettingsError> save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  auto written = write_settings_file(data_dir, settings);
  // Done even when the write failed: the save folder is needed for arriving files whether or not
  // the settings were stored.
  create_save_dir(settings.save_dir);
  return written;
}

}  // namespace tavo::app
