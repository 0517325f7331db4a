// The live settings the application's threads share (the user-interface
// thread, the clipboard watcher, the backend's event loop), and the save
// that follows every change.
//
// One SettingsStore is made at start from load_settings and lives as long
// as the application (shared through std::shared_ptr or owned by the
// backend).
//
// Thread safety: every member may be called from any thread at any time.
// The settings lock guards only the in-memory value and is held just long
// enough to read or change it and take a snapshot; no file work happens
// under it. Saves that overlap still end with the newest snapshot in the
// file: each snapshot is numbered under the settings lock, and an older one
// is never renamed over a newer one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "settings.hpp"

namespace tavo::app {

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path data_dir, Settings initial);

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
  // default entries) and then saves. The caller hands the save folder to the
  // core service and asks for a redraw afterwards.
  void set_favorite(std::string_view device_id, bool favorite);
  void toggle_favorite(std::string_view device_id);
  void set_share_clipboard(std::string_view device_id, bool share);
  void forget_device(std::string_view device_id);
  void set_send_clipboard(bool on);
  void set_receive_clipboard(bool on);
  void set_save_dir(std::filesystem::path dir);

  // After the core service bound `port`: records it and saves when it
  // differs from listen_port, so later starts ask for the same port. True
  // when it saved.
  bool record_bound_port(std::uint16_t port);

  // Writes the current settings to "settings.json" and creates the save
  // folder. Failures are dropped; the live value stays authoritative.
  void save();

 private:
  struct Snapshot {
    Settings settings;
    std::uint64_t number = 0;
  };

  // Applies `change` under the settings lock and saves the result.
  template <class F>
  void change_and_save(F&& change);
  Snapshot snapshot_locked() const;  // REQUIRES: mutex_ held
  void save(const Snapshot& snap);

  const std::filesystem::path data_dir_;

  mutable std::mutex mutex_;
  Settings settings_;                   // guarded by mutex_
  mutable std::uint64_t snapshots_ = 0;  // guarded by mutex_

  std::mutex commit_mutex_;      // held only around a rename
  std::uint64_t committed_ = 0;  // guarded by commit_mutex_: number of the snapshot in the file
};

}  // namespace tavo::app
