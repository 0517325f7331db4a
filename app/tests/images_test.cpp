/*
 * Checks encode_clipboard_image and decode_clipboard_image against each other and against images
 * built by hand. The helpers make pixels with predictable compressed sizes, random ones that
 * resist compression and photo-like ones that suit JPEG, from fixed seeds so that each run sees
 * the same bytes. The encoder tests pass a byte limit and decode the result to learn which format
 * and side length were picked. The decoder tests feed it grey layouts, pixel counts around the
 * limits, and damaged or false headers. The limits are tuned to these exact pixels, so a change to
 * a helper can push a case across its limit.
 */
#include "clipboard/images.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <random>

namespace tavo::app {
namespace {

// Pixels with every byte random and opaque: they compress badly, so the
// encoded sizes are known within a few per cent.
Bytes noise(std::uint32_t w, std::uint32_t h) {
  // std::mt19937 gives the same sequence for a seed with any standard library, so the encoded
  // sizes quoted in the tests hold everywhere.
  std::mt19937 rng(7);
  Bytes b(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(rng());
  return b;
}

// Smooth gradients with a little grain, like a photo: JPEG keeps them close.
Bytes photo(std::uint32_t w, std::uint32_t h) {
  std::mt19937 rng(3);
  Bytes b(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &b[(std::size_t{y} * w + x) * 4];
      // No channel wraps round its byte: with w = 256 the last column gives 255 * 200 / 256 = 199,
      // plus at most 8 of grain, so 207.
      p[0] = static_cast<std::uint8_t>(x * 200 / w + rng() % 9);
      p[1] = static_cast<std::uint8_t>(y * 200 / h + rng() % 9);
      p[2] = static_cast<std::uint8_t>(128 + rng() % 9);
      p[3] = 255;
    }
  }
  return b;
}

// CRC-32 as PNG uses it, one bit at a time: it starts from all ones, and the result is inverted at
// the end.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xffffffff;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
  }
  return ~c;
}

// PNG stores its integers with the highest byte first: 100,000 becomes 00 01 86 A0.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A PNG whose IHDR claims the given size, with a valid checksum.
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  // A real 2 × 2 PNG is the template, so the claimed size is the only false thing in it.
  auto encoded = encode_clipboard_image(2, 2, noise(2, 2));
  Bytes png = encoded->bytes;
  put_be32(&png[16], width);  // IHDR data starts after the signature, length and type
  put_be32(&png[20], height);
  // The 17 bytes are the 4 of the type and the 13 of IHDR data, offsets 12 to 28, so the checksum
  // sits at 29. It must come after both sizes are written: with a stale checksum the decoder could
  // refuse the file for that and the size would go untested.
  put_be32(&png[29], crc32(&png[12], 17));  // over type and data
  return png;
}

// A valid black PNG of 1-bit grey pixels: a few kilobytes even for tens of
// millions of pixels.
Bytes black_1bit_png(std::uint32_t width, std::uint32_t height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  // libpng hands over the encoded data in pieces, and the callback appends each one to `out`
  // through the io pointer, so `out` must stay in place until png_write_end.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t len) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + len);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // A row is padded to whole bytes: 9 pixels take (9 + 7) / 8 = 2. One zeroed row serves for the
  // whole height, as a 0 bit is black.
  const Bytes row((width + 7) / 8, 0);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(EncodeClipboardImage, SmallImageRoundTripsExactlyAsPng) {
  const std::uint32_t w = 7, h = 5;
  Bytes rgba(w * h * 4);
  // 37 is odd, so the 140 bytes all differ and a swapped channel or row would show.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37);  // alpha varies too
  const Bytes with_extra = [&] { Bytes b = rgba; b.push_back(1); return b; }();

  // The second input is one byte longer than 7 × 5 × 4 = 140. Both must decode to `rgba`, so
  // surplus bytes are ignored.
  for (const Bytes* input : {static_cast<const Bytes*>(&rgba), &with_extra}) {
    auto encoded = encode_clipboard_image(w, h, *input);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->mime, "image/png");
    EXPECT_LE(encoded->bytes.size(), MAX_CLIPBOARD_IMAGE);
    EXPECT_EQ(decode_clipboard_image(encoded->bytes), (ClipboardPixels{w, h, rgba}));
  }
}

