// The bridge's two directions, and the worker that puts received items on
// the clipboard with the newest one winning.
#include "clipboard/bridge.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

#include "clipboard/hash.hpp"

namespace tavo::app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTextCapability[] = "clipboard.text";
constexpr char kImageCapability[] = "clipboard.image";

// "Link …" when the text starts with the four bytes "http".
bool looks_like_link(std::string_view text) { return text.size() >= 4 && text.starts_with("http"); }

}  // namespace

// The echo markers. Writes for devices change them on the desktop thread,
// in the same step as the clipboard itself, so a watcher that reads the
// clipboard there never sees the one without the other.
struct ClipboardBridge::Marks {
  mutable std::mutex mu;
  std::uint64_t last_content_hash = 0;  // guarded by mu
  std::uint64_t writes = 0;             // guarded by mu
  Instant suppress_images_until;        // guarded by mu
};

// Puts received items on the clipboard, newest first and one at a time:
// its thread takes the item waiting, decodes it when it is an image, and
// hands the write to the desktop thread; the next write waits until that
// one is done and min_write_interval has passed. An item submitted
// meanwhile replaces the one waiting, so nothing piles up in front of the
// decoder or the desktop thread.
class ClipboardBridge::Writer {
 public:
  // A received item: text, or image bytes (PNG or JPEG) still encoded.
  using Item = std::variant<std::string, Bytes>;

  Writer(const ClipboardLinks& links, std::shared_ptr<Marks> marks, ClipboardBridgeOptions options)
      : clipboard_(links.clipboard), desktop_(*links.desktop), marks_(std::move(marks)), options_(options) {
    thread_ = std::jthread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "clipboard-write");
      run(stop);
    });
  }

  ~Writer() {
    thread_.request_stop();
    thread_.join();
  }

  void submit(Item item) {
    {
      std::lock_guard lock(queue_->mu);
      queue_->waiting = std::move(item);
    }
    queue_->cv.notify_all();
  }

 private:
  // What the worker and the writes on the desktop thread share.
  struct Queue {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Item> waiting;  // guarded by mu: the newest item not yet taken
    bool writing = false;         // guarded by mu: a write is on the desktop thread
    Instant next_write;           // guarded by mu: no write starts before
  };

  // A write ready for the desktop thread, with the content hash the
  // clipboard will give back for it.
  struct Write {
    std::variant<std::string, platform::RgbaImage> content;
    std::uint64_t hash = 0;
  };

  void run(const std::stop_token& stop) {
    std::unique_lock lock(queue_->mu);
    for (;;) {
      const auto ready = [&] { return queue_->waiting && !queue_->writing; };
      if (!queue_->cv.wait(lock, stop, ready)) return;
      if (Clock::now() < queue_->next_write) {
        // Newer items may arrive meanwhile; the newest is taken then.
        queue_->cv.wait_until(lock, stop, queue_->next_write, [] { return false; });
        if (stop.stop_requested()) return;
        continue;
      }
      Item item = std::move(*queue_->waiting);
      queue_->waiting.reset();
      lock.unlock();
      std::optional<Write> write = prepare(std::move(item));
      lock.lock();
      // A newer item that came while this one was decoded wins.
      if (!write || queue_->waiting) continue;
      queue_->writing = true;
      lock.unlock();
      const bool posted = hand_to_desktop(std::move(*write));
      lock.lock();
      if (!posted) queue_->writing = false;
    }
  }

  std::optional<Write> prepare(Item item) {
    if (auto* text = std::get_if<std::string>(&item)) {
      // The marker is what the watcher will read back, not what arrived.
      const std::uint64_t hash = text_hash(clipboard_->read_back_form(*text));
      return Write{std::move(*text), hash};
    }
    // Refused from the header when it claims more pixels than a device may
    // send; the clipboard keeps what it had.
    std::optional<ClipboardPixels> pixels =
        decode_clipboard_image(std::get<Bytes>(item), kMaxReceivedImagePixels);
    if (!pixels) return std::nullopt;
    const std::uint64_t hash = image_hash(pixels->rgba);
    return Write{platform::RgbaImage{pixels->width, pixels->height, std::move(pixels->rgba)}, hash};
  }

  bool hand_to_desktop(Write write) {
    return desktop_.post([clipboard = clipboard_, marks = marks_, queue = queue_, options = options_,
                          write = std::move(write)]() mutable {
      const bool image = std::holds_alternative<platform::RgbaImage>(write.content);
      {
        std::lock_guard lock(marks->mu);
        marks->last_content_hash = write.hash;
        ++marks->writes;
        // The window counts from the write as well: a large image may take
        // a while to decode.
        if (image) {
          marks->suppress_images_until =
              std::max(marks->suppress_images_until, Clock::now() + options.image_echo_window);
        }
      }
      // On its own thread the clipboard writes at once, so the marker and
      // the content change in one step for anyone reading here.
      if (image) {
        clipboard->write_image(std::move(std::get<platform::RgbaImage>(write.content)));
      } else {
        clipboard->write_text(std::get<std::string>(write.content));
      }
      {
        std::lock_guard lock(queue->mu);
        queue->writing = false;
        queue->next_write = Clock::now() + options.min_write_interval;
      }
      queue->cv.notify_all();
    });
  }

  const std::shared_ptr<platform::Clipboard> clipboard_;
  platform::DesktopThread& desktop_;
  const std::shared_ptr<Marks> marks_;
  const ClipboardBridgeOptions options_;
  const std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::jthread thread_;  // last: started when everything else is set
};

