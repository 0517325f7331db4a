// The tray icon: a StatusNotifierItem with the application's icon, the
// title "Tavo" (shown as its tooltip) and a menu "Open Tavo", "Quit Tavo".
//
// A click on the icon reaches the application as the item's
// SecondaryActivate or through the menu's "Open Tavo": the item ignores the
// plain Activate call (hosts then open the menu instead), so both of those
// lead to on_open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/desktop_thread.hpp"
#include "tavo/expected.hpp"

namespace tavo::platform {

// Menu labels, in menu order.
inline constexpr char kTrayOpenLabel[] = "Open Tavo";
inline constexpr char kTrayQuitLabel[] = "Quit Tavo";
inline constexpr char kTrayTitle[] = "Tavo";

struct TrayCallbacks {
  std::function<void()> on_open;  // "Open Tavo", or a click on the icon
  std::function<void()> on_quit;  // "Quit Tavo"
};

struct TrayOptions {
  // How long make_tray waits for the desktop thread to build the tray.
  std::chrono::milliseconds build_timeout{10'000};
  // How long make_tray waits for a tray host that is there to take the
  // item, so that host_available() is settled when it returns.
  std::chrono::milliseconds register_timeout{5'000};
  // A watcher is there but has not taken the item after this long: the
  // item registers with it again, at most `max_register_retries` times.
  std::chrono::milliseconds register_retry{1'500};
  int max_register_retries = 3;
};

// Thread safety: host_available() may be called from any thread. The
// callbacks run on the desktop thread, never after the Tray's destructor
// has returned (unless the desktop thread did not answer it in time).
class Tray {
 public:
  virtual ~Tray() = default;

  // Whether a tray host shows the icon now: the item is registered with
  // the StatusNotifierWatcher and the watcher reports a registered host.
  // Without one the Tray still exists, and it registers by itself when a
  // watcher appears later (a panel started after the application).
  virtual bool host_available() const = 0;
};

// Builds the tray on `desktop`. `icon_png` is the icon as PNG bytes (the
// application's 64 x 64 RGBA image); it is written to a folder of its own
// (mode 0700) under $XDG_RUNTIME_DIR, else the temporary directory, which
// the Tray removes when destroyed. Errors: no display, a desktop thread
// that does not run GLib's default context (GTK needs it), an icon that is
// not an image or cannot be written, or a desktop thread that did not
// answer in time. No tray host is not an error.
// REQUIRES: not called on the desktop thread (it waits for it); `desktop`
// outlives the returned Tray.
Expected<std::unique_ptr<Tray>, std::string> make_tray(DesktopThread& desktop,
                                                       std::span<const std::uint8_t> icon_png,
                                                       TrayCallbacks callbacks,
                                                       TrayOptions options = {});

}  // namespace tavo::platform
