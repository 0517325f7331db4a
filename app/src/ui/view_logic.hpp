// What the window's pages show, worked out from the backend's data: labels,
// orderings, sizes, truncation, countdowns and which buttons a row offers.
// Everything here is a pure function of its arguments (no toolkit, no
// backend calls, no clock of its own), so it is tested without a window and
// the drawing code only draws what these return.
//
// Thread safety: all functions are reentrant; none keeps state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend.hpp"
#include "settings.hpp"
#include "tavo/transfer_info.hpp"

namespace tavo::app::ui {

// ---- Text ------------------------------------------------------------------

inline constexpr char kEllipsis[] = "…";

// The number of characters (Unicode scalar values) in `text`; each
// ill-formed UTF-8 subpart counts as one.
std::size_t char_count(std::string_view text);

// `text` when it has at most `max_chars` characters, else its first
// max_chars - 1 characters and "…". Cuts only between characters; ill-formed
// UTF-8 comes back repaired. REQUIRES: max_chars >= 1.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// The longest form of `text` that fits `max_width`: `text` itself, or a
// prefix cut between characters followed by "…" (just "…" when nothing
// more fits). `width` measures a UTF-8 text in the toolkit's units.
std::string truncate_to_width(std::string_view text, float max_width,
                              const std::function<float(std::string_view)>& width);

// `text` lower-cased character by character (simple case mapping), for
// sorting names.
std::string lower_case(std::string_view text);

// A path as people read it: `home` at its start (as whole components)
// written "~"; other paths as they are. Ill-formed UTF-8 is repaired.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& home);

// ---- Colours the texts are drawn in ----------------------------------------

enum class Tone : std::uint8_t { Primary, Secondary, Tertiary, Accent, Success, ConnectedText, Danger };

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

// ---- Transfers page and offer banners --------------------------------------

// "1023 B", "2 KB" (no decimals), "1.5 MB" (one), "1.25 GB" (two); 1024-based,
// rounded to nearest.
std::string format_size(std::uint64_t bytes);

// sent × 100 ÷ total, rounded down; 0 when the total is 0, at most 100.
int transfer_percent(std::uint64_t sent, std::uint64_t total);
// sent ÷ total for the progress bar, within [0, 1]; 0 when the total is 0.
float transfer_fraction(std::uint64_t sent, std::uint64_t total);

// Completed, Declined, Cancelled or Failed.
bool is_finished(TransferState state);
// Sending, Receiving and Interrupted rows show a progress bar.
bool shows_progress(TransferState state);

struct StateLabel {
  std::string text;
  Tone tone;
  bool operator==(const StateLabel&) const = default;
};
// "Waiting for answer", "Sending · 42%", "Failed: …" and the rest.
StateLabel state_label(const TransferInfo& transfer);

// The buttons of a row, in the order they are listed.
enum class TransferAction : std::uint8_t { Accept, Decline, Cancel, Dismiss, ShowInFolder, Open };
enum class ButtonStyle : std::uint8_t { Primary, Secondary, Quiet, Danger };
std::vector<TransferAction> transfer_actions(const TransferInfo& transfer);
std::string_view action_label(TransferAction action);
ButtonStyle action_style(TransferAction action);

// The backend's list (oldest first) as the page lists it: newest first.
std::vector<TransferInfo> transfers_newest_first(const std::vector<TransferInfo>& transfers);
// "Clear history" is offered only when something is finished.
bool any_finished(const std::vector<TransferInfo>& transfers);

// A row's first line: the file names joined with ", ".
std::string transfer_names(const TransferInfo& transfer);
// A row's second line: "To " or "From " the peer, " · ", the total size.
std::string transfer_detail(const TransferInfo& transfer);

// The banner title: "<peer> wants to send you “<name>”" (the name cut to
// 40 characters) or "<peer> wants to send you N files".
std::string offer_title(const TransferInfo& offer);
// The banner's second line: the total size, " · saves to ", the folder.
std::string offer_detail(const TransferInfo& offer, const std::filesystem::path& save_dir,
                         const std::filesystem::path& home);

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

// ---- Status overlay, clipboard notice, navigation ---------------------------

// How long a transient message stays after it was set: shown while it is
// less than this many whole seconds old.
inline constexpr std::chrono::seconds kStatusShownFor{5};
inline constexpr std::chrono::seconds kClipboardNoticeShownFor{30};

// The message's text while it is shown, else none.
std::optional<std::string> shown_message(const std::optional<TimedMessage>& message, Instant now,
                                         std::chrono::seconds shown_for);
std::optional<std::string> shown_status(const AppState& state, Instant now);
std::optional<std::string> shown_clipboard_notice(const AppState& state, Instant now);

enum class Page : std::uint8_t { Devices, Transfers, Settings, HowToUse };
// The navigation rows, top to bottom.
inline constexpr Page kPages[] = {Page::Devices, Page::Transfers, Page::Settings, Page::HowToUse};
// "Devices", "Transfers", "Settings", "How to use".
std::string_view page_label(Page page);
// Offer banners head every page but Transfers, which lists offers itself.
bool shows_offer_banners(Page page);
// The first page from TAVO_PAGE (null when unset): "transfers", "settings"
// and "help", compared exactly; anything else is Devices.
Page page_from_env(const char* value);

// The Transfers row's badge: the number of waiting offers, none at 0.
std::optional<std::string> offer_badge(std::size_t pending_offers);
// Under the navigation: "No device connected", "1 device connected",
// "N devices connected".
std::string connection_summary(std::size_t connected);
// "Version 1.0.1".
std::string version_line();

// ---- Settings, How to use and About ----------------------------------------

// The product's own addresses, in one place. The reserved "example" domain
// stands until the product has a web site of its own.
inline constexpr char kWebSite[] = "https://tavo.example/";
inline constexpr char kDownloadUrl[] = "https://tavo.example/#download";
inline constexpr char kContactEmail[] = "hello@tavo.example";
inline constexpr char kContactMailto[] = "mailto:hello@tavo.example";
inline constexpr char kCreditLine[] = "Made by the Tavo team.";

// The "Received files" row's description: the save folder with "~" for
// home, cut to 56 characters.
std::string save_folder_text(const std::filesystem::path& save_dir, const std::filesystem::path& home);
// The status after the start-at-sign-in switch could not be changed.
std::string autostart_error_status(std::string_view description);
// Whether the page writes its copy of the settings back this frame: the
// folder was changed, or a clipboard switch differs from the value the frame
// started with.
bool settings_changed(const Settings& copy, bool folder_changed, bool initial_send, bool initial_receive);
// A setting row's text column: the available width less 150, at least 200.
float setting_text_width(float available_width);

struct TitledText {
  std::string_view title;
  std::string_view description;
  bool operator==(const TitledText&) const = default;
};
// The "Get Tavo on your other devices" rows, top to bottom.
std::vector<TitledText> other_platform_rows();

// "Tavo · Version 1.0.1".
std::string about_title();
// "This PC: <name> · port <port>".
std::string this_pc_line(std::string_view device_name, std::uint16_t port);

struct HelpSection {
  std::string title;
  std::vector<std::string> paragraphs;
  bool operator==(const HelpSection&) const = default;
};
// The How to use page's subtitle, naming this kind of PC.
std::string help_subtitle();
// The six sections in order, in this desktop's words; the firewall advice
// names `port` (the default port when 0: not listening yet).
std::vector<HelpSection> help_sections(std::uint16_t port);
inline constexpr char kHelpClosingLine[] =
    "Everything stays between your own devices on your Wi-Fi, encrypted. There are no accounts and no servers.";

// ---- Long transfer lists and the desktop services ---------------------------

// A transfer row's height in logical pixels: 88, taller for the rows that
// show a progress bar.
inline constexpr float kTransferRowHeight = 88;
inline constexpr float kTransferProgressRowHeight = 112;
float transfer_row_height(TransferState state);

// Rows of varying heights stacked from 0, row i ending at ends[i] (never
// decreasing): the rows [first, last) that overlap [top, bottom), widened by
// `margin` rows on each side so keyboard navigation finds the next row
// before it scrolls into view. Empty (first == last) for no rows.
struct RowSpan {
  std::size_t first = 0;
  std::size_t last = 0;
  bool operator==(const RowSpan&) const = default;
};
RowSpan rows_in_view(const std::vector<float>& ends, float top, float bottom, std::size_t margin);

// The status texts for a desktop service that is missing or failed.
inline constexpr char kNoFileManager[] = "Couldn't show the file in its folder.";
inline constexpr char kNoFileOpener[] = "Couldn't open the file.";
inline constexpr char kNoBrowser[] = "Couldn't open the web browser.";
inline constexpr char kNoMailProgram[] = "Couldn't open the e-mail program.";
inline constexpr char kNoFolderChooser[] = "Couldn't open the folder chooser.";
// kNoFolderChooser, followed by the chooser's reason when it gave one.
std::string folder_chooser_error_status(std::string_view reason);
// The folder chooser's title.
inline constexpr char kSaveFolderChooserTitle[] = "Received files";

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
