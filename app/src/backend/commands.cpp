// The commands the pages call that reach the core, and the preferences.
//
// The Server's operations may be called from any thread, with no backend
// lock held. Those that wait on a disk (unpair saves the trust store, an
// offer opens every file) run on the core's file threads instead of the
// caller's, which is usually the window's.
#include "backend/backend.hpp"

#include <utility>

#include "tavo/local_addresses.hpp"
#include "tavo/pairing.hpp"

namespace tavo::app {

// ---- Pairing ---------------------------------------------------------------------

void Backend::start_pairing() {
  const std::shared_ptr<PairingSession> session = server_->open_pairing_session(PAIRING_TTL);
  const Instant expires_at = std::chrono::steady_clock::now() + PAIRING_TTL;
  std::string uri = pairing_uri(*session, device_id_, device_name_, server_->local_port(),
                                local_ipv4_addresses());
  change_state([&](AppState& s) { s.pairing = PairingInfo{std::move(uri), session->code, expires_at}; });
  request_redraw();
}

void Backend::cancel_pairing() {
  server_->close_pairing_session();
  change_state([](AppState& s) { s.pairing.reset(); });
}

// ---- Devices -----------------------------------------------------------------------

void Backend::remove_device(const std::string& device_id) {
  // Gone from the list at once; the trust store catches up on a file thread.
  change_state([&](AppState& s) {
    s.removing.insert(device_id);
    s.connected.erase(device_id);
  });
  request_redraw();
  run_blocking([this, device_id] {
    server_->unpair(device_id);
    settings_.forget_device(device_id);
    change_state([&](AppState& s) {
      s.removing.erase(device_id);
      s.connected.erase(device_id);
    });
    after_settings_change();  // redraws
  });
}

// ---- Transfers -------------------------------------------------------------------------

void Backend::send_files(const std::string& device_id, std::vector<std::filesystem::path> paths) {
  // Up to a thousand files are opened and measured: not on the caller's thread.
  run_blocking([this, device_id, paths = std::move(paths)] {
    auto offered = server_->offer_files(device_id, paths);
    if (!offered) set_status(offered.error().text());
  });
}

void Backend::run_blocking(std::function<void()> work) {
  {
    std::lock_guard lock(blocking_mu_);
    blocking_.push_back(std::move(work));
    if (blocking_running_) return;
    blocking_running_ = true;
  }
  // One drainer at a time keeps the order. Neither it nor the work holds a
  // reference to the backend, which waits for them before it goes: the last
  // reference is never let go of on a thread of the pool the backend owns.
  server_->post_blocking([this] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(blocking_mu_);
        if (blocking_.empty()) {
          blocking_running_ = false;
          blocking_done_.notify_all();
          return;
        }
        next = std::move(blocking_.front());
        blocking_.pop_front();
      }
      next();
    }
  });
}

void Backend::accept_offer(const std::string& transfer_id) { server_->accept_offer(transfer_id); }

void Backend::decline_offer(const std::string& transfer_id) { server_->decline_offer(transfer_id); }

void Backend::cancel_transfer(const std::string& transfer_id) { server_->cancel_transfer(transfer_id); }

// ---- Preferences -------------------------------------------------------------------------

DevicePref Backend::device_pref(std::string_view device_id) const { return settings_.device_pref(device_id); }

std::set<std::string> Backend::clipboard_excluded_devices() const {
  return settings_.clipboard_excluded_devices();
}

void Backend::set_favorite(std::string_view device_id, bool favorite) {
  settings_.set_favorite(device_id, favorite);
  after_settings_change();
}

void Backend::toggle_favorite(std::string_view device_id) {
  settings_.toggle_favorite(device_id);
  after_settings_change();
}

void Backend::set_share_clipboard(std::string_view device_id, bool share) {
  settings_.set_share_clipboard(device_id, share);
  after_settings_change();
}

void Backend::set_send_clipboard(bool on) {
  settings_.set_send_clipboard(on);
  after_settings_change();
}

void Backend::set_receive_clipboard(bool on) {
  settings_.set_receive_clipboard(on);
  after_settings_change();
}

void Backend::set_save_dir(std::filesystem::path dir) {
  settings_.set_save_dir(std::move(dir));
  after_settings_change();
}

void Backend::save_settings() {
  settings_.save();
  after_settings_change();
}

void Backend::after_settings_change() {
  server_->set_save_dir(settings_.save_dir());
  state_.touch();
  request_redraw();
}

}  // namespace tavo::app
