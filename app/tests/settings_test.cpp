#include "settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "settings_json.hpp"
#include "settings_store.hpp"
#include "temp_dir.hpp"

namespace tavo::app {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

namespace fs = std::filesystem;

Settings base(const fs::path& save_dir = "/nonexistent/Tavo") {
  Settings s;
  s.save_dir = save_dir;
  return s;
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DevicePrefs, UndoingAChangeLeavesNoEntry) {
  Settings s = base();
  set_share_clipboard(s, "d", false);
  EXPECT_EQ(device_pref(s, "d"), (DevicePref{false, false}));
  set_share_clipboard(s, "d", true);
  EXPECT_TRUE(s.device_prefs.empty());

  set_favorite(s, "d", true);
  EXPECT_EQ(device_pref(s, "d"), (DevicePref{true, true}));
  set_favorite(s, "d", false);
  EXPECT_TRUE(s.device_prefs.empty());

  toggle_favorite(s, "d");
  EXPECT_EQ(device_pref(s, "d"), (DevicePref{true, true}));
  toggle_favorite(s, "d");
  EXPECT_TRUE(s.device_prefs.empty());
}

TEST(DevicePrefs, EachSetterKeepsTheOtherField) {
  Settings s = base();
  set_share_clipboard(s, "d", false);
  set_favorite(s, "d", true);
  EXPECT_EQ(device_pref(s, "d"), (DevicePref{true, false}));
  toggle_favorite(s, "d");
  EXPECT_EQ(device_pref(s, "d"), (DevicePref{false, false}));
  set_share_clipboard(s, "e", false);
  set_favorite(s, "f", true);
  EXPECT_EQ(clipboard_excluded_devices(s), (std::set<std::string>{"d", "e"}));

  forget_device(s, "d");
  EXPECT_EQ(device_pref(s, "d"), DevicePref{});
  EXPECT_EQ(clipboard_excluded_devices(s), (std::set<std::string>{"e"}));
}

TEST(ListenPort, NullAndZeroMeanTheDefault) {
  Settings s = base();
  EXPECT_EQ(port_to_listen(s), DEFAULT_LISTEN_PORT);
  s.listen_port = 0;
  EXPECT_EQ(port_to_listen(s), 47637);
  s.listen_port = 5000;
  EXPECT_EQ(port_to_listen(s), 5000);

  EXPECT_TRUE(record_bound_port(s, 5001));
  EXPECT_EQ(s.listen_port, 5001);
  EXPECT_FALSE(record_bound_port(s, 5001));
}

TEST(LoadSettings, UnusableFilesGiveTheDefaults) {
  const std::string valid_but_huge =
      R"({"send_clipboard": false)" + std::string(kMaxSettingsFileSize, ' ') + "}";
  const struct {
    const char* name;
    void (*make)(const fs::path& file, const std::string& huge);
  } cases[] = {
      {"no file", [](const fs::path&, const std::string&) {}},
      {"malformed", [](const fs::path& f, const std::string&) { write_file(f, R"({"send_clipboard": false)"); }},
      {"not UTF-8", [](const fs::path& f, const std::string&) { write_file(f, "{\"save_dir\": \"\xe9t\xe9\"}"); }},
      {"a folder", [](const fs::path& f, const std::string&) { fs::create_directory(f); }},
      {"larger than the limit", [](const fs::path& f, const std::string& huge) { write_file(f, huge); }},
      {"endless device", [](const fs::path& f, const std::string&) { fs::create_symlink("/dev/zero", f); }},
      {"FIFO without a writer", [](const fs::path& f, const std::string&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir / kSettingsFileName, valid_but_huge);
    EXPECT_EQ(load_settings(dir.path(), base()), base()) << c.name;
  }
}

TEST(LoadSettings, ReadsTheFileAndFillsInMissingKeys) {
  TempDir dir;
  write_file(dir / kSettingsFileName, R"({"send_clipboard": false, "device_prefs": {"d": {"favorite": true}}})");
  Settings expected = base();
  expected.send_clipboard = false;
  expected.device_prefs["d"] = {true, true};
  EXPECT_EQ(load_settings(dir.path(), base()), expected);
}

TEST(SaveSettings, CreatesPrivateDataDirAndSaveFolder) {
  TempDir dir;
  const fs::path data_dir = dir / "a/b/Tavo";
  Settings s = base(dir / "Downloads/Tavo");
  s.device_prefs["d"] = {true, false};
  s.listen_port = 47637;
  save_settings(data_dir, s);

  EXPECT_EQ(read_file(data_dir / kSettingsFileName), *format_settings_json(s));
  EXPECT_EQ(file_names(data_dir), std::vector<std::string>{"settings.json"});  // no temporary file left
  EXPECT_EQ(fs::status(data_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(dir / "Downloads/Tavo"));
  EXPECT_EQ(load_settings(data_dir, base()), s);
}

TEST(SaveSettings, InvalidUtf8PathLeavesTheFileButStillMakesTheFolder) {
  TempDir dir;
  write_file(dir / kSettingsFileName, "{}");
  const fs::path bad = dir / "dl\xff";
  auto written = write_settings_file(dir.path(), base(bad));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");

  save_settings(dir.path(), base(bad));
  EXPECT_EQ(read_file(dir / kSettingsFileName), "{}");
  EXPECT_TRUE(fs::is_directory(bad));
}

// Writes past `bytes` fail with EFBIG for this process while it lives: a
// disk that fills up in the middle of a save.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(SaveSettings, AWriteThatFailsHalfwayKeepsThePreviousFile) {
  TempDir dir;
  Settings before = base();
  before.device_prefs["d"] = {true, true};
  ASSERT_TRUE(write_settings_file(dir.path(), before));
  const std::string old_bytes = read_file(dir / kSettingsFileName);

  Settings after = before;
  for (int i = 0; i < 20; ++i) after.device_prefs[std::string(64, static_cast<char>('a' + i))] = {true, false};
  Expected<void, SettingsError> written;
  {
    FileSizeLimit limit(old_bytes.size() + 10);
    written = write_settings_file(dir.path(), after);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(read_file(dir / kSettingsFileName), old_bytes);
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(load_settings(dir.path(), base()), before);
}

TEST(SettingsStore, FirstStartStoresTheBoundPort) {
  TempDir dir;
  SettingsStore store(dir.path(), load_settings(dir.path(), base(dir / "dl")));
  EXPECT_EQ(store.port_to_listen(), DEFAULT_LISTEN_PORT);
  EXPECT_FALSE(fs::exists(dir / kSettingsFileName));

  EXPECT_TRUE(store.record_bound_port(47637));
  EXPECT_EQ(load_settings(dir.path(), base()).listen_port, 47637);
  EXPECT_FALSE(store.record_bound_port(47637));
}

TEST(SettingsStore, ChangesAreSavedAndForgettingDropsTheEntry) {
  TempDir dir;
  SettingsStore store(dir.path(), base(dir / "dl"));
  store.set_share_clipboard("d", false);
  store.toggle_favorite("e");
  EXPECT_EQ(load_settings(dir.path(), base()).device_prefs.size(), 2u);
  EXPECT_EQ(store.clipboard_excluded_devices(), std::set<std::string>{"d"});

  store.forget_device("d");
  store.set_save_dir(dir / "elsewhere");
  const Settings saved = load_settings(dir.path(), base());
  EXPECT_EQ(saved, store.snapshot());
  EXPECT_EQ(saved.device_prefs.count("d"), 0u);
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));
}

// Saves from several threads overlap; whatever order their renames would
// take, the file ends with the newest settings.
TEST(SettingsStore, OverlappingSavesEndWithTheNewestSettings) {
  TempDir dir;
  SettingsStore store(dir.path(), base(dir / "dl"));
  auto flip = [&store](const std::string& id) {
    for (int i = 0; i < 40; ++i) {
      store.toggle_favorite(id);
      store.set_share_clipboard(id, i % 3 == 0);
      (void)store.device_pref(id);
    }
  };
  std::thread a(flip, "a");
  std::thread b(flip, "b");
  flip("c");
  a.join();
  b.join();
  EXPECT_EQ(load_settings(dir.path(), base()), store.snapshot());
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"dl", "settings.json"}));
}

}  // namespace
}  // namespace tavo::app
