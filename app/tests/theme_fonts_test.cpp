// The window's fonts in a real ImGui context (no window: the atlas is built
// in memory). Which face drew a glyph is told by its advance, compared with
// atlases built from each face alone.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <filesystem>

#include "assets.hpp"
#include "temp_dir.hpp"
#include "ui/theme.hpp"

namespace tavo::app::ui {
namespace {

constexpr char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kNotoCjk[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr std::size_t kAtlasBudget = 16u << 20;  // bytes of the RGBA texture at scale 1

std::string bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// One face alone at `pixels`, built in an atlas of its own.
class Reference {
 public:
  Reference(std::span<const std::uint8_t> face, float pixels) : data_(bytes_of(face)) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 1;
    config.PixelSnapH = true;  // as the theme's, so advances are whole pixels
    static const ImWchar all[] = {0x0020, 0xFFFD, 0};
    font_ = atlas_.AddFontFromMemoryTTF(data_.data(), static_cast<int>(data_.size()), pixels, &config, all);
    EXPECT_TRUE(atlas_.Build());
  }
  // The advance of `c`, or -1 when the face lacks it.
  float advance(ImWchar c) const {
    const ImFontGlyph* g = font_->FindGlyphNoFallback(c);
    return g != nullptr ? g->AdvanceX : -1;
  }

 private:
  std::string data_;
  ImFontAtlas atlas_;
  ImFont* font_ = nullptr;
};

float advance(ImFont* font, ImWchar c) {
  const ImFontGlyph* g = font->FindGlyphNoFallback(c);
  return g != nullptr ? g->AdvanceX : -1;
}

class ThemeFonts : public ::testing::Test {
 protected:
  ThemeFonts() { ImGui::CreateContext(); }
  ~ThemeFonts() override { ImGui::DestroyContext(); }

