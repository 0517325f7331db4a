// The backend: what stands between the core service and the window. It
// starts the Server with this PC's identity, trust store, settings and
// capabilities; turns every core event into state (state_store.hpp), toasts
// (toasts.hpp) and clipboard writes (clipboard/bridge.hpp); and offers the
// pages their commands, the only way the window reaches the core.
//
// Ownership: one Backend per process, shared (std::shared_ptr) by the event
// loop, the user-interface thread, the clipboard watcher, the tray and the
// show-request listener; it lives until the process ends.
//
// Thread safety: every member may be called from any thread. The backend
// has three small locks (state, settings, window context), and its
// clipboard bridge its own; each operation takes one at a time, copies or
// changes what it needs and lets go before it calls the core, the trust
// store, the clipboard, the toast service or the file system.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/state_store.hpp"
#include "backend/toasts.hpp"
#include "clipboard/bridge.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop_thread.hpp"
#include "platform/key_protector.hpp"
#include "platform/notifier.hpp"
#include "settings/store.hpp"
#include "tavo/clipboard.hpp"
#include "tavo/data_dir_lock.hpp"
#include "tavo/events.hpp"
#include "tavo/expected.hpp"
#include "tavo/server.hpp"
#include "tavo/trust_store.hpp"

namespace tavo::app {

// How long a pairing offer (QR code and six-digit code) stays open.
inline constexpr std::chrono::seconds PAIRING_TTL{120};

// Told once, as a toast at start and as the status when the window is first
// shown, when a file the user's data was in could not be read and was kept
// aside instead of being overwritten.
inline constexpr char kSettingsDamagedNotice[] =
    "Couldn't read settings.json; kept it as settings.json.damaged and started from defaults";
inline constexpr char kTrustDamagedNotice[] =
    "Couldn't read the paired devices; kept them as trusted.json.damaged. Pair your devices again.";
// The status after a settings save failed, followed by the reason.
inline constexpr char kSettingsSaveFailedPrefix[] = "Couldn't save settings: ";

// One paired device as the Devices page lists it.
struct DeviceRow {
  TrustedPeer peer;
  bool connected = false;
  bool operator==(const DeviceRow&) const = default;
};

// What the window lets the backend ask of it. Set once, when the window is
// created; both calls may come from any thread and must not block.
class WindowContext {
 public:
  virtual ~WindowContext() = default;
  virtual void request_redraw() = 0;
  // Makes the window visible, un-minimises it and gives it focus, in that
  // order.
  virtual void show_window() = 0;
};

// The desktop services the backend works with.
struct BackendServices {
  // The multi-threaded runtime every connection runs on.
  asio::any_io_executor runtime;
  // Shows the toasts. REQUIRED; outlives the backend.
  platform::DesktopThread* desktop = nullptr;
  // Empty: make_clipboard(*desktop), the desktop's own clipboard (desktop
  // must then run GLib's default context).
  std::shared_ptr<platform::Clipboard> clipboard;
  // Empty: make_notifier(*desktop).
  std::shared_ptr<platform::Notifier> notifier;
  // Empty: make_key_protector(*desktop, <the data directory>).
  std::unique_ptr<platform::DesktopKeyProtector> key_protector;
};

struct BackendOptions {
  // The environment: TAVO_DATA_DIR, TAVO_DEVICE_NAME, TAVO_DEBUG_LOG,
  // TAVO_DEBUG_SEND, and the user's folders.
  EnvLookup env = process_env();
  ServerOptions server;
  // Tried first when the settings name no port.
  std::uint16_t default_port = DEFAULT_LISTEN_PORT;
  // How long the clipboard watcher ignores clipboard images after one was
  // received.
  std::chrono::milliseconds image_echo_window = IMAGE_ECHO_WINDOW;
  // Receives the debug trace lines (TAVO_DEBUG_LOG), each ending in a line
  // break. Empty: standard error.
  std::function<void(std::string_view line)> trace;
};

class Backend;

struct StartedBackend {
  std::shared_ptr<Backend> backend;
  // Every core event, starting with Listening; run_event_loop applies them.
  EventReceiver events;
};

// Creates and locks the data directory, loads or creates the identity, loads
// the trust store and the settings, builds and starts the Server, and stores
// the port it bound when the settings named another. Fails with a text for
// people (shown in the toast "Tavo couldn't start"); a data directory that
// cannot be created is "identity file problem: <system text>". A trust store
// or settings file that could not be read is kept aside and told of by a
// toast now and the status when the window is first shown.
// REQUIRES: not called on a runtime thread: binding retries wait, and the
// key protector waits for the desktop's Secret Service (for a locked
// keyring, until the person unlocks it or its unlock_timeout passes).
Expected<StartedBackend, std::string> start_backend(BackendServices services,
                                                    BackendOptions options = {});

// Applies every core event to `backend`, one at a time and in order, on a
// strand of the runtime, from now until the backend goes away (the core's
// channel has no end of its own). Events sent before this call are applied
// first. Returns at once.
void run_event_loop(const std::shared_ptr<Backend>& backend, EventReceiver events);

// The one line TAVO_DEBUG_LOG writes for an event, without "EVENT " and the
// line break. Control characters from the network are escaped, so a device
// name cannot forge lines.
std::string event_summary(const Event& event);

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  struct Parts;  // what start_backend gathered
  explicit Backend(Parts parts);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // ---- Events (the event loop) ---------------------------------------------

