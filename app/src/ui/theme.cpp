#include "ui/theme.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>

#include "assets.hpp"

namespace tavo::app::ui::theme {
namespace {

constexpr std::size_t kSizeCount = std::size(kFontSizes);
std::array<std::array<ImFont*, kSizeCount>, 2> g_fonts{};
float g_scale = 1.0f;

// System faces merged behind the embedded ones for the scripts those lack,
// per face: DejaVu Sans (always installed with the application) and, where
// installed, Noto Sans CJK (a collection; its first face covers the shared
// ideographs and kana).
constexpr const char* kFallbackFace[2] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                          "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};
constexpr const char* kCjkFace[2] = {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                                     "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"};
// Names, file names and paths are shown at the text sizes up to 17; larger
// sizes are headings in the application's own words. Other scripts than
// Latin are merged into the text sizes only: every glyph is rasterised at
// every size it is in, and the atlas stays under about 16 MiB as RGBA at
// scale 1 (15 MiB with CJK; about 42 MiB at scale 2).
constexpr float kScriptsMaxSize = 17;
// CJK glyphs are many (about 2,700 here), so they go into two sizes only,
// the ones that show device and file names most: titles and rows (17) and
// second lines and paths (14). Elsewhere they show as U+FFFD.
constexpr float kCjkSizes[] = {14, 17};

bool has_cjk(float size) {
  for (float s : kCjkSizes) {
    if (s == size) return true;
  }
  return false;
}

// A font file mapped read-only for the life of the process: the atlas
// reads outlines from it whenever it is built, and only the pages it
// touches stay in memory (a CJK collection is about 20 MB).
struct MappedFile {
  void* data = nullptr;
  int size = 0;
};

const MappedFile& mapped(const char* path) {
  static std::map<std::string, MappedFile> files;
  auto [it, added] = files.try_emplace(path);
  if (!added) return it->second;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return it->second;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size < (1 << 30)) {
    void* data = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data != MAP_FAILED) it->second = {data, static_cast<int>(st.st_size)};
  }
  ::close(fd);
  return it->second;
}

ImVec4 vec(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

// Every glyph is rasterised at every size up front, so the set is chosen:
// Latin with its extensions, Greek, Cyrillic, Hebrew and Arabic letters (not
// shaped: ImGui draws them one by one, left to right), punctuation, currency
// signs, arrows, the check mark and U+FFFD, which stands for what cannot be
// drawn (characters beyond U+FFFF such as emoji: ImWchar is 16-bit here).
const ImWchar* text_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
      0x0370, 0x03FF,  // Greek
      0x0400, 0x04FF,  // Cyrillic
      0x0590, 0x05FF,  // Hebrew
      0x0600, 0x06FF,  // Arabic
      0x1E00, 0x1EFF,  // Latin Extended Additional (Vietnamese)
      0x2000, 0x206F,  // General Punctuation: – — ‘ ’ “ ” • …
      0x20A0, 0x20BF,  // Currency symbols
      0x2190, 0x2199,  // Arrows: ← ↑ → ↓ ↔ ↕ and the diagonals
      0x2713, 0x2713,  // Check mark
      0xFFFD, 0xFFFD,  // Replacement character
      0,
  };
  return ranges;
}

// The headings' set: Latin-1 and the punctuation and signs above.
const ImWchar* heading_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x00FF, 0x2000, 0x206F, 0x20A0, 0x20BF, 0x2190, 0x2199, 0x2713, 0x2713, 0xFFFD, 0xFFFD, 0,
  };
  return ranges;
}

// Horizontal oversampling sharpens small text on ordinary screens; large or
// high-density text gains little from it, and it doubles a glyph's room in
// the atlas. Fallback scripts never get it.
constexpr float kOversampleMaxPixels = 20;

ImFontConfig base_config(float pixels, bool merge) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // embedded or mapped: never freed by ImGui
  config.OversampleH = !merge && pixels <= kOversampleMaxPixels ? 2 : 1;
  config.OversampleV = 1;
  config.PixelSnapH = true;
  config.MergeMode = merge;
  config.SizePixels = pixels;
  return config;
}

// Adds `data` as a face of the font being built (the first call) or merged
// into it (later calls). Null when there is no data.
ImFont* add_face(std::span<const std::uint8_t> data, float pixels, bool merge, const ImWchar* ranges) {
  if (data.empty()) return nullptr;
  ImFontConfig config = base_config(pixels, merge);
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data.data()),
                                                    static_cast<int>(data.size()), pixels, &config, ranges);
}

std::span<const std::uint8_t> as_span(const MappedFile& f) {
  return {static_cast<const std::uint8_t*>(f.data), static_cast<std::size_t>(f.size)};
}

std::span<const std::uint8_t> embedded(Face face, const FontData& data) {
  return face == Face::Regular ? data.regular : data.semibold;
}

