#include "ui/theme.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <iterator>

namespace tavo::app::ui::theme {
namespace {

constexpr std::size_t kSizeCount = std::size(kFontSizes);
std::array<std::array<ImFont*, kSizeCount>, 2> g_fonts{};
float g_scale = 1.0f;

// Where each face comes from. The system's DejaVu Sans stands in until the
// product's own faces are embedded; only this function changes then.
const char* face_path(Face face) {
  return face == Face::Regular ? "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
                               : "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
}

ImVec4 vec(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

// Latin-1 plus the punctuation the window's own texts use. Every glyph is
// rasterised at every size up front, so the set stays small: other scripts
// come from a fallback face merged in later.
const ImWchar* glyph_ranges() {
  static ImVector<ImWchar> ranges;
  if (ranges.empty()) {
    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(ImGui::GetIO().Fonts->GetGlyphRangesDefault());
    builder.AddText("\u2013\u2014\u2018\u2019\u201C\u201D\u2022\u2026\u2190\u2192\u2713\u00B7");
    builder.BuildRanges(&ranges);
  }
  return ranges.Data;
}

void load_fonts(bool* found) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  *found = true;
  for (int f = 0; f < 2; ++f) {
    const Face face = static_cast<Face>(f);
    const bool exists = std::filesystem::exists(face_path(face));
    if (!exists) *found = false;
    for (std::size_t i = 0; i < kSizeCount; ++i) {
      ImFontConfig config;
      config.OversampleH = 2;
      config.OversampleV = 1;
      config.PixelSnapH = true;
      const float pixels = std::round(kFontSizes[i] * g_scale);
      ImFont* font = nullptr;
      if (exists) font = atlas->AddFontFromFileTTF(face_path(face), pixels, &config, glyph_ranges());
      if (font == nullptr) {
        config.SizePixels = pixels;
        font = atlas->AddFontDefault(&config);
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

ImFont* font(Face face, float size) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < kSizeCount; ++i) {
    if (kFontSizes[i] <= size) best = i;
  }
  return g_fonts[static_cast<std::size_t>(face)][best];
}

bool install(float content_scale) {
  g_scale = content_scale > 0 && std::isfinite(content_scale) ? content_scale : 1.0f;
  bool found = false;
  load_fonts(&found);
  set_style();
  return found;
}

}  // namespace tavo::app::ui::theme