  // Traces the event, runs the debug sends on a new connection, applies the
  // event to the state, raises its toast, and asks for a redraw.
  // REQUIRES: events come one at a time, in the core's order (the event loop
  // calls it; so may a test that has no loop running).
  void handle_event(Event event);

  // ---- Queries (the window copies them when the revision moved) -------------

  // Moves whenever anything below changes: the state, the paired devices,
  // the settings. A reader takes it before copying (StateStore::revision).
  std::uint64_t revision() const { return state_.revision(); }
  // Every paired device in the trust store's order, marked when connected.
  std::vector<DeviceRow> list_devices() const;
  // Incoming transfers waiting for this user's answer, in list order.
  std::vector<TransferInfo> pending_offers() const;
  // Runs f(const AppState&) under the state lock and returns its result.
  // REQUIRES: f only reads and copies; it calls nothing of the backend.
  template <class F>
  decltype(auto) with_state(F&& f) const {
    return state_.read(std::forward<F>(f));
  }
  AppState state() const;

  // ---- Commands (the user-interface thread, unless noted) ------------------

  // Opens a pairing session for PAIRING_TTL and shows its URI and code,
  // replacing any earlier offer.
  void start_pairing();
  void cancel_pairing();
  // Forgets the device: it leaves the list at once; then, on the core's file
  // threads, the core unpairs it (and tells it) and its preferences leave
  // the settings file.
  void remove_device(const std::string& device_id);
  // Offers the files to the device from the core's file threads; a refusal
  // becomes the status text.
  void send_files(const std::string& device_id, std::vector<std::filesystem::path> paths);
  // Runs `work` on the core's file threads, after the work handed over
  // before it (a send asked for first is offered first): for what the
  // window's thread must not wait on (a file written durably). Any thread.
  // The backend waits for this work before it goes, so `work` must not hold
  // a reference to the backend (it may use it freely).
  void run_blocking(std::function<void()> work);
  void accept_offer(const std::string& transfer_id);
  void decline_offer(const std::string& transfer_id);
  void cancel_transfer(const std::string& transfer_id);
  // Drops the transfer's finished entries; live ones stay.
  void dismiss_transfer(const std::string& transfer_id);
  // Drops every finished transfer, keeping live ones in their order.
  void clear_history();
  void set_status(std::string text);
  // Puts `text` on this PC's clipboard, as if the user had copied it.
  void copy_to_clipboard(std::string text);
  // Also called by the clipboard watcher.
  void set_clipboard_notice(std::string text);

  // ---- Preferences ---------------------------------------------------------
  // Each change is handed to the settings writer (the caller never waits for
  // the disk), the save folder handed to the core, and a redraw asked for. A
  // save that fails becomes the status "Couldn't save settings: <why>".

  DevicePref device_pref(std::string_view device_id) const;
  void set_favorite(std::string_view device_id, bool favorite);
  void toggle_favorite(std::string_view device_id);
  void set_share_clipboard(std::string_view device_id, bool share);
  std::set<std::string> clipboard_excluded_devices() const;
  void set_send_clipboard(bool on);
  void set_receive_clipboard(bool on);
  void set_save_dir(std::filesystem::path dir);
  void save_settings();
  // Waits until every settings change made so far is on disk (or failed):
  // before the process ends.
  void flush_settings();
  // The live settings, for reading (send_clipboard, receive_clipboard, …).
  const SettingsStore& settings() const { return settings_; }

