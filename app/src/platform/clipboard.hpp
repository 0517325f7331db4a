// The desktop's clipboard as the application uses it: the clipboard watcher
// reads what the user copies, the backend writes what devices send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

  // A number that changes whenever the clipboard's content changes (whoever
  // changed it), so a poll can skip content it has already looked at.
  virtual std::uint64_t change_count() = 0;

  // Whether the current content is marked as a secret by the program that
  // copied it (a password manager). Such content is never read or sent.
  virtual bool has_secret_target() = 0;
};

}  // namespace tavo::platform
