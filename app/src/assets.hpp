// The application's icons, drawn at build time by app/assets/gen_icons.cpp,
// and its fonts, fetched at configure time by app/assets/fonts.cmake, all
// embedded in the binary, so no artwork file has to sit beside it.
//
// Thread safety: the bytes are constant; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tavo::assets {

// The logo: a 512 x 512 RGBA PNG (window icon, application menus).
std::span<const std::uint8_t> logo_png();
// The tray icon: a 64 x 64 RGBA PNG drawn for small sizes.
std::span<const std::uint8_t> tray_icon_png();

// The window's faces: Source Sans 3 Regular and Semibold, TrueType.
std::span<const std::uint8_t> font_regular_ttf();
std::span<const std::uint8_t> font_semibold_ttf();

}  // namespace tavo::assets
