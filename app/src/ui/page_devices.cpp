// The Devices page: the first-device invitation, the device list with its
// rows, options popup and removal confirmation, the drop zone, and the send
// flow that files dropped or chosen anywhere go through.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ui/components.hpp"
#include "ui/devices_draw.hpp"
#include "ui/pages.hpp"
#include "ui/theme.hpp"

namespace tavo::app::ui {
namespace {

using devices::Font;
using devices::gap;
using theme::px;

constexpr float kRowHeight = 76;
constexpr float kAvatarRadius = 22;
constexpr float kRowGap = 8;  // between the controls on a row's right
constexpr float kStarSide = 40;
constexpr float kRowButtonHeight = 36;
constexpr ImU32 kStarOn = theme::rgb(0xFFC53D);
constexpr ImU32 kDropZoneFill = theme::rgb(0x0B1323);
constexpr float kDropZoneHeight = 128;
constexpr float kOptionsWidth = 290;

// CalcTextSize uses the font that is current at the call, so the result fits a button drawn with
// that same font.
float fit_width(const char* label) { return ImGui::CalcTextSize(label).x + 2 * px(theme::kButtonPadX); }

// ---- Avatar and star ---------------------------------------------------------

void draw_glyph(ImDrawList* list, DeviceGlyph glyph, ImVec2 c, ImU32 colour) {
  // Offsets are in units of `s` from the centre `c`, which lets the glyph scale with the rest: the
  // phone is 12 units wide and 20 high.
  const float s = px(1);
  const float w = 1.6f * s;
  switch (glyph) {
    case DeviceGlyph::Phone:
      list->AddRect(ImVec2(c.x - 6 * s, c.y - 10 * s), ImVec2(c.x + 6 * s, c.y + 10 * s), colour, 3 * s, 0, w);
      list->AddLine(ImVec2(c.x - 2 * s, c.y + 6.5f * s), ImVec2(c.x + 2 * s, c.y + 6.5f * s), colour, w);
      break;
    case DeviceGlyph::Computer:
      list->AddRect(ImVec2(c.x - 9 * s, c.y - 7 * s), ImVec2(c.x + 9 * s, c.y + 5 * s), colour, 2 * s, 0, w);
      list->AddLine(ImVec2(c.x - 12 * s, c.y + 8.5f * s), ImVec2(c.x + 12 * s, c.y + 8.5f * s), colour, w);
      break;
    case DeviceGlyph::Generic:
      list->AddRect(ImVec2(c.x - 8 * s, c.y - 8 * s), ImVec2(c.x + 8 * s, c.y + 8 * s), colour, 3 * s, 0, w);
      list->AddCircleFilled(c, 2.5f * s, colour, 12);
      break;
  }
}

// Ten corners alternate between the outer radius and 0.45 of it, 36 degrees apart. With an outer
// radius of 9 the inner corners lie at 4.05. The outline is drawn in both states, so a star keeps
// its size when it is filled.
void draw_star(ImDrawList* list, ImVec2 c, float outer, ImU32 colour, bool filled) {
  constexpr int kPoints = 10;
  ImVec2 p[kPoints];
  for (int i = 0; i < kPoints; ++i) {
    const float r = i % 2 == 0 ? outer : outer * 0.45f;
    // Starts at -90 degrees, which points up because y grows downwards, so the first tip is at the
    // top.
    const float a = -IM_PI / 2 + static_cast<float>(i) * IM_PI / 5;
    p[i] = ImVec2(c.x + r * std::cos(a), c.y + r * std::sin(a));
  }
  if (filled) {
    // The star is concave: fill it as a fan of triangles from its centre.
    for (int i = 0; i < kPoints; ++i) list->AddTriangleFilled(c, p[i], p[(i + 1) % kPoints], colour);
  }
  list->AddPolyline(p, kPoints, colour, ImDrawFlags_Closed, 1.5f * px(1));
}

// Shows the state it is given and reports the click; changing the favourite is left to the caller.
// The id "star" is the same in each row and depends on the id that device_row pushes.
bool star_button(bool favorite) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = window->GetID("star");
  const ImVec2 size(px(kStarSide), px(kStarSide));
  const std::optional<ItemBox> box = clickable_box(id, size);
  if (!box) return false;
  const auto& [bb, pressed, hovered, held] = *box;
  ImDrawList* list = window->DrawList;
  const float rounding = size.y / 2;
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    list->AddRectFilled(bb.Min, bb.Max, theme::kQuietHoverFill, rounding);
  }
  // A favourite keeps its own colour under the pointer; hover brightens just the empty star.
  const ImU32 colour = favorite ? kStarOn : hovered ? theme::kTextPrimary : theme::kTextSecondary;
  draw_star(list, bb.GetCenter(), px(9), colour, favorite);
  if (nav_focused(id)) focus_ring(bb.Min, bb.Max, rounding);
  // The keyboard focus brings up the tooltip too, as the star has no visible label.
  if (hovered || nav_focused(id)) {
    const std::string_view tip = favorite_tooltip(favorite);
    // Pushed before BeginTooltip because the padding is read when the tooltip's window begins.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(px(10), px(6)));
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(tip.data(), tip.data() + tip.size());
    ImGui::EndTooltip();
    ImGui::PopStyleVar();
  }
  return pressed;
}

