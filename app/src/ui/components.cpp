/*
 * Paints the widgets straight into ImGui's window draw list and leans on ImGui's internals for
 * layout, input and focus. A control takes a box at the cursor, registers it with ItemSize and
 * ItemAdd, lets ButtonBehavior decide hover and press, and then paints from the result. Gradient
 * shapes are first filled in white and then recoloured vertex by vertex in shade_gradient. Two
 * pieces of state outlast a call: the stack of open cards, which makes begin_card and end_card a
 * strict pair, and the animation flag, which toggle_switch raises and new_frame clears.
 */
#include "ui/components.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "ui/theme.hpp"

namespace tavo::app::ui {
namespace {

using theme::px;

bool g_animating = false;

// What begin_card must remember for end_card, because the cursor has moved on by the time the
// frame is drawn.
struct CardFrame {
  ImDrawList* list = nullptr;
  ImVec2 origin;
  float width = 0;
};
std::array<CardFrame, 4> g_cards{};
// Number of open cards; the innermost one is at g_card_depth - 1.
std::size_t g_card_depth = 0;

ImU32 scale_rgb(ImU32 c, float factor, float alpha) {
  // Each colour channel is capped at 1, so a factor above 1 flattens bright colours instead of
  // overflowing.
  ImVec4 v = ImGui::ColorConvertU32ToFloat4(c);
  return ImGui::ColorConvertFloat4ToU32(
      ImVec4(std::min(v.x * factor, 1.0f), std::min(v.y * factor, 1.0f), std::min(v.z * factor, 1.0f), v.w * alpha));
}

ImU32 with_alpha(ImU32 c, float alpha) { return scale_rgb(c, 1.0f, alpha); }

ImU32 lerp_colour(ImU32 a, ImU32 b, float t) {
  const ImVec4 x = ImGui::ColorConvertU32ToFloat4(a);
  const ImVec4 y = ImGui::ColorConvertU32ToFloat4(b);
  return ImGui::ColorConvertFloat4ToU32(ImVec4(x.x + (y.x - x.x) * t, x.y + (y.y - x.y) * t,
                                               x.z + (y.z - x.z) * t, x.w + (y.w - x.w) * t));
}

// The gradient's colour at t in [0, 1] across its three stops.
ImU32 gradient_at(float t) {
  // Anti-aliased edges put some vertices slightly outside the shape, so t can fall just below 0 or
  // above 1.
  t = std::clamp(t, 0.0f, 1.0f);
  // Each half of the range is stretched to a full blend: t = 0.75 gives (0.75 - 0.5) * 2 = 0.5,
  // midway between the second and third stops.
  return t < 0.5f ? lerp_colour(theme::kGradient[0], theme::kGradient[1], t * 2)
                  : lerp_colour(theme::kGradient[1], theme::kGradient[2], (t - 0.5f) * 2);
}

}  // namespace

void text_at(ImDrawList* list, ImFont* font, ImVec2 pos, ImU32 colour, std::string_view text) {
  // The explicit end pointer matters because a string_view need not be null-terminated.
  list->AddText(font, font->FontSize, pos, colour, text.data(), text.data() + text.size());
}

void new_frame() { g_animating = false; }
bool animating() { return g_animating; }

bool nav_focused(ImGuiID id) {
  const ImGuiContext& g = *GImGui;
  // Holding the navigation id is not enough: the highlight must be showing and the focused window
  // must be the one being drawn. Call this while the item's window is current.
  return g.NavId == id && !g.NavDisableHighlight && g.NavWindow == g.CurrentWindow;
}

void focus_ring(ImVec2 min, ImVec2 max, float rounding) {
  // AddRect centres its stroke on the path, so half the width is added to keep the inner edge at
  // the gap. A gap of 2 and a width of 2 put the path 3 px out. The rounding grows by the same
  // amount, which keeps the corners concentric.
  const float gap = px(theme::kFocusRingGap) + px(theme::kFocusRingWidth) / 2;
  ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - gap, min.y - gap), ImVec2(max.x + gap, max.y + gap),
                                      theme::kAccent, rounding + gap, 0, px(theme::kFocusRingWidth));
}

