// The platform's own folders and names. Each platform has one source file
// implementing these (linux/known_folders.cpp here); nothing else in the
// application knows how a desktop lays out its folders or names itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/environment.hpp"

namespace tavo::platform {

// The folder for per-user application data, or nothing when it cannot be
// resolved.
std::optional<std::filesystem::path> local_app_data_folder(const EnvLookup& env);

// The user's Downloads folder, or nothing when it cannot be resolved.
std::optional<std::filesystem::path> downloads_folder(const EnvLookup& env);

// The name the user gave this computer, or nothing when there is no usable
// one (missing, empty or not valid UTF-8).
std::optional<std::string> computer_name();

// What this computer is called when it has no name of its own.
std::string fallback_device_name();

}  // namespace tavo::platform
