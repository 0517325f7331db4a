// Draws Tavo's mark and writes it as the 512 x 512 logo and the 64 x 64
// tray icon (RGBA PNG), plus a C++ source that embeds both, so the
// application carries its icons without any artwork file beside it.
//
//   gen_icons LOGO_PNG TRAY_PNG OUT_CPP
//
// The mark: two linked rings in white on a rounded square of the accent
// blue, with a transparent background. Every shape is a signed distance
// field, so edges are antialiased at any size; the tray icon has its own
// proportions (thicker rings, less margin) rather than being a downscale.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rgb {
  double r, g, b;
};

// Proportions of the mark, as fractions of the icon's side.
struct Geometry {
  double margin;      // transparent border around the square
  double corner;      // corner radius, of the square's side
  double ring_radius; // to the middle of the ring's stroke
  double stroke;      // the ring's width
  double separation;  // between the two rings' centres
  double gap;         // the blue cut that shows which ring passes over
};

// The logo: room around the square, as application icons have.
constexpr Geometry kLarge{0.06, 0.22, 0.165, 0.058, 0.19, 0.03};
// The tray icon: a bigger square and thicker rings, so it reads at 16-24 px
// too, with the rings still far enough apart that their cuts stay clean.
constexpr Geometry kSmall{0.03, 0.2, 0.2, 0.085, 0.21, 0.04};

constexpr Rgb kTop{80, 148, 250};     // the accent blue (#3B82F6) at mid-height,
constexpr Rgb kBottom{40, 112, 236};  // lighter above and deeper below
constexpr Rgb kWhite{255, 255, 255};

Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// How much of a pixel a shape covers, from its signed distance in pixels.
double coverage(double distance_px) { return std::clamp(0.5 - distance_px, 0.0, 1.0); }

double rounded_square(double x, double y, double half, double radius) {
  const double qx = std::abs(x - 0.5) - (half - radius);
  const double qy = std::abs(y - 0.5) - (half - radius);
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

double ring(double x, double y, double cx, const Geometry& g) {
  return std::abs(std::hypot(x - cx, y - 0.5) - g.ring_radius) - g.stroke / 2;
}

// Straight (not premultiplied) RGBA, rows top to bottom.
std::vector<std::uint8_t> draw(int size, const Geometry& g) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  const double half = 0.5 - g.margin;
  const double left_cx = 0.5 - g.separation / 2;
  const double right_cx = 0.5 + g.separation / 2;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      // Distances are in icon units; `size` turns them into pixels.
      const double x = (px + 0.5) / size;
      const double y = (py + 0.5) / size;
      const double square = coverage(rounded_square(x, y, half, g.corner * 2 * half) * size);
      const Rgb blue = mix(kTop, kBottom, std::clamp((y - g.margin) / (2 * half), 0.0, 1.0));
      // The left ring passes over the right one at the top crossing and
      // under it at the bottom one: linked, not just overlapping.
      const bool left_over = y < 0.5;
      const double over = ring(x, y, left_over ? left_cx : right_cx, g);
      const double under = ring(x, y, left_over ? right_cx : left_cx, g);
      Rgb c = mix(blue, kWhite, coverage(under * size));
      c = mix(c, blue, coverage((over - g.gap) * size));
      c = mix(c, kWhite, coverage(over * size));
      std::uint8_t* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      out[0] = static_cast<std::uint8_t>(std::lround(c.r));
      out[1] = static_cast<std::uint8_t>(std::lround(c.g));
      out[2] = static_cast<std::uint8_t>(std::lround(c.b));
      out[3] = static_cast<std::uint8_t>(std::lround(255 * square));
    }
  }
  return rgba;
}

bool encode_png(int size, const std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* sink = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + n);
      },
      nullptr);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<std::size_t>(y) * size * 4]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Written beside the target and renamed over it, so an interrupted build
// never leaves a truncated file that looks up to date.
bool write_file(const fs::path& path, const std::string& data) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

std::string byte_array(const char* name, const std::vector<std::uint8_t>& bytes) {
  std::string s = "constexpr std::uint8_t " + std::string(name) + "[] = {";
  char hex[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    s += i % 16 == 0 ? "\n    " : " ";
    std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
    s += hex;
  }
  return s + "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gen_icons LOGO_PNG TRAY_PNG OUT_CPP\n");
    return 2;
  }
  std::vector<std::uint8_t> logo;
  std::vector<std::uint8_t> tray;
  if (!encode_png(512, draw(512, kLarge), logo) || !encode_png(64, draw(64, kSmall), tray)) {
    std::fprintf(stderr, "gen_icons: PNG encoding failed\n");
    return 1;
  }
  const std::string cpp = "// Generated by gen_icons at build time: the logo and the tray icon.\n"
                          "#include \"assets.hpp\"\n\n"
                          "namespace tavo::assets {\n\nnamespace {\n" +
                          byte_array("kLogo", logo) + byte_array("kTrayIcon", tray) +
                          "}  // namespace\n\n"
                          "std::span<const std::uint8_t> logo_png() { return kLogo; }\n"
                          "std::span<const std::uint8_t> tray_icon_png() { return kTrayIcon; }\n\n"
                          "}  // namespace tavo::assets\n";
  if (!write_file(argv[1], std::string(logo.begin(), logo.end())) ||
      !write_file(argv[2], std::string(tray.begin(), tray.end())) || !write_file(argv[3], cpp)) {
    std::fprintf(stderr, "gen_icons: can't write the output files\n");
    return 1;
  }
  return 0;
}
