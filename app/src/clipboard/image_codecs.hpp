// The PNG and JPEG codecs behind images.hpp. Each takes or returns tightly
// packed 8-bit RGBA rows and reports any failure as nothing; none of them
// throws, prints or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "clipboard/images.hpp"

namespace tavo::app::codecs {

// PNG, 8-bit RGBA, fastest compression, adaptive row filters. Nothing when
// the output would exceed `max_bytes` (encoding stops there).
std::optional<Bytes> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                std::size_t max_bytes);

// Baseline JPEG at `quality`, alpha ignored.
std::optional<Bytes> encode_jpeg(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                 int quality);

bool looks_like_png(std::span<const std::uint8_t> bytes);
bool looks_like_jpeg(std::span<const std::uint8_t> bytes);

// Both read the dimensions from the header first and refuse images of more
// than `max_pixels` before allocating or decoding anything for them.
std::optional<ClipboardPixels> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);
std::optional<ClipboardPixels> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

}  // namespace tavo::app::codecs