  static std::span<const std::uint8_t> dejavu() {
    static const std::string bytes = test::read_file(kDejaVu);
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }
};

TEST_F(ThemeFonts, EmbeddedFacesAreTheFetchedFiles) {
  EXPECT_EQ(assets::font_regular_ttf().size(), 431196u);
  EXPECT_EQ(assets::font_semibold_ttf().size(), 425904u);
  EXPECT_EQ(bytes_of(assets::font_regular_ttf()), test::read_file(TAVO_FONT_REGULAR_FILE));
  EXPECT_EQ(bytes_of(assets::font_semibold_ttf()), test::read_file(TAVO_FONT_SEMIBOLD_FILE));
}

TEST_F(ThemeFonts, SourceSansFirstWithOtherScriptsFromTheFallback) {
  ASSERT_TRUE(theme::install(1.0f));
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ASSERT_TRUE(atlas->Build());

  const Reference regular(assets::font_regular_ttf(), 16);
  const Reference semibold(assets::font_semibold_ttf(), 16);
  const Reference fallback(dejavu(), 16);
  ImFont* sans = theme::font(theme::Face::Regular, 16);
  ImFont* bold = theme::font(theme::Face::Semibold, 16);
  ASSERT_NE(sans, nullptr);
  EXPECT_EQ(sans->FontSize, 16);
  EXPECT_EQ(ImGui::GetIO().FontDefault, sans);

  // Latin comes from Source Sans, in each face's own weight.
  for (ImWchar c : {ImWchar('A'), ImWchar('m'), ImWchar(0x00E9)}) {
    EXPECT_EQ(advance(sans, c), regular.advance(c)) << c;
    EXPECT_EQ(advance(bold, c), semibold.advance(c)) << c;
  }
  float regular_width = 0, semibold_width = 0;
  for (char c : std::string("AaBbMmWwSemibold")) {
    regular_width += regular.advance(static_cast<ImWchar>(c));
    semibold_width += semibold.advance(static_cast<ImWchar>(c));
  }
  EXPECT_NE(regular_width, semibold_width);  // so the faces can be told apart
  EXPECT_NE(regular.advance('m'), fallback.advance('m'));

  // Every one of these is drawn, not replaced; where Source Sans lacks a
  // letter (Hebrew), it is DejaVu Sans's.
  for (ImWchar c : {ImWchar(0x0416) /* Ж */, ImWchar(0x05D0) /* א */, ImWchar(0x2026) /* … */,
                    ImWchar(0x2192) /* → */, ImWchar(0x00B7) /* · */, ImWchar(0x201C) /* “ */,
                    ImWchar(0x2019) /* ’ */, ImWchar(0x03A9) /* Ω */, ImWchar(0x0628) /* ب */,
                    ImWchar(0xFFFD)}) {
    const float want = regular.advance(c) >= 0 ? regular.advance(c) : fallback.advance(c);
    EXPECT_GE(want, 0) << "neither face has U+" << std::hex << c;
    EXPECT_EQ(advance(sans, c), want) << "U+" << std::hex << c;
  }
  EXPECT_LT(regular.advance(0x05D0), 0);  // so the Hebrew letter above came from DejaVu

  // Emoji lie beyond what a 16-bit ImWchar holds: drawn as U+FFFD.
  const float emoji = sans->CalcTextSizeA(16, FLT_MAX, 0, "\xF0\x9F\x98\x80").x;
  EXPECT_EQ(emoji, advance(sans, 0xFFFD));

  // Where Noto Sans CJK is installed, the sizes that show names have CJK.
  if (std::filesystem::exists(kNotoCjk)) {
    for (theme::Face face : {theme::Face::Regular, theme::Face::Semibold}) {
      for (float size : {14.0f, 17.0f}) {
        EXPECT_NE(theme::font(face, size)->FindGlyphNoFallback(0x4E2D /* 中 */), nullptr) << size;
        EXPECT_NE(theme::font(face, size)->FindGlyphNoFallback(0x3042 /* あ */), nullptr) << size;
      }
    }
  }

  const std::size_t texture = static_cast<std::size_t>(atlas->TexWidth) * atlas->TexHeight * 4;
  std::printf("atlas at scale 1: %d x %d (%zu KiB as RGBA)\n", atlas->TexWidth, atlas->TexHeight,
              texture >> 10);
  EXPECT_LE(texture, kAtlasBudget);
}

TEST_F(ThemeFonts, ScaleTwoDoublesEverySize) {
  ASSERT_TRUE(theme::install(2.0f));
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ASSERT_TRUE(atlas->Build());
  EXPECT_EQ(theme::scale(), 2.0f);
  for (float size : theme::kFontSizes) {
    for (theme::Face face : {theme::Face::Regular, theme::Face::Semibold}) {
      ImFont* font = theme::font(face, size);
      ASSERT_NE(font, nullptr);
      EXPECT_EQ(font->FontSize, 2 * size);
      EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);
      if (size <= 17) {  // the sizes that show names
        EXPECT_NE(font->FindGlyphNoFallback(0x0416), nullptr) << size;
        EXPECT_NE(font->FindGlyphNoFallback(0x05D0), nullptr) << size;
      }
    }
  }
  const Reference regular(assets::font_regular_ttf(), 32);
  EXPECT_EQ(advance(theme::font(theme::Face::Regular, 16), 'm'), regular.advance('m'));
  std::printf("atlas at scale 2: %d x %d\n", atlas->TexWidth, atlas->TexHeight);
}

TEST_F(ThemeFonts, EmptyEmbeddedFacesFallBackToTheSystemFace) {
  ASSERT_TRUE(theme::install(1.0f, theme::FontData{}));
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  const Reference fallback(dejavu(), 16);
  ImFont* sans = theme::font(theme::Face::Regular, 16);
  EXPECT_EQ(advance(sans, 'm'), fallback.advance('m'));
  EXPECT_EQ(advance(sans, 0x05D0), fallback.advance(0x05D0));
}

}  // namespace
}  // namespace tavo::app::ui
