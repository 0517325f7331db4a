// What the Devices page's files share: text drawn at the page's sizes, the
// palette for the views' tones, the file chooser round trip, and the
// pairing screen (devices_pairing.cpp), which the page body hands over to.
//
// Thread safety: main (window) thread only, inside an ImGui frame.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/pages.hpp"
#include "ui/theme.hpp"
#include "ui/view_devices.hpp"

namespace tavo::app::ui::devices {

// Text at `size` points in `face`. Sizes the theme does not rasterise are
// drawn from the nearest smaller one, stretched.
struct Font {
  theme::Face face;
  float size;
  ImFont* font() const { return theme::font(face, size); }
  float height() const;  // the line height on screen
  ImVec2 measure(std::string_view text, float wrap = 0) const;
  void draw(ImDrawList* list, ImVec2 pos, ImU32 colour, std::string_view text, float wrap = 0) const;
  // The widest form of `text` (cut with "…") that fits `width`.
  std::string fit(std::string_view text, float width) const;
};

// Moves the cursor down by `logical` pixels (the page draws with no item
// spacing of its own in the vertical direction).
void gap(float logical);

// Centred lines of `text`, broken between words to fit `width` from `left`;
// advances the cursor past them.
void centred_wrapped(const Font& font, ImU32 colour, std::string_view text, float left, float width);

// Opens the "Send files" chooser; when the person picks files, `use` runs
// with them on the main thread in a later frame. Without a chooser (or
// while one is open) says so through the status text or does nothing.
using FilesChosen = std::function<void(PageContext& ctx, std::vector<std::filesystem::path> paths)>;
void choose_files(PageContext& ctx, FilesChosen use);

// The pairing screen for `pairing`, which has not expired yet.
void draw_pairing_screen(PageContext& ctx, const PairingInfo& pairing);

}  // namespace tavo::app::ui::devices
