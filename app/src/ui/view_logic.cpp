/*
 * Turns devices, transfers, pairing times, settings and paths into the labels, orderings, row
 * heights, button lists and pixels that the window shows. The text helpers at the top carry the
 * rest: lower_case supplies the sort key for sort_devices, which in turn orders send_dialog_rows,
 * while truncate_chars and display_path shape names and folders. A transfer's state drives its
 * label, its buttons and its row height through separate functions, so a new state has to be
 * considered in each of them. Time arrives as a `now` argument, and the one thing kept between
 * calls is the locale handle behind lower_case.
 */
#include "ui/view_logic.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "platform/local_platform.hpp"
#include "tavo/utf8.hpp"
#include "tavo/version.hpp"

namespace tavo::app::ui {
namespace {

// UTF-8 continuation bytes have the top bits 10. In "é" (C3 A9), C3 & C0 is C0, a lead byte, and
// A9 & C0 is 80, a continuation.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Byte offsets where each character of well-formed `text` starts, and its
// size as the last entry.
std::vector<std::size_t> char_starts(std::string_view text) {
  // "aé" is the bytes 61 C3 A9 and gives {0, 1, 3}. The closing entry makes the character count
  // size() - 1, and lets a caller cut after any number of characters, the whole text included.
  // Empty text gives {0}.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) starts.push_back(i);
  }
  starts.push_back(text.size());
  return starts;
}

// The Unicode case tables, whatever locale the process runs in; none when
// the C library has no UTF-8 locale, and then only ASCII is lower-cased.
locale_t utf8_ctype() {
  // A function-local static is initialised once, even with several threads calling, and the handle
  // is kept for the life of the process. Using it with towlower_l leaves the process's own locale
  // untouched.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

}  // namespace

// Counts code points, not bytes and not what a reader sees as one letter: a base letter followed
// by a combining accent counts as two.
std::size_t char_count(std::string_view text) { return decode_utf8_lossy(text).size(); }

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  // Repair comes first because char_starts expects well-formed text; its offsets then never split
  // a character.
  std::string whole = repair_utf8(text);
  const auto starts = char_starts(whole);
  const std::size_t count = starts.size() - 1;
  if (count <= max_chars) return whole;
  // One of the max_chars places goes to the ellipsis. With a limit of 24 and 30 characters,
  // starts[23] keeps the first 23 and the ellipsis follows. The limit must be at least 1 for this
  // index to exist.
  whole.resize(starts[max_chars - 1]);
  return whole + kEllipsis;
}

