/*
 * Checks how environment variables and two small desktop config files become the data folder, the
 * save folder and the device name. The resolvers take their environment as a lookup function, so
 * the tests pass a map and leave the process's real environment alone. The two parsers are run on
 * text first, while the callers that find and read the files are run against a temporary folder.
 */
#include "settings/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <map>

#include "platform/known_folders.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "settings/settings.hpp"
#include "temp_dir.hpp"

namespace tavo::app {
namespace {

using test::TempDir;
using test::write_file;

namespace fs = std::filesystem;

// The map is moved into the closure, so the lookup stays valid after the caller's map is gone. A
// name that is not in the map gives nullopt, so a case can tell an unset variable from one set to
// an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An override is used as it stands, even when relative and without "Tavo" added; a folder from
// XDG_DATA_HOME or HOME gets "Tavo" appended.
TEST(ResolveDataDir, OverrideThenXdgDataHomeThenHome) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path expected;
  } cases[] = {
      {"override taken unchanged", {{"TAVO_DATA_DIR", "rel/dir"}, {"HOME", "/home/ana"}}, "rel/dir"},
      {"empty override ignored", {{"TAVO_DATA_DIR", ""}, {"HOME", "/home/ana"}}, "/home/ana/.local/share/Tavo"},
      {"non-UTF-8 override ignored", {{"TAVO_DATA_DIR", "/d\xff"}, {"HOME", "/home/ana"}}, "/home/ana/.local/share/Tavo"},
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/ana"}}, "/data/Tavo"},
      {"relative XDG_DATA_HOME ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/ana"}}, "/home/ana/.local/share/Tavo"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_data_dir(env_of(c.env)), c.expected) << c.name;
}

TEST(DefaultSaveDir, UserDirsDownloadElseHomeDownloads) {
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".config");
  fs::create_directories(dir / "cfg");
  const auto env = env_of({{"HOME", home.string()}});
  // No user-dirs.dirs exists yet, so the folder is derived from HOME alone.
  EXPECT_EQ(default_save_dir(env), home / "Downloads/Tavo");

  write_file(home / ".config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  // The same lookup gives a new answer once the file exists, so the file has to be read on each
  // call and not cached.
  EXPECT_EQ(default_save_dir(env), home / "Téléchargements/Tavo");
  EXPECT_EQ(default_settings(env).save_dir, home / "Téléchargements/Tavo");

  // XDG_CONFIG_HOME is where the file is looked for when it is set.
  write_file(dir / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  // The file under HOME still names Téléchargements, so this result also shows that the one in
  // XDG_CONFIG_HOME wins.
  EXPECT_EQ(default_save_dir(env_of({{"HOME", home.string()}, {"XDG_CONFIG_HOME", (dir / "cfg").string()}})),
            "/srv/dl/Tavo");
}

// The last usable entry wins: "/b" replaces "/a", but a later relative path does not. $HOME counts
// only as a whole name, so "$HOMEWARD/x" is no match.
TEST(UserDirs, ParsesTheDownloadEntryAsDesktopsWriteIt) {
  const std::optional<fs::path> home = "/home/ana";
  const struct {
    const char* text;
    std::optional<fs::path> expected;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", "/home/ana/Downloads"},
      {"  XDG_DOWNLOAD_DIR = \"/mnt/dl\"  ", "/mnt/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"dl\\\"\"", "/home/ana/My \"dl\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", "/home/ana"},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"", "/b"},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"relative\"", "/a"},
      {"#XDG_DOWNLOAD_DIR=\"/a\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWARD/x\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=/unquoted", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/unterminated", std::nullopt},
      {"XDG_DOWNLOAD_DIR_OLD=\"/a\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::linux_desktop::parse_user_dirs_download(c.text, home), c.expected) << c.text;
  }
  // Without a known home folder, $HOME cannot be expanded and the entry gives nothing.
  EXPECT_EQ(platform::linux_desktop::parse_user_dirs_download("XDG_DOWNLOAD_DIR=\"$HOME/x\"", std::nullopt), std::nullopt);
}

// Inside double quotes a backslash escapes a quote, a dollar sign or another backslash, while \n
// stays as two characters. An empty name counts as none.
TEST(MachineInfo, PrettyHostnameWithShellQuoting) {
  const struct {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Ana's Laptop\"\nICON_NAME=computer-laptop\n", "Ana's Laptop"},
      {"PRETTY_HOSTNAME='Büro \"PC\"'", "Büro \"PC\""},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\" \\$5 \\\\ \\n\"", "say \"hi\" $5 \\ \\n"},
      {"PRETTY_HOSTNAME=Plain\\ Name", "Plain Name"},
      {"PRETTY_HOSTNAME=Two words", "Two words"},
      {"# PRETTY_HOSTNAME=\"Old\"\nCHASSIS=laptop", std::nullopt},
      {"PRETTY_HOSTNAME=\"\"", std::nullopt},
      {"PRETTY_HOSTNAME=\"unterminated", std::nullopt},
      {"PRETTY_HOSTNAME=\"\xff\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::linux_desktop::parse_pretty_hostname(c.text), c.expected) << c.text;
}

std::string kernel_host_name() {
  // The buffer is zeroed and its last byte is kept from gethostname, so the text ends in NUL even
  // if the name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(ResolveDeviceName, OverrideThenPrettyNameThenHostName) {
  TempDir dir;
  EXPECT_EQ(resolve_device_name(env_of({{"TAVO_DEVICE_NAME", "Ana's PC"}})), "Ana's PC");

  write_file(dir / "machine-info", "PRETTY_HOSTNAME=\"Ana's Laptop\"\n");
  EXPECT_EQ(platform::linux_desktop::computer_name_from(dir / "machine-info"), "Ana's Laptop");
  // With no file to read, the kernel's host name is used.
  EXPECT_EQ(platform::linux_desktop::computer_name_from(dir / "missing"), kernel_host_name());

  // With neither override nor pretty name: the host name, or the fallback.
  const std::string expected = platform::computer_name().value_or(platform::fallback_device_name());
  // An override that is not UTF-8 counts as unset. The expected name is computed because it
  // depends on the machine running the test.
  EXPECT_EQ(resolve_device_name(env_of({{"TAVO_DEVICE_NAME", "\xff"}})), expected);
  EXPECT_EQ(platform::fallback_device_name(), "Linux PC");
}

}  // namespace
}  // namespace tavo::app
