// Text as the Transfers, Settings and How to use pages draw it: at any of
// their sizes (some fall between the sizes the theme rasterises), in the
// palette's tones, cut to a width, and as a link.
//
// Thread safety: main (window) thread only, inside an ImGui frame.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

#include "ui/theme.hpp"
#include "ui/text.hpp"

namespace tavo::app::ui {

// A rasterised font and the pixel size to draw it at.
struct SizedFont {
  ImFont* font = nullptr;
  float size = 0;  // framebuffer pixels
};

// The face at `points`: the nearest rasterised size at or above it, drawn
// scaled down to `points` (shrinking a bitmap font keeps it sharp where
// stretching would blur it).
SizedFont sized_font(theme::Face face, float points);

// The size `text` takes; wrapped at `wrap_width` when it is above 0.
ImVec2 text_size(const SizedFont& f, std::string_view text, float wrap_width = 0);

// Draws `text` with its top left at `pos`.
void draw_text(ImDrawList* list, const SizedFont& f, ImVec2 pos, ImU32 colour, std::string_view text,
               float wrap_width = 0);

// Draws `text` at the cursor and moves the cursor below it.
void text_item(const SizedFont& f, ImU32 colour, std::string_view text, float wrap_width = 0);

// `text` cut between characters with "…" to fit `width`.
std::string fit_width(const SizedFont& f, std::string_view text, float width);

// draw_text of `text` cut to `width`; a text that fits is drawn as it is,
// without building a copy.
void draw_fitted(ImDrawList* list, const SizedFont& f, ImVec2 pos, ImU32 colour, std::string_view text,
                 float width);

// Underlined-on-hover accent text that acts like a button: returns true
// when clicked or activated from the keyboard.
bool link_text(const char* id, const SizedFont& f, std::string_view text);

}  // namespace tavo::app::ui