// ---- Options popup -------------------------------------------------------------

// A switch with its label on the right, wrapped to the row.
bool switch_row(const char* id, std::string_view label, bool* value) {
  const Font font{theme::Face::Regular, 15};
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float track = px(44);  // the switch's width
  const float text_x = pos.x + track + px(10);
  // In the options popup the row is 290 - 2 * 16 = 258 wide, which leaves 258 - 44 - 10 = 204 for
  // the label.
  const float wrap = std::max(pos.x + width - text_x, px(40));
  const ImVec2 text = font.measure(label, wrap);
  const float height = std::max(px(24), text.y);
  // Switch and label are each centred in the row's height. Beside a 40 high label the 24 high
  // switch starts 8 lower.
  ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + (height - px(24)) / 2));
  const bool changed = toggle_switch(id, value);
  font.draw(ImGui::GetWindowDrawList(), ImVec2(text_x, pos.y + (height - text.y) / 2), theme::kTextPrimary, label,
            wrap);
  // toggle_switch has moved the cursor. Going back to the start and reserving the full height puts
  // the next row below a label that is taller than the switch.
  ImGui::SetCursorScreenPos(pos);
  ImGui::Dummy(ImVec2(width, height));
  return changed;
}

// Has to be called in each frame at the same id level as the OpenPopup("options") in row_controls,
// or BeginPopup would look for another popup. While the popup is closed it returns early.
void options_popup(PageContext& ctx, const DeviceItem& device, ImVec2 anchor_max) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float width = px(kOptionsWidth);
  // Right-aligned under "Options", which sits near the window's right edge.
  const float x = std::clamp(anchor_max.x - width, viewport->Pos.x, viewport->Pos.x + viewport->Size.x - width);
  ImGui::SetNextWindowPos(ImVec2(x, anchor_max.y + px(4)));
  // The width is fixed and a height of 0 lets ImGui fit it to the content.
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(px(16), px(12)));
  ImGui::PushStyleColor(ImGuiCol_Border, theme::kStrongBorder);
  const bool open = ImGui::BeginPopup("options");
  // Popped before the early return, so the pushes are balanced whether the popup is open or not.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  // EndPopup may be called just when BeginPopup returned true, hence the return here.
  if (!open) return;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(px(10), 0));
  const std::string& id = device.row.peer.id;
  gap(4);
  // The switch edits a local copy and the backend is told the new value. The view's own data is
  // not touched here.
  bool favorite = device.pref.favorite;
  if (switch_row("favorite", "Favorite: listed first, preselected for files", &favorite)) {
    ctx.backend.set_favorite(id, favorite);
  }
  gap(10);
  bool share = device.pref.share_clipboard;
  if (switch_row("share", "Share my clipboard with this device", &share)) ctx.backend.set_share_clipboard(id, share);
  gap(6);
  const ImVec2 line = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(line, ImVec2(line.x + ImGui::GetContentRegionAvail().x, line.y),
                                      theme::kHairline, 1.0f);
  gap(7);
  // Removes nothing yet: it marks the device, and device_row then shows the question in place of
  // the controls. The popup closes because row_controls, which draws it, is no longer called for
  // that row.
  if (danger_button("Remove this device…", ImVec2(0, px(kRowButtonHeight)))) {
    ctx.state.confirm_removal = id;
    ImGui::CloseCurrentPopup();
  }
  if (ImGui::IsWindowFocused() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
    ImGui::CloseCurrentPopup();
  }
  ImGui::PopStyleVar();
  ImGui::EndPopup();
}

