// The navigation panel on the left (the logo, a row per page with the
// offers' badge, the connection summary and the version) and the central
// area that draws the current page.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "ui/components.hpp"
#include "ui/pages.hpp"
#include "ui/theme.hpp"

namespace tavo::app::ui {
namespace {

using theme::px;

// One simple line icon per page, centred on `c`, about 16 px across.
void nav_icon(ImDrawList* list, Page page, ImVec2 c, ImU32 colour) {
  // Offsets below are in units of `s` from the centre, so an icon keeps its shape at any scale:
  // the phone is 10 units wide and 16 high.
  const float s = px(1);
  const float w = 1.5f * s;
  switch (page) {
    case Page::Devices:  // a phone
      list->AddRect(ImVec2(c.x - 5 * s, c.y - 8 * s), ImVec2(c.x + 5 * s, c.y + 8 * s), colour, 2.5f * s, 0, w);
      list->AddLine(ImVec2(c.x - 1.5f * s, c.y + 5 * s), ImVec2(c.x + 1.5f * s, c.y + 5 * s), colour, w);
      break;
    case Page::Transfers:  // an arrow up beside an arrow down
      // The shaft comes first, then two strokes that meet at its tip; the second arrow is the
      // first one turned half round about `c`.
      list->AddLine(ImVec2(c.x - 4 * s, c.y + 7 * s), ImVec2(c.x - 4 * s, c.y - 7 * s), colour, w);
      list->AddLine(ImVec2(c.x - 8 * s, c.y - 3 * s), ImVec2(c.x - 4 * s, c.y - 7 * s), colour, w);
      list->AddLine(ImVec2(c.x, c.y - 3 * s), ImVec2(c.x - 4 * s, c.y - 7 * s), colour, w);
      list->AddLine(ImVec2(c.x + 4 * s, c.y - 7 * s), ImVec2(c.x + 4 * s, c.y + 7 * s), colour, w);
      list->AddLine(ImVec2(c.x, c.y + 3 * s), ImVec2(c.x + 4 * s, c.y + 7 * s), colour, w);
      list->AddLine(ImVec2(c.x + 8 * s, c.y + 3 * s), ImVec2(c.x + 4 * s, c.y + 7 * s), colour, w);
      break;
    case Page::Settings:  // three sliders
      // i runs over -1, 0, 1: the lines lie at -5, 0 and 5 from the centre and the knobs at -3, 0
      // and 3 along them, which gives a diagonal.
      for (int i = -1; i <= 1; ++i) {
        const float y = c.y + static_cast<float>(i) * 5 * s;
        const float knob = c.x + static_cast<float>(i) * 3 * s;
        list->AddLine(ImVec2(c.x - 8 * s, y), ImVec2(c.x + 8 * s, y), colour, w);
        list->AddCircleFilled(ImVec2(knob, y), 2.2f * s, colour, 10);
      }
      break;
    case Page::HowToUse:  // an "i" in a circle
      list->AddCircle(c, 8 * s, colour, 24, w);
      list->AddLine(ImVec2(c.x, c.y - 1 * s), ImVec2(c.x, c.y + 4.5f * s), colour, w);
      list->AddCircleFilled(ImVec2(c.x, c.y - 4 * s), 1.2f * s, colour, 8);
      break;
  }
}

// A navigation row: returns true when clicked.
bool nav_row(Page page, bool selected, const std::string* badge) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const std::string_view label = page_label(page);
  // The id comes from the label, so two pages must not share one. A string_view need not end in a
  // null, hence the explicit end pointer.
  const ImGuiID id = window->GetID(label.data(), label.data() + label.size());
  const std::optional<ItemBox> box =
      clickable_box(id, ImVec2(ImGui::GetContentRegionAvail().x, px(theme::kNavRowHeight)));
  if (!box) return false;
  const auto& [bb, pressed, hovered, held] = *box;
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  ImDrawList* list = window->DrawList;
  const float rounding = px(theme::kWidgetRounding);
  // Selection wins over hover, so the current page's row keeps its fill under the pointer.
  if (selected) {
    list->AddRectFilled(bb.Min, bb.Max, theme::kSelectedFill, rounding);
  } else if (hovered) {
    list->AddRectFilled(bb.Min, bb.Max, theme::kNavHoverFill, rounding);
  }
  const float mid = (bb.Min.y + bb.Max.y) / 2;
  nav_icon(list, page, ImVec2(bb.Min.x + px(theme::kNavIconX), mid), selected ? theme::kAccent : theme::kTextSecondary);
  ImFont* font = theme::font(selected ? theme::Face::Semibold : theme::Face::Regular, 16);
  text_at(list, font, ImVec2(bb.Min.x + px(theme::kNavLabelX), mid - font->FontSize / 2),
          selected ? theme::kTextPrimary : theme::kTextSecondary, label);
  if (badge != nullptr) {
    const float r = px(theme::kBadgeRadius);
    // Measured from the row's right edge, so the badge stays put whatever the length of the label.
    const ImVec2 c(bb.Max.x - px(theme::kBadgeRightGap) - r, mid);
    list->AddCircleFilled(c, r, theme::kAccent, 24);
    ImFont* small = theme::font(theme::Face::Semibold, 13);
    // 1e9 means no width limit and 0 no wrapping: the size of the text on one line, used to centre
    // it in the circle.
    const ImVec2 t = small->CalcTextSizeA(small->FontSize, 1e9f, 0, badge->data(), badge->data() + badge->size());
    text_at(list, small, ImVec2(c.x - t.x / 2, c.y - t.y / 2), theme::kTextOnAccent, *badge);
  }
  if (nav_focused(id)) focus_ring(bb.Min, bb.Max, rounding);
  return pressed;
}

}  // namespace

