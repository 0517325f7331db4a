// The Linux desktop's conventions behind platform/known_folders.hpp, exposed for
// tests: the XDG base and user directories and the pretty host name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace tavo::platform::linux_desktop {

inline constexpr char kMachineInfoPath[] = "/etc/machine-info";

// $HOME when it is an absolute path, else the home folder in the user
// database; nothing when neither gives one.
std::optional<std::filesystem::path> home_folder(const EnvLookup& env);

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::optional<std::filesystem::path> config_folder(const EnvLookup& env);

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with a
// leading "$HOME" replaced by `home` (such a value is ignored without one).
// The desktop writes that file as shell assignments of double-quoted values,
// either "$HOME/…" or an absolute path; anything else is ignored, and of
// several assignments the last one counts.
std::optional<std::filesystem::path> parse_user_dirs_download(
    std::string_view text, const std::optional<std::filesystem::path>& home);

// The value of PRETTY_HOSTNAME in the text of a machine-info file (shell-style
// assignments, values optionally quoted with shell escapes), when it is set,
// not empty and valid UTF-8.
std::optional<std::string> parse_pretty_hostname(std::string_view text);

// The pretty host name from the machine-info file at `machine_info`, else
// the kernel's host name, when either is usable.
std::optional<std::string> computer_name_from(const std::filesystem::path& machine_info);

}  // namespace tavo::platform::linux_desktop