void shade_gradient(ImDrawList* list, int vertex_begin, float x0, float x1, float brightness, float alpha) {
  // At least 1, so a shape without width does not divide by zero.
  const float span = std::max(x1 - x0, 1.0f);
  for (int i = vertex_begin; i < list->VtxBuffer.Size; ++i) {
    ImDrawVert& v = list->VtxBuffer[i];
    // The vertex's own alpha is kept because the outer edge vertices of an anti-aliased shape are
    // transparent; overwriting it would make the edges hard.
    const float vertex_alpha = static_cast<float>((v.col >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
    v.col = scale_rgb(gradient_at((v.pos.x - x0) / span), brightness, vertex_alpha * alpha);
  }
}

bool page_header(std::string_view title, std::string_view subtitle, const HeaderAction* action) {
  ImFont* title_font = theme::font(theme::Face::Semibold, 30);
  ImFont* subtitle_font = theme::font(theme::Face::Regular, 16);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawList* list = ImGui::GetWindowDrawList();
  text_at(list, title_font, start, theme::kTextPrimary, title);
  const float subtitle_y = start.y + title_font->FontSize + px(4);
  text_at(list, subtitle_font, ImVec2(start.x, subtitle_y), theme::kTextSecondary, subtitle);
  const float block = subtitle_y + subtitle_font->FontSize - start.y;
  bool pressed = false;
  if (action != nullptr) {
    const float h = px(action->height);
    const float w = ImGui::CalcTextSize(action->label).x + 2 * px(theme::kButtonPadX);
    // Centres the button on the text block. With fonts of 30 and 16 at scale 1 the block is 30 + 4
    // + 16 = 50, so a button of height 40 starts 5 px down.
    ImGui::SetCursorScreenPos(ImVec2(start.x + width - w, start.y + (block - h) / 2));
    pressed = styled_button(action->style, action->label, ImVec2(w, h));
  }
  // The button moved the cursor, so go back and reserve the whole block as one item; what follows
  // then starts at the same place with or without an action.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, block));
  return pressed;
}

void begin_card(const char* id) {
  IM_ASSERT(g_card_depth < g_cards.size());
  CardFrame& card = g_cards[g_card_depth++];
  card.list = ImGui::GetWindowDrawList();
  card.origin = ImGui::GetCursorScreenPos();
  card.width = ImGui::GetContentRegionAvail().x;
  // The rows draw on top; the frame goes under them once their height is known.
  card.list->ChannelsSplit(2);
  card.list->ChannelsSetCurrent(1);
  // Scopes the rows' ids, so equal labels in differently named cards do not collide.
  ImGui::PushID(id);
  ImGui::BeginGroup();
  ImGui::Indent(px(theme::kCardInset));
  // Indent moves only the left edge, so the right inset has to come off the item width.
  ImGui::PushItemWidth(card.width - 2 * px(theme::kCardInset));
}

void card_separator() {
  IM_ASSERT(g_card_depth > 0);
  const CardFrame& card = g_cards[g_card_depth - 1];
  const float y = ImGui::GetCursorScreenPos().y;
  // Measured from the card's origin rather than the indented cursor, so the line crosses the full
  // card, stopping 1 px short of the border at each end.
  card.list->AddLine(ImVec2(card.origin.x + 1, y), ImVec2(card.origin.x + card.width - 1, y), theme::kHairline,
                     1.0f);
  ImGui::Dummy(ImVec2(0, 1));
}

void end_card() {
  IM_ASSERT(g_card_depth > 0);
  CardFrame& card = g_cards[--g_card_depth];
  // Undoes begin_card's pushes in reverse order.
  ImGui::PopItemWidth();
  ImGui::Unindent(px(theme::kCardInset));
  ImGui::EndGroup();
  ImGui::PopID();
  // EndGroup made the rows a single item, so its rectangle gives the card's bottom. Read it before
  // another item is submitted.
  const float bottom = ImGui::GetItemRectMax().y;
  const ImVec2 max(card.origin.x + card.width, bottom);
  // Channel 0 ends up beneath the rows in channel 1 when the two are merged.
  card.list->ChannelsSetCurrent(0);
  card.list->AddRectFilled(card.origin, max, theme::kFloating, px(theme::kCardRounding));
  card.list->AddRect(card.origin, max, theme::kHairline, px(theme::kCardRounding), 0, 1.0f);
  card.list->ChannelsMerge();
}

float primary_brightness(bool enabled, bool hovered, bool held) {
  // Order matters: disabled overrides everything, and held comes before hovered because a held
  // button is usually hovered too.
  if (!enabled) return 0.35f;
  if (held) return 0.82f;
  if (hovered) return 1.0f;
  return 0.94f;
}

bool styled_button(ButtonStyle style, const char* label, ImVec2 size, bool enabled) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const ImGuiID id = window->GetID(label);
  // Leaves out anything after "##", as FindRenderedTextEnd does when drawing. The id uses the full
  // label, so "Open##a" and "Open##b" look alike but stay separate buttons.
  const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
  const ImVec2 pad(px(theme::kButtonPadX), px(theme::kButtonPadY));
  if (size.x <= 0) size.x = text.x + 2 * pad.x;
  if (size.y <= 0) size.y = text.y + 2 * pad.y;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size, 0);
  // Must be in place before ItemAdd, which records the item's flags, and is popped before the
  // early return below so the flag stack stays balanced.
  if (!enabled) ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
  const bool added = ImGui::ItemAdd(bb, id);
  bool hovered = false;
  bool held = false;
  bool pressed = false;
  if (added) pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  if (!enabled) ImGui::PopItemFlag();
  if (!added) return false;
  if (!enabled) hovered = held = pressed = false;
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  ImDrawList* list = window->DrawList;
  const float rounding = size.y / 2;
  ImU32 text_colour = theme::kTextPrimary;
  switch (style) {
    case ButtonStyle::Primary: {
      // Marks where this button's vertices begin, so the recolouring leaves earlier shapes in the
      // list alone.
      const int first = list->VtxBuffer.Size;
      list->AddRectFilled(bb.Min, bb.Max, IM_COL32_WHITE, rounding);
      shade_gradient(list, first, bb.Min.x, bb.Max.x, primary_brightness(enabled, hovered, held));
      text_colour = enabled ? theme::kTextOnAccent : theme::kTextDisabled;
      break;
    }
    case ButtonStyle::Secondary:
    case ButtonStyle::Danger: {
      // A danger button keeps its fill under the mouse; only its border reacts.
      const ImU32 fill = style == ButtonStyle::Danger ? theme::kDangerFill
                         : hovered                    ? theme::kControlHoverFill
                                                      : theme::kSelectedFill;
      list->AddRectFilled(bb.Min, bb.Max, fill, rounding);
      list->AddRect(bb.Min, bb.Max, hovered ? theme::kStrongBorder : theme::kHairline, rounding, 0, 1.0f);
      if (style == ButtonStyle::Danger) {
        text_colour = enabled ? theme::kDangerText : theme::kTextTertiary;
      } else {
        text_colour = enabled ? theme::kTextPrimary : theme::kTextTertiary;
      }
      break;
    }
    case ButtonStyle::Quiet:
      if (hovered) list->AddRectFilled(bb.Min, bb.Max, theme::kQuietHoverFill, rounding);
      text_colour = !enabled ? theme::kTextTertiary : hovered ? theme::kTextPrimary : theme::kTextSecondary;
      break;
  }
  const char* end = ImGui::FindRenderedTextEnd(label);
  list->AddText(ImVec2(bb.Min.x + (size.x - text.x) / 2, bb.Min.y + (size.y - text.y) / 2), text_colour, label,
                end);
  if (nav_focused(id)) focus_ring(bb.Min, bb.Max, rounding);
  return pressed;
}

