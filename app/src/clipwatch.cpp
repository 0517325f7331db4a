// The clipboard watcher's start and its poll, step by step.
#include "clipwatch.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "clip_hash.hpp"
#include "images.hpp"

namespace tavo::app {

namespace {

constexpr char kTextCapability[] = "clipboard.text";
constexpr char kImageCapability[] = "clipboard.image";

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
  Watcher(std::shared_ptr<Backend> backend, ClipboardWatcherOptions options)
      : backend_(std::move(backend)), clipboard_(backend_->clipboard()), options_(options) {}

  // Whatever is on the clipboard now counts as seen: it is never sent.
  // Content marked secret is not even read; no change is recorded yet.
  void start() {
    if (clipboard_.has_secret_target()) return;
    if (std::optional<std::string> text = clipboard_.read_text()) {
      backend_->set_last_content_hash(text_hash(*text));
    } else if (std::optional<platform::RgbaImage> image = clipboard_.read_image()) {
      backend_->set_last_content_hash(image_hash(image->rgba));
    }
  }

  // One poll, after the wait.
  void poll() {
    if (!backend_->settings().send_clipboard()) return;  // nothing recorded either
    const std::uint64_t change = clipboard_.change_count();
    if (polled_ && change == last_change_) return;
    if (!clipboard_.has_secret_target()) {
      if (std::optional<std::string> text = clipboard_.read_text()) {
        send_text(*text);
      } else if (std::optional<platform::RgbaImage> image = clipboard_.read_image()) {
        send_image(*image);
      }
    }
    last_change_ = change;
    polled_ = true;
  }

 private:
  void send_text(const std::string& text) {
    // The hash is kept even when no item is built, so a text over the limit
    // is not tried again on every poll.
    if (!backend_->replace_content_hash(text_hash(text))) return;
    std::optional<ClipboardBody> body = backend_->clipboard_sync().build_text(text);
    if (!body) return;
    broadcast(std::move(*body), kTextCapability);
    const bool link = text.size() >= 4 && text.starts_with("http");
    backend_->set_clipboard_notice(link ? "Link sent" : "Text sent");
  }

  void send_image(const platform::RgbaImage& image) {
    // What a device just sent may come back from the clipboard with other
    // pixels or in another format for a while after it was written.
    if (std::chrono::steady_clock::now() < backend_->suppress_images_until()) return;
    if (!backend_->replace_content_hash(image_hash(image.rgba))) return;
    std::optional<EncodedImage> encoded =
        encode_clipboard_image(image.width, image.height, image.rgba, options_.max_image_bytes);
    if (!encoded) return;
    std::optional<ClipboardBody> body = backend_->clipboard_sync().build_image(encoded->bytes, encoded->mime);
    if (!body) return;
    broadcast(std::move(*body), kImageCapability);
    backend_->set_clipboard_notice("Image sent");
  }

  // Queued for every connected device that takes `capability`, except those
  // the user does not share the clipboard with; never waits for the network.
  void broadcast(ClipboardBody body, const char* capability) {
    backend_->server().broadcast(Message(std::move(body)), capability, std::nullopt,
                                 backend_->clipboard_excluded_devices());
  }

  const std::shared_ptr<Backend> backend_;
  platform::Clipboard& clipboard_;
  const ClipboardWatcherOptions options_;
  std::uint64_t last_change_ = 0;  // the clipboard's change count after the last completed poll
  bool polled_ = false;            // whether a poll has completed
};

}  // namespace

void run_clipboard_watcher(std::shared_ptr<Backend> backend, ClipboardWatcherOptions options, std::stop_token stop) {
  platform::Clipboard& clipboard = backend->clipboard();
  Watcher watcher(std::move(backend), options);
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

std::jthread start_clipboard_watcher(std::shared_ptr<Backend> backend, ClipboardWatcherOptions options) {
  return std::jthread([backend = std::move(backend), options](std::stop_token stop) mutable {
    pthread_setname_np(pthread_self(), "clipboard-watch");
    run_clipboard_watcher(std::move(backend), options, std::move(stop));
  });
}

std::optional<platform::RgbaImage> decode_clipboard_pixels(std::span<const std::uint8_t> bytes) {
  std::optional<ClipboardPixels> pixels = decode_clipboard_image(bytes);
  if (!pixels) return std::nullopt;
  return platform::RgbaImage{pixels->width, pixels->height, std::move(pixels->rgba)};
}

}  // namespace tavo::app
