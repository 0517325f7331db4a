// The building blocks every page draws with: the page header, cards, the
// four button styles, the switch and the connection dot. Each draws at the
// cursor and advances it like an ImGui widget; keyboard focus shows as a
// 2 px accent ring.
//
// Thread safety: main (window) thread only, inside an ImGui frame.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string_view>

#include "ui/text.hpp"

namespace tavo::app::ui {

// A button beside the page title, right-aligned in the header block.
struct HeaderAction {
  const char* label;
  ButtonStyle style = ButtonStyle::Primary;
  float height = 40;
};

// Title (30, semibold, primary), 4 px, subtitle (16, regular, secondary).
// Returns true when `action` (if given) was pressed.
bool page_header(std::string_view title, std::string_view subtitle,
                 const HeaderAction* action = nullptr);

// A standard card: fill #101A2E, 1 px #1E2C48 border, corners of 14, rows
// inset 20 px left and right. Rows go between begin_card and end_card, with
// card_separator between them. Cards nest up to four deep.
void begin_card(const char* id);
void card_separator();
void end_card();

// Pill-shaped buttons with the label centred; a zero size component means
// "fit the label". Return true when pressed (never while disabled).
bool primary_button(const char* label, ImVec2 size = ImVec2(0, 0), bool enabled = true);
bool secondary_button(const char* label, ImVec2 size = ImVec2(0, 0), bool enabled = true);
bool quiet_button(const char* label, ImVec2 size = ImVec2(0, 0), bool enabled = true);
bool danger_button(const char* label, ImVec2 size = ImVec2(0, 0), bool enabled = true);
bool styled_button(ButtonStyle style, const char* label, ImVec2 size = ImVec2(0, 0),
                   bool enabled = true);

// The brightness the primary button's gradient is drawn at.
float primary_brightness(bool enabled, bool hovered, bool held);

// An on/off switch; flips *value and returns true when clicked. The
// on-state fades in over kSwitchAnimationSeconds.
inline constexpr float kSwitchAnimationSeconds = 0.12f;
bool toggle_switch(const char* id, bool* value);

// A dot of radius 4, vertically centred on a text line: green with a soft
// halo when connected, tertiary grey when not.
void status_dot(bool connected);

// `text` in `font` at its own size, its top-left corner at `pos`.
void text_at(ImDrawList* list, ImFont* font, ImVec2 pos, ImU32 colour, std::string_view text);

// The palette colour of a text tone.
ImU32 tone_colour(Tone tone);

// A custom widget's box of `size` at the cursor, registered with ImGui under
// `id` and given button behaviour (the cursor moves below it). None when it
// is clipped away.
struct ItemBox {
  ImRect bb;
  bool pressed = false;
  bool hovered = false;
  bool held = false;
};
std::optional<ItemBox> clickable_box(ImGuiID id, ImVec2 size);

// The 2 px accent ring drawn 2 px outside [min, max] with `rounding`.
void focus_ring(ImVec2 min, ImVec2 max, float rounding);
// Whether keyboard navigation currently rests on `id` and shows it.
bool nav_focused(ImGuiID id);

// True while some component is animating and wants frames without input.
// Reset at the start of each frame by new_frame().
bool animating();
void new_frame();

// Fills the vertices [vertex_begin, end of the list) with the accent
// gradient from x0 (left) to x1 (right) at `brightness`, keeping each
// vertex's alpha scaled by `alpha`.
void shade_gradient(ImDrawList* list, int vertex_begin, float x0, float x1, float brightness,
                    float alpha = 1.0f);

}  // namespace tavo::app::ui