std::string truncate_to_width(std::string_view text, float max_width,
                              const std::function<float(std::string_view)>& width) {
  std::string whole = repair_utf8(text);
  // Text that fits is returned whole, so the ellipsis takes no room unless something is really
  // cut.
  if (width(whole) <= max_width) return whole;
  const auto starts = char_starts(whole);
  // The most characters that still fit with the ellipsis; widths grow with
  // the prefix, so a binary search finds it in a few measurements even for
  // very long names.
  std::size_t lo = 0;
  // Entry n of `starts` is the length in bytes of the first n characters. With 10 characters there
  // are 11 entries, so hi starts at 9: at least one character has to go.
  std::size_t hi = starts.size() - 2;  // the whole text did not fit
  std::string candidate;
  while (lo < hi) {
    // Rounds up so that the range shrinks on each pass. With lo = 3 and hi = 4, mid is 4 and
    // either branch ends the loop; rounding down would give 3, and `lo = mid` would repeat
    // forever.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    // Measured together with the ellipsis, as the result will be drawn, instead of adding up two
    // separate widths. assign reuses the buffer from the pass before.
    candidate.assign(whole, 0, starts[mid]);
    candidate += kEllipsis;
    if (width(candidate) <= max_width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // If not even one character fits beside the ellipsis, lo is still 0 and the result is the
  // ellipsis alone, which may itself be wider than max_width.
  whole.resize(starts[lo]);
  return whole + kEllipsis;
}

std::string lower_case(std::string_view text) {
  // Works on code points because a lower-case letter may need a different number of bytes in UTF-8
  // than its capital. The mapping is one to one, so the number of characters stays the same.
  std::u32string chars = decode_utf8_lossy(text);
  const locale_t loc = utf8_ctype();
  for (char32_t& c : chars) {
    // ASCII is handled without the C library, so it is lower-cased the same way when no UTF-8
    // locale could be opened.
    if (c < 0x80) {
      if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    } else if (loc != locale_t{}) {
      const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
      // Only scalar values: a table that maps elsewhere is not trusted.
      if (lower <= 0x10FFFF && (lower < 0xD800 || lower > 0xDFFF)) c = lower;
    }
  }
  return encode_utf8(chars);
}

std::string display_path(const std::filesystem::path& path, const std::filesystem::path& home) {
  // Normalising removes "." and ".." steps from the home folder. `path` is not normalised and is
  // compared as given.
  std::filesystem::path base = home.lexically_normal();
  // A home of "/home/u/" ends in an empty component, which would match no component of
  // "/home/u/file". Taking the parent path drops that trailing separator and nothing else.
  if (!base.has_filename()) base = base.parent_path();
  // An empty or relative home, or the bare root, never becomes "~"; with the root as home, every
  // absolute path would otherwise be shortened.
  if (base.is_absolute() && base.has_filename()) {
    auto p = path.begin();
    auto h = base.begin();
    // Compares whole components, not characters, so "/home/u2/file" does not count as lying inside
    // "/home/u".
    while (h != base.end() && p != path.end() && *h == *p) {
      ++h;
      ++p;
    }
    // All of the home folder was matched, and p stands at the first component after it.
    // "/home/u/Downloads/" becomes "~/Downloads", and the home folder itself becomes "~".
    if (h == base.end()) {
      std::string shown = "~";
      for (; p != path.end(); ++p) {
        if (p->empty()) continue;  // a trailing separator
        shown += '/';
        shown += p->string();
      }
      return repair_utf8(shown);
    }
  }
  return repair_utf8(path.string());
}

// ---- Devices page ----------------------------------------------------------

std::string_view platform_label(std::string_view platform) {
  if (platform == "ios") return "iPhone";
  if (platform == "macos") return "Mac";
  if (platform == "android") return "Android";
  if (platform == "windows") return "Windows PC";
  // In front of "::" the compiler looks up only names that can be a scope, so `platform::` means
  // the namespace although the parameter has the same name. The four fixed names are tested first
  // and win if they are equal to kPlatformName.
  if (platform == platform::kPlatformName) return platform::kPlatformLabel;
  return "Device";
}

void sort_devices(std::vector<DeviceItem>& devices) {
  // Each lower-cased name is computed once here; doing it in the comparison would decode both
  // names again for every pair compared.
  std::vector<std::pair<std::string, DeviceItem>> keyed;
  keyed.reserve(devices.size());
  // std::move(d) is just a cast, so lower_case still reads an intact name; the device is moved
  // when emplace_back builds the pair, after both arguments are ready.
  for (auto& d : devices) keyed.emplace_back(lower_case(d.row.peer.name), std::move(d));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // true sorts first: favourites, then connected devices.
    return std::tuple(!a.second.pref.favorite, !a.second.row.connected, std::string_view(a.first)) <
           std::tuple(!b.second.pref.favorite, !b.second.row.connected, std::string_view(b.first));
  });
  // The elements left here were moved from, so they are dropped before the sorted ones are moved
  // back.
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
  // The clipboard preference counts only while the device is connected; otherwise it is left out
  // of the status.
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
  // Tested before the device count, so an open offer shows the pairing screen even when nothing is
  // paired yet.
  if (pairing_open) return DevicesBody::Pairing;
  return paired_devices == 0 ? DevicesBody::FirstDevice : DevicesBody::DeviceList;
}

std::string clipboard_notice_line(std::string_view notice) {
  return "Clipboard: " + std::string(notice);
}

// ---- Sending files ---------------------------------------------------------

