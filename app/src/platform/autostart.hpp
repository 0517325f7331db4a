// Start at sign-in: an entry the desktop session reads when the user signs
// in, which starts Tavo with "--background" (hidden, in the tray).
//
// On Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/tavo.desktop;
// start at sign-in is on exactly when that file exists, whatever program
// path it names.
//
// Thread safety: call from one thread (the window's); each call reads or
// writes the file once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "tavo/expected.hpp"

namespace tavo::platform {

// The argument the entry starts Tavo with.
inline constexpr char kBackgroundFlag[] = "--background";

// Where the entry lives, or nothing without a config folder.
std::optional<std::filesystem::path> autostart_entry_path(const EnvLookup& env = process_env());

// Whether the entry exists. Any failure counts as off.
bool autostart_enabled(const EnvLookup& env = process_env());

// Writes the entry for the running program (atomically) or removes it.
// Removing an entry that is not there succeeds. The error is the system's
// description of what failed, for "Couldn't change startup: ".
Expected<void, std::string> set_autostart(bool on, const EnvLookup& env = process_env());

// set_autostart for a given program path (tests start copies of Tavo from
// unusual paths).
Expected<void, std::string> set_autostart_for(bool on, const std::filesystem::path& executable,
                                              const EnvLookup& env);

// The entry's text for `executable`: "Exec" is the path quoted and escaped as
// desktop entries require, then " --background". Nothing for a path a desktop
// entry cannot hold (a line break or a control character in it).
std::optional<std::string> autostart_entry_text(const std::filesystem::path& executable);

}  // namespace tavo::platform
