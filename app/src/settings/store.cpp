/*
 * Shares one Settings value between threads and saves it from a single writer thread. Each save
 * request raises version_ under the mutex and wakes the writer, which copies the newest settings,
 * unlocks, writes them and then sets written_ to the version it copied. The two counters differ
 * exactly while a save is outstanding; flush and shutdown both rely on that.
 */
#include "settings/store.hpp"

#include <utility>

#include "tavo/durable_file.hpp"

namespace tavo::app {

SettingsStore::SettingsStore(std::filesystem::path data_dir, Settings initial, SettingsStoreOptions options)
    : data_dir_(std::move(data_dir)),
      on_save_failed_(std::move(options.on_save_failed)),
      settings_(std::move(initial)) {
  // What could not be read goes aside at once, so the user finds it where
  // the notice says; the writer tries again before its first save.
  if (options.file_damaged) keep_pending_ = !keep_damaged_file(data_dir_ / kSettingsFileName);
  // Started after keep_pending_ is set, since the writer uses that flag without the lock. Both
  // counters are 0 here, so it sleeps until the first request.
  writer_ = std::thread([this] { run_writer(); });
}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the writer cannot check its condition, miss the change and then
    // sleep through the notification, which would hang the join.
    stopping_ = true;
  }
  wake_writer_.notify_one();
  writer_.join();
}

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
  // The app:: prefix is needed: inside the class the plain name finds this member, not the free
  // function.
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

void SettingsStore::request_save_locked() {
  ++version_;
  wake_writer_.notify_one();
}

template <class F>
void SettingsStore::change_and_save(F&& change) {
  std::lock_guard lock(mutex_);
  // If `change` throws, version_ is not raised and no save is asked for. A change to the same
  // value still causes one.
  change(settings_);
  request_save_locked();
}

void SettingsStore::set_favorite(std::string_view device_id, bool favorite) {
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
  std::lock_guard lock(mutex_);
  if (!app::record_bound_port(settings_, port)) return false;
  request_save_locked();
  return true;
}

void SettingsStore::save() {
  std::lock_guard lock(mutex_);
  request_save_locked();
}

void SettingsStore::flush() {
  std::unique_lock lock(mutex_);
  // Fixed at entry, so requests made during the wait do not prolong it. The test is >= because the
  // writer skips versions: waiting for 3, it may see written_ go from 2 to 5.
  const std::uint64_t wanted = version_;
  written_cv_.wait(lock, [&] { return written_ >= wanted; });
}

void SettingsStore::run_writer() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_writer_.wait(lock, [&] { return version_ != written_ || stopping_; });
    // Tested before stopping_ matters, so a save still outstanding at shutdown is written before
    // the thread ends.
    if (version_ == written_) return;  // stopping, with nothing left to write
    // The newest version: those asked for before it are covered by it.
    const std::uint64_t version = version_;
    // Copied together with its version under the lock. If versions 2 to 4 arrive while 1 is being
    // written, the next round takes 4 alone.
    const Settings settings = settings_;
    lock.unlock();
    const std::optional<std::string> failed = write(settings);
    // Runs unlocked but before written_ advances, so a flush from the callback would wait for
    // itself forever.
    if (failed && on_save_failed_) on_save_failed_(*failed);
    lock.lock();
    // Advanced after a failure too, or flush would never return; a failed save is not retried
    // until the next request.
    written_ = version;
    written_cv_.notify_all();
  }
}

std::optional<std::string> SettingsStore::write(const Settings& settings) {
  if (keep_pending_) {
    if (auto kept = keep_damaged_file(data_dir_ / kSettingsFileName); !kept) {
      // Saving now would destroy what could not be read.
      create_save_dir(settings.save_dir);
      return kept.error().message();
    }
    // Cleared only once the file has been moved aside; until then each save tries again and fails
    // with the reason.
    keep_pending_ = false;
  }
  if (auto saved = save_settings(data_dir_, settings); !saved) return std::move(saved.error().message);
  return std::nullopt;
}

}  // namespace tavo::app