SendFlowPlan plan_send(const std::vector<DeviceItem>& devices) {
  // Pointers into `devices`, valid because the vector does not change during the call. The plans
  // copy the ids, so nothing returned refers to the argument.
  std::vector<const DeviceItem*> connected;
  for (const auto& d : devices) {
    if (d.row.connected) connected.push_back(&d);
  }
  if (connected.empty()) return SendFlowStatus{kNoDeviceToSendTo};
  if (connected.size() == 1) return SendFlowDirect{connected.front()->row.peer.id};
  // With two or more connected devices the user chooses, and the connected favourites start
  // ticked. Without a favourite the selection is empty, for which send_button_enabled(0) is false.
  SendFlowChoose choose;
  for (const auto* d : connected) {
    if (d->pref.favorite) choose.selection.insert(d->row.peer.id);
  }
  return choose;
}

std::vector<DeviceItem> send_dialog_rows(std::vector<DeviceItem> devices) {
  // `devices` is a copy of its own, so removing rows leaves the caller's list alone.
  std::erase_if(devices, [](const DeviceItem& d) { return !d.row.connected; });
  sort_devices(devices);  // all connected: favourites, then names
  return devices;
}

std::string send_dialog_name(std::string_view name) { return truncate_chars(name, 24); }

void toggle_selection(std::set<std::string>& selection, const std::string& device_id) {
  // erase returns how many ids it removed, 0 or 1, so a single lookup both removes a tick and
  // tells whether one has to be added.
  if (!selection.erase(device_id)) selection.insert(device_id);
}