ClipboardBridge::ClipboardBridge(ClipboardLinks links, ClipboardBridgeOptions options)
    : links_(std::move(links)), options_(options), marks_(std::make_shared<Marks>()) {
  marks_->suppress_images_until = Clock::now();
  writer_ = std::make_unique<Writer>(links_, marks_, options_);
}

ClipboardBridge::~ClipboardBridge() = default;

// ---- Received items ------------------------------------------------------------

void ClipboardBridge::apply(const event::Clipboard& e) {
  if (!links_.settings->receive_clipboard()) return;
  std::optional<ClipboardItem> item = links_.sync->accept(e.body);
  if (!item) return;

  const char* notice = nullptr;
  const char* capability = nullptr;
  if (auto* text = std::get_if<ClipboardText>(&*item)) {
    notice = looks_like_link(text->text) ? "Link received" : "Text received";
    capability = kTextCapability;
    writer_->submit(std::move(text->text));
  } else {
    auto& image = std::get<ClipboardImage>(*item);
    {
      // From now on: an image that never decodes still holds the watcher off.
      std::lock_guard lock(marks_->mu);
      marks_->suppress_images_until = Clock::now() + options_.image_echo_window;
    }
    notice = "Image received";  // whether or not it decodes
    capability = kImageCapability;
    writer_->submit(std::move(image.bytes));
  }
  if (links_.notice) links_.notice(notice);
  // Passed on unchanged; the sender is skipped.
  broadcast(e.body, capability, e.from);
}

// ---- The watcher's side -----------------------------------------------------------

bool ClipboardBridge::sending() const { return links_.settings->send_clipboard(); }

void ClipboardBridge::remember(std::uint64_t hash) {
  std::lock_guard lock(marks_->mu);
  marks_->last_content_hash = hash;
}

std::uint64_t ClipboardBridge::writes() const {
  std::lock_guard lock(marks_->mu);
  return marks_->writes;
}

ClipboardBridge::Seen ClipboardBridge::see(std::uint64_t hash, std::uint64_t writes_before) {
  std::lock_guard lock(marks_->mu);
  // What was read may be an item written for a device just before the
  // marker moved on to a newer one; the watcher reads again.
  if (marks_->writes != writes_before) return Seen::Stale;
  if (marks_->last_content_hash == hash) return Seen::Known;
  marks_->last_content_hash = hash;
  return Seen::New;
}

bool ClipboardBridge::images_suppressed() const { return Clock::now() < suppress_images_until(); }

void ClipboardBridge::send_text(std::string_view text) {
  std::optional<ClipboardBody> body = links_.sync->build_text(text);
  if (!body) return;
  broadcast(std::move(*body), kTextCapability, std::nullopt);
  if (links_.notice) links_.notice(looks_like_link(text) ? "Link sent" : "Text sent");
}

void ClipboardBridge::send_image(const EncodedImage& image) {
  std::optional<ClipboardBody> body = links_.sync->build_image(image.bytes, image.mime);
  if (!body) return;
  broadcast(std::move(*body), kImageCapability, std::nullopt);
  if (links_.notice) links_.notice("Image sent");
}

void ClipboardBridge::broadcast(ClipboardBody body, const char* capability, const std::optional<std::string>& skip) {
  // Queued for every connected device that takes `capability`, except those
  // the user does not share the clipboard with; never waits for the network.
  links_.server->broadcast(Message(std::move(body)), capability, skip,
                           links_.settings->clipboard_excluded_devices());
}

// ---- For inspection ------------------------------------------------------------------

std::uint64_t ClipboardBridge::last_content_hash() const {
  std::lock_guard lock(marks_->mu);
  return marks_->last_content_hash;
}

ClipboardBridge::Instant ClipboardBridge::suppress_images_until() const {
  std::lock_guard lock(marks_->mu);
  return marks_->suppress_images_until;
}

}  // namespace tavo::app
