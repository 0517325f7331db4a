/*
 * Works out what the window says and offers about devices, from the arguments alone. Device items
 * are ordered favourites first, then connected, then by name, and that one sort serves both the
 * page list and the rows of the send dialog. For sending, the connected devices decide between a
 * status, a direct send and a choice; the ids ticked for a choice are later matched against the
 * dialog's rows to give the targets. For pairing, one whole-second count decides expiry and can
 * feed the countdown text and bar, while the QR code becomes plain RGBA pixels.
 */
#include "ui/view_devices.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "platform/local_platform.hpp"
#include "tavo/utf8.hpp"

namespace tavo::app::ui {

// ---- Devices page ----------------------------------------------------------

std::string_view platform_label(std::string_view platform) {
  if (platform == "ios") return "iPhone";
  if (platform == "macos") return "Mac";
  if (platform == "android") return "Android";
  if (platform == "windows") return "Windows PC";
  // Tested after the fixed names, so a local platform with one of those names keeps the label
  // above.
  if (platform == platform::kPlatformName) return platform::kPlatformLabel;
  return "Device";
}

// Each name is lower-cased once and kept beside its item, not made again in every comparison.
void sort_devices(std::vector<DeviceItem>& devices) {
  std::vector<std::pair<std::string, DeviceItem>> keyed;
  keyed.reserve(devices.size());
  // std::move is only a cast here: the name is read before emplace_back moves the item into the
  // pair.
  for (auto& d : devices) keyed.emplace_back(lower_case(d.row.peer.name), std::move(d));
  // Stable, so devices equal in all three keys keep their incoming order. Names compare by UTF-8
  // bytes, which puts "émile" after "zoe".
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // true sorts first: favourites, then connected devices.
    return std::tuple(!a.second.pref.favorite, !a.second.row.connected, std::string_view(a.first)) <
           std::tuple(!b.second.pref.favorite, !b.second.row.connected, std::string_view(b.first));
  });
  // The items left here are moved-from, so they are dropped before the sorted ones come back.
  devices.clear();
  for (auto& [key, d] : keyed) devices.push_back(std::move(d));
}

std::size_t connected_count(const std::vector<DeviceItem>& devices) {
  return static_cast<std::size_t>(
      std::count_if(devices.begin(), devices.end(), [](const DeviceItem& d) { return d.row.connected; }));
}

std::string devices_subtitle(std::size_t connected) {
  if (connected == 0) return "Nothing connected right now";
  if (connected == 1) return "1 device connected";
  return std::to_string(connected) + " devices connected";
}

std::string_view device_status(bool connected, bool share_clipboard) {
  // The clipboard preference is mentioned only while the device is connected.
  if (!connected) return "Not nearby";
  return share_clipboard ? "Connected" : "Connected · clipboard off";
}

std::string device_status_line(const DeviceItem& device) {
  std::string line(platform_label(device.row.peer.platform));
  line += " · ";
  line += device_status(device.row.connected, device.pref.share_clipboard);
  return line;
}

Tone device_status_tone(bool connected) { return connected ? Tone::ConnectedText : Tone::Secondary; }

std::string_view favorite_tooltip(bool favorite) {
  return favorite ? "Remove from favorites" : "Make favorite";
}

DropZoneText drop_zone_text(bool any_connected) {
  if (!any_connected) return {"Connect a device to send files", Tone::Secondary};
  return {"Drop files here to send", Tone::Primary};
}

DevicesBody devices_body(bool pairing_open, std::size_t paired_devices) {
  // An open pairing screen wins however many devices are paired.
  if (pairing_open) return DevicesBody::Pairing;
  return paired_devices == 0 ? DevicesBody::FirstDevice : DevicesBody::DeviceList;
}

std::string clipboard_notice_line(std::string_view notice) {
  return "Clipboard: " + std::string(notice);
}

// ---- Sending files ---------------------------------------------------------

SendFlowPlan plan_send(const std::vector<DeviceItem>& devices) {
  // Pointers into `devices`, valid because the list is not changed during the call.
  std::vector<const DeviceItem*> connected;
  for (const auto& d : devices) {
    if (d.row.connected) connected.push_back(&d);
  }
  if (connected.empty()) return SendFlowStatus{kNoDeviceToSendTo};
  if (connected.size() == 1) return SendFlowDirect{connected.front()->row.peer.id};
  SendFlowChoose choose;
  // Only connected favourites start ticked; with none the selection is empty, for which
  // send_button_enabled gives false.
  for (const auto* d : connected) {
    if (d->pref.favorite) choose.selection.insert(d->row.peer.id);
  }
  return choose;
}

