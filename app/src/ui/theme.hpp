// The window's look: colours, spacing, rounding and fonts, in one place so
// the pages and components draw with names instead of numbers.
//
// Thread safety: main (window) thread only; install() needs a current ImGui
// context.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <span>

namespace tavo::app::ui::theme {

// An opaque colour from its hexadecimal RGB, in ImGui's packed form.
constexpr ImU32 rgb(std::uint32_t hex, std::uint8_t alpha = 0xFF) {
  return (static_cast<ImU32>(alpha) << IM_COL32_A_SHIFT) |
         (((hex >> 16) & 0xFF) << IM_COL32_R_SHIFT) | (((hex >> 8) & 0xFF) << IM_COL32_G_SHIFT) |
         ((hex & 0xFF) << IM_COL32_B_SHIFT);
}

// ---- Palette ----------------------------------------------------------------
inline constexpr ImU32 kBackground = rgb(0x070C17);       // central area, deepest fill
inline constexpr ImU32 kNavBackground = rgb(0x0B1322);
inline constexpr ImU32 kFloating = rgb(0x101A2E);         // dialogs, cards
inline constexpr ImU32 kHairline = rgb(0x1E2C48);
inline constexpr ImU32 kStrongBorder = rgb(0x2E4268);
inline constexpr ImU32 kSelectedFill = rgb(0x17243E);     // selected row, inactive control
inline constexpr ImU32 kNavHoverFill = rgb(0x111C32);
inline constexpr ImU32 kControlHoverFill = rgb(0x1E2E4E);
inline constexpr ImU32 kTextPrimary = rgb(0xEAF0FA);
inline constexpr ImU32 kTextSecondary = rgb(0x8FA0BE);
inline constexpr ImU32 kTextTertiary = rgb(0x7F8FAE);
inline constexpr ImU32 kAccent = rgb(0x4DABFF);
inline constexpr ImU32 kSelection = rgb(0x265696);
inline constexpr ImU32 kSuccess = rgb(0x34D399);
inline constexpr ImU32 kConnectedText = rgb(0x78DCB4);
inline constexpr ImU32 kDangerText = rgb(0xFF7D7D);
inline constexpr ImU32 kTextOnAccent = rgb(0x041022);
inline constexpr ImU32 kTextDisabled = rgb(0x5A6882);
// The accent gradient, left to right, in three evenly spaced stops.
inline constexpr ImU32 kGradient[3] = {rgb(0x3B82F6), rgb(0x22D3EE), rgb(0x34D399)};

// Control fills that belong to one component each.
inline constexpr ImU32 kQuietHoverFill = rgb(0x182642);
inline constexpr ImU32 kDangerFill = rgb(0x223458);
inline constexpr ImU32 kSwitchOffTrack = rgb(0x243250);
inline constexpr ImU32 kSwitchKnobOn = rgb(0xFFFFFF);
inline constexpr ImU32 kSwitchKnobOff = rgb(0xC4CFE4);
inline constexpr ImU32 kOverlayShadow = IM_COL32(0, 0, 0, 110);
inline constexpr ImU32 kPopupShadow = IM_COL32(0, 0, 0, 120);

// ---- Spacing and rounding (logical pixels, before the monitor's scale) -----
inline constexpr float kWidgetRounding = 10;
inline constexpr float kFloatingRounding = 14;
inline constexpr float kCardRounding = 14;
inline constexpr float kCardInset = 20;
inline constexpr float kItemSpacing = 12;
inline constexpr float kButtonPadX = 16;
inline constexpr float kButtonPadY = 8;
inline constexpr float kScrollbarWidth = 8;
inline constexpr float kFocusRingWidth = 2;
inline constexpr float kFocusRingGap = 2;

inline constexpr float kNavWidth = 224;
inline constexpr float kNavPadX = 14;
inline constexpr float kNavPadTop = 24;
inline constexpr float kNavPadBottom = 20;
inline constexpr float kNavRowHeight = 42;
inline constexpr float kNavIconX = 26;
inline constexpr float kNavLabelX = 48;
inline constexpr float kNavLogoSide = 34;
inline constexpr float kBadgeRadius = 10;
inline constexpr float kBadgeRightGap = 20;

inline constexpr float kCentralPadX = 40;
inline constexpr float kCentralPadTop = 34;
inline constexpr float kCentralPadBottom = 28;
inline constexpr float kCentralMaxWidth = 860;

inline constexpr float kOverlayRight = 28;
inline constexpr float kOverlayBottom = 24;
inline constexpr float kOverlayPadX = 18;
inline constexpr float kOverlayPadY = 12;
inline constexpr float kOverlayRounding = 12;
inline constexpr float kShadowOffsetY = 8;
inline constexpr float kShadowBlur = 24;

// ---- Fonts ------------------------------------------------------------------
enum class Face : std::uint8_t { Regular, Semibold };

// The text sizes the window uses, in points of logical pixels. Each is
// rasterised once per face at install time (ImGui 1.86 scales fonts only by
// stretching their bitmaps).
inline constexpr float kFontSizes[] = {13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 28, 30, 40};

// The font of `face` rasterised at `size` (one of kFontSizes); another size
// gets the nearest rasterised one at or above it (or the largest), which
// sized_font then draws scaled down: shrinking a bitmap font keeps it sharp
// where stretching would blur it.
ImFont* font(Face face, float size);
// The size of kFontSizes that font() picks for `size`.
float rasterised_size(float size);

// The scale from logical pixels to framebuffer pixels (the monitor's content
// scale on HiDPI screens, else 1).
float scale();
// A length in logical pixels, scaled for the screen.
inline float px(float logical) { return logical * scale(); }

// Loads the fonts and sets the style for `content_scale`: the embedded
// Source Sans 3 faces, with system faces merged in for the scripts they
// lack. Returns false when no face was found and ImGui's own font stands in.
bool install(float content_scale);

// The two faces' TrueType bytes. The bytes must outlive the ImGui context.
struct FontData {
  std::span<const std::uint8_t> regular;
  std::span<const std::uint8_t> semibold;
};
// install() with other faces; an empty face is replaced by the system's.
bool install(float content_scale, const FontData& faces);

}  // namespace tavo::app::ui::theme