std::vector<std::string> send_targets(const std::vector<DeviceItem>& rows,
                                      const std::set<std::string>& selection) {
  std::vector<std::string> targets;
  // Walks the rows, not the set: the set is ordered by id, while the result has to follow the
  // order on screen.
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


// ---- Transfers page and offer banners --------------------------------------

namespace {

// `value` with `decimals` decimals, halves rounded away from zero (printf
// would round 2.5 to "2").
std::string fixed(double value, int decimals) {
  double scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // std::round moves halves away from zero, and the printf below then only writes digits that are
  // already settled. 1.25 with one decimal becomes 12.5, then 13, then "1.3".
  const double rounded = std::round(value * scale) / scale;
  // The largest size format_size can pass is 2^64 bytes in units of 2^30, "17179869184.00", which
  // fits easily.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
  return buf;
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  const auto n = static_cast<double>(bytes);
  // The units are powers of 1024. 2,560 bytes is 2.5 and shows as "3 KB"; 1,572,864 bytes shows as
  // "1.5 MB".
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  if (bytes < kMiB) return fixed(n / kKiB, 0) + " KB";
  if (bytes < kGiB) return fixed(n / kMiB, 1) + " MB";
  return fixed(n / kGiB, 2) + " GB";
}

int transfer_percent(std::uint64_t sent, std::uint64_t total) {
  // Keeps the division below from dividing by zero; an empty transfer counts as 0 percent.
  if (total == 0) return 0;
  // 128 bits: sent × 100 overflows 64 for files past 184 PB.
  const auto percent = static_cast<unsigned __int128>(std::min(sent, total)) * 100 / total;
  return static_cast<int>(percent);
}

float transfer_fraction(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(std::min(sent, total)) / static_cast<double>(total));
}

bool is_finished(TransferState state) { return is_final(state); }

bool shows_progress(TransferState state) {
  return state == TransferState::Sending || state == TransferState::Receiving ||
         state == TransferState::Interrupted;
}

StateLabel state_label(const TransferInfo& t) {
  // Worked out before the switch for both moving states; the other labels do not use it.
  const std::string percent = std::to_string(transfer_percent(t.sent_bytes, t.total_bytes)) + "%";
  switch (t.state) {
    case TransferState::Offered:
      if (t.direction == Direction::Incoming) return {"Wants to send you this", Tone::Secondary};
      return {"Waiting for answer", Tone::Secondary};
    case TransferState::Sending:
      return {"Sending · " + percent, Tone::Accent};
    case TransferState::Receiving:
      return {"Receiving · " + percent, Tone::Accent};
    case TransferState::Interrupted:
      return {"Reconnecting…", Tone::Secondary};
    case TransferState::Completed:
      return {"Done", Tone::Success};
    case TransferState::Declined:
      return {"Declined", Tone::Secondary};
    case TransferState::Cancelled:
      return {"Cancelled", Tone::Secondary};
    case TransferState::Failed:
      return {"Failed: " + t.reason, Tone::Danger};
  }
  // Reached for a value that none of the cases names. With no default label, compilers can warn
  // when a new state is missing above.
  return {"", Tone::Secondary};
}

std::vector<TransferAction> transfer_actions(const TransferInfo& t) {
  using enum TransferAction;
  // Comes before the general test for unfinished transfers, which would offer Cancel in place of
  // an answer.
  if (t.state == TransferState::Offered && t.direction == Direction::Incoming) return {Accept, Decline};
  if (!is_finished(t.state)) return {Cancel};
  // Opening a file or its folder needs a saved path on this machine, so sent files and receipts
  // without a path get Dismiss alone.
  if (t.state == TransferState::Completed && t.direction == Direction::Incoming && !t.saved_paths.empty()) {
    return {Dismiss, ShowInFolder, Open};
  }
  return {Dismiss};
}

std::string_view action_label(TransferAction action) {
  switch (action) {
    case TransferAction::Accept: return "Accept";
    case TransferAction::Decline: return "Decline";
    case TransferAction::Cancel: return "Cancel";
    case TransferAction::Dismiss: return "Dismiss";
    case TransferAction::ShowInFolder: return "Show in folder";
    case TransferAction::Open: return "Open";
  }
  return "";
}

ButtonStyle action_style(TransferAction action) {
  switch (action) {
    case TransferAction::Accept: return ButtonStyle::Primary;
    case TransferAction::Decline:
    case TransferAction::Dismiss: return ButtonStyle::Quiet;
    case TransferAction::Cancel:
    case TransferAction::ShowInFolder:
    case TransferAction::Open: return ButtonStyle::Secondary;
  }
  return ButtonStyle::Secondary;
}

std::vector<TransferInfo> transfers_newest_first(const std::vector<TransferInfo>& transfers) {
  // Simply reverses the list, so the result is newest first as long as the caller's list has the
  // oldest first. No time is compared.
  return {transfers.rbegin(), transfers.rend()};
}

bool any_finished(const std::vector<TransferInfo>& transfers) {
  return std::any_of(transfers.begin(), transfers.end(),
                     [](const TransferInfo& t) { return is_finished(t.state); });
}

std::string transfer_names(const TransferInfo& t) {
  std::string out;
  for (const auto& name : t.names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  // Repaired once after joining, which covers all the names together.
  return repair_utf8(out);
}

std::string transfer_detail(const TransferInfo& t) {
  std::string out = t.direction == Direction::Outgoing ? "To " : "From ";
  out += repair_utf8(t.peer_name);
  out += " · ";
  out += format_size(t.total_bytes);
  return out;
}

std::string offer_title(const TransferInfo& offer) {
  std::string out = repair_utf8(offer.peer_name) + " wants to send you ";
  // front() is read only when there is exactly one name. Any other number is shown as a count, so
  // an empty list reads "0 files".
  if (offer.names.size() == 1) {
    out += "“" + truncate_chars(offer.names.front(), 40) + "”";
  } else {
    out += std::to_string(offer.names.size()) + " files";
  }
  return out;
}

std::string offer_detail(const TransferInfo& offer, const std::filesystem::path& save_dir,
                         const std::filesystem::path& home) {
  return format_size(offer.total_bytes) + " · saves to " + display_path(save_dir, home);
}


// ---- Pairing screen --------------------------------------------------------

std::int64_t pairing_seconds_left(Instant expires_at, Instant now) {
  // Without this test, an offer that ended a tenth of a second ago would be floored to -1.
  if (expires_at <= now) return 0;
  return std::chrono::floor<std::chrono::seconds>(expires_at - now).count();
}

// Follows the rounded value, so an offer counts as expired once less than a full second is left:
// 1.4 s gives 1 and is open, 0.4 s gives 0 and is expired. The countdown and the expiry therefore
// agree.
bool pairing_expired(Instant expires_at, Instant now) { return pairing_seconds_left(expires_at, now) == 0; }

std::string countdown_text(std::int64_t seconds_left) {
  return "Code expires in " + std::to_string(seconds_left) + " s";
}

float countdown_fraction(std::int64_t seconds_left) {
  const auto total = static_cast<float>(PAIRING_TTL.count());
  // With a 120 s lifetime, 30 s left gives 0.25. The clamp covers values outside the lifetime,
  // such as when the clock was set back.
  return std::clamp(static_cast<float>(seconds_left) / total, 0.0f, 1.0f);
}

std::string format_pairing_code(std::string_view code) {
  // The length is in bytes and the content is not checked. "123456" becomes "123 456", and
  // pairing_code_text takes the space out again.
  if (code.size() != 6) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

bool qr_beside_instructions(float available_width) { return available_width >= kQrBesideMinWidth; }

float qr_side(float available_width) {
  // Uses the same test as the layout, so size and position switch together: a width of exactly 560
  // already gets the large code beside the text.
  return qr_beside_instructions(available_width) ? kQrSideWide : kQrSideNarrow;
}

// ---- Status overlay, clipboard notice, navigation ---------------------------

std::optional<std::string> shown_message(const std::optional<TimedMessage>& message, Instant now,
                                         std::chrono::seconds shown_for) {
  if (!message) return std::nullopt;
  // Whole seconds: a message set 4.9 s ago is 4 s old and still shown.
  const auto age = std::chrono::floor<std::chrono::seconds>(now - message->at);
  // The message disappears as soon as its age reaches shown_for. One stamped later than `now` has
  // a negative age and is shown.
  if (age >= shown_for) return std::nullopt;
  return message->text;
}

std::optional<std::string> shown_status(const AppState& state, Instant now) {
  return shown_message(state.status, now, kStatusShownFor);
}

std::optional<std::string> shown_clipboard_notice(const AppState& state, Instant now) {
  return shown_message(state.clipboard_notice, now, kClipboardNoticeShownFor);
}

std::string_view page_label(Page page) {
  switch (page) {
    case Page::Devices: return "Devices";
    case Page::Transfers: return "Transfers";
    case Page::Settings: return "Settings";
    case Page::HowToUse: return "How to use";
  }
  return "";
}

bool shows_offer_banners(Page page) { return page != Page::Transfers; }

Page page_from_env(const char* value) {
  // Has to come before the string_view, which must not be built from a null pointer. The names
  // below match exactly, case included, and any other value opens Devices.
  if (value == nullptr) return Page::Devices;
  const std::string_view v(value);
  if (v == "transfers") return Page::Transfers;
  if (v == "settings") return Page::Settings;
  if (v == "help") return Page::HowToUse;
  return Page::Devices;
}

std::optional<std::string> offer_badge(std::size_t pending_offers) {
  // No value means no badge, as distinct from a badge that reads "0".
  if (pending_offers == 0) return std::nullopt;
  return std::to_string(pending_offers);
}

std::string connection_summary(std::size_t connected) {
  if (connected == 0) return "No device connected";
  if (connected == 1) return "1 device connected";
  return std::to_string(connected) + " devices connected";
}

std::string version_line() { return std::string("Version ") + kAppVersion; }


// ---- Settings, How to use and About ----------------------------------------

std::string save_folder_text(const std::filesystem::path& save_dir, const std::filesystem::path& home) {
  // Shortening to "~" comes first so that more of the folder fits in the 56 characters. The end of
  // a long path is what gets cut.
  return truncate_chars(display_path(save_dir, home), 56);
}

std::string autostart_error_status(std::string_view description) {
  return "Couldn't change startup: " + std::string(description);
}

bool settings_changed(const Settings& copy, bool folder_changed, bool initial_send, bool initial_receive) {
  // Of `copy`, only the two clipboard switches are compared with their initial values; changes to
  // its other fields do not count here.
  return folder_changed || copy.send_clipboard != initial_send || copy.receive_clipboard != initial_receive;
}

// Leaves 150 beside the text but never goes under 200: a width of 500 gives 350, and any width up
// to 350 gives 200.
float setting_text_width(float available_width) { return std::max(available_width - 150.0f, 200.0f); }

std::vector<TitledText> other_platform_rows() {
  return {{"Tavo for Mac", "macOS 14 or later"},
          {"Tavo for iPhone and iPad", "iOS 17 or later"},
          {"Tavo for Android", "Android 10 or later"}};
}

std::string about_title() { return std::string("Tavo · Version ") + kAppVersion; }

std::string this_pc_line(std::string_view device_name, std::uint16_t port) {
  return "This PC: " + repair_utf8(device_name) + " · port " + std::to_string(port);
}

std::string help_subtitle() {
  return std::string("Your Mac, ") + platform::kPlatformLabel + ", iPhone and Android phone, working together";
}

std::vector<HelpSection> help_sections(std::uint16_t port) {
  // Port 0 stands for no port given, and the advice texts below need a number to print.
  if (port == 0) port = DEFAULT_LISTEN_PORT;
  // Neighbouring string literals join into one paragraph and a comma starts the next, so a lost
  // comma merges two paragraphs without an error. The std::string wrappers are there because two
  // plain C strings cannot be added with +. Facts such as "two minutes" are typed out, so they
  // have to be changed by hand along with PAIRING_TTL.
  return {
      {"Pair a device (once)",
       {"Put this PC and the other device on the same Wi-Fi and open Tavo on both.",
        "Here, click Add device on the Devices page. A QR code and a six-digit code appear.",
        "On an iPhone or Android phone tap Add device (+) → Scan a code and point the camera at the QR code. "
        "Can’t scan? Choose Enter a code and type the six digits. A code works for two minutes and allows "
        "three tries.",
        "A Mac and this PC can’t be paired with each other (computers can’t scan or enter codes); pair each of "
        "them with a phone.",
        platform::firewall_advice(port),
        "After that, devices reconnect by themselves whenever they’re on the same network."}},
      {"Copy here, paste there",
       {"Copy text, a link or an image on this PC, then paste on a paired device — and the other way round.",
        "iPhones send what they copied when you open Tavo. Android sends it when you open Tavo, or with its "
        "Quick Settings tile, the notification button or Share → Send with Tavo.",
        "Turn sharing off any time in Settings: “Send what I copy” and “Put what my devices copy on this PC”."}},
      {"Send and receive files",
       {"To send: click Send files on a device, drop files on the Tavo window, or use Choose files on the "
        "Devices page. The other device asks to accept.",
        std::string("To receive: click Accept on the banner or the Transfers page. Files are saved in ") +
            platform::kDefaultSaveFolderText + " (you can change the folder in Settings).",
        "If the connection drops, the transfer continues by itself when it’s back."}},
      {"Several devices connected",
       {"What you copy goes to all your connected devices. To stop one device receiving it, click Options on "
        "its row and turn off “Share my clipboard with this device”. It can still send to you.",
        "Click the star on a device to make it a favorite: it is listed first and preselected when you send "
        "files.",
        "When you drop or choose files and more than one device is connected, tick the devices you want (you "
        "can pick several) and click Send. With only one device connected, files go straight to it."}},
      {"No Wi-Fi? Use a phone hotspot",
       {"Away from your router? Turn on a phone’s hotspot: on an iPhone open Settings → Personal Hotspot → "
        "Allow Others to Join; on Android open Settings → Connections → Mobile Hotspot (the name varies by "
        "phone).",
        std::string("Join this PC (and your other devices) to that hotspot’s Wi-Fi from ") +
            platform::kNetworkMenuPlace + ".",
        "Open Tavo on each device. They find each other like on any Wi-Fi, and Tavo only talks between your "
        "own devices, so it doesn’t use mobile data. If one isn’t found, close and reopen Tavo, or pair again "
        "with the six-digit code. " +
            platform::new_network_advice(port)}},
      {"If something doesn’t work",
       {"“Not nearby”: keep Tavo running (turn on “Start Tavo when I sign in” in Settings) and both devices on "
        "the same Wi-Fi. An iPhone must have Tavo open on screen.",
        "Guest networks, VPNs and routers with “client isolation” stop devices from seeing each other. Use the "
        "same normal Wi-Fi without a VPN.",
        "Closing the window keeps Tavo running in the tray; use the tray icon to open it again.",
        "Still stuck: remove the device here, remove this PC in the other device’s Tavo, and pair again."}},
  };
}

// ---- Long transfer lists and the desktop services ---------------------------

float transfer_row_height(TransferState state) {
  // The same choice as in shows_progress decides the height, so a row changes height when its
  // transfer finishes and row offsets have to be worked out anew.
  return shows_progress(state) ? kTransferProgressRowHeight : kTransferRowHeight;
}

RowSpan rows_in_view(const std::vector<float>& ends, float top, float bottom, std::size_t margin) {
  // The first row ending below `top`, and the first row starting at or
  // below `bottom` (row i starts where row i - 1 ends).
  const auto first = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), top) - ends.begin());
  // Continuing the example, this finds row 2, which ends at 150. It starts at 100, above 120, so
  // the next step raises `last` to 3 and rows 1 and 2 are in view.
  auto last = static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), bottom) - ends.begin());
  // The row that reaches `bottom`, when it starts above it.
  if (last < ends.size() && (last == 0 ? 0.0f : ends[last - 1]) < bottom) ++last;
  // Keeps the span from running backwards when `bottom` lies above `top`.
  last = std::max(last, first);
  // The span includes its first index and excludes its second. The indices are unsigned, so the
  // margin is subtracted only when `first` is larger; with a margin of 1 the example gives {0, 4}.
  return {first > margin ? first - margin : 0, std::min(ends.size(), last + margin)};
}