// Taken by value: filtering and sorting leave the caller's list alone.
std::vector<DeviceItem> send_dialog_rows(std::vector<DeviceItem> devices) {
  std::erase_if(devices, [](const DeviceItem& d) { return !d.row.connected; });
  sort_devices(devices);  // all connected: favourites, then names
  return devices;
}

// A name of 25 characters becomes its first 23 and "…".
std::string send_dialog_name(std::string_view name) { return truncate_chars(name, 24); }

void toggle_selection(std::set<std::string>& selection, const std::string& device_id) {
  // erase returns how many ids it removed, so an id is inserted only when it was not ticked.
  if (!selection.erase(device_id)) selection.insert(device_id);
}

std::vector<std::string> send_targets(const std::vector<DeviceItem>& rows,
                                      const std::set<std::string>& selection) {
  std::vector<std::string> targets;
  // Walks the rows, not the selection: targets come in row order, and a ticked device that has
  // left the rows is skipped.
  for (const auto& d : rows) {
    if (selection.contains(d.row.peer.id)) targets.push_back(d.row.peer.id);
  }
  return targets;
}

std::string send_button_label(std::size_t ticked) {
  if (ticked < 2) return "Send";
  return "Send to " + std::to_string(ticked) + " devices";
}

bool send_button_enabled(std::size_t ticked) { return ticked > 0; }

// ---- Pairing screen --------------------------------------------------------

std::int64_t pairing_seconds_left(Instant expires_at, Instant now) {
  if (expires_at <= now) return 0;
  // Rounded down: 59.9 s left gives 59, and 0.4 s gives 0, which pairing_expired already counts as
  // expired.
  return std::chrono::floor<std::chrono::seconds>(expires_at - now).count();
}

bool pairing_expired(Instant expires_at, Instant now) { return pairing_seconds_left(expires_at, now) == 0; }

std::string countdown_text(std::int64_t seconds_left) {
  return "Code expires in " + std::to_string(seconds_left) + " s";
}

float countdown_fraction(std::int64_t seconds_left) {
  const auto total = static_cast<float>(PAIRING_TTL.count());
  // The clamp keeps the bar within its track when the count is negative or above the full
  // lifetime.
  return std::clamp(static_cast<float>(seconds_left) / total, 0.0f, 1.0f);
}

std::string format_pairing_code(std::string_view code) {
  // "123456" becomes "123 456"; a code of another length is returned unchanged.
  if (code.size() != 6) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

bool qr_beside_instructions(float available_width) { return available_width >= kQrBesideMinWidth; }

float qr_side(float available_width) {
  return qr_beside_instructions(available_width) ? kQrSideWide : kQrSideNarrow;
}

// ---- Devices page: avatars, the QR picture, the file chooser ---------------

DeviceGlyph device_glyph(std::string_view platform) {
  if (platform == "ios" || platform == "android") return DeviceGlyph::Phone;
  if (platform == "macos" || platform == "windows" || platform == platform::kPlatformName) {
    return DeviceGlyph::Computer;
  }
  return DeviceGlyph::Generic;
}

// Undoes the grouping of format_pairing_code: "123 456" gives "123456".
std::string pairing_code_text(std::string_view code) {
  std::string text;
  for (const char c : code) {
    if (c != ' ') text += c;
  }
  return text;
}

int qr_picture_side(int modules) { return modules * kQrModulePixels + 2 * kQrBorderPixels; }

std::vector<std::uint8_t> qr_picture(int modules, const std::function<bool(int x, int y)>& dark) {
  const int side = qr_picture_side(modules);
  // Starts all white and opaque, so the border and light modules need no drawing.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4, 0xFF);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      if (!dark(mx, my)) continue;
      for (int dy = 0; dy < kQrModulePixels; ++dy) {
        const int y = kQrBorderPixels + my * kQrModulePixels + dy;
        for (int dx = 0; dx < kQrModulePixels; ++dx) {
          const int x = kQrBorderPixels + mx * kQrModulePixels + dx;
          // Rows run top to bottom at 4 bytes a pixel: with a side of 100, x = 3 and y = 2 start
          // at byte (2 * 100 + 3) * 4 = 812.
          std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(side) +
                                   static_cast<std::size_t>(x)) * 4];
          p[0] = p[1] = p[2] = 0;  // alpha stays opaque
        }
      }
    }
  }
  return rgba;
}

std::string file_chooser_status(std::string_view error) {
  if (error.empty()) return kNoFileChooser;
  std::string text = "Couldn't open the file chooser: ";
  text += error;
  return text;
}

}  // namespace tavo::app::ui
