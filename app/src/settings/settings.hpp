// The user's choices kept in "settings.json" in the data directory: sending
// and receiving the clipboard, the save folder, per-device preferences and
// the port to listen on.
//
// The records and free functions here are plain values without locking; the
// live copy the application shares between threads is a SettingsStore
// (store.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "settings/paths.hpp"
#include "tavo/expected.hpp"

namespace tavo::app {

inline constexpr std::uint16_t DEFAULT_LISTEN_PORT = 47637;

inline constexpr char kSettingsFileName[] = "settings.json";

struct DevicePref {
  bool favorite = false;        // listed first, preselected as a file target
  bool share_clipboard = true;  // what is copied here is sent to the device

  bool is_default() const { return *this == DevicePref{}; }
  bool operator==(const DevicePref&) const = default;
};

struct Settings {
  bool send_clipboard = true;
  bool receive_clipboard = true;
  std::filesystem::path save_dir;
  // Keyed by device id. Only entries that differ from DevicePref{} are kept.
  std::map<std::string, DevicePref, std::less<>> device_prefs;
  // Null or 0 means DEFAULT_LISTEN_PORT; after a start, the port bound.
  std::optional<std::uint16_t> listen_port;

  bool operator==(const Settings&) const = default;
};

struct SettingsError {
  std::string message;
};

// Sending and receiving on, no device preferences, no port, and the save
// folder `Tavo` inside the user's Downloads folder.
Settings default_settings(const EnvLookup& env = process_env());

// The preferences of a device: its entry, or DevicePref{} when it has none.
DevicePref device_pref(const Settings& settings, std::string_view device_id);
// Each of these changes one field of the device's entry, keeping the other
// as it was, and drops the entry when it ends up equal to the defaults.
void set_favorite(Settings& settings, std::string_view device_id, bool favorite);
void toggle_favorite(Settings& settings, std::string_view device_id);
void set_share_clipboard(Settings& settings, std::string_view device_id, bool share);
// Forgets the device's preferences.
void forget_device(Settings& settings, std::string_view device_id);
// The devices that are not sent what is copied here.
std::set<std::string> clipboard_excluded_devices(const Settings& settings);

// The port to try first at start: listen_port unless it is null or 0.
std::uint16_t port_to_listen(const Settings& settings);
// Records the port the service bound; true when listen_port changed, in
// which case the caller saves.
bool record_bound_port(Settings& settings, std::uint16_t bound);

// What load_settings_file found.
struct LoadedSettings {
  Settings settings;
  // The file is there but could not be read (refused by the system, not a
  // regular file, larger than kMaxSettingsFileSize) or is not valid
  // settings: `settings` are the defaults, and the file must be kept aside
  // before anything is saved over it. A missing file is not damaged.
  bool damaged = false;
};

// "settings.json" in `data_dir` as Settings, or `defaults` when the file is
// missing, unreadable, larger than kMaxSettingsFileSize, not valid UTF-8 or
// not a valid settings object. Reads nothing but that file, writes nothing,
// and never waits on a FIFO or reads a device without end.
LoadedSettings load_settings_file(const std::filesystem::path& data_dir, const Settings& defaults);
inline Settings load_settings(const std::filesystem::path& data_dir, const Settings& defaults) {
  return load_settings_file(data_dir, defaults).settings;
}
inline Settings load_settings(const std::filesystem::path& data_dir) {
  return load_settings(data_dir, default_settings());
}

// Writes `settings` to "settings.json" in `data_dir`, creating the folder
// and its missing parents first (mode 0700). The file is replaced whole and
// durably (replace_file_durably: through a symbolic link, if it is one), so
// a failed save leaves the previous one readable. Fails with "path contains
// invalid UTF-8 characters" when save_dir is not valid UTF-8, without
// touching the file, or with the system's text.
Expected<void, SettingsError> write_settings_file(const std::filesystem::path& data_dir,
                                                  const Settings& settings);

// write_settings_file, then creates the save folder and its parents; the
// caller hands the folder to the core service afterwards. Returns the
// outcome of the write; the save folder's failures are the core's to report
// when it writes there.
Expected<void, SettingsError> save_settings(const std::filesystem::path& data_dir, const Settings& settings);

// Creates the save folder and its missing parents, mode 0755 (never
// writable by others, whatever the umask); failures are dropped, as the
// core reports them when it writes there.
void create_save_dir(const std::filesystem::path& save_dir);

}  // namespace tavo::app