std::string folder_chooser_error_status(std::string_view reason) {
  std::string text = kNoFolderChooser;
  if (!reason.empty()) {
    // Removes one byte, which is enough for an ASCII full stop; kNoFolderChooser has to keep
    // ending in one.
    text.pop_back();  // the full stop
    text += ": ";
    text += repair_utf8(reason);
  }
  return text;
}

// ---- Devices page: avatars, the QR picture, the file chooser ---------------

DeviceGlyph device_glyph(std::string_view platform) {
  // Tests the same platform names as platform_label, so a new platform needs an entry in both.
  if (platform == "ios" || platform == "android") return DeviceGlyph::Phone;
  if (platform == "macos" || platform == "windows" || platform == platform::kPlatformName) {
    return DeviceGlyph::Computer;
  }
  return DeviceGlyph::Generic;
}

std::string pairing_code_text(std::string_view code) {
  std::string text;
  for (const char c : code) {
    if (c != ' ') text += c;
  }
  return text;
}

// 21 modules give 21 × 6 + 2 × 24 = 174 pixels.
int qr_picture_side(int modules) { return modules * kQrModulePixels + 2 * kQrBorderPixels; }

std::vector<std::uint8_t> qr_picture(int modules, const std::function<bool(int x, int y)>& dark) {
  const int side = qr_picture_side(modules);
  // Filling with 0xFF makes each pixel white and opaque at once, so the border and the light
  // modules need no drawing. The sizes are widened before multiplying so that the product is not
  // computed in int.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4, 0xFF);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      // `dark` is asked once per module, row by row, and must hold a callable: an empty
      // std::function throws when called.
      if (!dark(mx, my)) continue;
      for (int dy = 0; dy < kQrModulePixels; ++dy) {
        // Module 0 covers pixels 24 to 29. In a 21-module code, module 20 covers 144 to 149, which
        // leaves pixels 150 to 173 as the closing border.
        const int y = kQrBorderPixels + my * kQrModulePixels + dy;
        for (int dx = 0; dx < kQrModulePixels; ++dx) {
          const int x = kQrBorderPixels + mx * kQrModulePixels + dx;
          // Four bytes per pixel, with rows packed without padding. At side 174, pixel (24, 24)
          // starts at byte (24 × 174 + 24) × 4 = 16,800.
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
  // Repeats the wording of kNoFileChooser with a colon in place of the full stop, so the two have
  // to be changed together.
  std::string text = "Couldn't open the file chooser: ";
  text += error;
  return text;
}

}  // namespace tavo::app::ui