bool primary_button(const char* label, ImVec2 size, bool enabled) {
  return styled_button(ButtonStyle::Primary, label, size, enabled);
}
bool secondary_button(const char* label, ImVec2 size, bool enabled) {
  return styled_button(ButtonStyle::Secondary, label, size, enabled);
}
bool quiet_button(const char* label, ImVec2 size, bool enabled) {
  return styled_button(ButtonStyle::Quiet, label, size, enabled);
}
bool danger_button(const char* label, ImVec2 size, bool enabled) {
  return styled_button(ButtonStyle::Danger, label, size, enabled);
}

bool toggle_switch(const char* id_text, bool* value) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const ImGuiID id = window->GetID(id_text);
  const float height = px(24);
  const float radius = height / 2;
  const float knob = px(8.5f);
  const float travel = px(20);
  // At scale 1 the track is 20 + 2 * 12 = 44 px wide and 24 high, and the knob's centre slides
  // from x = 12 to x = 32.
  const std::optional<ItemBox> box = clickable_box(id, ImVec2(travel + 2 * radius, height));
  if (!box) return false;
  const auto& [bb, pressed, hovered, held] = *box;
  if (pressed) {
    *value = !*value;
    // Lets ImGui's item queries, such as IsItemEdited, report the change.
    ImGui::MarkItemEdited(id);
  }
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  // The animation's position lives in ImGui's per-window storage, keyed by
  // the switch's id: 0 fully off, 1 fully on.
  float* t = window->StateStorage.GetFloatRef(id, *value ? 1.0f : 0.0f);
  const float target = *value ? 1.0f : 0.0f;
  // A switch seen for the first time was seeded with its current value, so it appears at rest
  // instead of sliding into place.
  if (*t != target) {
    // At 60 frames a second a step is about 0.0167 / 0.12 = 0.14, so a full slide takes 8 frames.
    // The min and max below land exactly on the target, which lets the comparison above end the
    // animation.
    const float step = ImGui::GetIO().DeltaTime / kSwitchAnimationSeconds;
    *t = target > *t ? std::min(target, *t + step) : std::max(target, *t - step);
    g_animating = true;
  }
  const float k = *t;

  ImDrawList* list = window->DrawList;
  // The off track fades out while the gradient fades in over it: at k = 0.5 each has half its
  // alpha and the gradient's brightness is 0.75.
  if (k < 1.0f) {
    list->AddRectFilled(bb.Min, bb.Max, with_alpha(theme::kSwitchOffTrack, 1.0f - k), radius);
    list->AddRect(bb.Min, bb.Max, with_alpha(theme::kStrongBorder, 1.0f - k), radius, 0, 1.0f);
  }
  if (k > 0.0f) {
    const int first = list->VtxBuffer.Size;
    list->AddRectFilled(bb.Min, bb.Max, IM_COL32_WHITE, radius);
    shade_gradient(list, first, bb.Min.x, bb.Max.x, 0.55f + 0.4f * k, k);
  }
  const ImVec2 centre(bb.Min.x + radius + travel * k, bb.Min.y + radius);
  list->AddCircleFilled(centre, knob, lerp_colour(theme::kSwitchKnobOff, theme::kSwitchKnobOn, k), 24);
  if (nav_focused(id)) focus_ring(bb.Min, bb.Max, radius);
  return pressed;
}

