// The live settings the application's threads share (the user-interface
// thread, the clipboard watcher, the backend's event loop), and the writer
// that saves them after every change.
//
// One SettingsStore is made at start from load_settings_file and lives as
// long as the application (owned by the backend).
//
// Thread safety: every member may be called from any thread at any time.
// The settings lock guards the in-memory value and the writer's bookkeeping
// and is held just long enough to read or change them; no file work
// happens under it, and no caller ever waits for a disk (flush aside).
// Saving is the writer thread's alone: it always writes the newest
// settings, skipping versions that were replaced before it got to them, so
// an older version never lands over a newer one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "settings/settings.hpp"

namespace tavo::app {

struct SettingsStoreOptions {
  // Called on the writer's thread when a save fails, with the reason for
  // people (the system's text, or the serialiser's). Empty: failures are
  // dropped. It must not call back into the store's flush.
  std::function<void(const std::string& why)> on_save_failed;
  // "settings.json" could not be read at start (LoadedSettings::damaged):
  // it is moved aside to "settings.json.damaged" now, or, if that fails,
  // before the first save, which fails for as long as it cannot be.
  bool file_damaged = false;
};

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path data_dir, Settings initial, SettingsStoreOptions options = {});
  // Writes what is still waiting, then stops the writer.
  ~SettingsStore();

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  Settings snapshot() const;
  bool send_clipboard() const;
  bool receive_clipboard() const;
  std::filesystem::path save_dir() const;
  DevicePref device_pref(std::string_view device_id) const;
  std::set<std::string> clipboard_excluded_devices() const;
  std::uint16_t port_to_listen() const;

  // Each of these changes the live value (keeping device_prefs free of
  // default entries) and asks the writer to save it; they return at once.
  // The caller hands the save folder to the core service and asks for a
  // redraw afterwards.
  void set_favorite(std::string_view device_id, bool favorite);
  void toggle_favorite(std::string_view device_id);
  void set_share_clipboard(std::string_view device_id, bool share);
  void forget_device(std::string_view device_id);
  void set_send_clipboard(bool on);
  void set_receive_clipboard(bool on);
  void set_save_dir(std::filesystem::path dir);

  // After the core service bound `port`: records it and asks for a save when
  // it differs from listen_port, so later starts ask for the same port. True
  // when it changed.
  bool record_bound_port(std::uint16_t port);

  // Asks the writer to write the current settings to "settings.json" and
  // create the save folder; returns at once.
  void save();

  // Waits until every save asked for before the call has been written (or
  // has failed). Before the process ends, and in tests.
  void flush();

 private:
  // Applies `change` under the settings lock and asks for a save.
  template <class F>
  void change_and_save(F&& change);
  void request_save_locked();  // REQUIRES: mutex_ held
  void run_writer();
  // Writes one version; the reason for people when it failed.
  std::optional<std::string> write(const Settings& settings);

  const std::filesystem::path data_dir_;
  const std::function<void(const std::string&)> on_save_failed_;

  mutable std::mutex mutex_;
  Settings settings_;          // guarded by mutex_
  std::uint64_t version_ = 0;  // guarded by mutex_: raised by every save asked for
  std::uint64_t written_ = 0;  // guarded by mutex_: the version the writer last finished
  bool stopping_ = false;      // guarded by mutex_
  std::condition_variable wake_writer_;  // version_ or stopping_ changed
  std::condition_variable written_cv_;   // written_ changed

  bool keep_pending_ = false;  // the writer's own: the damaged file is still in place
  std::thread writer_;         // last: starts once everything above is ready
};

}  // namespace tavo::app
