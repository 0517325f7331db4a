// The backend's state: construction, the queries the pages make every frame,
// the commands that only change the state, the window and toasts.
#include "backend/backend.hpp"

#include <algorithm>
#include <utility>

namespace tavo::app {

namespace {

Instant now() { return std::chrono::steady_clock::now(); }

// Live transfers are the ones the history commands below must keep. Interrupted counts as live, so
// such an entry stays listed until it reaches another state.
bool is_live(TransferState state) {
  return state == TransferState::Offered || state == TransferState::Sending ||
         state == TransferState::Receiving || state == TransferState::Interrupted;
}

}  // namespace

// Takes `parts` by value and empties it piece by piece. `parts.data_lock` is dereferenced
// unchecked, so it must hold a lock by now. The settings store and the bridge are given callbacks
// that capture `this`, and the bridge also keeps the address of `settings_`.
Backend::Backend(Parts parts)
    : runtime_(parts.runtime),
      device_id_(std::move(parts.device_id)),
      device_name_(std::move(parts.device_name)),
      data_lock_(std::move(*parts.data_lock)),
      trust_(std::move(parts.trust)),
      server_(std::move(parts.server)),
      toasts_(parts.desktop, std::move(parts.notifier)),
      debug_log_(parts.debug_log),
      debug_send_(std::move(parts.debug_send)),
      trace_sink_(std::move(parts.trace)),
      start_notices_(std::move(parts.start_notices)),
      event_strand_(asio::make_strand(parts.runtime)),
      settings_(std::move(parts.data_dir), std::move(parts.settings),
                SettingsStoreOptions{
                    .on_save_failed = [this](const std::string& why) { set_status(kSettingsSaveFailedPrefix + why); },
                    .file_damaged = parts.settings_damaged}),
      clipboard_bridge_(std::make_unique<ClipboardBridge>(
          ClipboardLinks{std::move(parts.clipboard), parts.desktop, std::move(parts.sync), server_, &settings_,
                         [this](std::string text) { set_clipboard_notice(std::move(text)); }},
          ClipboardBridgeOptions{.image_echo_window = parts.image_echo_window})) {
  // Seeds the port found at start-up, so the window can show it before the first Listening event
  // is handled.
  state_.change([&](AppState& s) { s.listening_port = parts.listening_port; });
}

Backend::~Backend() {
  // Work handed off runs to its end (a removal asked for is carried out)
  // while everything it uses is still here.
  std::unique_lock lock(blocking_mu_);
  // The predicate is tested first, so this returns at once when nothing is running. Code that
  // clears `blocking_running_` must do so under `blocking_mu_` and then notify, or this wait can
  // miss it and hang.
  blocking_done_.wait(lock, [this] { return !blocking_running_; });
}

// ---- Queries -----------------------------------------------------------------

std::vector<DeviceRow> Backend::list_devices() const {
  // The trust store has a lock of its own: read it after letting go of ours.
  const auto [connected, removing] =
      with_state([](const AppState& s) { return std::pair(s.connected, s.removing); });
  // The two sets and the peer list are read at different moments, so a row can be briefly out of
  // date. With A, B and C trusted, B connected and C being removed, the rows are A (off) and B
  // (on).
  std::vector<DeviceRow> rows;
  for (TrustedPeer& peer : trust_->list()) {
    if (removing.contains(peer.id)) continue;
    // Looked up before the push below, which moves `peer` and its id away.
    const bool on = connected.contains(peer.id);
    rows.push_back(DeviceRow{std::move(peer), on});
  }
  return rows;
}

std::vector<TransferInfo> Backend::pending_offers() const {
  // Returns copies, in order of first report, so the caller can use them after the lock is
  // released.
  return with_state([](const AppState& s) {
    std::vector<TransferInfo> offers;
    for (const TransferInfo& t : s.transfers) {
      if (is_incoming_offer(t)) offers.push_back(t);
    }
    return offers;
  });
}

AppState Backend::state() const {
  return with_state([](const AppState& s) { return s; });
}

// ---- Commands on the state alone ----------------------------------------------

void Backend::dismiss_transfer(const std::string& transfer_id) {
  change_state([&](AppState& s) {
    // An unknown id, or one whose transfer is still live, removes nothing.
    std::erase_if(s.transfers,
                  [&](const TransferInfo& t) { return t.id == transfer_id && !is_live(t.state); });
  });
  request_redraw();
}

void Backend::clear_history() {
  change_state([](AppState& s) {
    std::erase_if(s.transfers, [](const TransferInfo& t) { return !is_live(t.state); });
  });
  request_redraw();
}

void Backend::set_status(std::string text) {
  // Replaces any earlier message and restarts its display time. The stamp comes from the steady
  // clock, so setting the system time neither prolongs nor shortens it.
  change_state([&](AppState& s) { s.status = TimedMessage{std::move(text), now()}; });
  request_redraw();
}

void Backend::set_clipboard_notice(std::string text) {
  change_state([&](AppState& s) { s.clipboard_notice = TimedMessage{std::move(text), now()}; });
  request_redraw();
}

void Backend::copy_to_clipboard(std::string text) { clipboard().write_text(text); }

// ---- Settings -------------------------------------------------------------------

void Backend::flush_settings() { settings_.flush(); }

// ---- Window and toasts ----------------------------------------------------------

void Backend::set_window_context(std::shared_ptr<WindowContext> window) {
  std::lock_guard lock(window_mu_);
  // The first window given stays for good; later ones are ignored.
  if (!window_) window_ = std::move(window);
}

void Backend::request_redraw() {
  // The pointer is copied under the lock and used after it is released. The copy keeps the window
  // alive during the call, and the window may call back into this class without deadlocking on
  // `window_mu_`. Before a window is set, this does nothing.
  std::shared_ptr<WindowContext> window;
  {
    std::lock_guard lock(window_mu_);
    window = window_;
  }
  if (window) window->request_redraw();
}

void Backend::show_window() {
  std::shared_ptr<WindowContext> window;
  {
    std::lock_guard lock(window_mu_);
    window = window_;
  }
  if (!window) return;
  window->show_window();
  window->request_redraw();
}

void Backend::window_shown() {
  std::vector<std::string> notices;
  {
    std::lock_guard lock(window_mu_);
    // The swap empties the stored list, so the start notices reach the status line once, however
    // often the window is shown.
    notices.swap(start_notices_);
  }
  // Without this return, every later showing would replace the current status with an empty one.
  if (notices.empty()) return;
  // Set now, not at start: the status line is shown for 5 s from when it is set.
  std::string text;
  // Joined one per line, since a second `set_status` would overwrite the first notice.
  for (const std::string& n : notices) text += (text.empty() ? "" : "\n") + n;
  set_status(std::move(text));
}

void Backend::notify(std::string title, std::string body) { toasts_.show(std::move(title), std::move(body)); }

// ---- The clipboard ----------------------------------------------------------------

std::shared_ptr<ClipboardBridge> Backend::clipboard_bridge() {
  // The pointer leads to the bridge but shares ownership of the whole Backend, so a holder also
  // keeps alive the settings the bridge points into. The Backend must already be owned by a
  // `shared_ptr`; in its constructor `shared_from_this` would throw. Storing the result inside the
  // Backend would make a cycle that is never freed.
  return std::shared_ptr<ClipboardBridge>(shared_from_this(), clipboard_bridge_.get());
}

}  // namespace tavo::app