// ---- Device rows ---------------------------------------------------------------

// The star, "Options" and "Send files", right-aligned at `right`. Returns
// where they begin.
float row_controls(PageContext& ctx, const DeviceItem& device, float right, float mid) {
  const float h = px(kRowButtonHeight);
  const float send_w = fit_width("Send files");
  const float options_w = fit_width("Options");
  // Placed from right to left. With right = 1000, "Send files" 100 wide and "Options" 90 wide, at
  // scale 1: send_x is 900, options_x 900 - 8 - 90 = 802 and star_x 802 - 8 - 40 = 754.
  const float send_x = right - send_w;
  const float options_x = send_x - px(kRowGap) - options_w;
  const float star_x = options_x - px(kRowGap) - px(kStarSide);
  const std::string& id = device.row.peer.id;

  ImGui::SetCursorScreenPos(ImVec2(star_x, mid - px(kStarSide) / 2));
  if (star_button(device.pref.favorite)) ctx.backend.toggle_favorite(id);
  ImGui::SetCursorScreenPos(ImVec2(options_x, mid - h / 2));
  if (quiet_button("Options", ImVec2(options_w, h))) ImGui::OpenPopup("options");
  // Read right after the button, since GetItemRectMax refers to the last item and "Send files"
  // comes next.
  const ImVec2 options_max = ImGui::GetItemRectMax();
  ImGui::SetCursorScreenPos(ImVec2(send_x, mid - h / 2));
  if (secondary_button("Send files", ImVec2(send_w, h), device.row.connected)) {
    // The callback holds a copy of the id and is handed its own context, so it keeps no reference
    // to the device or context of this frame. The target is already known, so send_flow and its
    // choice of devices are skipped.
    devices::choose_files(ctx, [id](PageContext& later, std::vector<std::filesystem::path> paths) {
      later.backend.send_files(id, std::move(paths));
      later.state.page = Page::Transfers;
    });
  }
  // Outside the button's `if`, because an open popup has to be submitted in each frame, not just
  // in the one with the click.
  options_popup(ctx, device, options_max);
  return star_x;
}

// "Remove this device?" with "Keep" and "Remove", right-aligned at `right`.
float confirm_controls(PageContext& ctx, const DeviceItem& device, float right, float mid) {
  // Takes the place of row_controls while this device is marked in confirm_removal, and is
  // likewise placed from right to left. The returned left edge is that of the question, so the
  // name is cut before it.
  static constexpr char kQuestion[] = "Remove this device?";
  const Font font{theme::Face::Regular, 15};
  const float h = px(kRowButtonHeight);
  const float remove_w = fit_width("Remove");
  const float keep_w = fit_width("Keep");
  const float remove_x = right - remove_w;
  const float keep_x = remove_x - px(kRowGap) - keep_w;
  const float text_x = keep_x - px(12) - font.measure(kQuestion).x;
  font.draw(ImGui::GetWindowDrawList(), ImVec2(text_x, mid - font.height() / 2), theme::kTextSecondary, kQuestion);
  ImGui::SetCursorScreenPos(ImVec2(keep_x, mid - h / 2));
  // Clearing the mark is enough to bring back the normal controls in the next frame.
  if (quiet_button("Keep", ImVec2(keep_w, h))) ctx.state.confirm_removal.reset();
  ImGui::SetCursorScreenPos(ImVec2(remove_x, mid - h / 2));
  if (danger_button("Remove", ImVec2(remove_w, h))) {
    ctx.backend.remove_device(device.row.peer.id);
    ctx.state.confirm_removal.reset();
  }
  return text_x;
}

