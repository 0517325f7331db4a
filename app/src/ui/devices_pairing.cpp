// The pairing screen: the QR code of the open pairing offer beside (or, in
// a narrow window, above) the steps, the six-digit code and its countdown.
#include <GL/gl.h>
#include <imgui.h>
#include <qrcodegen.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "ui/components.hpp"
#include "ui/devices_draw.hpp"
#include "ui/pages.hpp"
#include "ui/theme.hpp"

namespace tavo::app::ui {
namespace {

using devices::Font;
using devices::gap;
using theme::px;

constexpr float kQrGap = 32;           // between the code and the steps
constexpr float kColumnMaxWidth = 400;  // the steps' column
constexpr float kStepGap = 18;
constexpr float kStepBadgeRadius = 13;

// The picture of `uri` as a texture with nearest filtering, so its modules
// stay sharp when drawn larger; 0 when the URI does not fit a QR code.
unsigned make_qr_texture(const std::string& uri, int* side) {
  // Optional because QrCode has no default constructor and the value must outlive the try block
  // that builds it.
  std::optional<qrcodegen::QrCode> code;
  try {
    // Level M exactly: the encoder would otherwise raise the level where
    // the same version has room.
    code = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(uri.c_str()),
                                             qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
                                             qrcodegen::QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
  } catch (const std::exception&) {
    // The encoder throws when the text exceeds the largest version. *side stays as the caller set
    // it, so update_qr has to zero it beforehand.
    return 0;
  }
  const int modules = code->getSize();
  const std::vector<std::uint8_t> rgba = qr_picture(modules, [&](int x, int y) { return code->getModule(x, y); });
  *side = qr_picture_side(modules);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // GL's default minifying filter expects mipmaps. One level is uploaded here, so with the default
  // the texture would be incomplete and the picture would not show.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The rows of `rgba` follow each other without padding. Alignment 1 makes GL read them that way,
  // whatever value earlier code left set.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, *side, *side, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

// Rebuilds the cached picture only when the URI changed.
void update_qr(QrCache& cache, const std::string& uri) {
  if (cache.uri == uri) return;
  // The texture name is about to be overwritten, so the old texture has to be deleted first or it
  // would stay allocated. Needs the GL context to be current, as make_qr_texture does.
  if (cache.texture != 0) {
    const GLuint texture = cache.texture;
    glDeleteTextures(1, &texture);
  }
  // Stored before the build and whatever its outcome: a URI that could not be encoded matches on
  // the next frame and is not encoded again at each redraw. Its texture then stays 0, which the
  // screen checks before drawing.
  cache.uri = uri;
  cache.side = 0;
  cache.texture = make_qr_texture(uri, &cache.side);
}

// Draws one numbered step by hand at the cursor, then reserves its area with a Dummy so the next
// item starts below it. The text starts 2 * 13 + 12 = 38 units from the left edge, so a 400 wide
// column leaves 362 for wrapping.
void step(const char* number, const char* text, float width) {
  const Font badge_font{theme::Face::Semibold, 15};
  const Font text_font{theme::Face::Regular, 16};
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float r = px(kStepBadgeRadius);
  const ImVec2 centre(pos.x + r, pos.y + r);
  list->AddCircleFilled(centre, r, theme::kSelectedFill, 28);
  list->AddCircle(centre, r, theme::kHairline, 28, 1.0f);
  const ImVec2 n = badge_font.measure(number);
  badge_font.draw(list, ImVec2(centre.x - n.x / 2, centre.y - n.y / 2), theme::kAccent, number);
  const float text_x = pos.x + 2 * r + px(12);
  // The floor of 40 keeps the wrap width positive when the column is very narrow.
  const float wrap = std::max(pos.x + width - text_x, px(40));
  const ImVec2 t = text_font.measure(text, wrap);
  // One line of text is usually lower than the badge, so the badge sets the height; a wrapped text
  // can be taller and then pushes the next step down.
  const float height = std::max(2 * r, t.y);
  text_font.draw(list, ImVec2(text_x, pos.y + (2 * r - text_font.height()) / 2), theme::kTextPrimary, text, wrap);
  ImGui::Dummy(ImVec2(width, height));
}

// Draw-list text takes no room in the layout. The Dummy reserves it, measured with the same width
// as the drawing so that both break lines alike.
void wrapped(const Font& font, ImU32 colour, std::string_view text, float width) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  font.draw(ImGui::GetWindowDrawList(), pos, colour, text, width);
  ImGui::Dummy(ImVec2(width, font.measure(text, width).y));
}

void instructions(PageContext& ctx, const PairingInfo& pairing, std::int64_t seconds_left, float width) {
  // Kept between frames so the countdown text is rebuilt when the second changes, not at each
  // redraw. The text depends on the seconds alone, so it may carry over to another offer; -1
  // differs from a first count of 0 or more, which forces the first build.
  static std::int64_t shown_seconds = -1;
  static std::string countdown;
  if (seconds_left != shown_seconds) {
    countdown = countdown_text(seconds_left);
    shown_seconds = seconds_left;
  }
  const Font small{theme::Face::Regular, 15};
  step("1", "Open Tavo on your phone.", width);
  gap(kStepGap);
  step("2", "Tap “Scan a code”.", width);
  gap(kStepGap);
  step("3", "Point the camera at this code.", width);
  gap(kStepGap);
  wrapped(small, theme::kTextSecondary, "Can’t scan? Choose “Enter a code” on the phone and type:", width);
  gap(kStepGap);
  wrapped(Font{theme::Face::Semibold, 40}, theme::kTextPrimary, format_pairing_code(pairing.code), width);
  gap(kStepGap);
  wrapped(small, theme::kTextSecondary, "Your phone and this PC must be on the same Wi-Fi.", width);
  gap(6);

  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 bar = ImGui::GetCursorScreenPos();
  const float bar_h = px(4);
  list->AddRectFilled(bar, ImVec2(bar.x + width, bar.y + bar_h), theme::kSelectedFill, bar_h / 2);
  // The fraction scales the full width: at 0.5 a 400 wide bar is filled for 200. At 0 the accent
  // bar is skipped and just the track remains.
  const float filled = width * countdown_fraction(seconds_left);
  if (filled > 0) list->AddRectFilled(bar, ImVec2(bar.x + filled, bar.y + bar_h), theme::kAccent, bar_h / 2);
  ImGui::Dummy(ImVec2(width, bar_h));
  gap(kStepGap);
  wrapped(Font{theme::Face::Regular, 14}, theme::kTextTertiary, countdown, width);
  gap(16);
  if (quiet_button("Copy code as text", ImVec2(0, px(36)))) {
    ctx.backend.copy_to_clipboard(pairing_code_text(pairing.code));
  }
}

}  // namespace

namespace devices {

// Called for each frame in which the offer is open. The remaining seconds are taken once at the
// top, so the countdown text and the bar agree within a frame.
void draw_pairing_screen(PageContext& ctx, const PairingInfo& pairing) {
  const std::int64_t seconds_left = pairing_seconds_left(pairing.expires_at, std::chrono::steady_clock::now());
  const HeaderAction cancel{"Cancel", ButtonStyle::Secondary, 40};
  if (page_header("Add a device", "Scan this code with Tavo on your phone", &cancel)) ctx.backend.cancel_pairing();
  gap(8);
  gap(12);

  QrCache& qr = ctx.state.qr;
  update_qr(qr, pairing.uri);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  // qr_side and qr_beside_instructions work on the unscaled width: 1200 pixels at a scale of 1.5
  // are passed as 800.
  const float logical_avail = avail / theme::scale();
  const float side = px(qr_side(logical_avail));
  const bool beside = qr_beside_instructions(logical_avail);
  // Without a texture nothing is drawn, but `side` still counts below, so the steps keep their
  // place.
  if (qr.texture != 0) {
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(qr.texture)),
                                         start, ImVec2(start.x + side, start.y + side));
  }
  const ImVec2 column = beside ? ImVec2(start.x + side + px(kQrGap), start.y) : ImVec2(start.x, start.y + side + px(24));
  // The column ends at the content's right edge or at 400, whichever comes first. At scale 1, with
  // a 240 wide code beside it, the column starts at 272; 600 available leaves 328, and 800 is
  // capped at 400.
  const float width = std::min(px(kColumnMaxWidth), start.x + avail - column.x);
  ImGui::SetCursorScreenPos(column);
  // The group makes the column's x the line start for the items inside it; otherwise the second
  // item would jump back to the window's margin. It also makes GetItemRectMax below report the
  // whole column rather than its last button.
  ImGui::BeginGroup();
  instructions(ctx, pairing, seconds_left, width);
  ImGui::EndGroup();
  const float bottom = std::max(start.y + side, ImGui::GetItemRectMax().y);
  // One Dummy from the start position covers both the picture and the column, so the content
  // height follows the taller of the two.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(avail, bottom - start.y));
}

}  // namespace devices

// Must run while the GL context that made the texture is still current.
void release_devices_textures(WindowState& state) {
  if (state.qr.texture != 0) {
    const GLuint texture = state.qr.texture;
    glDeleteTextures(1, &texture);
  }
  // Clearing the URI along with the texture makes a later update_qr build the picture anew.
  state.qr = QrCache{};
}

}  // namespace tavo::app::ui
