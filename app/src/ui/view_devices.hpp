// What the Devices page, the send flow and the pairing screen show: labels,
// orderings, the "Send to…" dialog's rows, countdowns and the QR picture.
//
// Like every view_*.hpp, this is pure functions of their arguments (no
// toolkit, no backend calls, no clock of its own), tested without a window;
// the drawing code only draws what they return.
//
// Thread safety: all functions are reentrant; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/backend.hpp"
#include "settings/settings.hpp"
#include "ui/text.hpp"

namespace tavo::app::ui {

// ---- Devices page ----------------------------------------------------------

// "iPhone", "Mac", "Android", "Windows PC", "Linux PC" on this build, else
// "Device"; the comparison is exact.
std::string_view platform_label(std::string_view platform);

// A paired device with its preferences, as the Devices page lists it.
struct DeviceItem {
  DeviceRow row;
  DevicePref pref;
  bool operator==(const DeviceItem&) const = default;
};

// Favourites first, then connected devices, then by lower-cased display name
// (byte order; a prefix sorts first). Equal devices keep their given order.
void sort_devices(std::vector<DeviceItem>& devices);

std::size_t connected_count(const std::vector<DeviceItem>& devices);

// The Devices page's subtitle: "Nothing connected right now",
// "1 device connected", "N devices connected".
std::string devices_subtitle(std::size_t connected);

// The device row's status after the platform label: "Connected",
// "Connected · clipboard off" or "Not nearby".
std::string_view device_status(bool connected, bool share_clipboard);
// The whole status line: label, " · ", status.
std::string device_status_line(const DeviceItem& device);
Tone device_status_tone(bool connected);

// The star button's hover text: "Make favorite" or "Remove from favorites".
std::string_view favorite_tooltip(bool favorite);

// The drop zone's caption and its tone. Files being dragged over the window
// are not reported by the window system, so there is no "Release to send"
// state here.
struct DropZoneText {
  std::string_view text;
  Tone tone;
  bool operator==(const DropZoneText&) const = default;
};
DropZoneText drop_zone_text(bool any_connected);

// What the Devices page shows below the banners.
enum class DevicesBody : std::uint8_t { Pairing, FirstDevice, DeviceList };
// The pairing screen while an offer is open; else the first-device
// invitation when nothing is paired; else the list.
DevicesBody devices_body(bool pairing_open, std::size_t paired_devices);

// "Clipboard: " and the notice text.
std::string clipboard_notice_line(std::string_view notice);

// ---- Sending files ---------------------------------------------------------

inline constexpr char kNoDeviceToSendTo[] = "Connect a device first, then send files.";

// What send_flow does with dropped or chosen files.
struct SendFlowStatus {  // set this status and drop the files
  std::string text;
  bool operator==(const SendFlowStatus&) const = default;
};
struct SendFlowDirect {  // send to this device, then show Transfers
  std::string device_id;
  bool operator==(const SendFlowDirect&) const = default;
};
struct SendFlowChoose {  // open "Send to…" with these devices ticked
  std::set<std::string> selection;
  bool operator==(const SendFlowChoose&) const = default;
};
using SendFlowPlan = std::variant<SendFlowStatus, SendFlowDirect, SendFlowChoose>;

SendFlowPlan plan_send(const std::vector<DeviceItem>& devices);

// The "Send to…" dialog's rows: connected devices only, favourites first,
// then by lower-cased name.
std::vector<DeviceItem> send_dialog_rows(std::vector<DeviceItem> devices);
// A row's name, cut to 24 characters.
std::string send_dialog_name(std::string_view name);
// Adds or removes `device_id`.
void toggle_selection(std::set<std::string>& selection, const std::string& device_id);
// The ticked devices in row order; ticks of devices no longer listed count
// for nothing.
std::vector<std::string> send_targets(const std::vector<DeviceItem>& rows,
                                      const std::set<std::string>& selection);
// "Send" for fewer than two ticked devices, else "Send to N devices".
std::string send_button_label(std::size_t ticked);
bool send_button_enabled(std::size_t ticked);

// ---- Pairing screen --------------------------------------------------------

// Whole seconds until `expires_at`, rounded down, never negative. At 0 the
// page cancels the pairing and draws the normal page.
std::int64_t pairing_seconds_left(Instant expires_at, Instant now);
bool pairing_expired(Instant expires_at, Instant now);
// "Code expires in N s".
std::string countdown_text(std::int64_t seconds_left);
// seconds left ÷ 120 for the bar, within [0, 1].
float countdown_fraction(std::int64_t seconds_left);
// A six-byte code as "123 456"; anything else unchanged.
std::string format_pairing_code(std::string_view code);

// From this content width on, the QR code stands beside the instructions at
// kQrSideWide; below it, kQrSideNarrow above them.
inline constexpr float kQrBesideMinWidth = 560;
inline constexpr float kQrSideWide = 240;
inline constexpr float kQrSideNarrow = 200;
bool qr_beside_instructions(float available_width);
float qr_side(float available_width);

// ---- Devices page: avatars, the QR picture, the file chooser ---------------

// The glyph drawn in a device's avatar.
enum class DeviceGlyph : std::uint8_t { Phone, Computer, Generic };
DeviceGlyph device_glyph(std::string_view platform);

// The pairing code as "Copy code as text" puts it on the clipboard: the
// digits without the space they are shown with.
std::string pairing_code_text(std::string_view code);

// The QR picture: each module a square of kQrModulePixels, inside a white
// border of kQrBorderPixels (4 modules) on every side.
inline constexpr int kQrModulePixels = 6;
inline constexpr int kQrBorderPixels = 24;
int qr_picture_side(int modules);
// The picture as RGBA, rows top to bottom: white, with the modules for which
// dark(x, y) is true in black. REQUIRES: modules >= 1.
std::vector<std::uint8_t> qr_picture(int modules, const std::function<bool(int x, int y)>& dark);

// The status when no file chooser could be shown; `error` (may be empty)
// says why.
inline constexpr char kNoFileChooser[] = "Couldn't open the file chooser.";
std::string file_chooser_status(std::string_view error);

}  // namespace tavo::app::ui