// Draws the avatar, then the controls, then the texts. The controls go before the name because
// their left edge decides how much room the name has. Positions are set by hand, and the closing
// Dummy gives the layout the row's real size.
void device_row(PageContext& ctx, const DeviceItem& device) {
  const std::string& id = device.row.peer.id;
  // Makes the ids "star" and "options" differ from row to row and follow the device when the list
  // changes its order.
  ImGui::PushID(id.data(), id.data() + id.size());
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x - px(theme::kCardInset);
  const float height = px(kRowHeight);
  const float mid = pos.y + height / 2;

  const float r = px(kAvatarRadius);
  const ImVec2 centre(pos.x + r, mid);
  list->AddCircleFilled(centre, r, theme::kSelectedFill, 40);
  draw_glyph(list, device_glyph(device.row.peer.platform), centre, theme::kAccent);

  // An empty confirm_removal equals no string, so without a pending question the normal controls
  // are drawn. At most one device can be marked at a time.
  const bool confirming = ctx.state.confirm_removal == id;
  const float controls_x = confirming ? confirm_controls(ctx, device, pos.x + width, mid)
                                      : row_controls(ctx, device, pos.x + width, mid);

  const Font name_font{theme::Face::Semibold, 17};
  const Font status_font{theme::Face::Regular, 15};
  const float text_x = centre.x + r + px(6) + px(theme::kItemSpacing);
  // Clamped at 0 because in a narrow window the controls can reach past the start of the text.
  const float text_w = std::max(0.0f, controls_x - px(theme::kItemSpacing) - text_x);
  // Centres the two lines as one block: with heights of 20 and 18 and 4 between them the block is
  // 42 high and starts 21 above the middle.
  float y = mid - (name_font.height() + px(4) + status_font.height()) / 2;
  name_font.draw(list, ImVec2(text_x, y), theme::kTextPrimary, name_font.fit(device.row.peer.name, text_w));
  y += name_font.height() + px(4);
  ImGui::SetCursorScreenPos(ImVec2(text_x, y));
  ImGui::PushFont(status_font.font());
  status_dot(device.row.connected);
  ImGui::PopFont();
  // The text begins after the dot just drawn, and the dot's width comes off the room left for it
  // below.
  const float status_x = ImGui::GetItemRectMax().x + px(4);
  status_font.draw(list, ImVec2(status_x, y), tone_colour(device_status_tone(device.row.connected)),
                   status_font.fit(device_status_line(device), std::max(0.0f, text_x + text_w - status_x)));

  // The controls and the dot left the cursor somewhere inside the row. One Dummy from the row's
  // origin makes the next row start exactly one row height further down.
  ImGui::SetCursorScreenPos(pos);
  ImGui::Dummy(ImVec2(width, height));
  ImGui::PopID();
}

// ---- Drop zone, notice, page bodies ------------------------------------------

