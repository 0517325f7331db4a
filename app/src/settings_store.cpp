/*
 * Keeps one settings value behind a mutex and writes a copy of it out after a change. Readers
 * lock, copy and return. The setters pass a lambda to change_and_save, which edits the value and
 * takes a numbered copy in one critical section, then gives that copy to save(const Snapshot&)
 * after unlocking. Overlapping saves prepare their files side by side and take commit_mutex_ only
 * to compare numbers and commit. The two mutexes are never held together, so there is no lock
 * order to keep.
 */
#include "settings_store.hpp"

#include <utility>

namespace tavo::app {

SettingsStore::SettingsStore(std::filesystem::path data_dir, Settings initial)
    : data_dir_(std::move(data_dir)), settings_(std::move(initial)) {}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

bool SettingsStore::send_clipboard() const {
  std::lock_guard lock(mutex_);
  return settings_.send_clipboard;
}

bool SettingsStore::receive_clipboard() const {
  std::lock_guard lock(mutex_);
  return settings_.receive_clipboard;
}

std::filesystem::path SettingsStore::save_dir() const {
  std::lock_guard lock(mutex_);
  return settings_.save_dir;
}

DevicePref SettingsStore::device_pref(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  // The app:: prefix reaches the free function; the bare name would find this member first and not
  // compile.
  return app::device_pref(settings_, device_id);
}

std::set<std::string> SettingsStore::clipboard_excluded_devices() const {
  std::lock_guard lock(mutex_);
  return app::clipboard_excluded_devices(settings_);
}

std::uint16_t SettingsStore::port_to_listen() const {
  std::lock_guard lock(mutex_);
  return app::port_to_listen(settings_);
}

SettingsStore::Snapshot SettingsStore::snapshot_locked() const {
  // Counting before use makes the first number 1, which is above committed_'s initial 0, so the
  // first save can commit.
  return Snapshot{settings_, ++snapshots_};
}

template <class F>
void SettingsStore::change_and_save(F&& change) {
  Snapshot snap;
  {
    std::lock_guard lock(mutex_);
    change(settings_);
    snap = snapshot_locked();
  }
  save(snap);
}

void SettingsStore::set_favorite(std::string_view device_id, bool favorite) {
  // Capturing by reference is enough because the lambda runs before change_and_save returns.
  change_and_save([&](Settings& s) { app::set_favorite(s, device_id, favorite); });
}

void SettingsStore::toggle_favorite(std::string_view device_id) {
  change_and_save([&](Settings& s) { app::toggle_favorite(s, device_id); });
}

void SettingsStore::set_share_clipboard(std::string_view device_id, bool share) {
  change_and_save([&](Settings& s) { app::set_share_clipboard(s, device_id, share); });
}

void SettingsStore::forget_device(std::string_view device_id) {
  change_and_save([&](Settings& s) { app::forget_device(s, device_id); });
}

void SettingsStore::set_send_clipboard(bool on) {
  change_and_save([&](Settings& s) { s.send_clipboard = on; });
}

void SettingsStore::set_receive_clipboard(bool on) {
  change_and_save([&](Settings& s) { s.receive_clipboard = on; });
}

void SettingsStore::set_save_dir(std::filesystem::path dir) {
  change_and_save([&](Settings& s) { s.save_dir = std::move(dir); });
}

bool SettingsStore::record_bound_port(std::uint16_t port) {
  Snapshot snap;
  {
    std::lock_guard lock(mutex_);
    // An unchanged port leaves here without using up a snapshot number or touching the disk, which
    // change_and_save could not do.
    if (!app::record_bound_port(settings_, port)) return false;
    snap = snapshot_locked();
  }
  save(snap);
  return true;
}

void SettingsStore::save() {
  Snapshot snap;
  {
    std::lock_guard lock(mutex_);
    snap = snapshot_locked();
  }
  save(snap);
}

void SettingsStore::save(const Snapshot& snap) {
  if (auto pending = prepare_settings_file(data_dir_, snap.settings)) {
    // If snapshot 5 commits before 4, committed_ is 5 and 4 is dropped. A failed commit leaves
    // committed_ alone, so another save still under way can succeed.
    std::lock_guard lock(commit_mutex_);
    // A save that lost the race to a newer snapshot keeps out of the way.
    if (snap.number > committed_ && pending->commit()) committed_ = snap.number;
  }
  create_save_dir(snap.settings.save_dir);
}

}  // namespace tavo::app
