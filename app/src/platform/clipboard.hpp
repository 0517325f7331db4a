// The desktop's clipboard as the application uses it: the clipboard watcher
// reads what the user copies, the backend writes what devices send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktop_thread.hpp"
#include "tavo/crypto.hpp"

namespace tavo::platform {

// An image as the clipboard holds it: 8-bit RGBA, 4 bytes per pixel, rows
// from top to bottom without gaps.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;

  bool operator==(const RgbaImage&) const = default;
};

// Thread safety: every member may be called from any thread. Reads wait for
// the desktop with a deadline of the implementation's choosing and treat a
// time-out like a failure; writes never wait: they are queued and done in
// order on the desktop's own thread, so a read that follows a write sees it.
// A write made on that thread itself is done before it returns, so the
// caller can change its own records in the same step.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's text (UTF-8), or nothing when it holds none or cannot be
  // read.
  virtual std::optional<std::string> read_text() = 0;
  // The clipboard's image, or nothing when it holds none or cannot be read.
  virtual std::optional<RgbaImage> read_image() = 0;

  // Puts text or an image on the clipboard, replacing what it holds. Best
  // effort: a write that fails is dropped without a word.
  virtual void write_text(std::string_view text) = 0;
  virtual void write_image(RgbaImage image) = 0;

  // The text read_text gives back after write_text(text): desktops store
  // text in their own form (line breaks, a cut at a NUL byte). A pure
  // function of `text`.
  virtual std::string read_back_form(std::string_view text) const = 0;

  // A number that changes whenever the clipboard's content changes (whoever
  // changed it), so a poll can skip content it has already looked at.
  virtual std::uint64_t change_count() = 0;

  // Whether the current content is marked as a secret by the program that
  // copied it (a password manager). Such content is never read or sent.
  // Implementations that cannot tell (the owner does not answer) say true.
  virtual bool has_secret_target() = 0;

  // `listener` is called after every change of the clipboard's owner, so a
  // poll can start at once instead of at its next tick. It may run on any
  // thread and must return quickly. Replaces an earlier listener; an empty
  // one removes it. Clipboards that cannot tell leave it uncalled.
  virtual void set_change_listener(std::function<void()> listener) { (void)listener; }

  // Hands what this process put on the clipboard to the desktop's clipboard
  // manager, so it stays pasteable after the process exits. Waits at most
  // the implementation's deadline; call it just before exiting.
  virtual void store() {}
};

// Decodes the bytes of a PNG or JPEG image into pixels, or nothing. The
// clipboard hands images it reads to the application's own decoder, which
// also refuses images that claim more pixels than it is willing to hold.
using ImageDecoder = std::function<std::optional<RgbaImage>(std::span<const std::uint8_t> bytes)>;

struct ClipboardOptions {
  // How long a read waits for the program that owns the clipboard. A read
  // that runs out counts as no content, and the clipboard is not asked
  // again until its owner changes, so a program that never answers costs
  // one wait per copy, not one per poll.
  std::chrono::milliseconds read_timeout{2000};
  // How long store() waits for the clipboard manager.
  std::chrono::milliseconds store_timeout{3000};
  // Without a decoder, images are written but never read.
  ImageDecoder decode_image;
};

// The desktop's clipboard, worked from `desktop`: on Linux the GTK clipboard
// of the X display (also under Wayland, through XWayland: an X client can
// watch the clipboard without having the focus). Without a display, reads
// find nothing and writes are dropped.
// REQUIRES: desktop.runs_default_context(); `desktop` outlives the
// returned clipboard; one clipboard per process.
std::shared_ptr<Clipboard> make_clipboard(DesktopThread& desktop, ClipboardOptions options = {});

}  // namespace tavo::platform
