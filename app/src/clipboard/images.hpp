// Clipboard images between this PC's clipboard (RGBA pixels) and clipboard
// items (PNG or JPEG bytes).
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tavo/clipboard.hpp"
#include "tavo/crypto.hpp"

namespace tavo::app {

// Pixels as the clipboard holds them: 8-bit RGBA, 4 bytes per pixel, rows
// from top to bottom without gaps.
struct ClipboardPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;

  bool operator==(const ClipboardPixels&) const = default;
};

struct EncodedImage {
  Bytes bytes;
  std::string mime;  // "image/png" or "image/jpeg"
};

inline constexpr int kJpegQuality = 80;
// The image and its halves, quarters and eighths are tried in turn.
inline constexpr int kEncodeAttempts = 4;
// An image with a side shorter than this is not halved any further.
inline constexpr std::uint32_t kMinHalvedSide = 64;

// Decoded images larger than this are refused before any pixel memory is
// allocated: a few hundred kilobytes of PNG can claim gigapixels. Covers an
// 8K screen (33 million pixels) and a row of three 4K screens.
inline constexpr std::uint64_t kMaxDecodedPixels = 40'000'000;
// The limit for images that devices send (4096 x 4096): a 155 KB PNG at
// today's limit costs seconds of CPU and hundreds of megabytes to decode,
// and a phone's screenshot or photo item (at most 700 KiB) is far smaller.
inline constexpr std::uint64_t kMaxReceivedImagePixels = 16'777'216;

// PNG (fast compression, adaptive filters) when it fits in `max_bytes`,
// else baseline JPEG at kJpegQuality with the alpha channel dropped; when
// neither fits, the same again with the image halved in both directions
// (triangle filter), up to kEncodeAttempts attempts in all and only while
// both sides are at least kMinHalvedSide. Nothing when no attempt fits, or
// when `rgba` holds fewer than width × height × 4 bytes (extra bytes are
// ignored).
std::optional<EncodedImage> encode_clipboard_image(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba,
                                                   std::size_t max_bytes = MAX_CLIPBOARD_IMAGE);

// PNG or JPEG bytes, the format recognised from the data itself, as RGBA
// pixels. Nothing on any decoding error, for other formats, and for images
// over `max_pixels`, which are refused from their header before anything is
// decoded.
std::optional<ClipboardPixels> decode_clipboard_image(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t max_pixels = kMaxDecodedPixels);

}  // namespace tavo::app
