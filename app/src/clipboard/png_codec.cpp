#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <new>

#include "clipboard/image_codecs.hpp"

namespace tavo::app::codecs {
namespace {

// Tuned on a 4K screenshot (3840 x 2160), where letting libpng weigh all
// five filters per row cost twice the rest of the encoding (~210 ms in all).
// libpng weighs the filters in a fixed order and stops weighing one as soon
// as it is worse than the best so far: with Up first (the usual winner on
// screen content) and Average second, the second mostly stops early. That
// pair was the fastest measured (about half the time of all five, 20 %
// under None + Up or Sub + Up) for a PNG within 2 % of all five's size. A
// memory level of 5 (a 4 KiB hash table) beat zlib's default 8 by about
// 10 % at level 1 for the same size; a larger compression buffer than
// libpng's 8 KiB, Z_RLE and a smaller window were no faster.
constexpr int kFastestDeflate = 1;
constexpr int kDeflateMemLevel = 5;
constexpr int kRowFilters = PNG_FILTER_UP | PNG_FILTER_AVG;

struct PngOutput {
  Bytes* bytes;
  std::size_t limit;
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

void append_output(png_structp png, png_bytep data, std::size_t len) {
  auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
  bool failed = out->bytes->size() + len > out->limit;
  if (!failed) {
    try {
      out->bytes->insert(out->bytes->end(), data, data + len);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  }
  // Out of this frame before jumping: nothing here needs destroying then.
  if (failed) png_error(png, "output limit");
}

void flush_output(png_structp) {}

// libpng reports errors by longjmp to here. No C++ object with a destructor
// is created between the setjmp and the calls that may jump, so the jump
// skips nothing that needs cleaning up.
bool write_png_rows(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height,
                    const std::uint8_t* rgba) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kFastestDeflate);
  png_set_compression_mem_level(png, kDeflateMemLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kRowFilters);  // libpng chooses per row
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgba + y * stride);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<Bytes> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                std::size_t max_bytes) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  Bytes bytes;
  PngOutput out{&bytes, max_bytes};
  bool ok = false;
  try {
    bytes.reserve(std::min<std::size_t>(max_bytes, 64 * 1024));
    png_set_write_fn(png, &out, append_output, flush_output);
    ok = write_png_rows(png, info, width, height, rgba);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::nullopt;
  return bytes;
}

bool looks_like_png(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
}

std::optional<ClipboardPixels> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  // The simplified reader keeps libpng's error jumps inside libpng.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  struct Release {
    png_image* image;
    ~Release() { png_image_free(image); }
  } release{&image};
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  const std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * image.height;
  if (pixels == 0 || pixels > max_pixels) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  try {
    ClipboardPixels out{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tavo::app::codecs
