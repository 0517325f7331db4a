// The clipboard watcher: what the user copies on this PC goes to the
// connected devices. It polls the clipboard, and is woken at once when the
// clipboard's owner changes, so a copy leaves without waiting for the next
// tick; the poll stays as the fallback for clipboards that cannot tell.
//
// Echoes are kept out by the bridge's echo markers: its last content hash
// (what was last sent, seen at start, or written for a device) and, for
// images, its image suppression instant.
//
// Thread safety: run_clipboard_watcher is the body of its own thread
// ("clipboard-watch"); it reaches the core only through the bridge and never
// waits for the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include "clipboard/bridge.hpp"
#include "platform/clipboard.hpp"
#include "tavo/clipboard.hpp"

namespace tavo::app {

// The fallback poll when no change of owner woke the watcher.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{400};

struct ClipboardWatcherOptions {
  std::chrono::milliseconds poll_interval = POLL_INTERVAL;
  // The largest encoded image sent (the limit of clipboard items).
  std::size_t max_image_bytes = MAX_CLIPBOARD_IMAGE;
};

// Remembers what is on the clipboard now, so it is never sent, then sends
// every new copy until `stop` is requested (the application never asks: the
// thread runs until the process ends). Text goes to the devices that take
// "clipboard.text", images as PNG or JPEG to those that take
// "clipboard.image"; devices the user does not share the clipboard with are
// skipped, and the notice "Text sent", "Link sent" or "Image sent" follows.
// Content marked secret is never read. Nothing is read or sent while the
// send_clipboard setting is off.
void run_clipboard_watcher(std::shared_ptr<ClipboardBridge> bridge, ClipboardWatcherOptions options = {},
                           std::stop_token stop = {});

// Runs the watcher on a new thread named "clipboard-watch". Destroying the
// returned thread stops the watcher and joins it; the application detaches
// it instead, and the watcher lives as long as the process.
std::jthread start_clipboard_watcher(std::shared_ptr<ClipboardBridge> bridge, ClipboardWatcherOptions options = {});

// The application's image decoder in the clipboard's terms, for
// platform::ClipboardOptions::decode_image.
std::optional<platform::RgbaImage> decode_clipboard_pixels(std::span<const std::uint8_t> bytes);

}  // namespace tavo::app
