// The clipboard bridge: this PC's clipboard shared with the devices, both
// ways. Items from devices are checked, passed on to the other devices and
// written to the clipboard; what the user copies here reaches the devices
// through the clipboard watcher (watcher.hpp), which talks to the core
// only through the bridge. Between the two directions sit the echo markers:
// the last content hash (what was last sent, seen at start, or written for a
// device) and the instant until which clipboard images are ignored.
//
// Received items never wait on each other: the newest one wins. Writes go
// to the desktop thread one at a time and at most every
// min_write_interval; an item that arrives meanwhile replaces the one
// waiting, so a burst of items costs a handful of writes, not one each.
// Images are decoded on the bridge's own worker thread, neither on the
// core's network threads nor on the desktop thread.
//
// Ownership: one bridge per backend, which owns it; the watcher holds it
// through a shared_ptr that keeps the backend alive.
//
// Thread safety: every member may be called from any thread. Locks are
// small and taken one at a time; none is held while the core, the
// clipboard or the notice sink is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clipboard/images.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop_thread.hpp"
#include "settings/store.hpp"
#include "tavo/clipboard.hpp"
#include "tavo/events.hpp"
#include "tavo/server.hpp"

namespace tavo::app {

// After a received image was handled, clipboard images are not sent for this
// long: the clipboard may hand it back with other pixels.
inline constexpr std::chrono::seconds IMAGE_ECHO_WINDOW{3};
// Writes of received items are at least this far apart. The clipboard is
// state: a device that sends faster only changes which item is written
// next, and every write wakes each program that watches the clipboard.
inline constexpr std::chrono::milliseconds kMinClipboardWriteInterval{20};

struct ClipboardBridgeOptions {
  std::chrono::milliseconds image_echo_window = IMAGE_ECHO_WINDOW;
  std::chrono::milliseconds min_write_interval = kMinClipboardWriteInterval;
};

// What the bridge works with.
struct ClipboardLinks {
  std::shared_ptr<platform::Clipboard> clipboard;  // REQUIRED
  // The thread `clipboard` works on: each write for a device is done there
  // together with its echo marker. REQUIRED; outlives the bridge.
  platform::DesktopThread* desktop = nullptr;
  std::shared_ptr<ClipboardSync> sync;  // REQUIRED
  std::shared_ptr<Server> server;       // REQUIRED
  // send_clipboard, receive_clipboard and the devices not shared with.
  // REQUIRED; outlives the bridge.
  const SettingsStore* settings = nullptr;
  // Receives "Text sent", "Image received" and the other notices.
  std::function<void(std::string text)> notice;
};

class ClipboardBridge {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  ClipboardBridge(ClipboardLinks links, ClipboardBridgeOptions options = {});
  // Stops the worker; a write already handed to the desktop thread still
  // happens.
  ~ClipboardBridge();
  ClipboardBridge(const ClipboardBridge&) = delete;
  ClipboardBridge& operator=(const ClipboardBridge&) = delete;

  // ---- Received items (the backend's event loop) ----------------------------

  // With receive_clipboard on, an item the ClipboardSync accepts is queued
  // for the clipboard (replacing any item still waiting), announced with
  // "Text received", "Link received" or "Image received", and passed on to
  // the other devices that take its kind, except those the clipboard is not
  // shared with. Returns without waiting for the clipboard or a decoder.
  void apply(const event::Clipboard& e);

  // ---- The clipboard watcher -------------------------------------------------

  platform::Clipboard& clipboard() { return *links_.clipboard; }
  // The send_clipboard setting.
  bool sending() const;
  // Content found on the clipboard at start: never sent.
  void remember(std::uint64_t hash);

  // How many writes for devices have been done. A watcher reads it before
  // it reads the clipboard and hands it to see(), which can then tell a
  // read that raced a write.
  std::uint64_t writes() const;
  enum class Seen {
    Known,  // the last content hash: sent, seen or written for a device
    New,    // now the last content hash
    Stale,  // a write for a device came between `writes_before` and now
  };
  Seen see(std::uint64_t hash, std::uint64_t writes_before);
  // Whether clipboard images are ignored now (a received one was handled
  // less than the image echo window ago).
  bool images_suppressed() const;

  // Build an item from what was copied here and send it to the devices
  // that take its kind, except those the clipboard is not shared with, with
  // the notice "Text sent", "Link sent" or "Image sent". Nothing when the
  // ClipboardSync builds nothing (empty, too large, just sent or received).
  void send_text(std::string_view text);
  void send_image(const EncodedImage& image);

  // ---- For inspection --------------------------------------------------------

  std::uint64_t last_content_hash() const;
  Instant suppress_images_until() const;

 private:
  struct Marks;
  class Writer;

  void broadcast(ClipboardBody body, const char* capability, const std::optional<std::string>& skip);

  const ClipboardLinks links_;
  const ClipboardBridgeOptions options_;
  const std::shared_ptr<Marks> marks_;  // shared with writes queued on the desktop thread
  std::unique_ptr<Writer> writer_;      // last: its thread stops first
};

}  // namespace tavo::app
