// Linux: the XDG base directory and user directory conventions, the pretty
// host name that desktops let users set, and the kernel's host name.
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/known_folders.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "tavo/durable_file.hpp"
#include "tavo/utf8.hpp"

namespace tavo::platform {
namespace linux_desktop {
namespace {

// Both files are a few lines long; anything much larger is not one of them.
constexpr std::size_t kMaxConfigFileSize = 64 * 1024;

// XDG variables hold absolute paths; relative ones are to be ignored.
std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, const char* name) {
  // An unset, empty or relative value gives nullopt, so callers go on to their next fallback in
  // the same way for all three.
  std::optional<std::string> value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// The result is a view into the caller's text, empty when the input is all blanks. Stripping the
// carriage return lets files with CRLF line ends parse like those with plain newlines.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// The views passed to f exclude the newline and point into the original text. A final newline adds
// no extra empty line: "a\nb" and "a\nb\n" both give a, then b.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// One user-dirs.dirs assignment's value: `"$HOME/…"` or `"/…"`, backslash
// escaping the next character.
std::optional<std::filesystem::path> user_dir_value(std::string_view v,
                                                    const std::optional<std::filesystem::path>& home) {
  if (v.empty() || v.front() != '"') return std::nullopt;
  v.remove_prefix(1);
  bool from_home = false;
  if (v.starts_with("$HOME")) {
    v.remove_prefix(5);
    if (!v.starts_with('/') && !v.starts_with('"')) return std::nullopt;  // $HOMEWARD
    from_home = true;
  } else if (!v.starts_with('/')) {
    return std::nullopt;
  }
  std::string path;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '"') {
      // Only blanks may follow the closing quote; anything else, even a trailing # comment,
      // rejects the whole value.
      if (!trim(v.substr(i + 1)).empty()) return std::nullopt;
      if (!from_home) return std::filesystem::path(path);
      if (!home) return std::nullopt;
      while (path.starts_with('/')) path.erase(0, 1);
      // The leading slashes had to go because joining an absolute path would discard home. With
      // home /home/u, "$HOME/Files" leaves /Files, then Files, and gives /home/u/Files; "$HOME"
      // and "$HOME/" leave nothing and give home itself.
      return path.empty() ? *home : *home / path;
    }
    // Stepping over the backslash appends the next character unexamined, so an escaped quote does
    // not end the value.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    path.push_back(v[i]);
  }
  return std::nullopt;  // no closing quote
}

// An environment-file value as desktops write it: unquoted text with
// backslash escapes, '…' taken literally, "…" with \" \\ \` \$ escaped.
std::optional<std::string> shell_value(std::string_view v) {
  std::string out;
  // Holds the quote character that is open, or 0 outside quotes. Pieces that touch are joined: a'b
  // c'"d" gives ab cd.
  char quote = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else out.push_back(c);
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < v.size() && std::string_view("\"\\`$").find(v[i + 1]) != std::string_view::npos) {
        // Consuming the escaped character here keeps an escaped quote from closing the string.
        // Before other characters the backslash stays, as the last branch copies it.
        out.push_back(v[++i]);
      } else {
        out.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else {
      out.push_back(c);
    }
  }
  if (quote != 0) return std::nullopt;  // unterminated
  return out;
}

std::optional<std::string> kernel_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from the call and stays zero, so the buffer is terminated even if
  // the name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::filesystem::path> home_folder(const EnvLookup& env) {
  if (auto home = absolute_var(env, "HOME")) return home;
  // The strings in pw live in this buffer, so it must last until the path is built from pw_dir. An
  // entry too large for it makes the lookup fail, which counts as having no home.
  std::vector<char> buf(16 * 1024);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry is reported as success with found left null, so both must be tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> parse_user_dirs_download(
    std::string_view text, const std::optional<std::filesystem::path>& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  std::optional<std::filesystem::path> found;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    if (!line.starts_with(kKey)) return;
    line = trim(line.substr(kKey.size()));
    // The prefix test above also accepts longer keys such as XDG_DOWNLOAD_DIRS; requiring = next
    // drops them.
    if (!line.starts_with('=')) return;
    // The last usable assignment wins; a malformed one later on leaves the earlier result in
    // place.
    if (auto dir = user_dir_value(trim(line.substr(1)), home)) found = std::move(dir);
  });
  return found;
}

std::optional<std::string> parse_pretty_hostname(std::string_view text) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    const auto eq = line.find('=');
    if (line.starts_with('#') || eq == std::string_view::npos) return;
    if (trim(line.substr(0, eq)) != "PRETTY_HOSTNAME") return;
    // Unlike the download folder, the last assignment wins even when malformed: an unterminated
    // quote clears an earlier name.
    found = shell_value(trim(line.substr(eq + 1)));
  });
  if (!found || found->empty() || !is_valid_utf8(*found)) return std::nullopt;
  return found;
}

std::optional<std::filesystem::path> config_folder(const EnvLookup& env) {
  if (auto config = absolute_var(env, "XDG_CONFIG_HOME")) return config;
  if (auto home = home_folder(env)) return *home / ".config";
  return std::nullopt;
}

std::optional<std::string> computer_name_from(const std::filesystem::path& machine_info) {
  if (auto text = read_file_bounded(machine_info, kMaxConfigFileSize)) {
    if (auto name = parse_pretty_hostname(*text)) return name;
  }
  // Reached when the file yields no text or no usable pretty name, so nullopt means the kernel's
  // name failed too.
  return kernel_host_name();
}

}  // namespace linux_desktop

std::optional<std::filesystem::path> local_app_data_folder(const EnvLookup& env) {
  if (auto data = linux_desktop::absolute_var(env, "XDG_DATA_HOME")) return data;
  if (auto home = linux_desktop::home_folder(env)) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_folder(const EnvLookup& env) {
  // Home may be missing while XDG_CONFIG_HOME is set. The user-dirs file is then still read, and
  // an absolute download path in it still works; only $HOME values and the fallback below need
  // home.
  const auto home = linux_desktop::home_folder(env);
  if (auto config = linux_desktop::config_folder(env)) {
    if (auto text = read_file_bounded(*config / "user-dirs.dirs", linux_desktop::kMaxConfigFileSize)) {
      if (auto dir = linux_desktop::parse_user_dirs_download(*text, home)) return dir;
    }
  }
  if (home) return *home / "Downloads";
  return std::nullopt;
}

std::optional<std::string> computer_name() {
  return linux_desktop::computer_name_from(linux_desktop::kMachineInfoPath);
}

std::string fallback_device_name() { return "Linux PC"; }

}  // namespace tavo::platform
