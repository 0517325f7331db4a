// Where the application keeps its files and what it calls this computer,
// resolved once at start. The platform's own folders and names come from
// known_folders.hpp.
//
// Thread safety: pure apart from reading the environment and files through
// the given lookup; call from one thread at start.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavo::app {

// Reads an environment variable: its value, or nothing when it is unset.
// Tests pass their own table instead of changing the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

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
