/*
 * Tests settings at three levels: plain functions on a Settings value, reading and writing
 * settings.json, and SettingsStore, which saves changes in the background. File tests work in a
 * temporary folder and compare what is loaded back with an expected Settings. Store tests call
 * flush() before they look at the disk, because a setter can return before its save is done. The
 * damaged flag from load_settings_file is handed on to the store, which then moves the unreadable
 * file aside before it saves.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "settings/json.hpp"
#include "settings/store.hpp"
#include "temp_dir.hpp"

namespace tavo::app {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests that use save_settings or the store pass a folder inside their temporary one, because
// saving also creates the save folder.
Settings base(const fs::path& save_dir = "/nonexistent/Tavo") {
  Settings s;
  s.save_dir = save_dir;
  return s;
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to compare them with a list. A
  // leftover temporary file would show up here as an extra name.
  std::sort(names.begin(), names.end());
  return names;
}

// The map holds only devices that differ from the default of not favorite and clipboard shared. A
// setter that brings an entry back to that default has to erase it.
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
  // Turning the favorite off does not erase the entry this time, because clipboard sharing is
  // still off and so differs from the default.
  EXPECT_EQ(device_pref(s, "d"), (DevicePref{false, false}));
  set_share_clipboard(s, "e", false);
  set_favorite(s, "f", true);
  // "f" has an entry too, but only as a favorite, so it is not excluded.
  EXPECT_EQ(clipboard_excluded_devices(s), (std::set<std::string>{"d", "e"}));

  forget_device(s, "d");
  // A forgotten device reads as the default again, which means that its clipboard is shared.
  EXPECT_EQ(device_pref(s, "d"), DevicePref{});
  EXPECT_EQ(clipboard_excluded_devices(s), (std::set<std::string>{"e"}));
}

TEST(ListenPort, NullAndZeroMeanTheDefault) {
  Settings s = base();
  EXPECT_EQ(port_to_listen(s), DEFAULT_LISTEN_PORT);
  s.listen_port = 0;
  // The default is written out as a number, so a changed constant fails here.
  EXPECT_EQ(port_to_listen(s), 47637);
  s.listen_port = 5000;
  EXPECT_EQ(port_to_listen(s), 5000);

  // The result tells whether the stored port changed: 5000 to 5001 does, recording 5001 again does
  // not.
  EXPECT_TRUE(record_bound_port(s, 5001));
  EXPECT_EQ(s.listen_port, 5001);
  EXPECT_FALSE(record_bound_port(s, 5001));
}

TEST(LoadSettings, UnusableFilesGiveTheDefaultsAndAllButAMissingOneAreDamaged) {
  // Valid JSON padded with spaces to 25 bytes over the limit, so size is the only reason to refuse
  // it. If it were parsed, send_clipboard would be false and the comparison with the defaults
  // would fail.
  const std::string valid_but_huge =
      R"({"send_clipboard": false)" + std::string(kMaxSettingsFileSize, ' ') + "}";
  const struct {
    const char* name;
    // A plain function pointer takes only lambdas without captures, which is why the huge text is
    // passed as an argument.
    void (*make)(const fs::path& file, const std::string& huge);
    bool damaged;
  } cases[] = {
      {"no file", [](const fs::path&, const std::string&) {}, false},
      {"malformed", [](const fs::path& f, const std::string&) { write_file(f, R"({"send_clipboard": false)"); }, true},
      {"one stray byte", [](const fs::path& f, const std::string&) { write_file(f, R"({"send_clipboard": false}x)"); },
       true},
      {"empty", [](const fs::path& f, const std::string&) { write_file(f, ""); }, true},
      {"not UTF-8", [](const fs::path& f, const std::string&) { write_file(f, "{\"save_dir\": \"\xe9t\xe9\"}"); },
       true},
      {"a folder", [](const fs::path& f, const std::string&) { fs::create_directory(f); }, true},
      {"larger than the limit", [](const fs::path& f, const std::string& huge) { write_file(f, huge); }, true},
      {"endless device", [](const fs::path& f, const std::string&) { fs::create_symlink("/dev/zero", f); }, true},
      {"FIFO without a writer",
       [](const fs::path& f, const std::string&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir / kSettingsFileName, valid_but_huge);
    // That this call returns at all is part of the test: reading /dev/zero to its end never
    // finishes, and a blocking open of a FIFO waits until a writer comes.
    const LoadedSettings loaded = load_settings_file(dir.path(), base());
    EXPECT_EQ(loaded.settings, base()) << c.name;
    EXPECT_EQ(loaded.damaged, c.damaged) << c.name;
    if (c.damaged) {
      // symlink_status looks at the name itself and does not follow a link, so the /dev/zero case
      // passes only while the link is still in place.
      EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kSettingsFileName))) << c.name << ": loading moved it";
    }
  }
}

// A user's settings that Tavo cannot read (mode 000) are not replaced by
// the defaults at the next save: the file is kept beside the new one. Run
// as another user, since root reads whatever the mode.
TEST(LoadSettings, AnUnreadableFileIsKeptBesideTheNextSave) {
  TempDir dir;
  const fs::path data_dir = dir / "data";
  fs::create_directory(data_dir);
  const std::string theirs = R"({"send_clipboard": false})";
  write_file(data_dir / kSettingsFileName, theirs);
  // The child runs as another user and has to pass through this folder to reach the data folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The data folder must belong to the child's user, or it could neither rename the old file nor
  // create the new one. Changing the owner needs root or the matching capability.
  ASSERT_EQ(::chown(data_dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((data_dir / kSettingsFileName).c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((data_dir / kSettingsFileName).c_str(), 0), 0);

  const pid_t child = ::fork();
  // The child leaves through _exit on every path, so it never returns into the test runner and
  // never runs the TempDir destructor, which belongs to the parent.
  if (child == 0) {
    // The group goes first, since a process that has given up root can no longer change its group.
    // Exit code 2 marks a failure here, 1 a file not seen as damaged.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const LoadedSettings loaded = load_settings_file(data_dir, base(data_dir / "dl"));
    {
      // The store has its own block because _exit skips destructors, and the pending save would be
      // lost with them.
      SettingsStore store(data_dir, loaded.settings, {.on_save_failed = {}, .file_damaged = loaded.damaged});
      store.set_receive_clipboard(false);
    }  // written before the store goes
    ::_exit(loaded.damaged ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not seen as damaged";
  EXPECT_EQ(read_file(data_dir / "settings.json.damaged"), theirs);
  const Settings saved = load_settings(data_dir, base());
  EXPECT_TRUE(saved.send_clipboard);  // the defaults, as the file could not be read
  EXPECT_FALSE(saved.receive_clipboard);
}

TEST(LoadSettings, ReadsTheFileAndFillsInMissingKeys) {
  TempDir dir;
  // The entry leaves out share_clipboard, which has to come back as true, its default.
  write_file(dir / kSettingsFileName, R"({"send_clipboard": false, "device_prefs": {"d": {"favorite": true}}})");
  Settings expected = base();
  expected.send_clipboard = false;
  expected.device_prefs["d"] = {true, true};
  EXPECT_EQ(load_settings(dir.path(), base()), expected);
}

// No folder made here is writable by others, whatever the umask: the data
// folder and its parents are private, the save folder readable.
TEST(SaveSettings, CreatesPrivateDataDirAndSaveFolder) {
  TempDir dir;
  const fs::path data_dir = dir / "a/b/Tavo";
  Settings s = base(dir / "Downloads/Tavo");
  s.device_prefs["d"] = {true, false};
  s.listen_port = 47637;
  // With a mask of 0 the kernel takes away no permission bits, so the modes checked below are
  // exactly those the code asked for.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(save_settings(data_dir, s));
  ::umask(old_mask);

  EXPECT_EQ(read_file(data_dir / kSettingsFileName), *format_settings_json(s));
  EXPECT_EQ(file_names(data_dir), std::vector<std::string>{"settings.json"});  // no temporary file left
  for (const char* folder : {"a", "a/b", "a/b/Tavo"}) {
    EXPECT_EQ(fs::status(dir / folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
  for (const char* folder : {"Downloads", "Downloads/Tavo"}) {
    EXPECT_EQ(fs::status(dir / folder).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << folder;
  }
  EXPECT_EQ(fs::status(data_dir / kSettingsFileName).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_settings(data_dir, base()), s);
}

TEST(SaveSettings, InvalidUtf8PathLeavesTheFileButStillMakesTheFolder) {
  TempDir dir;
  write_file(dir / kSettingsFileName, "{}");
  // A Linux file name may hold this byte, so the folder can exist, but the JSON file has to be
  // UTF-8 and cannot name it.
  const fs::path bad = dir / "dl\xff";
  auto written = write_settings_file(dir.path(), base(bad));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");

  // save_settings does two jobs, and the failed write must not make it return before the folder is
  // created.
  EXPECT_FALSE(save_settings(dir.path(), base(bad)));
  EXPECT_EQ(read_file(dir / kSettingsFileName), "{}");
  EXPECT_TRUE(fs::is_directory(bad));
}

TEST(SaveSettings, AWriteThatFailsHalfwayKeepsThePreviousFile) {
  TempDir dir;
  Settings before = base();
  before.device_prefs["d"] = {true, true};
  ASSERT_TRUE(write_settings_file(dir.path(), before));
  const std::string old_bytes = read_file(dir / kSettingsFileName);

  Settings after = before;
  // Twenty names of 64 characters add well over 1,000 bytes, so a limit 10 bytes above the old
  // size is reached in the middle of the write.
  for (int i = 0; i < 20; ++i) after.device_prefs[std::string(64, static_cast<char>('a' + i))] = {true, false};
  // Declared outside the block so that the result can be checked after the size limit is lifted.
  Expected<void, SettingsError> written;
  {
    test::FileSizeLimit limit(old_bytes.size() + 10);
    written = write_settings_file(dir.path(), after);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(read_file(dir / kSettingsFileName), old_bytes);
  // The failed write must leave no partial file beside the old one.
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(load_settings(dir.path(), base()), before);
}

TEST(SettingsStore, FirstStartStoresTheBoundPort) {
  TempDir dir;
  SettingsStore store(dir.path(), load_settings(dir.path(), base(dir / "dl")));
  EXPECT_EQ(store.port_to_listen(), DEFAULT_LISTEN_PORT);
  store.flush();
  // Asking for the port changes nothing, so flush has nothing to write and no file appears.
  EXPECT_FALSE(fs::exists(dir / kSettingsFileName));

  // The port equals the default, but storing it where none was set is still a change, so it
  // returns true and is saved.
  EXPECT_TRUE(store.record_bound_port(47637));
  store.flush();
  EXPECT_EQ(load_settings(dir.path(), base()).listen_port, 47637);
  EXPECT_FALSE(store.record_bound_port(47637));
}

TEST(SettingsStore, ChangesAreSavedAndForgettingDropsTheEntry) {
  TempDir dir;
  SettingsStore store(dir.path(), base(dir / "dl"));
  store.set_share_clipboard("d", false);
  store.toggle_favorite("e");
  store.flush();
  EXPECT_EQ(load_settings(dir.path(), base()).device_prefs.size(), 2u);
  EXPECT_EQ(store.clipboard_excluded_devices(), std::set<std::string>{"d"});

  store.forget_device("d");
  store.set_save_dir(dir / "elsewhere");
  store.flush();
  const Settings saved = load_settings(dir.path(), base());
  // Both changes made before the flush are in the file, whether they took one save or two.
  EXPECT_EQ(saved, store.snapshot());
  EXPECT_EQ(saved.device_prefs.count("d"), 0u);
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));
}

// Changes from several threads; the file ends with the newest settings.
TEST(SettingsStore, ChangesFromManyThreadsEndWithTheNewestSettings) {
  TempDir dir;
  SettingsStore store(dir.path(), base(dir / "dl"));
  // Forty toggles cancel out, and the last i is 39, a multiple of 3, so sharing ends on. Each id
  // thus ends at the default without an entry, while an outdated save could still hold one.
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
  store.flush();
  EXPECT_EQ(load_settings(dir.path(), base()), store.snapshot());
  // The save folder and the settings file are all that remains, so overlapping changes leave no
  // temporary file.
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"dl", "settings.json"}));
}

// Holds the writer inside its failure report until released.
class StuckWriter {
 public:
  // Runs as the store's failure callback. It wakes wait_for_failures, then waits itself; the wait
  // gives up the mutex, so the test can still call the other methods. Once released_ is set, later
  // calls pass straight through.
  void on_failure(const std::string& why) {
    std::unique_lock lock(mu_);
    reasons_.push_back(why);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // The time limit turns a report that never comes into a failed assertion instead of a hanging
  // test.
  bool wait_for_failures(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reasons_.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reasons_;  // guarded by mu_
  bool released_ = false;             // guarded by mu_
};

// The caller never waits for the disk, and a writer that falls behind
// writes only the newest settings: 100 changes made while it is busy cost
// one more save, not 100.
TEST(SettingsStore, ABusyWriterNeverHoldsCallersAndWritesOnlyTheNewest) {
  TempDir dir;
  // A plain file where a parent folder is needed makes every save fail, which brings the writer
  // into the callback.
  write_file(dir / "not a folder", "");
  // Declared before the store so that it is destroyed after it, since the callback refers to it.
  StuckWriter stuck;
  SettingsStore store(dir / "not a folder" / "data", base(dir / "dl"),
                      {.on_save_failed = [&](const std::string& why) { stuck.on_failure(why); }});
  store.set_send_clipboard(false);
  ASSERT_TRUE(stuck.wait_for_failures(1));  // the writer is busy from here on

  // The changes run on a second thread so that a blocked setter shows as a timeout. release() has
  // to come before the future goes out of scope, as its destructor waits for that thread.
  auto changes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) store.set_share_clipboard("d" + std::to_string(i), false);
  });
  EXPECT_EQ(changes.wait_for(10s), std::future_status::ready) << "a change waited for the writer";
  stuck.release();
  store.flush();
  // One report for the first change and one for the 100 that followed it.
  EXPECT_EQ(stuck.reasons(), (std::vector<std::string>{"Not a directory", "Not a directory"}));
  // The changes are all kept in memory although neither save succeeded.
  EXPECT_EQ(store.clipboard_excluded_devices().size(), 100u);
}

// Settings that could not be read go aside at once; when they cannot, no
// save replaces them until they can.
TEST(SettingsStore, ADamagedFileIsKeptAsideBeforeAnythingIsSavedOverIt) {
  TempDir dir;
  write_file(dir / kSettingsFileName, "{damaged");
  {
    SettingsStore store(dir.path(), base(dir / "dl"), {.on_save_failed = {}, .file_damaged = true});
    // No flush comes first: the constructor itself has already moved the file. Nothing was
    // changed, so no new settings.json replaces it.
    EXPECT_EQ(read_file(dir / "settings.json.damaged"), "{damaged");
    EXPECT_FALSE(fs::exists(dir / kSettingsFileName));
  }

  write_file(dir / kSettingsFileName, "{damaged again");
  // Puts a folder with something in it at the name the damaged file would be moved to. Renaming a
  // file onto a folder fails with "Is a directory", the reason expected below.
  fs::create_directories(dir / "settings.json.damaged.tmp" / "x");
  fs::remove(dir / "settings.json.damaged");
  fs::rename(dir / "settings.json.damaged.tmp", dir / "settings.json.damaged");  // in the way
  std::vector<std::string> failures;
  // The callback may run on the writer's thread, so the list needs a lock. Both are declared
  // before the store and outlive it.
  std::mutex mu;
  SettingsStore store(dir.path(), base(dir / "dl"),
                      {.on_save_failed =
                           [&](const std::string& why) {
                             std::lock_guard lock(mu);
                             failures.push_back(why);
                           },
                       .file_damaged = true});
  store.set_send_clipboard(false);
  store.flush();
  EXPECT_EQ(read_file(dir / kSettingsFileName), "{damaged again");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(failures, std::vector<std::string>{"Is a directory"});
  }

  fs::remove_all(dir / "settings.json.damaged");
  // With the way free, the next save first moves the damaged file and then writes. The file also
  // holds the send_clipboard change whose own save had failed.
  store.set_receive_clipboard(false);
  store.flush();
  EXPECT_EQ(read_file(dir / "settings.json.damaged"), "{damaged again");
  Settings expected = base(dir / "dl");
  expected.send_clipboard = false;
  expected.receive_clipboard = false;
  EXPECT_EQ(load_settings(dir.path(), base()), expected);
}

// A linked settings.json is saved through its link.
TEST(SettingsStore, SavesThroughASymbolicLink) {
  TempDir dir;
  fs::create_directory(dir / "dotfiles");
  write_file(dir / "dotfiles" / "tavo.json", R"({"send_clipboard": false})");
  fs::create_symlink(dir / "dotfiles" / "tavo.json", dir / kSettingsFileName);
  SettingsStore store(dir.path(), load_settings(dir.path(), base(dir / "dl")));
  store.set_favorite("d", true);
  store.flush();
  // Renaming a new file onto settings.json would have replaced the link with a plain file.
  EXPECT_TRUE(fs::is_symlink(dir / kSettingsFileName));
  Settings expected = base(dir / "dl");
  expected.send_clipboard = false;
  expected.device_prefs["d"] = {true, true};
  EXPECT_EQ(load_settings(dir.path(), base()), expected);
}

}  // namespace
}  // namespace tavo::app