void load_fonts(const FontData& data, bool* found) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  // A texture of the height the glyphs need, not the next power of two.
  atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  *found = true;
  for (int f = 0; f < 2; ++f) {
    const Face face = static_cast<Face>(f);
    const auto primary = embedded(face, data);
    const auto fallback = as_span(mapped(kFallbackFace[f]));
    auto cjk = as_span(mapped(kCjkFace[f]));
    if (cjk.empty()) cjk = as_span(mapped(kCjkFace[0]));
    if (primary.empty() && fallback.empty()) *found = false;
    for (std::size_t i = 0; i < kSizeCount; ++i) {
      const float size = kFontSizes[i];
      const float pixels = std::round(size * g_scale);
      const ImWchar* ranges = size <= kScriptsMaxSize ? text_ranges() : heading_ranges();
      ImFont* font = add_face(primary, pixels, false, ranges);
      if (font == nullptr) {
        font = add_face(fallback, pixels, false, ranges);
      } else {
        add_face(fallback, pixels, true, ranges);
      }
      if (font == nullptr) {
        ImFontConfig config = base_config(pixels, false);
        font = atlas->AddFontDefault(&config);
      } else if (has_cjk(size)) {
        add_face(cjk, pixels, true, atlas->GetGlyphRangesChineseSimplifiedCommon());
      }
      g_fonts[static_cast<std::size_t>(f)][i] = font;
    }
  }
  // The default font is the regular face at 16.
  ImGui::GetIO().FontDefault = font(Face::Regular, 16);
}

void set_style() {
  ImGuiStyle style;
  ImGui::StyleColorsDark(&style);
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0;
  style.ChildBorderSize = 0;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;
  style.WindowRounding = kFloatingRounding;
  style.ChildRounding = 0;
  style.PopupRounding = kFloatingRounding;
  style.FrameRounding = kWidgetRounding;
  style.GrabRounding = kWidgetRounding;
  style.TabRounding = kWidgetRounding;
  style.ScrollbarRounding = kWidgetRounding;
  style.ItemSpacing = ImVec2(kItemSpacing, kItemSpacing);
  style.ItemInnerSpacing = ImVec2(8, 8);
  style.FramePadding = ImVec2(kButtonPadX, kButtonPadY);
  style.ScrollbarSize = kScrollbarWidth;

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = vec(kTextPrimary);
  c[ImGuiCol_TextDisabled] = vec(kTextDisabled);
  c[ImGuiCol_WindowBg] = vec(kBackground);
  c[ImGuiCol_ChildBg] = vec(kBackground);
  c[ImGuiCol_PopupBg] = vec(kFloating);
  c[ImGuiCol_Border] = vec(kHairline);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = vec(kSelectedFill);
  c[ImGuiCol_FrameBgHovered] = vec(kControlHoverFill);
  c[ImGuiCol_FrameBgActive] = vec(kControlHoverFill);
  c[ImGuiCol_Button] = vec(kSelectedFill);
  c[ImGuiCol_ButtonHovered] = vec(kControlHoverFill);
  c[ImGuiCol_ButtonActive] = vec(kControlHoverFill);
  c[ImGuiCol_Header] = vec(kSelection);
  c[ImGuiCol_HeaderHovered] = vec(kControlHoverFill);
  c[ImGuiCol_HeaderActive] = vec(kSelection);
  c[ImGuiCol_Separator] = vec(kHairline);
  c[ImGuiCol_SeparatorHovered] = vec(kStrongBorder);
  c[ImGuiCol_SeparatorActive] = vec(kStrongBorder);
  c[ImGuiCol_TextSelectedBg] = vec(kSelection);
  c[ImGuiCol_CheckMark] = vec(kAccent);
  c[ImGuiCol_SliderGrab] = vec(kAccent);
  c[ImGuiCol_SliderGrabActive] = vec(kAccent);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = vec(kStrongBorder);
  c[ImGuiCol_ScrollbarGrabHovered] = vec(kTextTertiary);
  c[ImGuiCol_ScrollbarGrabActive] = vec(kTextSecondary);
  c[ImGuiCol_NavHighlight] = vec(kAccent);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.47f);

  style.ScaleAllSizes(g_scale);
  ImGui::GetStyle() = style;
}

}  // namespace

float scale() { return g_scale; }

namespace {
std::size_t size_index(float size) {
  std::size_t best = kSizeCount - 1;
  for (std::size_t i = kSizeCount; i-- > 0;) {
    if (kFontSizes[i] >= size) best = i;
  }
  return best;
}
}  // namespace

float rasterised_size(float size) { return kFontSizes[size_index(size)]; }

ImFont* font(Face face, float size) { return g_fonts[static_cast<std::size_t>(face)][size_index(size)]; }

bool install(float content_scale) {
  return install(content_scale, FontData{assets::font_regular_ttf(), assets::font_semibold_ttf()});
}

bool install(float content_scale, const FontData& faces) {
  g_scale = content_scale > 0 && std::isfinite(content_scale) ? content_scale : 1.0f;
  bool found = false;
  load_fonts(faces, &found);
  set_style();
  return found;
}

}  // namespace tavo::app::ui::theme
