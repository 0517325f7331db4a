// The embedded icons: real RGBA PNGs of their fixed sizes, a mark on a
// transparent background with antialiased edges, and the same bytes as the
// files the build leaves for installing.
#include "assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/images.hpp"

namespace tavo::test {
namespace {

struct Icon {
  const char* name;
  std::span<const std::uint8_t> (*bytes)();
  std::uint32_t size;
  const char* file;  // what the build wrote beside the binary
};

const Icon kIcons[] = {
    {"logo", assets::logo_png, 512, TAVO_LOGO_PNG_FILE},
    {"tray icon", assets::tray_icon_png, 64, TAVO_TRAY_ICON_PNG_FILE},
};

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(Assets, IconsArePngsOfTheirSizeInEightBitRgba) {
  for (const Icon& icon : kIcons) {
    SCOPED_TRACE(icon.name);
    const std::span<const std::uint8_t> png = icon.bytes();
    ASSERT_GT(png.size(), 33u);
    // The signature, then IHDR: width, height, bit depth 8, colour type 6 (RGBA).
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    EXPECT_EQ(be32(png, 16), icon.size);
    EXPECT_EQ(be32(png, 20), icon.size);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);

    std::optional<app::ClipboardPixels> pixels = app::decode_clipboard_image(png);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width, icon.size);
    EXPECT_EQ(pixels->height, icon.size);
  }
}

TEST(Assets, TheMarkSitsOnATransparentBackgroundWithSmoothEdges) {
  for (const Icon& icon : kIcons) {
    SCOPED_TRACE(icon.name);
    std::optional<app::ClipboardPixels> p = app::decode_clipboard_image(icon.bytes());
    ASSERT_TRUE(p);
    const std::uint32_t n = p->width;
    auto alpha = [&](std::uint32_t x, std::uint32_t y) { return p->rgba[(std::size_t{y} * n + x) * 4 + 3]; };
    // Corners see through; the middle is solid.
    for (auto [x, y] : {std::pair{0u, 0u}, {n - 1, 0u}, {0u, n - 1}, {n - 1, n - 1}}) {
      EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    }
    EXPECT_EQ(alpha(n / 2, n / 2), 255);
    EXPECT_EQ(alpha(n / 2, n / 4), 255);

    // Antialiased: the edge has pixels between see-through and solid, and
    // both kinds of colour are there (the blue square and the white rings).
    std::size_t partial = 0;
    bool white = false;
    bool blue = false;
    for (std::size_t i = 0; i < p->rgba.size(); i += 4) {
      const std::uint8_t r = p->rgba[i], g = p->rgba[i + 1], b = p->rgba[i + 2], a = p->rgba[i + 3];
      if (a > 0 && a < 255) ++partial;
      if (a == 255 && r > 240 && g > 240 && b > 240) white = true;
      if (a == 255 && b > 200 && r < 120) blue = true;
    }
    EXPECT_GE(partial, n / 2);
    EXPECT_TRUE(white);
    EXPECT_TRUE(blue);
  }
}

TEST(Assets, TheBuildLeavesTheSameBytesAsFilesForInstalling) {
  for (const Icon& icon : kIcons) {
    SCOPED_TRACE(icon.file);
    std::ifstream in(icon.file, std::ios::binary);
    ASSERT_TRUE(in);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::span<const std::uint8_t> embedded = icon.bytes();
    EXPECT_TRUE(std::equal(file.begin(), file.end(), embedded.begin(), embedded.end()));
  }
}

}  // namespace
}  // namespace tavo::test
