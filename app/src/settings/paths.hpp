// Where the application keeps its files and what it calls this computer,
// resolved once at start. The platform's own folders and names come from
// platform/known_folders.hpp.
//
// Thread safety: pure apart from reading the environment and files through
// the given lookup; call from one thread at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/environment.hpp"

namespace tavo::app {

using platform::EnvLookup;
using platform::process_env;

// The folder name inside the per-user data and Downloads folders.
inline constexpr char kAppFolderName[] = "Tavo";

// TAVO_DATA_DIR unchanged when it is set, not empty and valid UTF-8;
// otherwise `Tavo` inside the per-user application data folder, or `./Tavo`
// when that folder cannot be resolved.
std::filesystem::path resolve_data_dir(const EnvLookup& env = process_env());

// TAVO_DEVICE_NAME unchanged when it is set, not empty and valid UTF-8;
// otherwise the computer's name (computer_name), or the platform's fallback
// name when it has none.
std::string resolve_device_name(const EnvLookup& env = process_env());

// `Tavo` inside the user's Downloads folder, or `./Tavo` when that folder
// cannot be resolved.
std::filesystem::path default_save_dir(const EnvLookup& env = process_env());

}  // namespace tavo::app