void drop_zone(PageContext& ctx, bool any_connected) {
  // Draws the box, its caption and the button. Files picked with the button go through send_flow,
  // which decides on the target. Without a connected device the caption changes and the button is
  // disabled.
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(ImGui::GetContentRegionAvail().x, px(kDropZoneHeight));
  const ImVec2 max(pos.x + size.x, pos.y + size.y);
  const float rounding = px(theme::kCardRounding);
  list->AddRectFilled(pos, max, kDropZoneFill, rounding);
  list->AddRect(pos, max, theme::kStrongBorder, rounding, 0, 1.0f);

  const DropZoneText caption = drop_zone_text(any_connected);
  const Font font{theme::Face::Semibold, 18};
  const float text_w = font.measure(caption.text).x;
  // Centred by hand: a 200 wide caption in a 600 wide zone starts 200 from its left.
  font.draw(list, ImVec2(pos.x + (size.x - text_w) / 2, pos.y + px(24)), tone_colour(caption.tone), caption.text);

  const ImVec2 button(px(160), px(38));
  // The button sits 20 below the caption. With an 18 high line its top is at 24 + 18 + 20 = 62 and
  // its bottom at 100 of the zone's 128.
  ImGui::SetCursorScreenPos(ImVec2(pos.x + (size.x - button.x) / 2, pos.y + px(24) + font.height() + px(20)));
  if (secondary_button("Choose files…", button, any_connected)) {
    devices::choose_files(ctx, [](PageContext& later, std::vector<std::filesystem::path> paths) {
      send_flow(later, std::move(paths));
    });
  }
  // Reserves the zone as a whole, so what follows starts under the box and not under the button.
  ImGui::SetCursorScreenPos(pos);
  ImGui::Dummy(size);
}

// Takes no room at all without a notice, not even the gap. The text is cut to one line, so the
// height stays that of the font.
void clipboard_notice(PageContext& ctx) {
  const Instant now = std::chrono::steady_clock::now();
  const std::optional<std::string> notice = shown_clipboard_notice(ctx.state.views.state, now);
  if (!notice) return;
  gap(4);
  const Font font{theme::Face::Regular, 14};
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  font.draw(ImGui::GetWindowDrawList(), pos, theme::kTextTertiary, font.fit(clipboard_notice_line(*notice), width));
  ImGui::Dummy(ImVec2(width, font.height()));
}

void draw_first_device(PageContext& ctx) {
  static constexpr char kTitle[] = "Connect your first device";
  static constexpr char kHow[] = "Open Tavo on your phone, choose “Scan a code”, and scan the code this PC shows.";
  static constexpr char kWifi[] = "Both devices need to be on the same Wi-Fi.";
  static constexpr char kShow[] = "Show pairing code";
  const Font title{theme::Face::Semibold, 28};
  const Font body{theme::Face::Regular, 17};
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float logo = px(104);
  const float button_h = px(46);
  // Centred vertically in the room left under the banners.
  const float block = logo + px(20) + title.measure(kTitle, avail.x).y + px(6) + body.measure(kHow, avail.x).y +
                      body.measure(kWifi, avail.x).y + px(24) + button_h;
  // The sum above lists the same heights and gaps as the drawing below, so a change to one needs
  // the other. With 600 available a 400 high block starts 100 down; with 300 the clamp gives 0, so
  // it starts at the top and runs on below.
  const float top = start.y + std::max(0.0f, (avail.y - block) / 2);
  const ImVec2 logo_min(start.x + (avail.x - logo) / 2, top);
  if (ctx.logo_texture != 0) {
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(ctx.logo_texture)),
                                         logo_min, ImVec2(logo_min.x + logo, logo_min.y + logo));
  }
  // The Dummy holds the logo's height whether or not there was a texture, so the title does not
  // move.
  ImGui::SetCursorScreenPos(ImVec2(start.x, top));
  ImGui::Dummy(ImVec2(avail.x, logo));
  gap(20);
  devices::centred_wrapped(title, theme::kTextPrimary, kTitle, start.x, avail.x);
  gap(6);
  devices::centred_wrapped(body, theme::kTextSecondary, kHow, start.x, avail.x);
  devices::centred_wrapped(body, theme::kTextSecondary, kWifi, start.x, avail.x);
  gap(24);
  // At least 220 wide, and wider when the label needs it.
  const float button_w = std::max(px(220), fit_width(kShow));
  ImGui::SetCursorScreenPos(ImVec2(start.x + (avail.x - button_w) / 2, ImGui::GetCursorScreenPos().y));
  if (primary_button(kShow, ImVec2(button_w, button_h))) ctx.backend.start_pairing();
}

