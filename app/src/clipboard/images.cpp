#include "clipboard/images.hpp"

#include <stb_image_resize.h>

#include <limits>
#include <new>

#include "clipboard/image_codecs.hpp"

namespace tavo::app {
namespace {

// width × height × 4, or nothing when it does not fit in size_t.
std::optional<std::size_t> rgba_size(std::uint32_t width, std::uint32_t height) {
  std::size_t pixels = 0;
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height), &pixels) ||
      __builtin_mul_overflow(pixels, std::size_t{4}, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

// The image at exactly half its width and height (integer halves), with a
// triangle (bilinear) filter on the stored values; alpha is weighted so
// transparent pixels do not bleed their colour into their neighbours.
std::optional<Bytes> halve(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  constexpr auto kIntMax = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
  if (width > kIntMax || height > kIntMax) return std::nullopt;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  Bytes out(static_cast<std::size_t>(w / 2) * static_cast<std::size_t>(h / 2) * 4);
  const int ok = stbir_resize_uint8_generic(rgba, w, h, 0, out.data(), w / 2, h / 2, 0, 4, 3, 0,
                                            STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                            STBIR_COLORSPACE_LINEAR, nullptr);
  if (ok == 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<EncodedImage> encode_clipboard_image(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba, std::size_t max_bytes) {
  const std::optional<std::size_t> needed = rgba_size(width, height);
  if (!needed || rgba.size() < *needed) return std::nullopt;
  try {
    const std::uint8_t* pixels = rgba.data();
    Bytes resized;  // owns `pixels` from the second attempt on
    for (int attempt = 1;; ++attempt) {
      if (auto png = codecs::encode_png(width, height, pixels, max_bytes)) {
        return EncodedImage{std::move(*png), "image/png"};
      }
      if (auto jpeg = codecs::encode_jpeg(width, height, pixels, kJpegQuality); jpeg && jpeg->size() <= max_bytes) {
        return EncodedImage{std::move(*jpeg), "image/jpeg"};
      }
      if (attempt == kEncodeAttempts || width < kMinHalvedSide || height < kMinHalvedSide) return std::nullopt;
      std::optional<Bytes> half = halve(width, height, pixels);
      if (!half) return std::nullopt;
      resized = std::move(*half);
      pixels = resized.data();
      width /= 2;
      height /= 2;
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<ClipboardPixels> decode_clipboard_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  if (codecs::looks_like_png(bytes)) return codecs::decode_png(bytes, max_pixels);
  if (codecs::looks_like_jpeg(bytes)) return codecs::decode_jpeg(bytes, max_pixels);
  return std::nullopt;
}

}  // namespace tavo::app