  // ---- Window and toasts ---------------------------------------------------

  // Sets the window context; only the first call counts.
  void set_window_context(std::shared_ptr<WindowContext> window);
  // Both do nothing until the window context is set.
  void request_redraw();
  void show_window();
  // The window has just been put on screen (called by the window on each
  // show): the first time, what start-up had to tell becomes the status.
  void window_shown();
  // A toast under the name "Tavo", shown from the desktop thread: this never
  // waits for the notification service, and its failures are dropped.
  void notify(std::string title, std::string body);

  // ---- The clipboard ---------------------------------------------------------

  // The clipboard shared with the devices, for the clipboard watcher. The
  // pointer keeps the backend alive.
  std::shared_ptr<ClipboardBridge> clipboard_bridge();
  platform::Clipboard& clipboard() { return clipboard_bridge_->clipboard(); }

  Server& server() { return *server_; }

  const std::string& device_id() const { return device_id_; }
  const std::string& device_name() const { return device_name_; }
  const std::filesystem::path& data_dir() const { return settings_.data_dir(); }

 private:
  friend void run_event_loop(const std::shared_ptr<Backend>& backend, EventReceiver events);
  friend Expected<StartedBackend, std::string> start_backend(BackendServices services, BackendOptions options);

  // Event handling (events.cpp).
  void trace(const Event& event);
  void debug_send(const Event& event);
  void apply_transfer(const TransferInfo& info);
  void toast_transfer(const TransferInfo& info);
  // Applies the events waiting in the channel, in order (on the loop's strand).
  void drain_events();

  // After every settings save: the core saves into the (new) save folder.
  void after_settings_change();
  // Runs f(AppState&) under the state lock.
  template <class F>
  void change_state(F&& f) {
    state_.change(std::forward<F>(f));
  }

  const asio::any_io_executor runtime_;
  const std::string device_id_;
  const std::string device_name_;
  const DataDirLock data_lock_;  // held for the backend's life
  const std::shared_ptr<TrustStore> trust_;
  const std::shared_ptr<Server> server_;
  Toasts toasts_;
  const bool debug_log_;
  const std::optional<std::string> debug_send_;
  const std::function<void(std::string_view)> trace_sink_;

  StateStore state_;

  mutable std::mutex window_mu_;
  std::shared_ptr<WindowContext> window_;  // guarded by window_mu_; set once
  // Start-up's notices, waiting for the window's first show.
  std::vector<std::string> start_notices_;  // guarded by window_mu_

  // run_blocking's work, in order; one task on the file threads drains it,
  // and the destructor waits until it has.
  std::mutex blocking_mu_;
  std::condition_variable blocking_done_;     // blocking_running_ became false
  std::deque<std::function<void()>> blocking_;  // guarded by blocking_mu_
  bool blocking_running_ = false;              // guarded by blocking_mu_

  // The event loop: the core's channel, drained on a strand of the runtime.
  asio::strand<asio::any_io_executor> event_strand_;
  std::optional<EventReceiver> events_;  // touched only on event_strand_ after run_event_loop

  // Last, so they go first: the settings writer, which may still set the
  // status, and the clipboard bridge's worker, which reads the settings and
  // sets the notice, stop before what they reach.
  SettingsStore settings_;  // the settings lock lives inside
  // Uses settings_ and server_, and calls set_clipboard_notice.
  const std::unique_ptr<ClipboardBridge> clipboard_bridge_;
};

struct Backend::Parts {
  asio::any_io_executor runtime;
  std::string device_id;
  std::string device_name;
  std::optional<DataDirLock> data_lock;  // REQUIRED
  std::shared_ptr<TrustStore> trust;
  std::shared_ptr<Server> server;
  std::shared_ptr<ClipboardSync> sync;
  platform::DesktopThread* desktop = nullptr;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::chrono::milliseconds image_echo_window = IMAGE_ECHO_WINDOW;
  bool debug_log = false;
  std::optional<std::string> debug_send;
  std::function<void(std::string_view)> trace;
  std::filesystem::path data_dir;
  Settings settings;
  bool settings_damaged = false;  // LoadedSettings::damaged
  std::vector<std::string> start_notices;
  std::uint16_t listening_port = 0;
};

}  // namespace tavo::app