// Puts the header, the card with a row per device, the drop zone and the notice under each other.
// The connected count is taken once and used for both the subtitle and the drop zone, so the two
// agree.
void draw_device_list(PageContext& ctx, const std::vector<DeviceItem>& devices) {
  const std::size_t connected = connected_count(devices);
  const HeaderAction add{"Add device", ButtonStyle::Primary, 40};
  if (page_header(page_label(Page::Devices), ctx.state.devices_subtitle.get(connected, devices_subtitle), &add)) {
    ctx.backend.start_pairing();
  }
  gap(8);
  gap(10);
  begin_card("devices");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Separators go between rows, so none stands above the first.
    if (i > 0) card_separator();
    device_row(ctx, devices[i]);
  }
  end_card();
  gap(18);
  drop_zone(ctx, connected > 0);
  clipboard_notice(ctx);
}

}  // namespace

// Settles the state before drawing: an expired offer is cancelled and an outdated removal question
// dropped, and then one of three bodies is chosen. The style pushed at the top stays in force for
// the whole body and is popped at the end.
void draw_devices_page(PageContext& ctx) {
  // The page spaces its rows itself; items on one line stay 12 apart.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(px(theme::kItemSpacing), 0));
  const std::optional<PairingInfo>& shown = ctx.state.views.state.pairing;
  // Checked again here, so the screen never shows a code at 0 seconds.
  const bool pairing = shown && !pairing_expired(shown->expires_at, std::chrono::steady_clock::now());
  // Cancels an offer that has run out. `pairing` is already false, so this frame shows another
  // body without waiting for the backend.
  if (shown && !pairing) ctx.backend.cancel_pairing();
  const std::vector<DeviceItem>& devices = ctx.state.views.devices;
  // A confirmation for a device that has gone (unpaired from the other side)
  // is forgotten.
  if (ctx.state.confirm_removal &&
      std::none_of(devices.begin(), devices.end(),
                   [&](const DeviceItem& d) { return d.row.peer.id == *ctx.state.confirm_removal; })) {
    ctx.state.confirm_removal.reset();
  }
  switch (devices_body(pairing, devices.size())) {
    case DevicesBody::Pairing:
      // Dereferencing `shown` relies on devices_body choosing this case just when `pairing` is
      // true, which implies that an offer is present.
      devices::draw_pairing_screen(ctx, *shown);
      break;
    case DevicesBody::FirstDevice:
      draw_first_device(ctx);
      break;
    case DevicesBody::DeviceList:
      draw_device_list(ctx, devices);
      break;
  }
  ImGui::PopStyleVar();
}

// Routes files by the devices at hand: a status text when the plan is not to send, a direct send
// when the plan names a device, or else the files and a preselection are stored for the "Send to…"
// dialog. Takes the list by value, so callers can move theirs in.
void send_flow(PageContext& ctx, std::vector<std::filesystem::path> paths) {
  // An empty list leaves the status, the page and any files already waiting as they are.
  if (paths.empty()) return;
  const SendFlowPlan plan = plan_send(ctx.state.views.devices);
  if (const auto* status = std::get_if<SendFlowStatus>(&plan)) {
    ctx.backend.set_status(status->text);
  } else if (const auto* direct = std::get_if<SendFlowDirect>(&plan)) {
    ctx.backend.send_files(direct->device_id, std::move(paths));
    // Switches to the page where the transfer appears; the other two outcomes leave the page
    // alone.
    ctx.state.page = Page::Transfers;
  } else {
    // Replaces files that were still waiting rather than adding to them, and the ticks with them.
    ctx.state.pending_files = std::move(paths);
    // std::get throws if the plan holds something else, so a further kind of plan needs its own
    // branch above.
    ctx.state.selection = std::get<SendFlowChoose>(plan).selection;
  }
}

}  // namespace tavo::app::ui
