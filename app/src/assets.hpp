// The application's icons, drawn at build time by app/assets/gen_icons.cpp
// and embedded in the binary, so no artwork file has to sit beside it.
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

}  // namespace tavo::assets