void status_dot(bool connected) {
  const float line = ImGui::GetTextLineHeight();
  const float halo = px(7);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 centre(pos.x + halo, pos.y + line / 2);
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (connected) {
    list->AddCircleFilled(centre, halo, with_alpha(theme::kSuccess, 40.0f / 255.0f), 20);
    list->AddCircleFilled(centre, px(4), theme::kSuccess, 12);
  } else {
    list->AddCircleFilled(centre, px(4), theme::kTextTertiary, 12);
  }
  // Takes the halo's width in both states, so text beside the dot does not shift when the
  // connection changes.
  ImGui::Dummy(ImVec2(2 * halo, line));
}

ImU32 tone_colour(Tone tone) {
  switch (tone) {
    case Tone::Primary: return theme::kTextPrimary;
    case Tone::Secondary: return theme::kTextSecondary;
    case Tone::Tertiary: return theme::kTextTertiary;
    case Tone::Accent: return theme::kAccent;
    case Tone::Success: return theme::kSuccess;
    case Tone::ConnectedText: return theme::kConnectedText;
    case Tone::Danger: return theme::kDangerText;
  }
  // Reached only by a value outside the listed tones. Without a default case, compilers can warn
  // when a new tone is not handled.
  return theme::kTextPrimary;
}

std::optional<ItemBox> clickable_box(ImGuiID id, ImVec2 size) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ItemBox box{.bb = ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y))};
  // Advances the layout even when ItemAdd then reports the box as clipped, so content scrolled out
  // of view still counts towards the page's height.
  ImGui::ItemSize(size, 0);
  if (!ImGui::ItemAdd(box.bb, id)) return std::nullopt;
  box.pressed = ImGui::ButtonBehavior(box.bb, id, &box.hovered, &box.held);
  return box;
}

}  // namespace tavo::app::ui
