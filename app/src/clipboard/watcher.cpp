// The clipboard watcher's start and its poll, step by step.
#include "clipboard/watcher.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "clipboard/hash.hpp"
#include "clipboard/images.hpp"

namespace tavo::app {

namespace {

// Wakes the watcher early: set by the clipboard's change listener (on the
// desktop thread), taken by the watcher.
class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Waits until notified, `timeout` passed or a stop is requested.
  void wait(std::chrono::milliseconds timeout, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, timeout, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ = false;  // guarded by mu_
};

class Watcher {
 public:
  Watcher(std::shared_ptr<ClipboardBridge> bridge, ClipboardWatcherOptions options)
      : bridge_(std::move(bridge)), clipboard_(bridge_->clipboard()), options_(options) {}

  // Whatever is on the clipboard now counts as seen: it is never sent.
  // Content marked secret is not even read; no change is recorded yet.
  void start() {
    if (clipboard_.has_secret_target()) return;
    if (std::optional<std::string> text = clipboard_.read_text()) {
      bridge_->remember(text_hash(*text));
    } else if (std::optional<platform::RgbaImage> image = clipboard_.read_image()) {
      bridge_->remember(image_hash(image->rgba));
    }
  }

  // One poll, after the wait.
  void poll() {
    if (!bridge_->sending()) return;  // nothing recorded either
    const std::uint64_t change = clipboard_.change_count();
    if (polled_ && change == last_change_) return;
    const std::uint64_t writes = bridge_->writes();
    if (!clipboard_.has_secret_target()) {
      if (std::optional<std::string> text = clipboard_.read_text()) {
        if (!send_text(*text, writes)) return;
      } else if (bridge_->images_suppressed()) {
        // What a device just sent may come back from the clipboard with
        // other pixels or in another format for a while after it was
        // written; it is not even read back (for a large image that would
        // have the clipboard's owner encode it again).
      } else if (std::optional<platform::RgbaImage> image = clipboard_.read_image()) {
        if (!send_image(*image, writes)) return;
      }
    }
    last_change_ = change;
    polled_ = true;
  }

 private:
  // False when what was read may be an item a device sent that the
  // clipboard already replaced: the poll is not recorded and reads again.
  bool send_text(const std::string& text, std::uint64_t writes) {
    // The hash is kept even when no item is built, so a text over the limit
    // is not tried again on every poll.
    const ClipboardBridge::Seen seen = bridge_->see(text_hash(text), writes);
    if (seen == ClipboardBridge::Seen::New) bridge_->send_text(text);
    return seen != ClipboardBridge::Seen::Stale;
  }

  bool send_image(const platform::RgbaImage& image, std::uint64_t writes) {
    const ClipboardBridge::Seen seen = bridge_->see(image_hash(image.rgba), writes);
    if (seen != ClipboardBridge::Seen::New) return seen != ClipboardBridge::Seen::Stale;
    std::optional<EncodedImage> encoded =
        encode_clipboard_image(image.width, image.height, image.rgba, options_.max_image_bytes);
    if (encoded) bridge_->send_image(*encoded);
    return true;
  }

  const std::shared_ptr<ClipboardBridge> bridge_;
  platform::Clipboard& clipboard_;
  const ClipboardWatcherOptions options_;
  std::uint64_t last_change_ = 0;  // the clipboard's change count after the last completed poll
  bool polled_ = false;            // whether a poll has completed
};

}  // namespace

void run_clipboard_watcher(std::shared_ptr<ClipboardBridge> bridge, ClipboardWatcherOptions options,
                           std::stop_token stop) {
  platform::Clipboard& clipboard = bridge->clipboard();
  Watcher watcher(std::move(bridge), options);
  watcher.start();
  auto wakeup = std::make_shared<Wakeup>();
  clipboard.set_change_listener([wakeup] { wakeup->notify(); });
  while (!stop.stop_requested()) {
    wakeup->wait(options.poll_interval, stop);
    if (stop.stop_requested()) break;
    watcher.poll();
  }
  clipboard.set_change_listener({});
}

std::jthread start_clipboard_watcher(std::shared_ptr<ClipboardBridge> bridge, ClipboardWatcherOptions options) {
  return std::jthread([bridge = std::move(bridge), options](std::stop_token stop) mutable {
    pthread_setname_np(pthread_self(), "clipboard-watch");
    run_clipboard_watcher(std::move(bridge), options, std::move(stop));
  });
}

std::optional<platform::RgbaImage> decode_clipboard_pixels(std::span<const std::uint8_t> bytes) {
  std::optional<ClipboardPixels> pixels = decode_clipboard_image(bytes);
  if (!pixels) return std::nullopt;
  return platform::RgbaImage{pixels->width, pixels->height, std::move(pixels->rgba)};
}

}  // namespace tavo::app
