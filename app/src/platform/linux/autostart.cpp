#include "platform/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/linux/xdg_folders.hpp"
#include "tavo/durable_file.hpp"

namespace tavo::platform {
namespace {

constexpr char kEntryFolder[] = "autostart";
constexpr char kEntryName[] = "tavo.desktop";

// One Exec argument: inside double quotes, `"`, `` ` ``, `$` and `\` are
// escaped with a backslash; `%` is a field code, so it is doubled. The
// whole value is then a desktop-entry string, whose own escape is `\\`.
std::optional<std::string> quoted_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path(const EnvLookup& env) {
  auto config = linux_desktop::config_folder(env);
  if (!config) return std::nullopt;
  return *config / kEntryFolder / kEntryName;
}

bool autostart_enabled(const EnvLookup& env) {
  auto path = autostart_entry_path(env);
  std::error_code ec;
  return path && std::filesystem::exists(*path, ec);
}

std::optional<std::string> autostart_entry_text(const std::filesystem::path& executable) {
  auto exec = quoted_exec_argument(executable.native());
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavo\n"
         "Comment=Share the clipboard and files with your devices\n"
         "Icon=tavo\n"
         "Exec=" + *exec + " " + kBackgroundFlag + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Expected<void, std::string> set_autostart_for(bool on, const std::filesystem::path& executable,
                                              const EnvLookup& env) {
  auto path = autostart_entry_path(env);
  if (!path) return unexpected(std::string("no home folder to keep the start-up entry in"));
  if (!on) {
    // A missing entry is what was asked for.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return unexpected(path->string() + ": " + std::strerror(errno));
    }
    return {};
  }
  auto text = autostart_entry_text(executable);
  if (!text) return unexpected("the program's path cannot be started from a desktop entry: " + executable.string());
  if (auto made = create_folders(path->parent_path(), kPrivateFolderMode); !made) {
    return unexpected(path->parent_path().string() + ": " + error_text(made.error()));
  }
  // Only its owner writes it; the session reads it as this user.
  if (auto written = replace_file_durably(*path, *text, 0644); !written) {
    return unexpected(path->string() + ": " + error_text(written.error()));
  }
  return {};
}

Expected<void, std::string> set_autostart(bool on, const EnvLookup& env) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected("cannot find the running program: " + ec.message());
  return set_autostart_for(on, exe, env);
}

}  // namespace tavo::platform
