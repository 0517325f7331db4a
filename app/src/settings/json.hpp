// The "settings.json" format, without any file access (the fuzz build
// compiles this alone):
//
//   {
//     "send_clipboard": true,
//     "receive_clipboard": true,
//     "save_dir": "/home/ana/Downloads/Tavo",
//     "device_prefs": {
//       "<device id>": {
//         "favorite": true,
//         "share_clipboard": true
//       }
//     },
//     "listen_port": 47637
//   }
//
// Two-space indentation, keys in this order, "{}" for an empty map, null for
// no port, non-ASCII text as UTF-8, no trailing newline.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "tavo/expected.hpp"

namespace tavo::app {

// Larger files are not read: a real one holds a path and a few device
// entries, and a hostile one must not cost unbounded memory.
inline constexpr std::size_t kMaxSettingsFileSize = 1 << 20;

// Parses the file's bytes. Every key is optional and takes its value from
// `defaults` when missing (a DevicePref's from DevicePref{}); unknown keys
// are ignored whatever their value. Nothing when the bytes are not one JSON
// object, not valid UTF-8, give a key twice in any object, nest deeper than
// kMaxFileJsonDepth (parse_json_strictly), or give a known key a value of
// the wrong type (booleans, a string for save_dir, an object of objects for
// device_prefs, null or an integer 0..65535 for listen_port). Entries equal
// to DevicePref{} are dropped. Never throws.
std::optional<Settings> parse_settings_json(std::string_view bytes, const Settings& defaults);

// The file's bytes for `settings`. Fails with "path contains invalid UTF-8
// characters" when save_dir is not valid UTF-8 and with "device id contains
// invalid UTF-8 characters" for such a device_prefs key.
Expected<std::string, SettingsError> format_settings_json(const Settings& settings);

}  // namespace tavo::app
