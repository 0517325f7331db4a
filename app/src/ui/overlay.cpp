// The status line: a card with a soft shadow over the bottom right of every
// page while a status is shown.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "ui/pages.hpp"
#include "ui/theme.hpp"

namespace tavo::app::ui {

using theme::px;

// Measures the text first and grows the card from its fixed bottom right corner up and to the
// left. Without a status to show at this moment it draws nothing.
void draw_status_overlay(PageContext& ctx) {
  const Instant now = std::chrono::steady_clock::now();
  const std::optional<std::string> status = shown_status(ctx.state.views.state, now);
  if (!status) return;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImFont* font = theme::font(theme::Face::Regular, 15);
  const ImVec2 pad(px(theme::kOverlayPadX), px(theme::kOverlayPadY));
  // Long texts wrap at half the window's width, but not below 200: a 1000 wide window wraps at
  // 500.
  const float wrap = std::max(viewport->Size.x / 2, px(200));
  const ImVec2 text = font->CalcTextSizeA(font->FontSize, 1e9f, wrap, status->data(), status->data() + status->size());
  const ImVec2 max(viewport->Pos.x + viewport->Size.x - px(theme::kOverlayRight),
                   viewport->Pos.y + viewport->Size.y - px(theme::kOverlayBottom));
  const ImVec2 min(max.x - text.x - 2 * pad.x, max.y - text.y - 2 * pad.y);
  const float rounding = px(theme::kOverlayRounding);
  // The foreground list lies over the windows and is no window itself, so the card takes no
  // clicks.
  ImDrawList* list = ImGui::GetForegroundDrawList();
  // A soft shadow: stacked rounded rectangles, widest and faintest first.
  constexpr int kLayers = 8;
  const float offset = px(theme::kShadowOffsetY);
  const float spread = px(theme::kShadowBlur) / 2;
  // The layers overlap, so each gets an eighth of the opacity: 160 becomes 20 per layer, adding up
  // to nearly the full shade by the card.
  const int alpha = ((theme::kOverlayShadow >> IM_COL32_A_SHIFT) & 0xFF) / kLayers;
  for (int i = 0; i < kLayers; ++i) {
    // Runs from the full spread down to an eighth of it: 12, 10.5 and so on to 1.5 for a spread of
    // 12.
    const float grow = spread * (1.0f - static_cast<float>(i) / kLayers);
    list->AddRectFilled(ImVec2(min.x - grow, min.y - grow + offset), ImVec2(max.x + grow, max.y + grow + offset),
                        IM_COL32(0, 0, 0, alpha), rounding + grow);
  }
  list->AddRectFilled(min, max, theme::kSelectedFill, rounding);
  list->AddRect(min, max, theme::kStrongBorder, rounding, 0, 1.0f);
  // The same wrap width as in the measurement, so the lines break where the card expects them.
  list->AddText(font, font->FontSize, ImVec2(min.x + pad.x, min.y + pad.y), theme::kTextPrimary, status->data(),
                status->data() + status->size(), wrap);
}

}  // namespace tavo::app::ui