TEST(EncodeClipboardImage, JpegAtFullSizeWhenThePngIsTooLarge) {
  const std::uint32_t w = 256, h = 256;
  const Bytes rgba = photo(w, h);  // PNG about 137 KB, JPEG about 8 KB
  auto encoded = encode_clipboard_image(w, h, rgba, 40'000);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->mime, "image/jpeg");
  EXPECT_EQ(encoded->bytes[0], 0xFF);
  auto decoded = decode_clipboard_image(encoded->bytes);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, w);
  ASSERT_EQ(decoded->height, h);
  long error = 0;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (i % 4 == 3) {
      ASSERT_EQ(decoded->rgba[i], 255);
    } else {
      // Both bytes are promoted to int before the subtraction, so a negative difference is kept
      // for std::abs.
      error += std::abs(decoded->rgba[i] - rgba[i]);
    }
  }
  // The division drops the fraction, so the total error has to stay below 6 × 196,608 = 1,179,648.
  EXPECT_LT(error / static_cast<long>(w * h * 3), 6);  // mean error per channel
}

// 512×512 noise: PNG about 928 KB, JPEG about 176 KB; the halves are
// smoother, so their JPEGs shrink faster than their area (23 KB, 3.6 KB,
// 1 KB).
TEST(EncodeClipboardImage, HalvesUntilItFitsForAtMostFourAttempts) {
  const Bytes rgba = noise(512, 512);
  const struct {
    std::size_t limit;
    const char* mime;  // nullptr: nothing
    std::uint32_t side;
  } cases[] = {
      {1'000'000, "image/png", 512}, {300'000, "image/jpeg", 512}, {60'000, "image/jpeg", 256},
      {8'000, "image/jpeg", 128},    {2'000, "image/jpeg", 64},    {800, nullptr, 0},
  };
  // With 60,000 the 512 side fails as PNG and as JPEG, and the JPEG of side 256 at 23 KB fits.
  // With 800 the sides 512, 256, 128 and 64 are all too large, and nothing comes back.
  for (const auto& c : cases) {
    auto encoded = encode_clipboard_image(512, 512, rgba, c.limit);
    if (c.mime == nullptr) {
      EXPECT_FALSE(encoded) << c.limit;
      continue;
    }
    ASSERT_TRUE(encoded) << c.limit;
    EXPECT_EQ(encoded->mime, c.mime) << c.limit;
    EXPECT_LE(encoded->bytes.size(), c.limit);
    auto decoded = decode_clipboard_image(encoded->bytes);
    ASSERT_TRUE(decoded) << c.limit;
    EXPECT_EQ(decoded->width, c.side) << c.limit;
    EXPECT_EQ(decoded->height, c.side) << c.limit;
  }
  // The eighth would fit after one more halving: only the attempt count
  // stopped the last case.
  auto eighth = decode_clipboard_image(encode_clipboard_image(512, 512, rgba, 2'000)->bytes);
  // A new call starts a new count: side 64 at about 1 KB is over 800, and side 32 is its second
  // attempt.
  auto sixteenth = encode_clipboard_image(64, 64, eighth->rgba, 800);
  ASSERT_TRUE(sixteenth);
  EXPECT_EQ(decode_clipboard_image(sixteenth->bytes)->width, 32u);
}

TEST(EncodeClipboardImage, ASideBelow64IsNotHalved) {
  // Both JPEGs at full size are about 6 KB; halved, about 1.3 KB.
  auto wide_enough = encode_clipboard_image(64, 128, noise(64, 128), 3'000);
  ASSERT_TRUE(wide_enough);
  auto decoded = decode_clipboard_image(wide_enough->bytes);
  EXPECT_EQ(decoded->width, 32u);
  EXPECT_EQ(decoded->height, 64u);

  // One short side is enough to stop the halving, whichever of the two it is.
  EXPECT_FALSE(encode_clipboard_image(63, 128, noise(63, 128), 3'000));
  EXPECT_FALSE(encode_clipboard_image(128, 63, noise(128, 63), 3'000));
}

TEST(EncodeClipboardImage, RefusesPixelsThatDoNotMatchTheSize) {
  const Bytes four = noise(2, 2);
  EXPECT_FALSE(encode_clipboard_image(3, 2, four));  // one pixel short
  EXPECT_FALSE(encode_clipboard_image(0, 2, four));
  EXPECT_FALSE(encode_clipboard_image(2, 0, four));
  EXPECT_FALSE(encode_clipboard_image(UINT32_MAX, UINT32_MAX, four));  // w × h × 4 overflows
}

TEST(DecodeClipboardImage, ConvertsOtherPngLayoutsToRgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 3;
  image.height = 1;
  image.format = PNG_FORMAT_GRAY;
  const std::uint8_t gray[] = {0, 128, 255};
  png_alloc_size_t size = 0;
  // This call only measures. The second one writes and sets `size` to the bytes used, to which the
  // buffer is then cut.
  ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, gray, 0, nullptr));
  Bytes png(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, gray, 0, nullptr));
  png.resize(size);

  EXPECT_EQ(decode_clipboard_image(png),
            (ClipboardPixels{3, 1, {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}}));

  // 9 pixels spill into a second byte with 7 unused bits in each row, which must not turn up as
  // pixels.
  const auto black = decode_clipboard_image(black_1bit_png(9, 2));
  ASSERT_TRUE(black);
  Bytes expected(9 * 2 * 4, 0);
  for (std::size_t i = 3; i < expected.size(); i += 4) expected[i] = 255;
  EXPECT_EQ(*black, (ClipboardPixels{9, 2, expected}));
}

TEST(DecodeClipboardImage, RefusesValidImagesOverThePixelLimit) {
  static_assert(kMaxDecodedPixels == 40'000'000);
  // 8,000 × 5,001 is 40,008,000 pixels, just over the limit. The assertion above stops the build
  // if the limit moves, so that this size is chosen anew.
  const Bytes over = black_1bit_png(8'000, 5'001);
  ASSERT_LT(over.size(), MAX_CLIPBOARD_IMAGE);  // small enough to arrive
  EXPECT_FALSE(decode_clipboard_image(over));
}

TEST(DecodeClipboardImage, ImagesFromDevicesHaveALowerLimit) {
  static_assert(kMaxReceivedImagePixels == 16'777'216);
  const Bytes at_limit = black_1bit_png(4096, 4096);
  const Bytes over = black_1bit_png(4097, 4096);
  auto at = decode_clipboard_image(at_limit, kMaxReceivedImagePixels);
  ASSERT_TRUE(at);
  // 4096 × 4096 is exactly 16,777,216, so the limit itself is still accepted; one more column
  // makes 16,781,312.
  EXPECT_EQ(at->width * at->height, kMaxReceivedImagePixels);
  EXPECT_FALSE(decode_clipboard_image(over, kMaxReceivedImagePixels));
  // This PC's own clipboard keeps the larger limit.
  EXPECT_TRUE(decode_clipboard_image(over));
}

TEST(DecodeClipboardImage, AnyFaultGivesNothing) {
  const Bytes png = encode_clipboard_image(64, 64, noise(64, 64))->bytes;
  // 64 × 64 noise has 12,288 random colour bytes, which no PNG gets under 10,000, so this comes
  // out as JPEG.
  const Bytes jpeg = encode_clipboard_image(64, 64, noise(64, 64), 10'000)->bytes;
  ASSERT_EQ(jpeg[0], 0xFF);
  Bytes bad_crc = png;
  bad_crc[40] ^= 0x01;  // inside the image data
  Bytes jpeg_huge = jpeg;
  // The highest index touched is i + 8. Adding on the left, not subtracting from size(), keeps a
  // short buffer from wrapping the unsigned bound.
  for (std::size_t i = 0; i + 9 < jpeg_huge.size(); ++i) {
    if (jpeg_huge[i] == 0xFF && jpeg_huge[i + 1] == 0xC0) {  // start of frame: height, width
      jpeg_huge[i + 5] = jpeg_huge[i + 7] = 0xFD;
      // 65,000 is 0xFDE8. The marker, a two-byte length and the precision byte take offsets 0 to
      // 4, so height is at 5 and width at 7.
      jpeg_huge[i + 6] = jpeg_huge[i + 8] = 0xE8;  // 65000 × 65000
      break;
    }
  }
  // The PNG cuts follow its structure: 8 bytes are the signature, and 33 add the whole IHDR chunk
  // (4 + 4 + 13 + 4).
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", Bytes(100, 0x5A)},
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
      {"PNG signature only", Bytes(png.begin(), png.begin() + 8)},
      {"PNG cut after the header", Bytes(png.begin(), png.begin() + 33)},
      {"PNG cut in half", Bytes(png.begin(), png.begin() + png.size() / 2)},
      {"PNG with a damaged chunk", bad_crc},
      {"JPEG start only", Bytes(jpeg.begin(), jpeg.begin() + 3)},
      {"JPEG cut in half", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2)},
      {"JPEG without its end marker", Bytes(jpeg.begin(), jpeg.end() - 2)},
      {"JPEG claiming 65000 x 65000", jpeg_huge},
      {"PNG claiming 100000 x 100000", png_claiming(100'000, 100'000)},
      {"PNG claiming 0 x 5", png_claiming(0, 5)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_clipboard_image(c.bytes)) << c.name;
}

}  // namespace
}  // namespace tavo::app