// Lays out the logo, name and page rows from the top with the cursor, then places the summary and
// version from the panel's bottom edge. A click on a row just changes state.page;
// draw_current_page reads it when it draws.
void draw_navigation(PageContext& ctx) {
  const ImVec2 panel = ImGui::GetWindowPos();
  const float panel_height = ImGui::GetWindowHeight();
  ImDrawList* list = ImGui::GetWindowDrawList();

  ImGui::Dummy(ImVec2(0, px(8)));
  if (ctx.logo_texture != 0) {
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(ctx.logo_texture)),
                 ImVec2(px(theme::kNavLogoSide), px(theme::kNavLogoSide)));
  } else {
    // Holds the logo's place when there is no texture, so the rows below do not move.
    ImGui::Dummy(ImVec2(px(theme::kNavLogoSide), px(theme::kNavLogoSide)));
  }
  ImGui::Dummy(ImVec2(0, px(4)));
  ImGui::PushFont(theme::font(theme::Face::Semibold, 23));
  ImGui::TextUnformatted("Tavo");
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, px(20)));

  WindowState& state = ctx.state;
  const std::size_t offers = state.views.offers.size();
  const std::string* badge = nullptr;
  // The lambda dereferences what offer_badge returns, so it must not run for a count of 0. The
  // pointer then stays null and nav_row draws no circle.
  if (offers > 0) {
    badge = &state.offer_badge.get(offers, [](std::size_t n) { return *offer_badge(n); });
  }
  for (const Page page : kPages) {
    // `selected` is passed before the click is known, so the clicked row gets its selected look in
    // the next frame.
    if (nav_row(page, page == state.page, page == Page::Transfers ? badge : nullptr)) state.page = page;
  }

  // The connection summary and the version sit on the panel's bottom margin.
  const std::size_t connected = state.views.state.connected.size();
  const std::string& summary = state.connection_summary.get(connected, connection_summary);
  ImFont* summary_font = theme::font(theme::Face::Regular, 14);
  ImFont* version_font = theme::font(theme::Face::Regular, 13);
  // Built on the first call and kept for the rest of the run.
  static const std::string version = version_line();
  const float left = panel.x + px(theme::kNavPadX);
  // Worked out from the bottom up, the version first and the summary above it. With the panel's
  // bottom at 700, a margin of 20 and unscaled fonts, the version starts at 700 - 20 - 13 = 667
  // and the summary at 667 - 10 - 14 = 643.
  const float version_y = panel.y + panel_height - px(theme::kNavPadBottom) - version_font->FontSize;
  const float summary_y = version_y - px(10) - summary_font->FontSize;
  // status_dot draws at the cursor, while the two texts go straight to the draw list, so the
  // cursor is moved for the dot alone. The summary starts 18 units to the right to leave room for
  // it.
  ImGui::SetCursorScreenPos(ImVec2(left, summary_y));
  ImGui::PushFont(summary_font);
  status_dot(connected > 0);
  ImGui::PopFont();
  text_at(list, summary_font, ImVec2(left + px(18), summary_y), theme::kTextSecondary, summary);
  text_at(list, version_font, ImVec2(left, version_y), theme::kTextTertiary, version);
}

// Must run inside the window that holds the content, because it narrows that window's own layout
// rectangles. The limit has to be set before the banners and the page, which take their widths
// from it.
void draw_current_page(PageContext& ctx) {
  // The content column is at most this wide, from the left margin.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float max_right = window->ContentRegionRect.Min.x + px(theme::kCentralMaxWidth);
  // Both rectangles are narrowed because ImGui uses both: GetContentRegionAvail measures against
  // the content region, and widgets that fill the line use the work rectangle. Begin sets them
  // again in each frame, so this is repeated each time. min leaves a narrower window as it is:
  // with a limit of 1240, a right edge at 900 stays at 900.
  window->ContentRegionRect.Max.x = std::min(window->ContentRegionRect.Max.x, max_right);
  window->WorkRect.Max.x = std::min(window->WorkRect.Max.x, max_right);

  if (shows_offer_banners(ctx.state.page)) draw_offer_banners(ctx);
  // A page that changes state.page while it draws, as a started send does, still finishes this
  // frame; the new page shows in the next.
  switch (ctx.state.page) {
    case Page::Devices:
      draw_devices_page(ctx);
      break;
    case Page::Transfers:
      draw_transfers_page(ctx);
      break;
    case Page::Settings:
      draw_settings_page(ctx);
      break;
    case Page::HowToUse:
      draw_help_page(ctx);
      break;
  }
  // ImGui wants the cursor's last move followed by an item.
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace tavo::app::ui
