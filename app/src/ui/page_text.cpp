/*
 * Measures and draws text at sizes between the ones the theme rasterises. Measuring, cutting and
 * drawing share one SizedFont, so a width measured here is the width drawn. Plain drawing only
 * adds to a draw list; text_item and link_text also take up layout space.
 */
#include "ui/page_text.hpp"

#include <imgui_internal.h>

#include "ui/components.hpp"

namespace tavo::app::ui {

using theme::px;

SizedFont sized_font(theme::Face face, float points) {
  ImFont* font = theme::font(face, points);
  // Scales the font's pixel height by the wanted size over the rasterised one: a 36-pixel font
  // rasterised for 18 and asked for 17 gives 36 * 17 / 18 = 34.
  return {font, font->FontSize * points / theme::rasterised_size(points)};
}

ImVec2 text_size(const SizedFont& f, std::string_view text, float wrap_width) {
  // The end is passed because a string_view need not finish with a null; the huge maximum width
  // leaves wrap_width as the only limit.
  return f.font->CalcTextSizeA(f.size, 1e9f, wrap_width, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* list, const SizedFont& f, ImVec2 pos, ImU32 colour, std::string_view text,
               float wrap_width) {
  list->AddText(f.font, f.size, pos, colour, text.data(), text.data() + text.size(), wrap_width);
}

void text_item(const SizedFont& f, ImU32 colour, std::string_view text, float wrap_width) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  draw_text(ImGui::GetWindowDrawList(), f, pos, colour, text, wrap_width);
  ImGui::Dummy(text_size(f, text, wrap_width));
}

std::string fit_width(const SizedFont& f, std::string_view text, float width) {
  return truncate_to_width(text, width, [&f](std::string_view t) { return text_size(f, t).x; });
}

void draw_fitted(ImDrawList* list, const SizedFont& f, ImVec2 pos, ImU32 colour, std::string_view text,
                 float width) {
  if (text_size(f, text).x <= width) {
    draw_text(list, f, pos, colour, text);
  } else {
    draw_text(list, f, pos, colour, fit_width(f, text, width));
  }
}

bool link_text(const char* id_text, const SizedFont& f, std::string_view text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const ImGuiID id = window->GetID(id_text);
  const std::optional<ItemBox> box = clickable_box(id, text_size(f, text));
  if (!box) return false;
  const auto& [bb, pressed, hovered, held] = *box;
  const ImVec2 pos = bb.Min;
  ImDrawList* list = window->DrawList;
  draw_text(list, f, pos, theme::kAccent, text);
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Kept inside the box's bottom edge, so hovering leaves the layout alone.
    const float y = bb.Max.y - px(1);
    list->AddLine(ImVec2(bb.Min.x, y), ImVec2(bb.Max.x, y), theme::kAccent, px(1));
  }
  if (nav_focused(id)) focus_ring(bb.Min, bb.Max, px(4));
  return pressed;
}

}  // namespace tavo::app::ui
